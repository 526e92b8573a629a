#pragma once

#include <string>

namespace pelix {

// This computer's name as people see it: the pretty host name when one is set, else the host
// name, else "máy tính".
std::string computerName();

}  // namespace pelix
