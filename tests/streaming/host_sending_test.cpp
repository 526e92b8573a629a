// The host's send side without a network: frame blobs and their fragments, the store of sent
// frames and what a loss report gets back, the bit-rate rule, the pacer's bucket, capture sizes,
// the grab schedule, refinement times and the viewer's settings.
#include "core/wire/input_event.h"
#include "streaming/bitrate_control.h"
#include "streaming/capture_schedule.h"
#include "streaming/host_messages.h"
#include "streaming/pacer.h"
#include "streaming/sent_frames.h"
#include "streaming/video_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace pelix {
namespace {

TEST(FrameBlob, HeaderFieldsAndParameterSets) {
    EncodedFrame f;
    f.data = {0, 0, 0, 2, 0x65, 0x88};
    f.isKey = true;
    f.isRefine = true;
    f.paramSets = {{0x67, 1, 2}, {0x68}};
    f.captureUs = 0x0102030405060708;
    f.submitUs = 9;
    f.width = 1920;
    f.height = 1080;
    f.codec = kCodecH264;
    Bytes blob = FrameBlob::build(f, 77);
    ASSERT_EQ(blob.size(), 32u + 2 + 3 + 2 + 1 + 6);
    ByteReader r(blob);
    EXPECT_EQ(r.u8(), 1);
    EXPECT_EQ(r.u8(), 3);
    EXPECT_EQ(r.u8(), kCodecH264);
    EXPECT_EQ(r.u64(), f.captureUs);
    EXPECT_EQ(r.u64(), 9u);
    EXPECT_EQ(r.u64(), 77u);
    EXPECT_EQ(r.u16(), 1920);
    EXPECT_EQ(r.u16(), 1080);
    EXPECT_EQ(r.u8(), 2);
    EXPECT_EQ(r.u16(), 3);
}

TEST(FrameBlob, FragmentBoundaries) {
    struct Case {
        size_t blob;
        size_t count;
        size_t lastChunk;
    };
    for (Case c : {Case{32, 1, 32}, Case{1100, 1, 1100}, Case{1101, 2, 1}, Case{2200, 2, 1100},
                   Case{FrameBlob::kMaxSize, 65534, 1100}}) {
        SCOPED_TRACE(c.blob);
        EXPECT_EQ(FrameBlob::fragmentCount(c.blob), c.count);
        Bytes blob(c.blob);
        for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 7);
        Bytes last = FrameBlob::fragment(42, blob, static_cast<uint16_t>(c.count - 1), true);
        ASSERT_EQ(last.size(), FrameBlob::kFragmentHeaderSize + c.lastChunk);
        ByteReader r(last);
        EXPECT_EQ(r.u8(), VideoDatagram::fragment);
        EXPECT_EQ(r.u32(), 42u);
        EXPECT_EQ(r.u16(), c.count - 1);
        EXPECT_EQ(r.u16(), c.count);
        EXPECT_EQ(r.u8(), FrameBlob::kFlagKey);
        EXPECT_EQ(last.back(), blob.back());
    }
    // One byte more than the largest blob would need 65,535 fragments: it is not sent.
    EXPECT_EQ(FrameBlob::fragmentsToSend(FrameBlob::kMaxSize), std::optional<size_t>(65534));
    EXPECT_EQ(FrameBlob::fragmentCount(FrameBlob::kMaxSize + 1), 65535u);
    EXPECT_EQ(FrameBlob::fragmentsToSend(FrameBlob::kMaxSize + 1), std::nullopt);
}

SentFrames::Packets packetsOf(uint32_t frameId, size_t count) {
    auto packets = std::make_shared<std::vector<Bytes>>();
    for (size_t i = 0; i < count; ++i) packets->push_back(Bytes{static_cast<uint8_t>(frameId), static_cast<uint8_t>(i)});
    return packets;
}

TEST(SentFrames, TheHundredAndFiftyFirstFrameEvictsTheFirst) {
    SentFrames sent;
    for (uint32_t id = 1; id <= 150; ++id) sent.store(id, packetsOf(id, 1));
    EXPECT_NE(sent.find(1), nullptr);
    sent.store(151, packetsOf(151, 1));
    EXPECT_EQ(sent.find(1), nullptr);
    EXPECT_NE(sent.find(2), nullptr);
    EXPECT_NE(sent.find(151), nullptr);
}

TEST(Resends, WhatALossReportGetsBack) {
    SentFrames sent;
    sent.store(7, packetsOf(7, 4));
    auto always = [](size_t) { return true; };
    struct Case {
        const char* name;
        std::vector<NackEntry> entries;
        std::vector<Bytes> packets;
        bool keyFrame;
    };
    std::vector<Case> cases = {
        {"whole frame", {{7, true, {}}}, {{7, 0}, {7, 1}, {7, 2}, {7, 3}}, false},
        {"nothing asked of a kept frame", {{7, false, {}}}, {}, false},
        {"index past the count skipped", {{7, false, {1, 4, 900}}}, {{7, 1}}, false},
        {"frame no longer kept", {{3, false, {0}}}, {}, true},
        {"each packet once per report", {{7, false, {2, 2}}, {7, true, {}}}, {{7, 2}, {7, 0}, {7, 1}, {7, 3}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Resends r = collectResends(c.entries, sent, always);
        EXPECT_EQ(r.packets, c.packets);
        EXPECT_EQ(r.keyFrameNeeded, c.keyFrame);
    }
    // The budget stops the list where it runs out.
    int grants = 2;
    Resends limited = collectResends({{7, true, {}}}, sent, [&](size_t) { return grants-- > 0; });
    EXPECT_EQ(limited.packets.size(), 2u);
}

TEST(Nack, ReadingStopsAtATruncatedEntryAndKeepsWhatCameBefore) {
    Bytes full = writeNack({{5, false, {1, 2}}, {6, true, {}}});
    auto all = readNack(ByteView(full).subspan(1));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].indexes, (std::vector<uint16_t>{1, 2}));
    EXPECT_TRUE(all[1].wholeFrame);

    // The first entry's index list cut after one index: that index counts, nothing after it.
    Bytes cut = writeNack({{5, false, {1, 2}}, {6, true, {}}});
    cut.resize(1 + 1 + 4 + 2 + 2 + 1);
    auto partial = readNack(ByteView(cut).subspan(1));
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial[0].indexes, (std::vector<uint16_t>{1}));

    EXPECT_TRUE(readNack({}).empty());
}

TEST(Feedback, SevenBytesAreIgnored) {
    Bytes body{0, 31, 0, 0, 0, 0, 0};
    EXPECT_FALSE(readFeedback(body));
    body.push_back(0);
    auto f = readFeedback(body);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->lossPerMille, 31);
}

TEST(BitrateControl, TheWorkedSequence) {
    BitrateControl c;
    uint64_t t = 100'000'000;
    struct Step {
        uint64_t at;  // µs after t
        uint16_t loss;
        uint16_t queue;
        int64_t expect;  // bit rate afterwards
    };
    for (Step s : {Step{0, 31, 0, 12'800'000}, Step{250'000, 40, 0, 12'800'000}, Step{350'000, 0, 31, 10'240'000},
                   Step{1'500'000, 0, 0, 10'240'000},  // within 3 s of the cut
                   Step{3'400'000, 0, 0, 11'264'000}, Step{3'900'000, 0, 0, 11'264'000},
                   Step{4'500'000, 0, 0, 12'390'400}, Step{4'600'000, 30, 30, 12'390'400}}) {
        SCOPED_TRACE(s.at);
        c.onFeedback(s.loss, s.queue, t + s.at);
        EXPECT_EQ(c.bitrate(), s.expect);
    }
    EXPECT_DOUBLE_EQ(BitrateControl::pacerRate(12'800'000), 6'400'000);
    EXPECT_DOUBLE_EQ(BitrateControl::pacerRate(1'500'000), 5'000'000);
}

TEST(BitrateControl, CeilingFloorAndTheFivePercentRule) {
    struct Case {
        int64_t from;
        bool bad;
        int64_t expect;
    };
    for (Case c : {Case{40'000'000, false, 40'000'000}, Case{38'000'000, false, 40'000'000},
                   Case{39'000'000, false, 39'000'000}, Case{1'600'000, true, 1'500'000},
                   Case{1'500'000, true, 1'500'000}, Case{1'874'999, true, 1'500'000}}) {
        SCOPED_TRACE(c.from);
        BitrateControl b;
        b.setBitrateForTest(c.from);
        b.onFeedback(c.bad ? 31 : 0, 0, 50'000'000);
        EXPECT_EQ(b.bitrate(), c.expect);
    }
    // A cut that changes nothing still holds increases off for 3 s.
    BitrateControl floor;
    floor.setBitrateForTest(1'500'000);
    floor.onFeedback(31, 0, 50'000'000);
    floor.onFeedback(0, 0, 52'000'000);
    EXPECT_EQ(floor.bitrate(), 1'500'000);
    floor.onFeedback(0, 0, 53'100'000);
    EXPECT_EQ(floor.bitrate(), 1'650'000);
}

TEST(BitrateControl, ViewerCeiling) {
    struct Case {
        int64_t kbps;
        int64_t expect;
    };
    for (Case c : {Case{999, 40'000'000}, Case{1000, 1'000'000}, Case{2'000'000, 1'000'000'000},
                   Case{INT64_MAX, 1'000'000'000}}) {
        BitrateControl b;
        b.setMaxKbps(c.kbps);
        EXPECT_EQ(b.maxBitrate(), c.expect) << c.kbps;
    }
    BitrateControl lowered;
    lowered.setMaxKbps(5000);
    lowered.onFeedback(20, 0, 50'000'000);  // neither good nor bad: the ceiling still applies
    EXPECT_EQ(lowered.bitrate(), 5'000'000);
}

TEST(Pacer, BurstThenRate) {
    uint64_t now = 1'000'000;
    auto pacer = Pacer::create([&] { return now; });
    pacer->setRate(5'000'000);
    std::vector<Bytes> packets(300, Bytes(1140));
    // A quiet bucket lets 160,000 bytes leave at once: 140 packets of 1,140 bytes.
    Pacer::Step first = pacer->step(packets, 0, now);
    EXPECT_EQ(first.count, 140u);
    Pacer::Step wait = pacer->step(packets, 140, now);
    EXPECT_EQ(wait.count, 0u);
    // 400 bytes are left; the 740 missing take 148 µs.
    EXPECT_EQ(wait.waitUs, 148u);
    // Then at the rate: 1 ms adds 5,000 bytes, four packets' worth.
    now += 1'000;
    Pacer::Step paced = pacer->step(packets, 140, now);
    EXPECT_EQ(paced.count, 4u);
    // 840 bytes left: 60 µs would do, but the wait is never below 100 µs.
    Pacer::Step tiny = pacer->step(packets, 145, now);
    EXPECT_GE(tiny.waitUs, Pacer::kMinWaitUs);
    // After a minute of still screen the bucket holds its burst and no more: the next frame's
    // packets are paced again after the first 160,000 bytes.
    now += 60'000'000;
    Pacer::Step afterStill = pacer->step(packets, 0, now);
    EXPECT_EQ(afterStill.count, 140u);
    EXPECT_EQ(pacer->step(packets, 140, now).count, 0u);
}

TEST(Pacer, PacketsLeaveInOrderAcrossBatches) {
    auto pacer = Pacer::create();
    pacer->setRate(50'000'000);
    auto packets = std::make_shared<std::vector<Bytes>>();
    for (int i = 0; i < 400; ++i) packets->push_back(Bytes(1000, static_cast<uint8_t>(i)));
    std::mutex lock;
    std::condition_variable done;
    std::vector<uint8_t> order;
    size_t batches = 0;
    pacer->send(packets, [&](const std::vector<Bytes>& batch) {
        std::lock_guard g(lock);
        ++batches;
        for (const Bytes& b : batch) order.push_back(b[0]);
        done.notify_all();
    });
    std::unique_lock g(lock);
    ASSERT_TRUE(done.wait_for(g, std::chrono::seconds(10), [&] { return order.size() == 400; }));
    EXPECT_GT(batches, 1u);
    for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], static_cast<uint8_t>(i));
}

TEST(Pacer, ResendBudgetRefillsAtTheRate) {
    uint64_t now = 5'000'000;
    auto pacer = Pacer::create([&] { return now; });
    pacer->setRate(5'000'000);
    EXPECT_TRUE(pacer->takeResendBudget(160'000));
    EXPECT_FALSE(pacer->takeResendBudget(1));
    now += 1'000;
    EXPECT_TRUE(pacer->takeResendBudget(5'000));
    EXPECT_FALSE(pacer->takeResendBudget(1'000));
    // However long nothing was resent, the budget holds one burst.
    now += 60'000'000;
    EXPECT_FALSE(pacer->takeResendBudget(160'001));
    EXPECT_TRUE(pacer->takeResendBudget(160'000));
    EXPECT_FALSE(pacer->takeResendBudget(1));
}

TEST(CaptureSize, ScaledToTheLongestEdgeAndEven) {
    struct Case {
        int w, h, edge, ew, eh;
    };
    for (Case c : {Case{2880, 1800, 2880, 2880, 1800}, Case{3024, 1964, 2880, 2880, 1870},
                   Case{3840, 2160, 2880, 2880, 1620}, Case{1680, 1050, 1000, 1000, 624},
                   Case{1469, 955, 2880, 1468, 954}, Case{1920, 1080, 1000, 1000, 562},
                   Case{1920, 1080, 2880, 1920, 1080}}) {
        EXPECT_EQ(captureSize(c.w, c.h, c.edge), std::make_pair(c.ew, c.eh)) << c.w << "x" << c.h << " " << c.edge;
    }
}

TEST(RefineSchedule, TwoRefinementsThenNoneUntilANewImage) {
    RefineSchedule r;
    EXPECT_FALSE(r.tick(10'000'000));  // nothing captured yet
    r.newImage(1'000'000);
    struct Tick {
        uint64_t at;
        bool refine;
    };
    for (Tick t : {Tick{1'050'000, false}, Tick{1'150'000, false}, Tick{1'150'001, true}, Tick{1'200'000, false},
                   Tick{1'500'000, false}, Tick{1'500'001, true}, Tick{1'550'000, false}, Tick{9'000'000, false}}) {
        EXPECT_EQ(r.tick(t.at), t.refine) << t.at;
    }
    // A new image after the first refinement starts over.
    r.newImage(10'000'000);
    EXPECT_TRUE(r.tick(10'200'000));
    r.newImage(10'210'000);
    EXPECT_TRUE(r.tick(10'400'000));
    EXPECT_TRUE(r.tick(10'800'000));
    EXPECT_FALSE(r.tick(11'800'000));
}

TEST(SynthSchedule, KeepsItsPeriodWhateverTheTicksTake) {
    // Ticks start on the schedule and run for `tickUs` each; counted over one second.
    struct Case {
        uint64_t tickUs;
        size_t perSecond;
    };
    for (Case c : {Case{1'000, 60}, Case{10'000, 60}, Case{16'000, 60}, Case{25'000, 40}, Case{40'000, 25}}) {
        const uint64_t start = 5'000'000;
        SynthSchedule schedule(start);
        std::vector<uint64_t> ticks;
        for (uint64_t now = start;;) {
            now = schedule.dueAt(now);
            if (now >= start + 1'000'000) break;
            ticks.push_back(now);
            now += c.tickUs;
            schedule.ticked(now);
        }
        EXPECT_EQ(ticks.size(), c.perSecond) << c.tickUs << " µs ticks";
        if (c.tickUs < 16'666) {
            // Exactly on the schedule: the sixtieth tick 59 intervals after the first.
            EXPECT_EQ(ticks.back() - start, (59 * SynthSchedule::kIntervalNs + 999) / 1000) << c.tickUs;
        }
    }
}

// One tick overruns (a stall of the capture queue, a slow encode) and ends at `overrunUs` after the
// first; every other tick takes 1 ms. The latest due time the overrun passed runs at once, once,
// and the ticks after it are back on the schedule: the missed ones are not made up in a burst.
TEST(SynthSchedule, AfterAnOverrunRunsTheLatestMissedTickOnceWithoutABurst) {
    struct Case {
        uint64_t overrunUs;
        std::vector<uint64_t> next;  // the three ticks after the long one, µs after the first
    };
    // Due times are kIntervalNs apart and run at the microsecond they reach: 16'667, 33'334, 50'001, ...
    for (const Case& c : {Case{20'000, {20'000, 33'334, 50'001}},         // one due time passed
                          Case{108'000, {108'000, 116'667, 133'334}},     // six passed
                          Case{1'008'000, {1'008'000, 1'016'667, 1'033'334}},  // sixty passed
                          Case{10'008'000, {10'008'000, 10'016'667, 10'033'334}}}) {
        const uint64_t start = 5'000'000;
        SynthSchedule schedule(start);
        std::vector<uint64_t> ticks;
        uint64_t now = schedule.dueAt(start);
        EXPECT_EQ(now, start);
        schedule.ticked(start + c.overrunUs);
        now = start + c.overrunUs;
        for (int i = 0; i < 3; ++i) {
            now = schedule.dueAt(now);
            ticks.push_back(now - start);
            now += 1'000;
            schedule.ticked(now);
        }
        EXPECT_EQ(ticks, c.next) << c.overrunUs << " µs overrun";
    }
}

// Grab times for changes arriving at `changes` (µs): each change is grabbed when the schedule
// allows and the previous grab's work (`busyUs`, a slow one where `slowAt` says) is done; changes
// that arrive before that grab runs are covered by it.
struct GrabRun {
    std::vector<uint64_t> grabs;
    std::vector<uint64_t> waits;  // per change: from its arrival to the grab that shows it
    int merged = 0;               // changes that shared a grab with the next one
};

GrabRun runGrabs(const std::vector<uint64_t>& changes, uint64_t busyUs, std::map<size_t, uint64_t> slowAt = {}) {
    GrabSchedule schedule;
    GrabRun run;
    uint64_t busyUntil = 0;
    for (size_t i = 0; i < changes.size();) {
        uint64_t at = std::max(schedule.dueAt(changes[i]), busyUntil);
        at = std::max(at, schedule.dueAt(at));
        schedule.grabbed(at);
        run.grabs.push_back(at);
        size_t first = i;
        while (i < changes.size() && changes[i] <= at) run.waits.push_back(at - changes[i++]);
        run.merged += static_cast<int>(i - first) - 1;
        busyUntil = at + (slowAt.count(run.grabs.size()) ? slowAt[run.grabs.size()] : busyUs);
    }
    return run;
}

TEST(GrabSchedule, ChangesEvery60thOfASecondAreGrabbedAtOnce) {
    // Changes 1/60 s apart (as a 60 Hz painter with a µs clock makes them), with jitter; a slow
    // grab (its work outlasting the interval) delays the change after it, and only that one.
    struct Case {
        const char* name;
        std::vector<int> jitterUs;  // repeated over the changes
        std::map<size_t, uint64_t> slowAt;
    };
    for (const Case& c : {Case{"even", {0}, {}}, Case{"jitter of 3 ms", {0, 3000, -3000, 1500, -2000, 0, 2500}, {}},
                          Case{"jitter of 7 ms", {7000, -7000, 0, 6000, -5000}, {}},
                          Case{"one slow grab", {0}, {{10, 28'000}}},
                          Case{"slow grabs and jitter", {0, 2000, -2000}, {{5, 26'000}, {40, 25'000}, {90, 24'000}}},
                          Case{"slow grabs and jitter of 7 ms", {7000, -7000, 0, 6000, -5000}, {{7, 21'000}, {30, 21'000}}},
                          Case{"a grab late by most of an interval, then jitter", {0, 2000, -2000}, {{11, 30'000}}}}) {
        std::vector<uint64_t> changes;
        for (size_t k = 0; k < 600; ++k) {
            changes.push_back(1'000'000 + k * 16'667 + c.jitterUs[k % c.jitterUs.size()]);
        }
        GrabRun run = runGrabs(changes, 1'000, c.slowAt);
        EXPECT_EQ(run.merged, 0) << c.name;
        auto delayed = std::count_if(run.waits.begin(), run.waits.end(), [](uint64_t w) { return w > 0; });
        EXPECT_LE(static_cast<size_t>(delayed), c.slowAt.size()) << c.name;
        auto [low, high] = std::minmax_element(c.jitterUs.begin(), c.jitterUs.end());
        uint64_t slowest = 16'667;
        for (auto [grab, work] : c.slowAt) slowest = std::max(slowest, work);
        // At most what the slow grab's work outlasts the interval by, give or take the jitter.
        EXPECT_LE(*std::max_element(run.waits.begin(), run.waits.end()), slowest - 16'667 + (*high - *low)) << c.name;
    }
}

TEST(GrabSchedule, ContinuousChangesGiveSixtyGrabsASecond) {
    // The screen changes every millisecond for ten seconds; grabs take 1 ms of work.
    std::vector<uint64_t> changes;
    for (uint64_t t = 5'000'000; t < 15'000'000; t += 1'000) changes.push_back(t);
    GrabRun run = runGrabs(changes, 1'000);
    size_t most = 0;
    for (size_t a = 0, b = 0; b < run.grabs.size(); ++b) {
        while (run.grabs[b] - run.grabs[a] >= 1'000'000) ++a;
        most = std::max(most, b - a + 1);
    }
    EXPECT_EQ(most, 62u);
    // The credit goes at once, then one grab per 1/60 s.
    EXPECT_EQ(std::vector<uint64_t>(run.grabs.begin(), run.grabs.begin() + 6),
              (std::vector<uint64_t>{5'000'000, 5'001'000, 5'002'000, 5'016'667, 5'033'334, 5'050'001}));
    // Past the credit: 60 a second.
    size_t eightSeconds = std::count_if(run.grabs.begin(), run.grabs.end(),
                                        [](uint64_t t) { return t >= 6'000'000 && t < 14'000'000; });
    EXPECT_EQ(eightSeconds, 480u);
}

TEST(GrabSchedule, WaitsOnlyWhenAheadOfTheSchedule) {
    GrabSchedule s;
    struct Step {
        uint64_t now, due;
        bool grab;
    };
    // Times in µs; the steps are 16 666.667 µs apart.
    for (Step step : {Step{1'000'000, 1'000'000, true},   // first change: at once
                      Step{1'002'000, 1'002'000, true},   // the credit: at once
                      Step{1'003'000, 1'003'000, true},
                      Step{1'004'000, 1'016'667, false},  // then the schedule
                      Step{1'016'667, 1'016'667, true},
                      Step{1'040'000, 1'040'000, true},   // late: at once, and the next step is not moved
                      Step{1'041'000, 1'050'001, false},
                      Step{1'050'001, 1'050'001, true},
                      Step{3'000'000, 3'000'000, true},   // after a quiet spell: at once
                      Step{3'000'500, 3'000'500, true},
                      Step{3'001'000, 3'001'000, true},
                      Step{3'001'500, 3'016'667, false}}) {
        EXPECT_EQ(s.dueAt(step.now), step.due) << step.now;
        if (step.grab) s.grabbed(step.now);
    }
}

// The host applies only events numbered above the last one it applied, stops a batch at a
// malformed record, and acknowledges every batch whose count it could read.
TEST(InputBatch, SequenceRulesAndWhatIsAcknowledged) {
    auto record = [](uint32_t seq) {
        InputEvent e;
        e.seq = seq;
        e.kind = InputEvent::Kind::key;
        ByteWriter w;
        e.write(w);
        return w.take();
    };
    auto batch = [](uint8_t count, std::vector<Bytes> records) {
        Bytes body{count};
        for (const Bytes& r : records) body.insert(body.end(), r.begin(), r.end());
        return body;
    };
    Bytes badKind = record(8);
    badKind[4] = 9;
    Bytes cut = record(8);
    cut.resize(cut.size() - 1);
    struct Case {
        const char* what;
        Bytes body;
        std::vector<uint32_t> applied;
        uint32_t last;
        bool acknowledged;
    };
    const std::vector<Case> cases = {
        {"5, 6 and 7 after 6", batch(3, {record(5), record(6), record(7)}), {7}, 7, true},
        {"the same again", batch(3, {record(5), record(6), record(7)}), {}, 7, true},
        {"count 0", batch(0, {}), {}, 7, true},
        {"a lone type byte", {}, {}, 7, false},
        {"a second record of kind 9", batch(2, {record(8), badKind}), {8}, 8, true},
        {"a second record cut short", batch(2, {record(9), cut}), {9}, 9, true},
        {"fewer records than counted", batch(3, {record(10)}), {10}, 10, true},
    };
    uint32_t last = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> applied;
        const bool ack = readInputBatch(c.body, last, [&](const InputEvent& e) { applied.push_back(e.seq); });
        EXPECT_EQ(applied, c.applied);
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(ack, c.acknowledged);
    }
}

TEST(ViewerSettings, AcceptedValues) {
    struct Case {
        const char* json;
        std::optional<int> edge;
        std::optional<int64_t> kbps;
    };
    for (Case c : {Case{R"({"maxLongEdge": 639})", {}, {}}, Case{R"({"maxLongEdge": 640})", 640, {}},
                   Case{R"({"maxLongEdge": 8192})", 8192, {}}, Case{R"({"maxLongEdge": 8193})", {}, {}},
                   Case{R"({"maxLongEdge": "1920"})", {}, {}}, Case{R"({"maxLongEdge": 1920.5})", {}, {}},
                   Case{R"({"maxBitrateKbps": 999})", {}, {}}, Case{R"({"maxBitrateKbps": 1000})", {}, 1000},
                   Case{R"({"maxBitrateKbps": 18446744073709551615})", {}, INT64_MAX},
                   Case{R"({"maxLongEdge": 1000, "maxBitrateKbps": 5000, "x": 1})", 1000, 5000},
                   Case{R"([1000])", {}, {}}, Case{"not json", {}, {}}}) {
        SCOPED_TRACE(c.json);
        ViewerSettings s = ViewerSettings::read(toBytes(c.json));
        EXPECT_EQ(s.maxLongEdge, c.edge);
        EXPECT_EQ(s.maxBitrateKbps, c.kbps);
    }
}

}  // namespace
}  // namespace pelix
