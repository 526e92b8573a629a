#pragma once

#include <cstdint>

namespace pelix {

// Spaces out attempts to create a video encoder after one has failed, so that a machine without a
// working encoder neither retries for every captured image nor fills the log: the first failure of
// a series is logged in full, the retries of the same series quietly, and the wait between tries
// doubles from 0.5 s up to 8 s. A success ends the series. Not thread-safe: it lives on the
// capture queue with the encoder's owner.
class EncoderBackoff {
public:
    static constexpr uint64_t kFirstDelayUs = 500'000;
    static constexpr uint64_t kMaxDelayUs = 8'000'000;

    // Whether a creation may be tried now.
    bool mayTry(uint64_t nowUs) const { return failures_ == 0 || nowUs >= retryAtUs_; }
    // Consecutive failed creations since the last success; 1 right after the first failure.
    int failures() const { return failures_; }
    // Whether the next try belongs to a failing series and should log quietly.
    bool quiet() const { return failures_ > 0; }

    void failed(uint64_t nowUs);
    void succeeded() { failures_ = 0; }

private:
    int failures_ = 0;
    uint64_t retryAtUs_ = 0;
};

}  // namespace pelix
