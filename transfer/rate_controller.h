#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace pelix {

// The process-wide rate ceilings and the test loss switch of file transfers, read once from the
// environment on first use.
namespace FileTuning {

// Bytes per second while the path is direct: PLXR_FILE_MAX_MBPS megabits, else 120,000,000.
double directMax();
// Bytes per second while the path is relayed: PLXR_FILE_RELAY_MBPS megabits, else 2,500,000.
double relayMax();
// PLXR_FILE_LOSS: the probability with which the sender drops a data datagram (tests).
double testLoss();
// The value of a megabit setting in bytes per second; none unless the whole text is a number
// above 0.
std::optional<double> mbps(const char* value);

}  // namespace FileTuning

// The sending rate and window of one outgoing transfer's data phase. We pace ourselves instead of
// leaving it to the socket: the session shares its path with video and input, and a relay has a
// ceiling of its own. The model: slow start (×1.25 per 50 ms interval) until the first lossy or
// delayed interval; then additive growth, ×0.7 on loss (smoothed loss ratio above 5 % direct, 1 %
// relayed), ×0.85 on queueing delay (the interval's smallest round trip above the base of the last
// minute). Loss alone below 100 datagrams per interval never cuts, so sparse random loss on a
// quiet path does not hold the rate down.
//
// A plain value confined to its hub's queue; times are Clock microseconds passed in by the caller,
// rates bytes per second. It does no input or output.
struct RateController {
    static constexpr uint64_t kNone = UINT64_MAX;

    RateController(bool relay, double rate) : relay(relay), rate(rate) {}

    bool relay;
    double rate;
    bool slowStart = true;
    double srtt = 0;
    double rttvar = 0;
    uint64_t minRtt = kNone;
    struct Bucket {
        uint64_t start;
        uint64_t min;
    };
    std::vector<Bucket> buckets;
    uint64_t ivStart = 0;
    uint64_t ivMin = kNone;
    int ivLost = 0;
    int64_t ivSent = 0;
    int ivPackets = 0;
    double winPackets = 0;
    double winLost = 0;
    uint64_t lastCut = 0;
    double minRate = 32'000;
    int lossCuts = 0;
    int delayCuts = 0;
    uint64_t lastQueueDelay = 0;

    // The smallest sample of the base buckets, kNone without any.
    uint64_t baseRtt() const;
    uint64_t rto() const;
    int window() const;
    double ceiling() const;

    void setPath(bool relayed);
    void onRtt(uint64_t sample, uint64_t now);
    void tick(uint64_t now);
    // The reaction to a retransmission time-out at `now`.
    void onTimeout(uint64_t now);

    // The start rate for a path: relay or none 256,000; a private or loop-back address 2,000,000;
    // any other direct address 512,000.
    static RateController forPath(bool relayed, std::optional<uint32_t> directIp);
};

}  // namespace pelix
