/*
 * Paces packets with a token bucket. `send` posts a job to the queue, and `pump` asks `step` how
 * much of the front job may leave, then either calls the sender or arms the timer and returns.
 * Jobs and the waiting flag are touched only on that queue, while the buckets and the rate sit
 * behind `lock_`. Callbacks hold the pacer weakly, so pending work does not keep it alive.
 */
#include "streaming/pacer.h"

#include "core/support/clock.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>

namespace pelix {

struct Pacer::Timer : boost::asio::steady_timer {
    using boost::asio::steady_timer::steady_timer;
};

std::shared_ptr<Pacer> Pacer::create(ClockFn clock) {
    // `make_shared` cannot reach the private constructor, hence the plain `new`.
    return std::shared_ptr<Pacer>(new Pacer(clock ? std::move(clock) : ClockFn(&Clock::nowUs)));
}

// Members initialise in the order the header declares them: `clock_` must come before the two
// timestamps that call it, and `q_` before the timer that uses its context.
Pacer::Pacer(ClockFn clock)
    : clock_(std::move(clock)),
      q_(std::make_unique<SerialQueue>("plxr.pacer")),
      last_(clock_()),
      resendLast_(last_),
      timer_(std::make_unique<Timer>(q_->context())) {}

Pacer::~Pacer() {
    // The timer goes before the queue that runs it; a queue is never joined from its own thread.
    if (!q_->isCurrent()) q_->stop();
    timer_.reset();
    SerialQueue::retire(std::move(q_));
}

void Pacer::setRate(double bytesPerSecond) {
    std::lock_guard guard(lock_);
    rate_ = bytesPerSecond;
}

double Pacer::rate() const {
    std::lock_guard guard(lock_);
    return rate_;
}

void Pacer::refillLocked(double& tokens, uint64_t& last, uint64_t now) const {
    // A clock that steps back adds nothing. At 6,000,000 bytes per second, 10,000 µs add 60,000
    // tokens, up to the burst size.
    double elapsed = now > last ? static_cast<double>(now - last) / 1e6 : 0.0;
    tokens = std::min(tokens + elapsed * rate_, kBurst);
    last = now;
}

// `from` must index an existing packet. With 500 tokens, a 1,700-byte packet and the initial rate,
// 1,200 bytes are missing, which gives a wait of 200 µs.
Pacer::Step Pacer::step(const std::vector<Bytes>& packets, size_t from, uint64_t now) {
    std::lock_guard guard(lock_);
    refillLocked(tokens_, last_, now);
    double size = static_cast<double>(packets[from].size());
    if (tokens_ < size) {
        double wait = (size - tokens_) / rate_ * 1e6;
        return Step{0, std::max<uint64_t>(kMinWaitUs, static_cast<uint64_t>(wait))};
    }
    // Greedy: everything the bucket holds tokens for leaves in this batch, without a refill between.
    Step result{0, 0};
    for (size_t i = from; i < packets.size() && tokens_ >= static_cast<double>(packets[i].size()); ++i) {
        tokens_ -= static_cast<double>(packets[i].size());
        ++result.count;
    }
    return result;
}

bool Pacer::takeResendBudget(size_t bytes) {
    std::lock_guard guard(lock_);
    refillLocked(resendTokens_, resendLast_, clock_());
    if (resendTokens_ < static_cast<double>(bytes)) return false;
    resendTokens_ -= static_cast<double>(bytes);
    return true;
}

void Pacer::send(SentFrames::Packets packets, Sender sender) {
    // `step` reads the packet at its index unchecked, so an empty list must not become a job.
    if (!packets || packets->empty()) return;
    std::weak_ptr<Pacer> weak = weak_from_this();
    q_->post([weak, packets = std::move(packets), sender = std::move(sender)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        self->jobs_.push_back(Job{std::move(packets), 0, std::move(sender)});
        // While the timer is pending, its handler will pump and reach this job in turn.
        if (!self->waiting_) self->pump();
    });
}

void Pacer::pump() {
    while (!jobs_.empty()) {
        Job& job = jobs_.front();
        const std::vector<Bytes>& all = *job.packets;
        Step s = step(all, job.next, clock_());
        if (s.count == 0) {
            waiting_ = true;
            timer_->expires_after(std::chrono::microseconds(s.waitUs));
            std::weak_ptr<Pacer> weak = weak_from_this();
            timer_->async_wait([weak](const boost::system::error_code& error) {
                if (error) return;
                if (auto self = weak.lock()) {
                    self->waiting_ = false;
                    self->pump();
                }
            });
            return;
        }
        // The common case, a whole frame within the burst, goes out without a copy.
        Sender sender = job.sender;
        if (job.next == 0 && s.count == all.size()) {
            // Popping destroys the job, so this reference keeps the packets alive during the call.
            SentFrames::Packets keep = job.packets;
            jobs_.pop_front();
            sender(*keep);
            continue;
        }
        std::vector<Bytes> batch(all.begin() + static_cast<std::ptrdiff_t>(job.next),
                                 all.begin() + static_cast<std::ptrdiff_t>(job.next + s.count));
        job.next += s.count;
        // `job` may dangle after this, which is why the batch and the sender were copied out
        // first.
        if (job.next >= all.size()) jobs_.pop_front();
        sender(batch);
    }
}

}  // namespace pelix
