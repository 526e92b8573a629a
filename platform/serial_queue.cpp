/*
 * Wraps Asio in queues whose owners need not handle threads themselves. A serial queue runs one
 * thread inside an io_context, and that single thread is what keeps its steps in order; a worker
 * pool gives up order to run pieces side by side. The repeating timer lives on a serial queue and
 * shares its state with pending waits through weak pointers, so a wait can outlast the timer
 * object. Its flags have no lock, which is why it must be started and cancelled on the queue.
 */
#include "platform/serial_queue.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <pthread.h>

#include <algorithm>
#include <future>

namespace pelix {

namespace asio = boost::asio;

struct SerialQueue::Context {
    asio::io_context io;
    // Without this guard run() would return as soon as no step is waiting, and the thread would
    // end.
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};

    void stop() {
        work.reset();
        io.stop();
    }
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), context_(std::make_unique<Context>()) {
    thread_ = std::thread([this] {
        // Linux limits thread names to 15 characters.
        pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
        context_->io.run();
    });
}

SerialQueue::~SerialQueue() { stop(); }

asio::io_context& SerialQueue::context() { return context_->io; }

void SerialQueue::stop() {
    context_->stop();
    // A thread cannot join itself, hence the check. After a join the thread is no longer joinable,
    // which makes a second call harmless.
    if (thread_.joinable() && !isCurrent()) thread_.join();
}

void SerialQueue::retire(std::unique_ptr<SerialQueue> queue) {
    if (!queue) return;
    if (!queue->isCurrent()) {
        queue.reset();
        return;
    }
    // Stopping first keeps further steps from starting once the current one returns. The helper
    // thread then owns the queue, and its destructor joins from there.
    queue->context_->stop();
    std::thread([queue = std::move(queue)]() mutable { queue.reset(); }).detach();
}

void SerialQueue::post(std::function<void()> step) { asio::post(context_->io, std::move(step)); }

void SerialQueue::postAfter(Duration delay, std::function<void()> step) {
    // The handler holds the timer, since destroying a timer cancels its wait and this function
    // returns long before the delay is over.
    auto timer = std::make_shared<asio::steady_timer>(context_->io, delay);
    timer->async_wait([timer, step = std::move(step)](const boost::system::error_code& ec) {
        if (!ec) step();
    });
}

void SerialQueue::sync(const std::function<void()>& step) {
    // Posting and waiting here would deadlock: the queue's only thread would wait for a step that
    // only it can run.
    if (isCurrent()) {
        step();
        return;
    }
    std::promise<void> done;
    // Capturing by reference works because the caller stays blocked, with step and done alive,
    // until the step has run.
    post([&] {
        step();
        done.set_value();
    });
    done.get_future().wait();
}

struct WorkerPool::Pool {
    explicit Pool(size_t threads) : threads(threads) {}
    asio::thread_pool threads;
};

WorkerPool::WorkerPool(std::string label, size_t threads)
    : label_(std::move(label)), pool_(std::make_unique<Pool>(threads)) {}

WorkerPool::~WorkerPool() {
    pool_->threads.stop();
    pool_->threads.join();
}

void WorkerPool::post(std::function<void()> work) {
    // The pool's threads run nothing but this pool's work, so each piece may name its thread.
    asio::post(pool_->threads, [name = label_.substr(0, 15), work = std::move(work)] {
        pthread_setname_np(pthread_self(), name.c_str());
        work();
    });
}

struct RepeatingTimer::State : std::enable_shared_from_this<State> {
    State(SerialQueue& q, SerialQueue::Duration i, std::function<void()> t, Pacing p)
        : timer(q.context()), interval(i), tick(std::move(t)), pacing(p) {}

    void arm(bool first) {
        // Example with a 20 ms interval and a tick due at 100: if it returns at 105, steady waits
        // until 120 and afterTick until 125. If it returns at 150, steady is due at once, and then
        // at 170, because the missed times are not made up. The first wait has no earlier due time
        // to count from.
        if (pacing == Pacing::steady && !first) {
            const auto now = std::chrono::steady_clock::now();
            timer.expires_at(std::max(timer.expiry() + interval, now));
        } else {
            timer.expires_after(interval);
        }
        std::weak_ptr<State> weak = shared_from_this();
        // Cancelling cannot recall a handler that is already queued. After start, cancel, start
        // the generation is 3, so a handler armed under 1 does nothing.
        unsigned armedGeneration = generation;
        timer.async_wait([weak, armedGeneration](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (!self || ec || !self->running || self->generation != armedGeneration) return;
            self->tick();
            // The tick may have cancelled or restarted the timer; a restart has armed its own
            // wait, and arming here too would disturb it.
            if (self->running && self->generation == armedGeneration) self->arm(false);
        });
    }

    asio::steady_timer timer;
    SerialQueue::Duration interval;
    std::function<void()> tick;
    Pacing pacing;
    bool running = false;
    unsigned generation = 0;
};

RepeatingTimer::RepeatingTimer(SerialQueue& queue, SerialQueue::Duration interval, std::function<void()> tick,
                               Pacing pacing)
    : state_(std::make_shared<State>(queue, interval, std::move(tick), pacing)) {}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::start() {
    if (state_->running) return;
    state_->running = true;
    ++state_->generation;
    state_->arm(true);
}

void RepeatingTimer::cancel() {
    state_->running = false;
    ++state_->generation;
    state_->timer.cancel();
}

bool RepeatingTimer::running() const { return state_->running; }

}  // namespace pelix
