#pragma once

#include <cstdint>
#include <optional>

namespace pelix {

// The host's video bit rate, driven by the viewer's receiver feedback: a bad report (loss or
// queueing delay of 31 or more) cuts a fifth at most every 300 ms, a good one (loss below 10 and
// delay below 8) adds a tenth at most once a second and not within 3 s of a cut; changes of 5 % or
// less are not applied. Pure state with the time passed in; it lives on the engine queue.
class BitrateControl {
public:
    static constexpr int64_t kStart = 16'000'000;
    static constexpr int64_t kMin = 1'500'000;
    static constexpr int64_t kDefaultMax = 40'000'000;
    // What a viewer may raise the ceiling to: the encoder's own limit.
    static constexpr int64_t kMaxCeiling = 1'000'000'000;

    // The new bit rate when this report changes it by more than 5 %, else none.
    std::optional<int64_t> onFeedback(uint16_t lossPerMille, uint16_t queueDelayMs, uint64_t now);

    // A viewer's ceiling in kbit/s; values below 1000 are ignored and the rest capped at
    // kMaxCeiling. Takes effect at the next report.
    void setMaxKbps(int64_t kbps);

    // The pacing rate for a bit rate: four times its byte rate, at least 5,000,000 bytes/s.
    static double pacerRate(int64_t bitrate);

    int64_t bitrate() const { return bitrate_; }
    int64_t maxBitrate() const { return maxBitrate_; }
    void setBitrateForTest(int64_t bitrate) { bitrate_ = bitrate; }

private:
    int64_t bitrate_ = kStart;
    int64_t maxBitrate_ = kDefaultMax;
    uint64_t lastDecrease_ = 0;
    uint64_t lastIncrease_ = 0;
};

}  // namespace pelix
