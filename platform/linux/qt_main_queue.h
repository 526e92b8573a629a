#pragma once

#include "platform/main_queue.h"

namespace pelix {

// The main queue of the program: the Qt event loop of the QCoreApplication instance, which must
// exist before the first post.
class QtMainQueue : public MainQueue {
public:
    void post(std::function<void()> step) override;
    void postAfter(Duration delay, std::function<void()> step) override;
};

}  // namespace pelix
