#pragma once

#include "core/config_store.h"
#include "core/options.h"
#include "platform/main_loop.h"

#include <memory>

namespace pelix {

// The window-less host of "--cli": opens the profile, runs the engine without any window on the
// main loop and prints its events on standard output. Lives on the main thread.
class HeadlessHost {
public:
    HeadlessHost(Options options, MainLoop& loop) : options_(std::move(options)), loop_(loop) {}

    // Returns only when the main loop ends (a termination signal) or with 1 when the host cannot
    // start.
    int run();

private:
    Options options_;
    MainLoop& loop_;
    std::unique_ptr<ConfigStore> store_;
};

}  // namespace pelix
