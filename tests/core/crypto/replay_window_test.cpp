#include "core/crypto/replay_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace pelix {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

struct Arrival {
    uint64_t counter;
    bool accepted;
};

struct WindowCase {
    std::string name;
    std::vector<Arrival> arrivals;  // in order; each accepted one is marked, as a session does
    uint64_t highestAfter;
};

std::ostream& operator<<(std::ostream& os, const WindowCase& c) { return os << c.name; }

class ReplayWindowCases : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ReplayWindowCases, AcceptsExactlyTheFreshCounters) {
    ReplayWindow w;
    for (size_t i = 0; i < GetParam().arrivals.size(); ++i) {
        const Arrival& a = GetParam().arrivals[i];
        SCOPED_TRACE("arrival " + std::to_string(i) + ", counter " + std::to_string(a.counter));
        const bool fresh = w.isFresh(a.counter);
        EXPECT_EQ(fresh, a.accepted);
        if (fresh) w.mark(a.counter);
    }
    EXPECT_EQ(w.highest, GetParam().highestAfter);
}

INSTANTIATE_TEST_SUITE_P(
    ReplayWindow, ReplayWindowCases,
    ::testing::Values(
        WindowCase{"CounterZeroNever", {{0, false}, {1, true}, {0, false}}, 1},
        WindowCase{"DuplicatesRefused", {{1, true}, {2, true}, {2, false}, {1, false}}, 2},
        WindowCase{"ReorderedFiveThreeFourThree", {{5, true}, {3, true}, {4, true}, {3, false}}, 5},
        WindowCase{"FarAheadAlwaysFresh", {{1, true}, {kMax, true}, {kMax, false}, {2, false}}, kMax},
        // 100,000 - 65,472 = 34,528 is still judged by its bit; 65,536 below is too old.
        WindowCase{"WholeWordsBelowStillJudged", {{100000, true}, {34528, true}, {34528, false}}, 100000},
        WindowCase{"RingLengthBelowTooOld", {{100000, true}, {34464, false}}, 100000},
        // In between, the verdict depends on where highest lies within its word.
        WindowCase{"HighestAtWordStart", {{65536, true}, {64, true}, {63, false}}, 65536},
        WindowCase{"HighestAtWordEnd", {{65599, true}, {64, true}, {127, true}, {63, false}}, 65599},
        WindowCase{"JumpClearsReusedWords", {{100, true}, {200, true}, {150, true}, {150, false}}, 200},
        WindowCase{"JumpOfWholeRingClearsAll", {{100, true}, {200000, true}, {150, false}, {199999, true}}, 200000},
        WindowCase{"NewWordWithinHighestWordClearsNothing", {{64, true}, {70, true}, {64, false}}, 70},
        // Counter 130 leaves bit 2 in slot 2; word 1026 takes that slot over, so its counter
        // 65,666 (bit 2 as well) must find the slot cleared.
        WindowCase{"ReusedSlotStartsClean",
                   {{130, true}, {65636, true}, {130, false}, {65676, true}, {65666, true}, {130, false}},
                   65676}),
    [](const auto& info) { return info.param.name; });

// A packet whose counter was checked but that did not open is never marked: its counter stays
// acceptable for the genuine packet, and a forged far-ahead counter does not move the window.
TEST(ReplayWindow, CheckingWithoutMarkingLeavesCountersAcceptable) {
    ReplayWindow w;
    w.mark(10);
    EXPECT_TRUE(w.isFresh(11));
    EXPECT_TRUE(w.isFresh(1'000'000));
    EXPECT_EQ(w.highest, 10u);
    EXPECT_FALSE(w.isFresh(10));
    w.mark(12);
    EXPECT_TRUE(w.isFresh(11));
    w.mark(11);
    EXPECT_FALSE(w.isFresh(11));
    EXPECT_TRUE(w.isFresh(13));
    EXPECT_EQ(w.highest, 12u);
}

TEST(ReplayWindow, MarkingTooOldCounterCannotPoisonNewerWord) {
    // 34,465 is too old beside 100,000 and shares its slot and bit with 100,001. A careless mark
    // would make the genuine 100,001 look replayed once highest moves past it.
    ReplayWindow w;
    w.mark(100000);
    w.mark(34465);
    w.mark(0);
    ASSERT_TRUE(w.isFresh(100002));
    w.mark(100002);
    EXPECT_TRUE(w.isFresh(100001));
    EXPECT_EQ(w.highest, 100002u);
}

}  // namespace
}  // namespace pelix
