#include "platform/main_loop.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace pelix {

namespace {

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void blockTerminationSignals() {
    const sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void quitOnTerminationSignals(MainLoop& loop) {
    blockTerminationSignals();
    const sigset_t set = terminationSignals();
    // The watcher lives as long as the process; the loop outlives every signal it could deliver.
    std::thread([set, &loop] {
        pthread_setname_np(pthread_self(), "plxr.signals");
        int signal = 0;
        if (sigwait(&set, &signal) == 0) loop.quit(0);
    }).detach();
}

}  // namespace pelix
