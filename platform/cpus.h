#pragma once

namespace pelix {

// How many CPUs this process may run on (its affinity mask, as `taskset` sets it), at least 1.
// Thread pools size themselves from it, never from the machine's count.
int usableCpuCount();

}  // namespace pelix
