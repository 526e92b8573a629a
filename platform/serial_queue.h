#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace pelix {

// One thread running an Asio io_context, named after the queue's label ("plxr.net", ...). Work
// posted to it runs in order, one step at a time. Destroying the queue stops the thread after the
// step that is running; steps not yet run are dropped.
class SerialQueue {
public:
    using Duration = std::chrono::steady_clock::duration;

    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(std::function<void()> step);
    void postAfter(Duration delay, std::function<void()> step);

    // Runs the step on the queue and waits for it; runs it at once when called on the queue.
    void sync(const std::function<void()>& step);

    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }
    const std::string& label() const { return label_; }
    boost::asio::io_context& context();

    // Stops the thread and waits for it. Idempotent; never call it on the queue itself.
    void stop();

    // Destroys a queue from anywhere, one of its own steps included: there a helper thread waits
    // for the running step to end, so that an owner released on its own queue never joins itself.
    static void retire(std::unique_ptr<SerialQueue> queue);

private:
    struct Context;  // the io_context and what keeps it running while idle

    std::string label_;
    std::unique_ptr<Context> context_;
    std::thread thread_;
};

// A few threads named after a label ("plxr.files.walk", ...) that run posted work side by side, for
// work that may block for long on a slow volume, so that one such piece does not hold up the
// others. Threads start with the pool. Destroying the pool drops the work not yet started and
// waits for the work that runs; never destroy it on one of its own threads.
class WorkerPool {
public:
    WorkerPool(std::string label, size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(std::function<void()> work);

private:
    struct Pool;

    std::string label_;
    std::unique_ptr<Pool> pool_;
};

// A repeating timer on a SerialQueue. The tick runs on the queue. Cancel it (or destroy it) on the
// queue; a tick that is already due is then skipped.
//
// Pacing: `afterTick` re-arms one interval after each tick has returned, so a tick's own run time
// adds to the period. `steady` keeps to the interval from the previous due time, so a tick that
// ran long is followed at once (after the steps already queued) by one more, never by a burst of
// missed ones: for a sender whose tick paces data and whose own sending takes part of the period.
class RepeatingTimer {
public:
    enum class Pacing { afterTick, steady };

    RepeatingTimer(SerialQueue& queue, SerialQueue::Duration interval, std::function<void()> tick,
                   Pacing pacing = Pacing::afterTick);
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void start();
    void cancel();
    bool running() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace pelix
