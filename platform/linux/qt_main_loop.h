#pragma once

#include "platform/main_loop.h"

namespace pelix {

// The Qt event loop of the QCoreApplication (or QApplication) instance, which must exist before
// any call.
class QtMainLoop : public MainLoop {
public:
    void post(std::function<void()> step) override;
    void postAfter(Duration delay, std::function<void()> step) override;
    int run() override;
    void quit(int exitCode) override;
};

}  // namespace pelix
