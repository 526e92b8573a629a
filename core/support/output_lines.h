#pragma once

#include <string_view>

namespace pelix {

// The standard-output line protocol of scripted runs and the window-less host: one line per
// event, flushed at once. Control characters in the line are escaped, so text that came from a
// peer or the service can never end a line early or forge another. A line whose backslashes
// already escape its quoted texts (the UPDATE line) passes doubleBackslashes false. Callable from
// any thread.
void printLine(std::string_view line, bool doubleBackslashes = true);

}  // namespace pelix

#include <string>

namespace pelix {

// A number with a fixed count of decimals, always with a dot, whatever the user's locale.
std::string formatFixed(double value, int decimals);

}  // namespace pelix
