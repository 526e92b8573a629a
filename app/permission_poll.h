#pragma once

#include "platform/main_queue.h"
#include "platform/permissions.h"
#include "platform/serial_queue.h"

#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace pelix {

// Reads the screen-capture and input permissions every 2 s. On X11 each reading talks to the X
// server (a connection of its own, and a shared-memory segment), which on a slow or remote display
// can take long enough to freeze the windows: so only the first reading, at start-up, runs on the
// main thread (the main window then opens with the right call-outs); every later one runs on the
// queue "plxr.permissions" and its answer is handed to the main thread. A tick that finds the
// previous reading still running is skipped.
//
// Lives on the main thread, owned by the application delegate; the timer is on the main loop.
// Destroy it while the main queue still exists: the destructor waits for a running reading.
class PermissionPoll {
public:
    struct Answer {
        bool screen = false;
        bool accessibility = false;
    };

    PermissionPoll(std::shared_ptr<Permissions> permissions, MainQueue& main, std::function<void(Answer)> onAnswer,
                   std::chrono::milliseconds interval = std::chrono::seconds(2));
    ~PermissionPoll();
    PermissionPoll(const PermissionPoll&) = delete;
    PermissionPoll& operator=(const PermissionPoll&) = delete;

    // The first reading, on this thread; returns it as well as reporting it.
    Answer readNow();
    // One reading off the main thread as soon as possible (after the user asked for a permission).
    void readSoon();

private:
    struct Shared;  // what the queue's steps and the answers posted back refer to

    std::shared_ptr<Shared> shared_;
    std::unique_ptr<SerialQueue> queue_;
    QTimer timer_;
};

}  // namespace pelix
