/*
 * Steps posted from other threads wait in a ready list or a timed list, both guarded by one lock,
 * until a thread pumps them. The pump moves timed steps that have come due behind the ready ones,
 * takes the whole batch and runs it with the lock released. A step may therefore post more steps;
 * those wait for the next batch.
 */
#include "platform/pumped_main_queue.h"

#include <algorithm>

namespace pelix {

using SteadyClock = std::chrono::steady_clock;

void PumpedMainQueue::post(std::function<void()> step) {
    {
        std::lock_guard guard(lock_);
        ready_.push_back(std::move(step));
    }
    wake_.notify_all();
}

void PumpedMainQueue::postAfter(Duration delay, std::function<void()> step) {
    {
        std::lock_guard guard(lock_);
        delayed_.push_back({SteadyClock::now() + delay, std::move(step)});
    }
    wake_.notify_all();
}

size_t PumpedMainQueue::runDue() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard guard(lock_);
        auto now = SteadyClock::now();
        // Entries not yet due go to the front, and the due ones keep their posting order behind
        // them: with now at 10, due times 5, 20, 8 become 20, then 5, 8.
        auto due = std::stable_partition(delayed_.begin(), delayed_.end(),
                                         [&](const Delayed& d) { return d.due > now; });
        for (auto it = due; it != delayed_.end(); ++it) ready_.push_back(std::move(it->step));
        delayed_.erase(due, delayed_.end());
        batch.swap(ready_);
    }
    for (auto& step : batch) step();
    return batch.size();
}

bool PumpedMainQueue::runUntil(const std::function<bool()>& done, Duration timeout) {
    auto deadline = SteadyClock::now() + timeout;
    while (true) {
        runDue();
        if (done()) return true;
        if (SteadyClock::now() >= deadline) return false;
        std::unique_lock guard(lock_);
        auto wakeAt = deadline;
        for (auto& d : delayed_) wakeAt = std::min(wakeAt, d.due);
        // Sleeps until the earliest due time or the deadline, but at most 20 ms, so that a
        // predicate changed without a post is still noticed.
        wake_.wait_until(guard, std::min(wakeAt, SteadyClock::now() + std::chrono::milliseconds(20)),
                         [&] { return !ready_.empty(); });
    }
}

void PumpedMainQueue::runFor(Duration time) {
    runUntil([] { return false; }, time);
}

}  // namespace pelix
