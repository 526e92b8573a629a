/*
 * Drives FrameAssembler with small made-up fragments and a clock that the tests pass in, so timing
 * is exact and nothing sleeps. Fragments enter through add, joined frames come back through
 * onFrame, and checkLoss both returns the fragments to ask for again and notices a stall, which it
 * reports through onGiveUp. The fixture records both callbacks, and the tests compare those
 * records with the assembler's own counters. Most scenarios first deliver a key frame, since delta
 * frames are ignored until one has arrived.
 */
#include "streaming/frame_assembler.h"

#include <gtest/gtest.h>

#include "test_pictures.h"

#include <optional>
#include <string>
#include <vector>

namespace pelix {

// How gtest shows a loss-list entry.
void PrintTo(const NackEntry& e, std::ostream* out) {
    *out << "(" << e.frameId << ": ";
    if (e.wholeFrame) {
        *out << "whole)";
        return;
    }
    for (auto i : e.indexes) *out << i << " ";
    *out << ")";
}

namespace {

// Times are in microseconds, so a value such as 7 * kMs is 7 ms; round trips are passed in the
// same unit, 500 being half a millisecond.
constexpr uint64_t kMs = 1'000;
constexpr bool kKey = true;
constexpr bool kDelta = false;

// A fragment's bytes name its frame and index, so that a delivered blob shows which fragments
// it was joined from, in which order.
Bytes chunkOf(uint32_t fid, int idx) {
    // Each chunk is exactly six bytes, four for the frame id and two for the index; the fixture's
    // onFrame relies on that size to split a blob again.
    ByteWriter w;
    w.u32(fid).u16(static_cast<uint16_t>(idx));
    return w.take();
}

struct Delivery {
    uint32_t fid;
    int fragments;
    uint64_t firstAt;
    uint64_t completeAt;
    bool operator==(const Delivery&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Delivery& d) {
    return out << "{#" << d.fid << " ×" << d.fragments << " first " << d.firstAt << " done " << d.completeAt << "}";
}

// An entry for a whole frame carries no indexes: no fragment of it has arrived, so its fragment
// count is not known.
NackEntry whole(uint32_t fid) { return {fid, true, {}}; }
NackEntry frags(uint32_t fid, std::vector<uint16_t> indexes) { return {fid, false, std::move(indexes)}; }

// Records what the assembler hands on; checks that every blob is its fragments in index order.
class AssemblerTest : public testing::Test {
protected:
    void SetUp() override {
        a.onFrame = [this](Bytes blob, uint64_t firstAt, uint64_t completeAt) {
            // A failed ASSERT leaves only this lambda, so the malformed blob is not recorded and
            // the test's own check of the deliveries fails as well.
            ASSERT_EQ(blob.size() % 6, 0u);
            ByteReader r(blob);
            const uint32_t fid = r.u32();
            // Starts at 1 because fragment 0 is read before the loop; n is both the next index
            // expected and, at the end, the number of fragments joined.
            int n = 1;
            ASSERT_EQ(r.u16(), 0);
            while (!r.atEnd()) {
                EXPECT_EQ(r.u32(), fid) << "fragment of another frame joined in";
                EXPECT_EQ(r.u16(), n) << "fragments out of order";
                ++n;
            }
            delivered.push_back({fid, n, firstAt, completeAt});
        };
        a.onGiveUp = [this] { ++giveUps; };
    }

    void add(uint32_t fid, int idx, int count, bool key, uint64_t now) {
        const Bytes chunk = chunkOf(fid, idx);
        a.add(fid, idx, count, key, chunk, now);
    }
    // Every fragment of a frame but the listed ones, at one time.
    void addAllBut(uint32_t fid, int count, bool key, uint64_t now, std::vector<int> missing = {}) {
        for (int i = 0; i < count; ++i) {
            if (std::find(missing.begin(), missing.end(), i) == missing.end()) add(fid, i, count, key, now);
        }
    }
    std::vector<uint32_t> deliveredIds() const {
        std::vector<uint32_t> ids;
        for (const auto& d : delivered) ids.push_back(d.fid);
        return ids;
    }

    FrameAssembler a;
    std::vector<Delivery> delivered;
    int giveUps = 0;
};

TEST_F(AssemblerTest, WaitsForAKeyFrameAndStartsAtAnyOfItsFragments) {
    // If delta frames were taken here, frame 8 would be delivered at once and frame 9 would be
    // held as a partial; neither may happen.
    add(8, 0, 1, kDelta, 1 * kMs);
    add(9, 0, 2, kDelta, 2 * kMs);
    EXPECT_TRUE(a.waitingForKeyframe());
    EXPECT_EQ(a.partialCount(), 0u);
    EXPECT_TRUE(a.checkLoss(500 * kMs, 500).empty()) << "no loss list while waiting, however long";
    EXPECT_EQ(giveUps, 0);

    // The first fragment to arrive is index 3, not 0, yet it is enough to start the stream at
    // frame 10. Its time, 3 ms, becomes the frame's firstAt, and the remaining four at 4 ms set
    // completeAt.
    add(10, 3, 5, kKey, 3 * kMs);
    EXPECT_FALSE(a.waitingForKeyframe());
    EXPECT_EQ(a.next(), 10u);
    EXPECT_EQ(a.maxSeen(), 10u);
    addAllBut(10, 5, kKey, 4 * kMs, {3});
    EXPECT_EQ(delivered, (std::vector<Delivery>{{10, 5, 3 * kMs, 4 * kMs}}));
}

TEST_F(AssemblerTest, IgnoresFragmentsThatCannotBelong) {
    add(10, 0, 2, kKey, 1 * kMs);
    // Frame 10 lacks only index 1 of 2, so a row wrongly taken could complete it. The last row has
    // the right index and is refused for its count alone: 3 against the frame's 2.
    const std::vector<std::tuple<const char*, int, int>> bad = {
        {"index equal to count", 5, 5}, {"index equal to the frame's own count", 2, 2}, {"count 0", 0, 0},
        {"negative index", -1, 2}, {"other count", 1, 3},
    };
    for (const auto& [what, idx, count] : bad) {
        SCOPED_TRACE(what);
        add(10, idx, count, kKey, 2 * kMs);
        EXPECT_TRUE(delivered.empty());
    }
    const Bytes empty;
    a.add(10, 1, 2, kKey, empty, 2 * kMs);
    EXPECT_TRUE(delivered.empty()) << "an empty chunk is no fragment";
    // The proper fragment still completes the frame, which shows that the refused ones left its
    // state untouched.
    add(10, 1, 2, kKey, 3 * kMs);
    EXPECT_EQ(deliveredIds(), (std::vector<uint32_t>{10}));
    // Delivery moved next to 11, so both the repeated fragment of frame 10 and the whole of frame
    // 9 come too late.
    add(10, 0, 2, kKey, 4 * kMs);
    add(9, 0, 1, kDelta, 4 * kMs);
    EXPECT_EQ(deliveredIds(), (std::vector<uint32_t>{10})) << "frames below next are never taken again";
}

TEST_F(AssemblerTest, DeliversInOrderAndALaterFrameWaitsForTheEarlierOne) {
    add(10, 0, 2, kKey, 1 * kMs);
    add(11, 0, 1, kDelta, 2 * kMs);
    add(12, 0, 1, kDelta, 3 * kMs);
    EXPECT_TRUE(delivered.empty());
    add(10, 1, 2, kKey, 7 * kMs);
    // Frames 11 and 12 keep their own first arrival, but completeAt is 7 ms for all three: the
    // moment the last fragment of frame 10 released them, not when they became whole themselves.
    EXPECT_EQ(delivered, (std::vector<Delivery>{{10, 2, 1 * kMs, 7 * kMs},
                                                {11, 1, 2 * kMs, 7 * kMs},
                                                {12, 1, 3 * kMs, 7 * kMs}}));
    add(11, 0, 1, kDelta, 8 * kMs);
    EXPECT_EQ(delivered.size(), 3u) << "never twice";
}

TEST_F(AssemblerTest, AKeyFrameAheadSkipsTheStalledFrames) {
    add(10, 0, 2, kKey, 1 * kMs);
    add(11, 0, 1, kDelta, 2 * kMs);
    const uint64_t generation = a.generation();
    // One of the key frame's two fragments is enough to move next from 10 to 14. The generation
    // rises by one for the whole skip, not once per frame passed over.
    add(14, 0, 2, kKey, 3 * kMs);
    EXPECT_EQ(a.next(), 14u);
    EXPECT_EQ(a.generation(), generation + 1);
    add(10, 1, 2, kKey, 4 * kMs);
    add(12, 0, 1, kDelta, 4 * kMs);
    add(14, 1, 2, kKey, 5 * kMs);
    EXPECT_EQ(deliveredIds(), (std::vector<uint32_t>{14}));
    EXPECT_EQ(a.partialCount(), 0u);
}

TEST(AssemblerTimes, WaitAndGiveUpFollowTheRoundTrip) {
    // The rows fit a wait of 1.25 round trips with a floor of 6 ms, and a give-up time of 60 ms
    // plus four round trips with a floor of 120 ms. For 20,000 that is 25,000 and 60,000 + 80,000
    // = 140,000; the floors stop mattering above 4,800 and 15,000.
    const std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> cases = {
        // rtt, loss-report wait, give-up time
        {500, 6'000, 120'000},     {2'000, 6'000, 120'000},     {4'800, 6'000, 120'000},
        {10'000, 12'500, 120'000}, {15'000, 18'750, 120'000},   {20'000, 25'000, 140'000},
        {30'000, 37'500, 180'000}, {1'000'000, 1'250'000, 4'060'000},
    };
    for (const auto& [rtt, wait, giveUp] : cases) {
        EXPECT_EQ(FrameAssembler::lossWait(rtt), wait) << rtt;
        EXPECT_EQ(FrameAssembler::giveUpTime(rtt), giveUp) << rtt;
    }
}

TEST_F(AssemblerTest, ListsMissingFragmentsAndTheTailOnlyOnceItIsDue) {
    add(10, 0, 1, kKey, 0);
    const uint64_t t = 100 * kMs;
    add(11, 0, 5, kDelta, t);
    add(11, 1, 5, kDelta, t);
    add(11, 3, 5, kDelta, t);
    struct Check {
        const char* what;
        uint64_t now;
        std::vector<NackEntry> list;
    };
    // With 0, 1 and 3 of five fragments here, index 2 is a gap below the highest and is listed at
    // once. Index 4 may still be on its way, so it is listed only after the 6 ms wait has passed
    // in silence; exactly 6 ms already counts as due.
    const std::vector<Check> checks = {
        {"a gap below the highest fragment at once", t, {frags(11, {2})}},
        {"not again within the wait", t + 5 * kMs, {}},
        {"again after the wait, with the tail that stayed silent", t + 6 * kMs, {frags(11, {2, 4})}},
    };
    for (const auto& c : checks) {
        EXPECT_EQ(a.checkLoss(c.now, 2'000), c.list) << c.what;
    }
}

TEST_F(AssemblerTest, ALaterFrameOpensTheTailAndAnAbsentFrameIsAskedForWhole) {
    add(10, 0, 1, kKey, 0);
    add(11, 0, 3, kDelta, 10 * kMs);
    // Frame 13 shows that the host has moved on, so the tail of frame 11 is asked for without
    // waiting, and frame 12, of which nothing came, is asked for whole.
    add(13, 0, 1, kDelta, 10 * kMs);
    const uint64_t rtt = 20'000;  // wait 25 ms
    EXPECT_EQ(a.checkLoss(10 * kMs, rtt), (std::vector<NackEntry>{frags(11, {1, 2}), whole(12)}));
    // The last report was at 10 ms and the wait is 25 ms: at 34 ms nothing is due, at 35 ms
    // everything is.
    EXPECT_TRUE(a.checkLoss(34 * kMs, rtt).empty());
    EXPECT_EQ(a.checkLoss(35 * kMs, rtt), (std::vector<NackEntry>{frags(11, {1, 2}), whole(12)}));
    add(12, 0, 1, kDelta, 36 * kMs);
    add(11, 1, 3, kDelta, 36 * kMs);
    add(11, 2, 3, kDelta, 36 * kMs);
    EXPECT_EQ(deliveredIds(), (std::vector<uint32_t>{10, 11, 12, 13}));
    EXPECT_TRUE(a.checkLoss(80 * kMs, rtt).empty());
}

TEST_F(AssemblerTest, StopsReportingAFrameAfterTenReports) {
    add(10, 0, 1, kKey, 0);
    add(11, 1, 2, kDelta, 0);
    // Reports go out at 0, 6, ... 54 ms, each just as the wait ends. The eleventh call at 60 ms
    // would be due too, and it is well short of the 120 ms give-up, so only the limit on reports
    // can keep it empty.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(a.checkLoss(uint64_t(i) * 6 * kMs, 500), (std::vector<NackEntry>{frags(11, {0})})) << i;
    }
    EXPECT_TRUE(a.checkLoss(60 * kMs, 500).empty());
}

TEST_F(AssemblerTest, OneListHoldsAtMostSixFramesAndFourHundredIndexes) {
    add(10, 0, 1, kKey, 0);
    // Each frame holds only index 1 of 3, so index 0 is a gap and index 2 a tail. The first call
    // lists frames 11 to 16 and the second starts at 17, as the first six are not due again within
    // 6 ms.
    for (uint32_t fid = 11; fid <= 18; ++fid) add(fid, 1, 3, kDelta, 0);
    auto list = a.checkLoss(1 * kMs, 500);
    ASSERT_EQ(list.size(), 6u);
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(list[i], frags(11 + i, {0, 2}));
    EXPECT_EQ(a.checkLoss(2 * kMs, 500), (std::vector<NackEntry>{frags(17, {0, 2}), frags(18, {0})}))
        << "the frames left over come next; the newest frame's tail is not yet due";

    FrameAssembler big;
    const Bytes chunk = chunkOf(1, 0);
    // Holding only index 500 leaves 500 indexes missing, of which the list takes the lowest 400.
    // Frame 2 is whole and adds no entry of its own.
    big.add(1, 500, 501, kKey, chunk, 0);
    big.add(2, 0, 1, kDelta, chunk, 0);
    auto bigList = big.checkLoss(1 * kMs, 500);
    ASSERT_EQ(bigList.size(), 1u);
    ASSERT_EQ(bigList[0].indexes.size(), 400u);
    EXPECT_EQ(bigList[0].indexes.front(), 0);
    EXPECT_EQ(bigList[0].indexes.back(), 399);
}

class AssemblerGiveUpTest : public AssemblerTest, public testing::WithParamInterface<std::pair<uint64_t, uint64_t>> {};

TEST_P(AssemblerGiveUpTest, GivesUpAfterTheStallAndThenTakesOnlyKeyFrames) {
    const auto [rtt, giveUp] = GetParam();
    const uint64_t t = 1'000 * kMs;
    add(10, 0, 1, kKey, t);
    add(11, 0, 2, kDelta, t);
    // The comparison is strict, so a stall of exactly the give-up time is still tolerated. This
    // call also reports fragment 1, which is why the next one comes a full loss wait later: the
    // fragment is then due again in the very call that gives up.
    EXPECT_EQ(a.checkLoss(t + giveUp, rtt), (std::vector<NackEntry>{frags(11, {1})}));
    EXPECT_EQ(giveUps, 0) << "not at exactly the give-up time";
    test::StderrCapture log;
    auto list = a.checkLoss(t + giveUp + FrameAssembler::lossWait(rtt), rtt);
    EXPECT_EQ(giveUps, 1);
    EXPECT_NE(log.take().find("WARN Khung #11 không về kịp, xin keyframe"), std::string::npos);
    EXPECT_EQ(list, (std::vector<NackEntry>{frags(11, {1})})) << "the list of the giving-up call still goes out";
    EXPECT_TRUE(a.waitingForKeyframe());
    // The fragment that would have completed frame 11 is now refused, as is a whole delta frame
    // after it, because only a key frame may restart the stream.
    add(11, 1, 2, kDelta, t + 2 * giveUp);
    add(12, 0, 1, kDelta, t + 2 * giveUp);
    EXPECT_EQ(deliveredIds(), (std::vector<uint32_t>{10}));
}

// One round trip on each side of the floor: 10 ms gives 60 + 40 = 100, raised to 120 ms, and 30 ms
// gives 60 + 120 = 180 ms.
INSTANTIATE_TEST_SUITE_P(RoundTrips, AssemblerGiveUpTest,
                         testing::Values(std::pair<uint64_t, uint64_t>{10'000, 120 * kMs},
                                         std::pair<uint64_t, uint64_t>{30'000, 180 * kMs}));

// How a stream got to the point where the host sends nothing: the frames that arrived, each whole
// unless fragments are named missing, all at one time.
struct Arrival {
    uint32_t fid;
    int count;
    bool key;
    std::vector<int> missing;
};
struct StillCase {
    const char* name;
    std::vector<Arrival> arrivals;
    uint32_t next;  // the frame the host sends when the screen changes again
};
void PrintTo(const StillCase& c, std::ostream* out) { *out << c.name; }

class AssemblerStillScreenTest : public AssemblerTest, public testing::WithParamInterface<StillCase> {};

// A still screen sends nothing once its refinements are out: however long that lasts, with every
// frame seen delivered the assembler neither gives up nor warns nor asks for a key frame, and the
// next frame that comes is delivered as the stream's next.
TEST_P(AssemblerStillScreenTest, NothingSentIsNoStall) {
    const StillCase& c = GetParam();
    const uint64_t t = 1'000 * kMs;
    for (const Arrival& arrival : c.arrivals) addAllBut(arrival.fid, arrival.count, arrival.key, t, arrival.missing);
    ASSERT_EQ(a.next(), c.next);

    test::StderrCapture log;
    const uint64_t rtt = 20'000;
    size_t listed = 0;
    // Ten seconds in steps of 4 ms, far beyond the 140 ms give-up time for this round trip, so a
    // stall clock that ran with nothing outstanding would show.
    for (uint64_t now = t; now <= t + 10'000 * kMs; now += 4 * kMs) listed += a.checkLoss(now, rtt).size();
    EXPECT_EQ(listed, 0u);
    EXPECT_EQ(giveUps, 0);
    EXPECT_FALSE(a.waitingForKeyframe());
    const std::string logged = log.take();
    EXPECT_EQ(logged.find("Khung #"), std::string::npos) << logged;

    const size_t before = delivered.size();
    add(c.next, 0, 1, kDelta, t + 10'001 * kMs);
    ASSERT_EQ(delivered.size(), before + 1) << "the stream did not go on";
    EXPECT_EQ(delivered.back().fid, c.next);
}

// In the skip case frame 11 stays incomplete, but key frame 14 overtakes it, so nothing is owed
// and 15 comes next. In the wrap case the id after 0xFFFFFFFF is 0.
INSTANTIATE_TEST_SUITE_P(
    After, AssemblerStillScreenTest,
    testing::Values(StillCase{"theFirstKeyFrame", {{10, 3, kKey, {}}}, 11},
                    StillCase{"frameAfterFrame", {{10, 3, kKey, {}}, {11, 2, kDelta, {}}, {12, 1, kDelta, {}}}, 13},
                    StillCase{"aSkipToAKeyFrame", {{10, 1, kKey, {}}, {11, 2, kDelta, {1}}, {14, 2, kKey, {}}}, 15},
                    StillCase{"theLastFrameIdBeforeTheWrap", {{0xFFFFFFFFu, 2, kKey, {}}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AssemblerTest, CopiesOfAFragmentAreNoProgress) {
    add(10, 0, 2, kKey, 0);
    // Fragment 1 never comes. The limit is 120 ms, so the step at 130 ms is the first that can
    // give up; if copies restarted the stall clock every 10 ms, it never would. The 70 ms left
    // after that are too short for a second one.
    for (uint64_t t = 0; t <= 200 * kMs; t += 10 * kMs) {
        add(10, 0, 2, kKey, t);
        a.checkLoss(t, 500);
    }
    EXPECT_EQ(giveUps, 1) << "a stream fed only copies must still give up";
}

TEST_F(AssemblerTest, KeepsAtMostSixtyFourPartialFrames) {
    add(10, 0, 2, kKey, 0);
    // Together with frame 10 this offers 101 incomplete frames, more than may be held, and none
    // can be delivered while frame 10 lacks a fragment.
    for (uint32_t fid = 11; fid < 11 + 100; ++fid) add(fid, 0, 2, kDelta, 0);
    EXPECT_EQ(a.partialCount(), FrameAssembler::kMaxPartials);
    // A key frame ahead makes room again.
    add(200, 0, 1, kKey, 1 * kMs);
    EXPECT_EQ(deliveredIds(), (std::vector<uint32_t>{200}));
    EXPECT_EQ(a.partialCount(), 0u);
    // The byte account must fall with the dropped frames; bytes left behind would shrink the room
    // for later ones.
    EXPECT_EQ(a.partialBytes(), 0u);
}

// Frame 11 was lost whole while later frames filled what the assembler holds; its resend must still
// be taken, or only the give-up ends the stall.
TEST_F(AssemblerTest, TheFrameTheOthersWaitForFindsRoomAmongLaterFrames) {
    add(10, 0, 1, kKey, 0);
    // Frame 11 is left out, so all of these wait for it and take every place before its resend
    // arrives.
    for (uint32_t fid = 12; fid < 12 + 100; ++fid) add(fid, 0, 2, kDelta, 0);
    ASSERT_EQ(a.partialCount(), FrameAssembler::kMaxPartials);

    addAllBut(11, 3, kDelta, 1 * kMs);
    EXPECT_EQ(deliveredIds(), (std::vector<uint32_t>{10, 11}));
    EXPECT_LE(a.partialCount(), FrameAssembler::kMaxPartials);
    // Only index 1 is sent here, so frame 12 can be completed only if its index 0 was kept when
    // room was made for frame 11.
    add(12, 1, 2, kDelta, 2 * kMs);
    EXPECT_EQ(deliveredIds(), (std::vector<uint32_t>{10, 11, 12})) << "the earliest later frames stay";
}

TEST_F(AssemblerTest, TheFrameTheOthersWaitForFindsRoomWhenLaterBytesFillTheCap) {
    add(10, 0, 1, kKey, 0);
    // Frame 12 takes every byte there is: big fragments, then small ones, until one is refused.
    int n = 0;
    // The small size fills what is left once a 60,000-byte chunk no longer fits.
    for (const size_t size : {60'000, 6}) {
        const Bytes chunk(size, 0xAB);
        // An add that leaves partialBytes unchanged was refused, which ends the loop. The starting
        // value of all ones cannot equal a real count, so at least one add is tried per size, and
        // n moves on after a refusal too, so no index is used twice.
        for (size_t before = ~size_t(0); before != a.partialBytes(); ++n) {
            before = a.partialBytes();
            a.add(12, n, 65'534, kDelta, chunk, 0);
        }
    }
    ASSERT_LE(a.partialBytes(), FrameAssembler::kMaxPartialBytes);

    // Frame 11 is the one next points at, so the bytes held for frame 12 must give way to it.
    add(11, 0, 1, kDelta, 1 * kMs);
    EXPECT_EQ(deliveredIds(), (std::vector<uint32_t>{10, 11}));
    EXPECT_LE(a.partialBytes(), FrameAssembler::kMaxPartialBytes);
}

TEST_F(AssemblerTest, HoldsOnlyWhatArrivedAndRefusesBytesPastTheCap) {
    // One fragment that announces the largest count costs about one fragment.
    add(10, 65'533, 65'534, kKey, 0);
    // Even one byte set aside per announced fragment would come to 65,534, so this bound fails if
    // room is reserved by count.
    EXPECT_LT(a.partialBytes(), 10'000u);

    // Fill the byte cap with big fragments of frames from 10 on (index 65,532 stays missing, so none
    // completes); then nothing more is held.
    Bytes big(1'100, 0xAB);
    int n = 0;
    // Each held fragment is charged its bytes plus kFragmentOverhead. Testing that sum before each
    // add stops the loop while all adds still fit, so the next one of this size is the first to
    // exceed the cap.
    while (a.partialBytes() + big.size() + FrameAssembler::kFragmentOverhead <= FrameAssembler::kMaxPartialBytes) {
        // n runs through indexes 0 to 65,531 of one frame and then moves to the next: n = 65,532
        // gives frame 11, index 0.
        a.add(10 + n / 65'532, n % 65'532, 65'534, kDelta, big, 0);
        ++n;
    }
    const size_t full = a.partialBytes();
    const size_t frames = a.partialCount();
    // Two kinds of refusal: one more fragment of the run above, and frame 20, which is whole but
    // would have to be held because frame 10 is still incomplete.
    a.add(10 + n / 65'532, n % 65'532, 65'534, kDelta, big, 0);
    a.add(20, 0, 1, kDelta, big, 0);
    EXPECT_EQ(a.partialBytes(), full);
    EXPECT_EQ(a.partialCount(), frames) << "a frame refused for room leaves nothing behind";
    // The give-up clears everything.
    a.checkLoss(200 * kMs, 500);
    EXPECT_EQ(giveUps, 1);
    EXPECT_EQ(a.partialBytes(), 0u);
}

TEST_F(AssemblerTest, AFrameFarAheadDoesNotMakeTheCheckWalkEveryId) {
    add(10, 0, 2, kKey, 0);
    // Almost four billion ids now lie between next and maxSeen, so a check that visited them all
    // would be far too slow.
    add(4'000'000'000u, 0, 1, kDelta, 0);
    EXPECT_EQ(a.maxSeen(), 4'000'000'000u);
    // Every absent frame is asked for whole, six at a time; later calls within the wait find
    // nothing due but still end quickly.
    auto list = a.checkLoss(1 * kMs, 500);
    EXPECT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0], frags(10, {1}));
    EXPECT_EQ(list[1], whole(11));
    // Within one wait nothing listed is due again: each call walks past what the calls before it
    // listed, until a call may visit no more ids and lists nothing.
    size_t listed = 0;
    std::vector<NackEntry> last;
    for (int i = 0; i < 1000; ++i) {
        last = a.checkLoss(2 * kMs, 500);
        ASSERT_LE(last.size(), 6u);
        listed += last.size();
    }
    EXPECT_TRUE(last.empty());
    // Calls with nothing new to report still walk over ids already listed, so the limit on visits
    // also bounds how many frames can be listed within one wait.
    EXPECT_LE(listed, FrameAssembler::kMaxVisited);
    // The stall on frame 10 ends in a give-up as usual, however far ahead the highest id is.
    a.checkLoss(200 * kMs, 500);
    EXPECT_EQ(giveUps, 1);
}

TEST_F(AssemblerTest, FrameIdsWrapAfterTheLastOne) {
    add(0xFFFFFFFFu, 0, 1, kKey, 0);
    // Both counters read 0 before frame 0 has arrived. Were maxSeen left at 0xFFFFFFFF, a plain
    // comparison would put it nearly the whole id range ahead of next.
    EXPECT_EQ(a.next(), 0u);
    EXPECT_EQ(a.maxSeen(), 0u);
    add(0, 0, 1, kDelta, 1 * kMs);
    add(2, 0, 1, kDelta, 1 * kMs);
    // Frame 2 arrived while next is 1, so exactly one id is absent: the search for gaps works past
    // the wrap and does not look back at the old ids.
    EXPECT_EQ(a.checkLoss(2 * kMs, 500), (std::vector<NackEntry>{whole(1)}));
    add(1, 0, 1, kDelta, 3 * kMs);
    EXPECT_EQ(deliveredIds(), (std::vector<uint32_t>{0xFFFFFFFFu, 0, 1, 2}));
    EXPECT_TRUE(a.checkLoss(20 * kMs, 500).empty());
}

TEST_F(AssemblerTest, WaitingForAKeyFrameDropsEverythingHeld) {
    add(10, 0, 1, kKey, 0);
    add(11, 0, 2, kDelta, 0);
    // Called from outside, this drops the held half of frame 11, so its other half cannot complete
    // it; key frame 12 then restarts the stream without waiting for 11.
    a.waitForKeyframe();
    EXPECT_EQ(a.partialCount(), 0u);
    add(11, 1, 2, kDelta, 1 * kMs);
    add(12, 0, 1, kKey, 1 * kMs);
    EXPECT_EQ(deliveredIds(), (std::vector<uint32_t>{10, 12}));
}

}  // namespace
}  // namespace pelix
