#include "core/headless_host.h"

#include "core/log.h"
#include "core/output_lines.h"
#include "platform/paths.h"

#include <string>

namespace pelix {

int HeadlessHost::run() {
    Log::verbose = options_.verbose;
    // The log comes first so that what the store reports while opening reaches the file too.
    Log::setup(paths::logDir() / (options_.profile + ".log"));
    store_ = std::make_unique<ConfigStore>(options_.profile);

    if (options_.printCredentials) {
        uint32_t id = store_->config([](AppConfig& c) { return c.deviceId; });
        std::string password = store_->config([](AppConfig& c) { return c.password; });
        printLine("ID=" + std::to_string(id) + " PASSWORD=" + password);
    }
    return loop_.run();
}

}  // namespace pelix
