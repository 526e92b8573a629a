#pragma once

#include "platform/main_queue.h"

namespace pelix {

// The main thread's event loop: a main queue that the program runs until asked to quit.
class MainLoop : public MainQueue {
public:
    // Runs until quit(); returns the exit code given to quit.
    virtual int run() = 0;
    // May be called from any thread.
    virtual void quit(int exitCode) = 0;
};

// Blocks SIGINT and SIGTERM in the calling thread and every thread started after it. Call it before
// anything starts threads of its own (Qt's X connection and D-Bus do), so that no other thread
// takes the signal and ends the process on the spot.
void blockTerminationSignals();

// blockTerminationSignals, then quits the loop with exit code 0 when one of the signals arrives.
void quitOnTerminationSignals(MainLoop& loop);

}  // namespace pelix
