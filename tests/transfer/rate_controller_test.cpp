#include "transfer/rate_controller.h"

#include <gtest/gtest.h>

namespace pelix {
namespace {

TEST(RateController, RtoAndWindow) {
    RateController direct(false, 2'000'000);
    EXPECT_EQ(direct.rto(), 400'000u);
    EXPECT_EQ(direct.window(), 152);
    direct.onRtt(30'000, 1);
    EXPECT_EQ(direct.srtt, 30'000);
    EXPECT_EQ(direct.rttvar, 15'000);
    EXPECT_EQ(direct.rto(), 250'000u);

    EXPECT_EQ(RateController(true, 256'000).window(), 64);
    RateController fast(false, 120'000'000);
    fast.srtt = 20'000;
    EXPECT_EQ(fast.window(), 8192);
    fast.srtt = 1'000;
    EXPECT_EQ(fast.window(), 5018);
}

TEST(RateController, StartRateFollowsThePath) {
    struct Case {
        bool relayed;
        std::optional<uint32_t> ip;
        bool relayFlag;
        double rate;
    };
    const Case cases[] = {
        {true, std::nullopt, true, 256'000},        {false, std::nullopt, true, 256'000},
        {false, 0x0A000001, false, 2'000'000},      {false, 0xAC100001, false, 2'000'000},
        {false, 0xC0A80101, false, 2'000'000},      {false, 0x7F000001, false, 2'000'000},
        {false, 0x08080808, false, 512'000},        {false, 0xAC200001, false, 512'000},
    };
    for (const Case& c : cases) {
        RateController cc = RateController::forPath(c.relayed, c.ip);
        EXPECT_EQ(cc.relay, c.relayFlag);
        EXPECT_EQ(cc.rate, c.rate);
    }
}

TEST(RateController, PathChangeHalvesAndRestarts) {
    RateController cc(true, 400'000);
    cc.onRtt(10'000, 1);
    cc.slowStart = false;
    cc.setPath(true);
    EXPECT_EQ(cc.srtt, 10'000);
    cc.setPath(false);
    EXPECT_EQ(cc.rate, 200'000);
    EXPECT_TRUE(cc.slowStart);
    EXPECT_EQ(cc.srtt, 0);
    EXPECT_EQ(cc.minRtt, RateController::kNone);
    EXPECT_TRUE(cc.buckets.empty());

    // Half of a fast direct rate is still above the relay's ceiling, which applies at once.
    RateController fast(false, 10'000'000);
    fast.setPath(true);
    EXPECT_EQ(fast.rate, FileTuning::relayMax());
}

// Intervals driven by a table of times: each row feeds one interval and then evaluates it.
TEST(RateController, IntervalsOverATableOfTimes) {
    struct Step {
        uint64_t at;        // tick time
        uint64_t rtt;       // one sample just before the tick (0: none)
        int sent;           // payload bytes sent in the interval
        int packets;
        int lost;
        double rate;        // expected afterwards
        bool slowStart;
    };
    RateController cc(false, 2'000'000);
    cc.tick(1'000'000);  // only starts the interval
    const Step steps[] = {
        {1'010'000, 0, 0, 0, 0, 2'000'000, true},                   // under 50 ms: nothing
        {1'060'000, 1'000, 60'000, 60, 0, 2'500'000, true},          // enough sent, no queue: ×1.25
        {1'120'000, 1'000, 1'000, 1, 0, 2'500'000, true},            // too little sent: held
        {1'180'000, 0, 100'000, 100, 0, 2'500'000, true},            // no sample: held
        {1'240'000, 30'000, 100'000, 100, 0, 1'500'000, false},      // 29 ms queueing: ×0.6, slow start ends
        {1'250'000, 30'000, 100'000, 100, 0, 1'500'000, false},      // within 50 ms: no evaluation
        {1'300'000, 1'000, 100'000, 100, 0, 1'537'500, false},       // additive: +max(24,000, 2.5 %)
        {1'360'000, 1'000, 100'000, 200, 30, 1'076'250, false},      // 30/340 smoothed loss > 5 %: ×0.7
        {1'380'000, 1'000, 100'000, 200, 30, 1'076'250, false},      // under 50 ms
        {1'420'000, 1'000, 100'000, 200, 30, 753'375, false},       // 60 ms after the last cut: cut again
    };
    for (const Step& s : steps) {
        if (s.rtt) cc.onRtt(s.rtt, s.at - 1);
        cc.ivSent += s.sent;
        cc.ivPackets += s.packets;
        cc.ivLost += s.lost;
        cc.tick(s.at);
        EXPECT_DOUBLE_EQ(cc.rate, s.rate) << "at " << s.at;
        EXPECT_EQ(cc.slowStart, s.slowStart) << "at " << s.at;
    }
    EXPECT_EQ(cc.lossCuts, 2);
    EXPECT_EQ(cc.delayCuts, 1);
}

// One evaluated interval on each side of the thresholds, direct and relayed: on the relay the
// delay thresholds are twice the direct ones and the loss ratio a fifth. In congestion avoidance
// a queueing delay between the growth and the cut threshold holds the rate; slow start grows
// through it.
TEST(RateController, ThresholdsOfOneIntervalDirectAndRelayed) {
    // From 1,000,000 B/s: a loss cut ×0.7, a delay cut ×0.85 (×0.6 in slow start), additive growth
    // +25,000 (×1.25 in slow start), or held.
    const struct {
        const char* label;
        bool relay;
        bool slowStart;
        uint64_t queueDelay;  // the interval's smallest round trip above the 10 ms base
        int packets;
        int lost;
        double rate;
    } cases[] = {
        {"relayed loss ratio 1.5 %", true, false, 0, 200, 3, 700'000},
        {"relayed loss ratio 1 %", true, false, 0, 200, 2, 1'025'000},
        {"direct loss ratio 5.5 %", false, false, 0, 200, 11, 700'000},
        {"direct loss ratio 5 %", false, false, 0, 200, 10, 1'025'000},
        {"relayed, half lost of 99 datagrams", true, false, 0, 99, 50, 1'025'000},
        {"relayed loss with 12,501 µs delay", true, false, 12'501, 50, 1, 700'000},
        {"relayed loss with 12,500 µs delay", true, false, 12'500, 50, 1, 1'000'000},
        {"direct loss with 6,001 µs delay", false, false, 6'001, 50, 1, 700'000},
        {"direct loss with 6,000 µs delay", false, false, 6'000, 50, 1, 1'000'000},
        {"relayed delay 25,001 µs", true, false, 25'001, 50, 0, 850'000},
        {"relayed delay 25,000 µs", true, false, 25'000, 50, 0, 1'000'000},
        {"relayed delay 12,500 µs", true, false, 12'500, 50, 0, 1'000'000},
        {"relayed delay 12,499 µs", true, false, 12'499, 50, 0, 1'025'000},
        {"direct delay 12,001 µs", false, false, 12'001, 50, 0, 850'000},
        {"direct delay 12,000 µs", false, false, 12'000, 50, 0, 1'000'000},
        {"direct delay 6,000 µs", false, false, 6'000, 50, 0, 1'000'000},
        {"direct delay 5,999 µs", false, false, 5'999, 50, 0, 1'025'000},
        {"slow start, relayed delay 25,000 µs", true, true, 25'000, 50, 0, 1'250'000},
        {"slow start, relayed delay 25,001 µs", true, true, 25'001, 50, 0, 600'000},
        {"slow start, direct delay 12,001 µs", false, true, 12'001, 50, 0, 600'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RateController cc(c.relay, 1'000'000);
        cc.slowStart = c.slowStart;
        cc.buckets.push_back({1, 10'000});
        cc.tick(1'000'000);
        cc.onRtt(10'000 + c.queueDelay, 1'000'001);
        cc.ivSent = 60'000;  // all that 60 ms of the rate allowed
        cc.ivPackets = c.packets;
        cc.ivLost = c.lost;
        cc.tick(1'060'000);
        EXPECT_DOUBLE_EQ(cc.rate, c.rate);
        const bool cut = c.rate < 1'000'000;
        EXPECT_EQ(cc.slowStart, c.slowStart && !cut);
        EXPECT_EQ(cc.lossCuts + cc.delayCuts, cut ? 1 : 0);
    }
}

TEST(RateController, LossyIntervalsWithinTheSpacingCutOnce) {
    RateController cc(false, 1'000'000);
    cc.srtt = 200'000;  // spacing 200 ms
    cc.buckets.push_back({1, 1'000});
    cc.tick(1'000'000);
    for (uint64_t at : {1'060'000ull, 1'120'000ull}) {
        cc.ivPackets = 300;
        cc.ivLost = 60;
        cc.tick(at);
    }
    EXPECT_EQ(cc.lossCuts, 1);
    EXPECT_DOUBLE_EQ(cc.rate, 700'000);
    EXPECT_FALSE(cc.slowStart);
}

TEST(RateController, SparseLossOnAQuietPathStillGrows) {
    RateController cc(false, 1'000'000);
    cc.tick(1'000'000);
    cc.onRtt(2'000, 1'000'001);
    cc.ivSent = 60'000;
    cc.ivPackets = 50;
    cc.ivLost = 5;
    cc.tick(1'060'000);
    EXPECT_DOUBLE_EQ(cc.rate, 1'250'000);
}

TEST(RateController, BaseRttForgetsOldBuckets) {
    RateController cc(false, 1'000'000);
    uint64_t t = 1;
    cc.onRtt(20'000, t);
    for (int i = 1; i <= 70; ++i) cc.onRtt(40'000, t + i * 1'000'000ull);
    EXPECT_EQ(cc.baseRtt(), 40'000u);
    cc.onRtt(20'000, t + 71'000'000);
    EXPECT_EQ(cc.baseRtt(), 20'000u);
    EXPECT_LE(cc.buckets.size(), 6u);
}

TEST(RateController, FloorCeilingAndTimeout) {
    RateController cc(true, 40'000);
    cc.onTimeout(5);
    EXPECT_EQ(cc.rate, 32'000);
    EXPECT_TRUE(cc.slowStart);
    EXPECT_EQ(cc.lastCut, 5u);
    RateController big(true, 10'000'000);
    big.tick(1);
    big.tick(100'000);
    EXPECT_EQ(big.rate, FileTuning::relayMax());
}

TEST(FileTuning, MegabitSettings) {
    EXPECT_EQ(FileTuning::mbps("100"), 12'500'000);
    EXPECT_EQ(FileTuning::mbps("0.5"), 62'500);
    for (const char* bad : {"0", "-5", " 100", "100 ", "abc", ""}) EXPECT_FALSE(FileTuning::mbps(bad)) << bad;
    EXPECT_FALSE(FileTuning::mbps(nullptr));
}

}  // namespace
}  // namespace pelix
