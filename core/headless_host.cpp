#include "core/headless_host.h"

namespace pelix {

int HeadlessHost::run() { return 0; }

}  // namespace pelix
