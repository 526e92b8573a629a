#pragma once

#include "core/support/byte_codec.h"
#include "platform/serial_queue.h"
#include "streaming/sent_frames.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace pelix {

// A token bucket on its own queue "plxr.pacer" that lets a frame's packets out at the bucket's
// rate: up to 160,000 bytes at once after a quiet spell, then at `rate` bytes per second, handed to
// the sender in batches so that a relayed session passes each batch to the service in one call.
// Packets of one `send` keep their order, and later sends queue behind earlier ones. While the
// bucket is empty the queue waits on a timer (at least 100 µs), never in a sleep, so destroying the
// pacer never waits for a long frame to drain; packets still queued then are dropped.
//
// It also keeps the budget of resends, which leave at once and unpaced: a second bucket of the
// same rate and size, so a flood of loss reports cannot make the host send more than its pace.
//
// `send`, `setRate`, `rate` and `takeResendBudget` may be called from any thread. Owned by a
// std::shared_ptr (its timer holds it weakly); it may be released on any thread.
class Pacer : public std::enable_shared_from_this<Pacer> {
public:
    using Sender = std::function<void(const std::vector<Bytes>& batch)>;
    using ClockFn = std::function<uint64_t()>;

    static constexpr double kBurst = 160'000;
    static constexpr double kInitialRate = 6'000'000;
    static constexpr uint64_t kMinWaitUs = 100;

    static std::shared_ptr<Pacer> create(ClockFn clock = {});
    ~Pacer();

    void setRate(double bytesPerSecond);
    double rate() const;

    void send(SentFrames::Packets packets, Sender sender);

    // Takes `bytes` from the resend budget; false (nothing taken) when it does not hold that many.
    bool takeResendBudget(size_t bytes);

    // One decision of the bucket at `now`: how many packets from `from` may leave together, or, when
    // none may, how long to wait. Takes their tokens. Exposed for tests with a clock of their own.
    struct Step {
        size_t count = 0;
        uint64_t waitUs = 0;
    };
    Step step(const std::vector<Bytes>& packets, size_t from, uint64_t now);

private:
    explicit Pacer(ClockFn clock);
    struct Job {
        SentFrames::Packets packets;
        size_t next = 0;
        Sender sender;
    };
    void refillLocked(double& tokens, uint64_t& last, uint64_t now) const;
    void pump();

    ClockFn clock_;
    std::unique_ptr<SerialQueue> q_;

    mutable std::mutex lock_;  // guards the two buckets and the rate
    double rate_ = kInitialRate;
    double tokens_ = kBurst;
    uint64_t last_ = 0;
    double resendTokens_ = kBurst;
    uint64_t resendLast_ = 0;

    // Pacer queue only.
    std::deque<Job> jobs_;
    struct Timer;
    std::unique_ptr<Timer> timer_;
    bool waiting_ = false;
};

}  // namespace pelix
