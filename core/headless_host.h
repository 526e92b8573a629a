#pragma once

#include "core/options.h"

namespace pelix {

// The window-less host of "--cli": runs the engine without any window, on a Qt core event loop,
// and prints its events on standard output. run() returns when the process is asked to quit.
class HeadlessHost {
public:
    explicit HeadlessHost(Options options) : options_(std::move(options)) {}
    int run();

private:
    Options options_;
};

}  // namespace pelix
