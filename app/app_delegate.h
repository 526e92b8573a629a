#pragma once

#include "core/options.h"

namespace pelix {

// The application: owns the configuration store and the engine in a windowed or scripted run.
class AppDelegate {
public:
    explicit AppDelegate(Options options) : options_(std::move(options)) {}

    // Runs the Qt application; returns its exit code when it quits.
    int run(int argc, char** argv);

private:
    Options options_;
};

}  // namespace pelix
