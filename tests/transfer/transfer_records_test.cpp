// The records' own bookkeeping: the receiver's selective ranges and the sender's loss detection by
// time, each as a table of arrivals or sends.
#include "transfer/transfer_records.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace pelix {
namespace {

using RangeList = std::vector<std::pair<uint32_t, uint32_t>>;

RangeList rangesOf(const IncomingTransfer& t) {
    RangeList out;
    for (const auto& r : t.ranges) out.emplace_back(r.start, r.end);
    return out;
}

TEST(IncomingTransfer, RangesStaySortedMergedAndTrimmedBelowTheCumulativePoint) {
    const struct {
        const char* label;
        std::vector<uint32_t> arrivals;
        RangeList ranges;
        uint32_t cum;  // then trimmed at this cumulative point
        RangeList trimmed;
    } cases[] = {
        {"one", {5}, {{5, 6}}, 0, {{5, 6}}},
        {"apart", {7, 5}, {{5, 6}, {7, 8}}, 0, {{5, 6}, {7, 8}}},
        {"touching on the left", {5, 6}, {{5, 7}}, 0, {{5, 7}}},
        {"touching on the right", {6, 5}, {{5, 7}}, 0, {{5, 7}}},
        {"the gap between two closed", {5, 7, 6}, {{5, 8}}, 0, {{5, 8}}},
        {"duplicates change nothing", {5, 6, 7, 6, 5, 7}, {{5, 8}}, 0, {{5, 8}}},
        {"out of order", {9, 3, 6, 4}, {{3, 5}, {6, 7}, {9, 10}}, 0, {{3, 5}, {6, 7}, {9, 10}}},
        {"ranges ending at or below the point go", {3, 6, 9}, {{3, 4}, {6, 7}, {9, 10}}, 7, {{9, 10}}},
        {"a range across the point is cut", {5, 6, 7, 8, 11}, {{5, 9}, {11, 12}}, 7, {{7, 9}, {11, 12}}},
        {"all below the point", {2, 3}, {{2, 4}}, 4, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        IncomingTransfer t;
        for (uint32_t s : c.arrivals) t.insertRange(s);
        EXPECT_EQ(rangesOf(t), c.ranges);
        t.cum = c.cum;
        t.trimRanges();
        EXPECT_EQ(rangesOf(t), c.trimmed);
    }
}

// A send as the pump records it: the slot takes the chunk, the send log the time.
void recordSend(OutgoingTransfer& t, uint32_t seq, uint64_t at) {
    const size_t s = OutgoingTransfer::slot(seq);
    if (t.seqOf[s] != seq) {
        t.seqOf[s] = seq;
        t.acked[s] = 0;
        t.payload[s] = Bytes(1100, 0);
    }
    t.sentAt[s] = at;
    t.lostMark[s] = 0;
    t.sendLog.push_back({seq, at});
    t.next = std::max(t.next, seq + 1);
}

// Every sequence popLost hands out, in order.
std::vector<uint32_t> drainLost(OutgoingTransfer& t) {
    std::vector<uint32_t> out;
    while (auto s = t.popLost()) out.push_back(*s);
    return out;
}

// A packet is lost once one sent more than the reordering allowance later has arrived: 1 ms
// without a round trip, else a quarter of the smallest round trip but at least 1 ms.
TEST(OutgoingTransfer, LossIsDeclaredByTimeAgainstTheNewestDelivery) {
    constexpr uint64_t kNone = RateController::kNone;
    const struct {
        const char* label;
        uint64_t minRtt;
        std::vector<std::pair<uint32_t, uint64_t>> sends;  // sequence, time
        std::vector<uint32_t> acked;
        std::vector<uint32_t> lost;
    } cases[] = {
        {"sent 1 ms before the delivery is in time", kNone, {{0, 0}, {1, 1000}}, {1}, {}},
        {"sent more than 1 ms before is lost", kNone, {{0, 0}, {1, 1001}}, {1}, {0}},
        {"later sends in time stop the walk", kNone, {{0, 0}, {1, 100}, {2, 2500}, {3, 3000}}, {3}, {0, 1}},
        {"acknowledged packets are passed over", kNone, {{0, 0}, {1, 10}, {2, 20}, {3, 5000}}, {0, 2, 3}, {1}},
        {"a resent packet is judged by its last send", kNone, {{0, 0}, {1, 100}, {0, 4500}, {2, 5000}}, {2}, {1}},
        {"a quarter of the round trip", 40'000, {{0, 0}, {1, 10'000}}, {1}, {}},
        {"past a quarter of the round trip", 40'000, {{0, 0}, {1, 10'001}}, {1}, {0}},
        {"never under 1 ms with a round trip", 1000, {{0, 0}, {1, 1000}}, {1}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        OutgoingTransfer t;
        t.startWindow(std::nullopt, 0);
        t.cc.minRtt = c.minRtt;
        for (auto [seq, at] : c.sends) recordSend(t, seq, at);
        for (uint32_t s : c.acked) EXPECT_TRUE(t.markAcked(s));
        EXPECT_EQ(t.detectLosses(), static_cast<int>(c.lost.size()));
        EXPECT_EQ(drainLost(t), c.lost);
        // Nothing is declared twice.
        EXPECT_EQ(t.detectLosses(), 0);
    }
}

// The lost queue hands out what is still to resend, in the order it was declared lost: not what
// was acknowledged since or lies below the base, and not what was resent already.
TEST(OutgoingTransfer, TheLostQueueSkipsWhatNoLongerNeedsSending) {
    OutgoingTransfer t;
    t.startWindow(std::nullopt, 0);
    for (uint32_t s = 0; s < 6; ++s) recordSend(t, s, s * 10);
    for (uint32_t s : {4u, 1u, 0u, 2u, 3u}) t.markLost(s);
    t.markLost(4);  // already queued
    EXPECT_TRUE(t.markAcked(2));
    EXPECT_TRUE(t.markAcked(0));
    t.base = 1;
    ASSERT_EQ(t.popLost(), std::optional<uint32_t>(4));
    recordSend(t, 4, 100);  // resent: no longer marked
    EXPECT_EQ(drainLost(t), (std::vector<uint32_t>{1, 3}));
    EXPECT_TRUE(t.lostQueue.empty());
}

}  // namespace
}  // namespace pelix
