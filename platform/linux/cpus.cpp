/*
 * Counts the CPUs this process may run on from its affinity mask, or the hardware's count when the
 * mask gives none, and returns at least 1.
 */
#include "platform/cpus.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace pelix {

int usableCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
    // hardware_concurrency() may return 0 when the count is unknown, hence the max with 1.
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace pelix
