/*
 * Drives a ViewerClient through a fake session link that collects outgoing datagrams and supplies
 * a clock set by the test, so limits can be checked to the microsecond without waiting. Client
 * steps run synchronously on the engine queue; frames go on to the decode queue, and host messages
 * wait on a main queue that the test pumps. The basic fixture covers key frame requests, input,
 * feedback and host messages, while the derived one feeds fragments of a real H.264 stream and
 * watches the decoded pictures. The closing tests exercise ViewerStats alone with made-up times.
 */
#include "streaming/viewer_client.h"

#include <gtest/gtest.h>

#include "core/crypto/crypto_session.h"
#include "core/session/engine.h"
#include "core/wire/peer_messages.h"
#include "platform/pumped_main_queue.h"
#include "platform/serial_queue.h"
#include "streaming/video_messages.h"
#include "test_pictures.h"

#include <atomic>
#include <bit>
#include <condition_variable>
#include <map>
#include <mutex>

namespace pelix {
namespace {

using namespace std::chrono_literals;
// Times here are in microseconds, so a millisecond is 1,000 units.
constexpr uint64_t kMillisecond = 1'000;
constexpr uint64_t kSec = 1'000'000;

// The session as the client sees it: what it sends is collected, the rest is set by the test.
struct FakeSessionLink {
    // Guards sent alone. The plain fields below are changed between synchronous engine steps or
    // inside one, and the clock is atomic because other queues may read it.
    std::mutex lock;
    std::vector<Bytes> sent;
    bool established = true;
    bool hasKeys = true;
    double srtt = 0;
    ViewerClient::PacketCounts counts;
    std::atomic<uint64_t> now{1'000 * kSec};

    // The callbacks hold a bare pointer to this object, so it has to outlive the client that gets
    // the link.
    ViewerClient::Link link() {
        ViewerClient::Link l;
        l.established = [this] { return established; };
        l.srtt = [this] { return srtt; };
        l.counts = [this]() -> std::optional<ViewerClient::PacketCounts> {
            // Without keys there are no packet counts, and send below refuses and records nothing.
            if (!hasKeys) return std::nullopt;
            return counts;
        };
        l.send = [this](ByteView plaintext) {
            if (!hasKeys) return false;
            std::lock_guard g(lock);
            sent.emplace_back(plaintext.begin(), plaintext.end());
            return true;
        };
        l.now = [this] { return now.load(); };
        return l;
    }
    // Takes the datagrams of one type out of the log, type byte included, and leaves the others. A
    // second call therefore returns only what was sent since, and tests also call it just to
    // discard earlier traffic.
    std::vector<Bytes> take(uint8_t type) {
        std::lock_guard g(lock);
        std::vector<Bytes> out;
        for (const auto& p : sent) {
            if (!p.empty() && p[0] == type) out.push_back(p);
        }
        std::erase_if(sent, [type](const Bytes& p) { return !p.empty() && p[0] == type; });
        return out;
    }
};

// Every field of a FEEDBACK datagram.
struct FeedbackFields {
    uint16_t lossPerMille = 0;
    uint16_t queueDelayMs = 0;
    uint32_t receiveKbps = 0;
    uint16_t rttMs = 0;
    bool operator==(const FeedbackFields&) const = default;
};

FeedbackFields readFeedbackFields(const Bytes& datagram) {
    // Skips the type byte. The fields take 2 + 2 + 4 + 2 = 10 bytes, and atEnd fails the test if
    // any follow.
    ByteReader r(ByteView(datagram).subspan(1));
    // Braced initialization evaluates its elements from left to right, which keeps the reads in
    // wire order. Function arguments would give no such guarantee.
    FeedbackFields f{r.u16(), r.u16(), r.u32(), r.u16()};
    EXPECT_TRUE(r.atEnd());
    return f;
}

InputEvent event(InputEvent::Kind kind) {
    InputEvent e;
    e.kind = kind;
    return e;
}

// A batch is a type byte, a count byte and that many events. Reading each event in full moves the
// reader to the next one, and the final check catches a count that disagrees with the contents.
std::vector<uint32_t> seqsOfBatch(const Bytes& batch) {
    ByteReader r(batch);
    r.u8();
    const uint8_t n = r.u8();
    std::vector<uint32_t> seqs;
    for (int i = 0; i < n; ++i) seqs.push_back(InputEvent::read(r).seq);
    EXPECT_TRUE(r.atEnd());
    return seqs;
}

class ViewerClientTest : public testing::Test {
protected:
    void SetUp() override {
        // The client's intervals start at the fake clock's value at this moment, so t0 is the zero
        // point for the times in the tests.
        client = ViewerClient::create(fake.link(), main);
        t0 = fake.now;
    }
    void TearDown() override {
        // A test may have given up its client already. Otherwise the client is stopped on its own
        // queue, and an empty job then waits for decoding in progress before the fixture's members
        // are destroyed.
        if (client) {
            Engine::queue().sync([&] { client->stop(); });
            client->decodeQueue().sync([] {});
        }
    }
    // Runs the tick on the engine queue, where the client lives.
    void tickAt(uint64_t now) {
        // The clock is set as well as passed, so code that reads the link's clock during the tick
        // sees the same time.
        fake.now = now;
        Engine::queue().sync([&] { client->tick(now); });
    }
    void onEngine(const std::function<void()>& step) { Engine::queue().sync(step); }

    // Members are destroyed in reverse order, so the fake link and the main queue are still there
    // when the fixture lets go of the client.
    FakeSessionLink fake;
    PumpedMainQueue main;
    std::shared_ptr<ViewerClient> client;
    uint64_t t0 = 0;
};

TEST_F(ViewerClientTest, AsksForKeyFramesWhileWaitingAndSendsFeedbackEveryTenthOfASecond) {
    struct Tick {
        uint64_t at;
        size_t keyRequests;
        size_t feedbacks;
    };
    // The rows build on each other. After the request at 400.001 ms the next is due past 800.001
    // ms, so the tick at 804 ms asks again. Feedback goes out at 100, 200 and 400 ms and is due
    // again from 500 ms, which the same last tick serves.
    const std::vector<Tick> ticks = {
        {0, 1, 0},                    // the first tick asks at once
        {4 * kMillisecond, 0, 0},
        {99 * kMillisecond, 0, 0},
        {100 * kMillisecond, 0, 1},            // 100 ms after construction
        {196 * kMillisecond, 0, 0},
        {200 * kMillisecond, 0, 1},
        {400 * kMillisecond, 0, 1},            // not more than 400 ms after the last request
        {400 * kMillisecond + 1, 1, 0},
        {804 * kMillisecond, 1, 1},
    };
    for (const auto& t : ticks) {
        tickAt(t0 + t.at);
        EXPECT_EQ(fake.take(DatagramType::KEYFRAME_REQUEST).size(), t.keyRequests) << t.at;
        EXPECT_EQ(fake.take(DatagramType::FEEDBACK).size(), t.feedbacks) << t.at;
    }
    // Two seconds on, both a key request and a feedback would be overdue, so the silence is due to
    // the session state and not to the timers.
    fake.established = false;
    tickAt(t0 + 2 * kSec);
    EXPECT_TRUE(fake.sent.empty()) << "nothing while the session is not established";
}

TEST_F(ViewerClientTest, ForcedKeyRequestsComeAtMostEveryTenthOfASecond) {
    struct Request {
        uint64_t at;
        bool force;
        bool sent;
    };
    // A forced request exactly 100 ms after the last is still refused, and one microsecond later
    // it goes out. The unforced one at 300 ms is refused although almost 200 ms have passed. The
    // last row lies 1 µs before the request just sent, where a plain unsigned difference would
    // wrap to a huge age and let it through.
    const std::vector<Request> requests = {
        {0, true, true}, {50 * kMillisecond, true, false}, {100 * kMillisecond, true, false}, {100 * kMillisecond + 1, true, true},
        {300 * kMillisecond, false, false}, {400 * kMillisecond + 2, false, true}, {400 * kMillisecond + 1, true, false},
    };
    for (const auto& r : requests) {
        onEngine([&] { client->sendKeyRequest(r.force, t0 + r.at); });
        EXPECT_EQ(fake.take(DatagramType::KEYFRAME_REQUEST).size(), r.sent ? 1u : 0u) << r.at;
    }
}

TEST_F(ViewerClientTest, ResendsUnacknowledgedInputAfterTheRoundTripThreshold) {
    // The rows fit one and a half round trips with a floor of 15 ms: 40,000 µs gives 60,000,
    // 10,000 gives exactly 15,000, and the 500 µs assumed without a measurement would give 750 and
    // is raised to the floor.
    const std::vector<std::pair<double, uint64_t>> cases = {
        // srtt, resend threshold: no PONG yet counts as 500 µs
        {0, 15'000}, {10'000, 15'000}, {40'000, 60'000},
    };
    for (const auto& [srtt, threshold] : cases) {
        SCOPED_TRACE(srtt);
        fake.srtt = srtt;
        // The client is shared by the cases, so each starts a second after the previous one's last
        // time.
        const uint64_t start = fake.now + kSec;
        fake.now = start;
        onEngine([&] { client->enqueueInput(event(InputEvent::Kind::key), start); });
        EXPECT_EQ(fake.take(DatagramType::INPUT_BATCH).size(), 1u) << "a new event leaves at once";
        // At exactly the threshold nothing is resent; the next tick is one microsecond later.
        tickAt(start + threshold);
        EXPECT_TRUE(fake.take(DatagramType::INPUT_BATCH).empty());
        tickAt(start + threshold + 1);
        EXPECT_EQ(fake.take(DatagramType::INPUT_BATCH).size(), 1u);
        // Acknowledging the highest possible number empties the queue, so the next case does not
        // resend this event.
        onEngine([&] { client->handleDatagram(DatagramType::INPUT_ACK, Bytes{0xFF, 0xFF, 0xFF, 0xFF}); });
    }
}

TEST_F(ViewerClientTest, KeepsAtMost120QueuedEventsByDroppingTheOldestMouseMoves) {
    // The key gets number 1, the two moves 2 and 3, and the other keys 4 to 121. The last of them
    // makes 121 entries, so move 2 is dropped and 120 remain.
    onEngine([&] {
        client->enqueueInput(event(InputEvent::Kind::key), t0);
        client->enqueueInput(event(InputEvent::Kind::mouseMove), t0);
        client->enqueueInput(event(InputEvent::Kind::mouseMove), t0);
        for (int i = 0; i < 118; ++i) client->enqueueInput(event(InputEvent::Kind::key), t0);
    });
    ASSERT_EQ(client->unacked().size(), 120u);
    EXPECT_EQ(client->unacked()[0].seq, 1u);
    EXPECT_EQ(client->unacked()[1].seq, 3u) << "the oldest mouse move went";
    auto batches = fake.take(DatagramType::INPUT_BATCH);
    // Each event sent a batch as it was queued, the one that caused the drop included.
    ASSERT_EQ(batches.size(), 121u);
    std::vector<uint32_t> first32;
    for (const auto& e : client->unacked()) {
        if (first32.size() < 32) first32.push_back(e.seq);
    }
    EXPECT_EQ(seqsOfBatch(batches.back()), first32) << "each batch carries the 32 oldest";

    // Key 122 pushes out move 3. With no moves left to drop, the scroll event that follows takes
    // the queue past 120, so the limit is not a hard one for other kinds.
    onEngine([&] { client->enqueueInput(event(InputEvent::Kind::key), t0); });
    EXPECT_EQ(client->unacked().size(), 120u) << "the last mouse move went";
    onEngine([&] { client->enqueueInput(event(InputEvent::Kind::scroll), t0); });
    EXPECT_EQ(client->unacked().size(), 121u) << "other kinds all stay";
}

TEST_F(ViewerClientTest, AcknowledgementsRemoveWhatTheHostApplied) {
    onEngine([&] {
        for (int i = 0; i < 5; ++i) client->enqueueInput(event(InputEvent::Kind::mouseMove), t0);
    });
    fake.take(DatagramType::INPUT_BATCH);
    struct Ack {
        Bytes body;
        size_t left;
    };
    // The body is one big-endian 32-bit number that acknowledges everything up to it. Number 2
    // removes events 1 and 2 of five and leaves three; 9 is beyond the last one sent and clears
    // the rest.
    const std::vector<Ack> acks = {
        {{0, 0, 0, 0}, 5},          // numbers start at 1
        {{0, 0, 0}, 5},             // cut short: dropped
        {{0, 0, 0, 2}, 3},
        {{0, 0, 0, 1}, 3},          // an older acknowledgement changes nothing
        {{0, 0, 0, 9}, 0},
    };
    for (const auto& a : acks) {
        onEngine([&] { client->handleDatagram(DatagramType::INPUT_ACK, a.body); });
        EXPECT_EQ(client->unacked().size(), a.left);
    }
    // A second is far beyond the 15 ms resend threshold, so any event left in the queue would show
    // up here.
    tickAt(t0 + kSec);
    EXPECT_TRUE(fake.take(DatagramType::INPUT_BATCH).empty()) << "nothing to resend";
    onEngine([&] { client->enqueueInput(event(InputEvent::Kind::key), t0 + kSec); });
    auto batches = fake.take(DatagramType::INPUT_BATCH);
    ASSERT_EQ(batches.size(), 1u);
    // Numbering goes on from the five events sent, unaffected by the acknowledgement of 9.
    EXPECT_EQ(seqsOfBatch(batches[0]), (std::vector<uint32_t>{6}));
}

// The counts are running totals, first the highest packet counter and then the packets accepted.
// The expected fields are loss per mille, queueing delay in ms, kbit/s and round trip in ms.
struct FeedbackCase {
    const char* what;
    ViewerClient::PacketCounts counts;
    double srtt;
    int64_t videoBytes;
    uint64_t elapsed;
    FeedbackFields expected;
    double lossPct;
};

TEST_F(ViewerClientTest, FeedbackCarriesLossDelayRateAndRoundTrip) {
    // Loss comes from the growth since the previous row, so the order matters. The first row has
    // 100 expected and 95 accepted: 50 per mille. The second has 50 expected and 65 accepted,
    // which is held at zero. The third expects none, where a ratio would divide by zero. The last
    // expects 100 and accepts none: 1,000 per mille. For the rate, 125,000 bytes are 1,000,000
    // bits in 0.1 s, or 10,000 kbit/s.
    const std::vector<FeedbackCase> cases = {
        {"5 % loss", {100, 95}, 0, 0, 100 * kMillisecond, {50, 0, 0, 0}, 5},
        {"more accepted than the counter grew: no loss", {150, 160}, 0, 0, 100 * kMillisecond, {0, 0, 0, 0}, 0},
        {"counter unchanged", {150, 160}, 40'000, 0, 100 * kMillisecond, {0, 0, 0, 40}, 0},
        {"125,000 bytes in 0.1 s", {150, 160}, 10'000, 125'000 - 60, 100 * kMillisecond, {0, 0, 10'000, 10}, 0},
        {"all lost", {250, 160}, 0, 0, 100 * kMillisecond, {1'000, 0, 0, 0}, 100},
    };
    uint64_t now = t0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.counts = c.counts;
        fake.srtt = c.srtt;
        now += c.elapsed;
        onEngine([&] {
            if (c.videoBytes) {
                // One fragment with a chunk of videoBytes, counted with its 60 bytes of overhead.
                ByteWriter w;
                // Frame 7, fragment 0 of 500, not a key frame. With the other 499 absent it cannot
                // complete, so it adds to the byte count without reaching the decoder.
                w.u32(7).u16(0).u16(500).u8(0);
                Bytes body = w.take();
                body.resize(body.size() + static_cast<size_t>(c.videoBytes), 0);
                client->handleFragment(body, now);
            }
            client->sendFeedback(now);
        });
        auto sent = fake.take(DatagramType::FEEDBACK);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].size(), 11u);
        EXPECT_EQ(readFeedbackFields(sent[0]), c.expected);
        EXPECT_DOUBLE_EQ(client->stats()->snapshot(now).lossPct, c.lossPct);
    }
    // The attempt without keys must leave the last totals at 250 and 160. The next feedback then
    // sees both grow by 100 and reports no loss.
    fake.hasKeys = false;
    onEngine([&] { client->sendFeedback(now + kSec); });
    fake.hasKeys = true;
    fake.counts = {350, 260};
    onEngine([&] { client->sendFeedback(now + kSec + 100 * kMillisecond); });
    auto sent = fake.take(DatagramType::FEEDBACK);
    ASSERT_EQ(sent.size(), 1u);
    auto f = readFeedbackFields(sent[0]);
    EXPECT_EQ(f.lossPerMille, 0) << "a feedback without keys changes nothing: 100 more of 100 arrived";
    EXPECT_EQ(f.receiveKbps, 0u);
}

// A resend carries its first sending's packet counter, so a fragment that came only when asked for
// again counts as arrived: the report says what the resends left unrepaired, not what they mended.
TEST_F(ViewerClientTest, FeedbackReportsOnlyTheLossThatResendsLeftUnrepaired) {
    const uint64_t now = t0 + 100 * kMillisecond;
    onEngine([&] {
        FrameAssembler& a = client->assembler();
        const Bytes chunk(10, 0);
        // A key frame in a single fragment completes at once and gives the assembler a starting
        // point, so the frames after it are followed instead of being ignored while it waits.
        a.add(10, 0, 1, true, chunk, now);
        // Each of the five frames gets only its second fragment, so the first is a gap that
        // checkLoss reports. The later loop fills those gaps as resends would.
        for (uint32_t fid = 11; fid <= 15; ++fid) a.add(fid, 1, 2, false, chunk, now);
        ASSERT_EQ(a.checkLoss(now, 500).size(), 5u);
        for (uint32_t fid = 11; fid <= 15; ++fid) a.add(fid, 0, 2, false, chunk, now);
        // The fake counters say what the cipher would after the repairs: 100 packets expected and
        // 100 accepted, although five arrived late.
        fake.counts = {100, 100};
        client->sendFeedback(now);
    });
    auto sent = fake.take(DatagramType::FEEDBACK);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(readFeedbackFields(sent[0]).lossPerMille, 0);
    EXPECT_DOUBLE_EQ(client->stats()->snapshot(now).lossPct, 0);

    // Five of the next hundred never came: reported, and shown.
    onEngine([&] {
        fake.counts = {200, 195};
        client->sendFeedback(now + 100 * kMillisecond);
    });
    sent = fake.take(DatagramType::FEEDBACK);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(readFeedbackFields(sent[0]).lossPerMille, 50);
    EXPECT_DOUBLE_EQ(client->stats()->snapshot(now + 100 * kMillisecond).lossPct, 5);
}

// Fragments travel sealed between two real cipher sessions, and the client runs its own tick: the
// loss the tick's FEEDBACK reports comes from the cipher's counters, after the tick's NACK.
TEST_F(ViewerClientTest, AGapTheTicksNackRepairsIsNoLossInTheNextFeedback) {
    const Bytes h2v(32, 0x11);
    const Bytes v2h(32, 0x22);
    // The two sessions take the same keys in swapped order and opposite flags, so what one seals
    // the other can open.
    CryptoSession host(7, h2v, v2h, false);
    CryptoSession viewer(7, v2h, h2v, true);
    // This test needs its own packet counts in the link, so the fixture's client is stopped on its
    // queue before being replaced. The clock has not moved since, which keeps t0 valid for the new
    // one.
    onEngine([&] { client->stop(); });
    ViewerClient::Link link = fake.link();
    link.counts = [&viewer] { return ViewerClient::PacketCounts{viewer.replay().highest, viewer.received()}; };
    client = ViewerClient::create(link, main);

    // Two key frames of five fragments each, sealed once and kept, as the host keeps them.
    const Bytes blob(5 * 1'100 - 300, 0x5A);
    std::map<std::pair<uint32_t, uint16_t>, Bytes> sealed;
    for (uint32_t fid : {1u, 2u}) {
        // The counters follow the sealing order, so frame 1 uses the first five and frame 2 the
        // next five. Delivering a stored packet later repeats its original counter, exactly as a
        // resend does.
        for (uint16_t i = 0; i < 5; ++i) sealed[{fid, i}] = *host.seal(FrameBlob::fragment(fid, blob, i, true));
    }
    auto deliver = [&](uint32_t fid, uint16_t index) {
        auto opened = viewer.open(sealed.at({fid, index}));
        ASSERT_TRUE(opened);
        onEngine([&] { client->handleDatagram(opened->plaintext[0], ByteView(opened->plaintext).subspan(1)); });
    };
    auto feedbackLoss = [&](uint64_t at) -> int {
        tickAt(at);
        auto sent = fake.take(DatagramType::FEEDBACK);
        EXPECT_EQ(sent.size(), 1u);
        // The -1 keeps a missing feedback from being read out of an empty list and matches no
        // expected loss.
        return sent.empty() ? -1 : readFeedbackFields(sent[0]).lossPerMille;
    };

    fake.now = t0 + 1 * kMillisecond;
    // Fragment 2 is held back. Fragments 3 and 4 arrive after it and expose the gap, so the tick
    // at 10 ms asks for it.
    for (uint16_t i : {0, 1, 3, 4}) deliver(1, i);
    tickAt(t0 + 10 * kMillisecond);
    auto nacks = fake.take(DatagramType::NACK);
    ASSERT_EQ(nacks.size(), 1u);
    const auto asked = readNack(ByteView(nacks[0]).subspan(1));
    ASSERT_EQ(asked, (std::vector<NackEntry>{{1, false, {2}}}));
    EXPECT_TRUE(fake.take(DatagramType::FEEDBACK).empty()) << "no feedback before a tenth of a second";
    fake.now = t0 + 12 * kMillisecond;
    deliver(1, 2);
    onEngine([&] { EXPECT_EQ(client->assembler().partialCount(), 0u) << "the frame completed"; });
    EXPECT_EQ(feedbackLoss(t0 + 100 * kMillisecond), 0) << "the resend repaired the gap";

    // A gap the resend does not reach is loss: one of five.
    fake.now = t0 + 101 * kMillisecond;
    for (uint16_t i : {0, 1, 3, 4}) deliver(2, i);
    tickAt(t0 + 110 * kMillisecond);
    EXPECT_EQ(fake.take(DatagramType::NACK).size(), 1u);
    // The highest counter grew by five and the accepted packets by four, so 1 of 5 is 200 per
    // mille. A NACK that is sent but not answered does not hide the loss.
    EXPECT_EQ(feedbackLoss(t0 + 200 * kMillisecond), 200);
}

TEST_F(ViewerClientTest, QueueingDelayIsTheNewestDelayAboveTheSmallestOfTenSeconds) {
    // The smallest sample is 12,000 µs and the newest 20,000, which leaves 8,000 µs, sent as 8 ms.
    onEngine([&] {
        client->noteDelay(12'000, t0);
        client->noteDelay(15'000, t0 + 3 * kSec);
        client->noteDelay(20'000, t0 + 5 * kSec);
    });
    EXPECT_EQ(client->queueDelay(), 8'000);
    onEngine([&] { client->sendFeedback(t0 + 5 * kSec); });
    auto sent = fake.take(DatagramType::FEEDBACK);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(readFeedbackFields(sent[0]).queueDelayMs, 8);

    // At 12 s the sample from the start has left the window, while the one from 3 s is 9 s old and
    // still counts: 20,000 - 15,000 = 5,000 µs.
    onEngine([&] { client->noteDelay(20'000, t0 + 12 * kSec); });
    EXPECT_EQ(client->queueDelay(), 5'000) << "the 12 ms sample is older than 10 s";
    // Delays whose difference leaves the signed range are no samples.
    onEngine([&] {
        // These two lie 2^64 - 11 apart, more than a signed 64-bit number holds, and signed
        // overflow is undefined in C++. The delay has to come out as 0, not as a wrapped number.
        client->noteDelay(INT64_MIN + 5, t0 + 13 * kSec);
        client->noteDelay(INT64_MAX - 5, t0 + 13 * kSec);
    });
    EXPECT_EQ(client->queueDelay(), 0);
}

// A short H.264 stream at one size and the blobs and fragments the host makes of it.
class ViewerDecodeTest : public ViewerClientTest {
protected:
    // Encodes once for the whole suite, and the tests only read the result. Frame 0 is a key
    // frame, 1 to 3 build on it, and the request makes frame 4 a key frame again, which tests use
    // to restart the stream.
    static void SetUpTestSuite() {
        frames_ = new std::vector<EncodedFrame>;
        auto encoder = VideoEncoder::create(320, 192, 2'000'000, 60, test::steadyEnvironment(), test::kX264Only);
        ASSERT_TRUE(encoder);
        encoder->setOnEncoded([](EncodedFrame f) { frames_->push_back(std::move(f)); });
        for (int i = 0; i < 4; ++i) encoder->encode(*test::textPicture(320, 192, i), 1, false);
        encoder->requestKeyFrame();
        encoder->encode(*test::textPicture(320, 192, 9), 1, false);
    }
    static void TearDownTestSuite() { delete frames_; }

    void SetUp() override {
        ViewerClientTest::SetUp();
        ASSERT_EQ(frames_->size(), 5u);
        ASSERT_TRUE((*frames_)[0].isKey);
        ASSERT_TRUE((*frames_)[4].isKey);
        // The callback is set before start, so no picture can come before it. It shares images_
        // with the test thread, hence the lock.
        client->setOnImage([this](const PictureRef& picture, const FrameTiming& timing) {
            std::lock_guard g(lock_);
            images_.push_back({picture->width(), picture->height(), timing});
        });
        onEngine([&] { client->start(); });
    }

    // The capture and submit times are fixed so a test can find them again in the decoded frame's
    // timing. Passing data replaces the encoded payload but keeps the frame's other fields.
    static Bytes blobOf(const EncodedFrame& f, uint64_t sendUs, Bytes data = {}) {
        EncodedFrame copy = f;
        copy.captureUs = 1'000;
        copy.submitUs = 2'000;
        if (!data.empty()) copy.data = std::move(data);
        return FrameBlob::build(copy, sendUs);
    }
    // Feeds a blob as the host cuts it: fragments of 1,100 bytes.
    void feed(uint32_t fid, const Bytes& blob, bool key, uint64_t now) {
        // Rounds up: 1,100 bytes are one fragment, 1,101 are two, and an empty blob has none.
        const size_t count = (blob.size() + 1'099) / 1'100;
        fake.now = now;
        onEngine([&] {
            for (size_t i = 0; i < count; ++i) {
                Bytes datagram = FrameBlob::fragment(fid, blob, static_cast<uint16_t>(i), key);
                client->handleDatagram(DatagramType::VIDEO_FRAGMENT, ByteView(datagram).subspan(1));
            }
        });
    }
    void feedFrame(uint32_t fid, int index, uint64_t now) {
        const EncodedFrame& f = (*frames_)[index];
        feed(fid, blobOf(f, 3'000), f.isKey, now);
    }
    // The generation is read on the engine queue because that is where the assembler changes.
    uint64_t onQueueGeneration() {
        uint64_t generation = 0;
        onEngine([&] { generation = client->assembler().generation(); });
        return generation;
    }
    // The first wait lets queued frames decode, the second lets the engine queue handle what
    // decoding reported back, such as a failure, and the third covers decode jobs posted by that
    // handling. With fewer waits the count could be read too early.
    size_t imagesAfterDecoding() {
        client->decodeQueue().sync([] {});
        Engine::queue().sync([] {});
        client->decodeQueue().sync([] {});
        std::lock_guard g(lock_);
        return images_.size();
    }
    static Bytes damaged(const EncodedFrame& f) {
        Bytes data = f.data;
        data[0] = 0x7F;  // the first unit claims far more bytes than there are
        return data;
    }

    struct Image {
        int width, height;
        FrameTiming timing;
    };
    static std::vector<EncodedFrame>* frames_;
    std::mutex lock_;
    std::vector<Image> images_;
};

std::vector<EncodedFrame>* ViewerDecodeTest::frames_ = nullptr;

TEST_F(ViewerDecodeTest, DecodesAssembledFramesWithTheirTimes) {
    fake.now = t0 + 10 * kMillisecond;
    // The ids are consecutive and begin with the key frame, so each frame finds the one it depends
    // on.
    for (int i = 0; i < 4; ++i) feedFrame(100 + i, i, fake.now);
    ASSERT_EQ(imagesAfterDecoding(), 4u);
    std::lock_guard g(lock_);
    const Image& first = images_[0];
    EXPECT_EQ(first.width, 320);
    EXPECT_EQ(first.height, 192);
    EXPECT_EQ(first.timing.captureUs, 1'000u);
    EXPECT_EQ(first.timing.submitUs, 2'000u);
    EXPECT_EQ(first.timing.sendUs, 3'000u);
    // Arrival and decoding show the same time because the fake clock stands still between them.
    EXPECT_EQ(first.timing.arrivalUs, t0 + 10 * kMillisecond);
    EXPECT_EQ(first.timing.decodedUs, t0 + 10 * kMillisecond);
    EXPECT_EQ(first.timing.width, 320);
    // The size counted is that of the whole blob, header and parameter sets included, not just the
    // encoded picture.
    EXPECT_EQ(first.timing.bytes, static_cast<int>(blobOf((*frames_)[0], 3'000).size()));
}

TEST_F(ViewerDecodeTest, AfterAFailedFrameNothingIsShownUntilTheNextKeyFrame) {
    feedFrame(100, 0, t0);
    feedFrame(101, 1, t0);
    ASSERT_EQ(imagesAfterDecoding(), 2u);
    // Discards earlier requests so that the count below belongs to the failure. The 200 ms step
    // that follows also keeps the 100 ms limit on requests from swallowing it.
    fake.take(DatagramType::KEYFRAME_REQUEST);

    const EncodedFrame& broken = (*frames_)[2];
    fake.now = t0 + 200 * kMillisecond;
    // feed calls onEngine again inside this step, so the test needs a sync made from the engine
    // queue itself to run in place instead of waiting for itself.
    onEngine([&] {
        // Both frames are queued before the failure comes back to the engine queue.
        feed(102, blobOf(broken, 3'000, damaged(broken)), false, fake.now);
        feed(103, blobOf((*frames_)[3], 3'000), false, fake.now);
    });
    EXPECT_EQ(imagesAfterDecoding(), 2u) << "the delta after the failure would show a broken picture";
    EXPECT_EQ(fake.take(DatagramType::KEYFRAME_REQUEST).size(), 1u);
    EXPECT_TRUE(client->assembler().waitingForKeyframe());

    // The key frame needs no earlier picture, so showing resumes with it.
    feedFrame(104, 4, fake.now);
    EXPECT_EQ(imagesAfterDecoding(), 3u);
}

TEST_F(ViewerDecodeTest, AStaleDecodeFailureLeavesTheNewStreamAlone) {
    feedFrame(100, 0, t0);
    // Taken before the jump to frame 200, whose restart gives the assembler a new generation. A
    // failure reported with the old value must neither make the client wait nor send a request.
    const uint64_t oldGeneration = onQueueGeneration();
    feedFrame(200, 4, t0);  // a key frame ahead restarts the stream
    ASSERT_EQ(imagesAfterDecoding(), 2u);
    fake.take(DatagramType::KEYFRAME_REQUEST);
    onEngine([&] { client->decodeFailed(oldGeneration, t0 + kSec); });
    EXPECT_FALSE(client->assembler().waitingForKeyframe());
    EXPECT_TRUE(fake.take(DatagramType::KEYFRAME_REQUEST).empty());

    // Failures of the current stream: 50 ms apart one request, 120 ms apart two.
    const uint64_t current = onQueueGeneration();
    onEngine([&] {
        client->decodeFailed(current, t0 + 2 * kSec);
        client->decodeFailed(current, t0 + 2 * kSec + 50 * kMillisecond);
    });
    EXPECT_EQ(fake.take(DatagramType::KEYFRAME_REQUEST).size(), 1u);
    EXPECT_TRUE(client->assembler().waitingForKeyframe());
    // This is 170 ms after the first failure, whose request was the last one sent, so the 100 ms
    // limit has passed.
    onEngine([&] { client->decodeFailed(current, t0 + 2 * kSec + 170 * kMillisecond); });
    EXPECT_EQ(fake.take(DatagramType::KEYFRAME_REQUEST).size(), 1u);
}

TEST_F(ViewerDecodeTest, ABacklogTooLongIsDroppedForAKeyFrame) {
    feedFrame(100, 0, t0);
    ASSERT_EQ(imagesAfterDecoding(), 1u);
    fake.take(DatagramType::KEYFRAME_REQUEST);

    // The test holds this mutex while a job on the decode queue waits for it, so frames pile up
    // behind that job however fast the machine is.
    std::mutex gate;
    std::unique_lock hold(gate);
    client->decodeQueue().post([&gate] { std::lock_guard wait(gate); });
    test::StderrCapture log;
    fake.now = t0 + kSec;
    // One frame more than the limit. The indexes cycle through the delta frames 1, 2 and 3; their
    // contents do not matter because none of them gets decoded.
    for (int i = 0; i < ViewerClient::kMaxDecodeBacklog + 1; ++i) feedFrame(101 + i, 1 + i % 3, fake.now);
    // The gate has to open before the next line, which waits for the decode queue and would
    // otherwise block forever.
    hold.unlock();
    EXPECT_EQ(imagesAfterDecoding(), 1u) << "the dropped backlog is never shown";
    const std::string text = log.take();
    // The wording of the warning is part of the check, so changing the log message means changing
    // it here too.
    EXPECT_NE(text.find("WARN Giải mã không theo kịp"), std::string::npos) << text;
    EXPECT_EQ(fake.take(DatagramType::KEYFRAME_REQUEST).size(), 1u);
    EXPECT_TRUE(client->assembler().waitingForKeyframe());

    feedFrame(200, 4, fake.now);
    EXPECT_EQ(imagesAfterDecoding(), 2u);
}

TEST_F(ViewerDecodeTest, BlobsCutAtAnyFieldOrOfAnotherVersionAreDroppedSilently) {
    const EncodedFrame& key = (*frames_)[0];
    const Bytes blob = blobOf(key, 3'000);
    onEngine([] {});
    fake.take(DatagramType::KEYFRAME_REQUEST);  // the first tick's
    // Adds up the fixed header and, for each parameter set, a 2-byte length and its bytes. Cutting
    // anywhere below this total ends the blob inside one of those fields.
    size_t header = FrameBlob::kHeaderSize;
    for (const auto& set : key.paramSets) header += 2 + set.size();
    uint32_t fid = 100;
    // Starts at 1 because an empty blob yields no fragments and would test nothing. Each cut blob
    // is sent as a complete key frame with a new id, so it gets through assembly and is judged by
    // its contents.
    for (size_t cut = 1; cut < header; ++cut) {
        feed(fid++, Bytes(blob.begin(), blob.begin() + static_cast<long>(cut)), true, t0);
    }
    Bytes version2 = blob;
    // The version is the first byte of the blob.
    version2[0] = 2;
    feed(fid++, version2, true, t0);
    EXPECT_EQ(imagesAfterDecoding(), 0u);
    EXPECT_TRUE(fake.take(DatagramType::KEYFRAME_REQUEST).empty());
    // The uncut blob takes the same path and is shown, so the earlier ones were dropped for their
    // contents.
    feed(fid++, blob, true, t0);
    EXPECT_EQ(imagesAfterDecoding(), 1u);
}

TEST_F(ViewerDecodeTest, TheClientMayLoseItsLastReferenceOnTheDecodeQueue) {
    // The holder keeps a second reference to the client, and the image callback owns the holder.
    // The client thus keeps itself alive through its own callback until the first picture resets
    // the holder.
    auto holder = std::make_shared<std::shared_ptr<ViewerClient>>(client);
    std::weak_ptr<ViewerClient> weak = client;
    std::atomic<bool> released{false};
    client->setOnImage([holder, &released](const PictureRef&, const FrameTiming&) {
        holder->reset();
        released = true;
    });
    feedFrame(100, 0, t0);
    onEngine([&] { client->stop(); });
    // Gives up the test's own reference, so the holder's may be the last. TearDown finds a null
    // pointer and skips its stop.
    client.reset();
    // Waits at most 200 times 5 ms, about a second, so a picture that does not come fails the test
    // instead of hanging it.
    for (int i = 0; i < 200 && !released; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(released);
    // The first wait finishes jobs already on the engine queue, the second those that they posted
    // in turn. Any of them may still hold a reference, so the expiry is checked after both.
    Engine::queue().sync([] {});
    Engine::queue().sync([] {});
    EXPECT_TRUE(weak.expired());
}

// The received bytes enter the bit rate of the interval they arrived in, and only that one.
// Host messages reach their callbacks on the main queue; what is malformed is dropped silently.
TEST_F(ViewerClientTest, HostMessagesReachTheirCallbacksOnlyWhenWellFormed) {
    // Filled without a lock, since the callbacks run when the test itself pumps the main queue.
    std::vector<std::string> got;
    client->setOnHostInfo([&](const nlohmann::json& info) { got.push_back("info " + info.dump()); });
    client->setOnCursor([&](const ViewerClient::Cursor& c) {
        got.push_back("cursor " + std::to_string(int(c.hotX)) + "," + std::to_string(int(c.hotY)) + " " +
                      std::to_string(int(c.width)) + "x" + std::to_string(int(c.height)) + " png " +
                      std::to_string(c.png.size()));
    });
    client->setOnClipboardText([&](const std::string& text) { got.push_back("text " + text); });
    // Writes each float as its 32-bit pattern and then the given number of filler bytes, which
    // stand for the image after the cursor's four numbers.
    auto floats = [](std::vector<float> values, size_t extra) {
        ByteWriter w;
        for (float v : values) w.u32(std::bit_cast<uint32_t>(v));
        Bytes out = w.take();
        out.resize(out.size() + extra, 0x89);
        return out;
    };
    struct Case {
        const char* what;
        uint8_t type;
        Bytes body;
        std::vector<std::string> expected;
    };
    // Four floats take 16 bytes, so with one byte removed the fixed part of a cursor message is
    // incomplete.
    Bytes shortCursor = floats({1, 2, 3, 4}, 0);
    shortCursor.pop_back();
    // In the clipboard row the stray 0xFF and the cut-off 0xC3 each become U+FFFD, the bytes EF BF
    // BD. The expected literal is split before the b because b is a hex digit and would otherwise
    // be read as part of the escape.
    const std::vector<Case> cases = {
        {"host information", 1, toBytes(R"({"name":"Bàn"})"), {"info {\"name\":\"Bàn\"}"}},
        {"host information that is a list", 1, toBytes("[1,2]"), {}},
        {"host information that is a string", 1, toBytes(R"("name")"), {}},
        {"host information that is no JSON", 1, toBytes("{"), {}},
        {"a cursor", 2, floats({1, 2, 3, 4}, 5), {"cursor 1,2 3x4 png 5"}},
        {"a cursor of 15 bytes", 2, shortCursor, {}},
        {"clipboard text with invalid UTF-8", 4, Bytes{'a', 0xFF, 'b', 0xC3}, {"text a\xEF\xBF\xBD" "b\xEF\xBF\xBD"}},
        {"another type", 3, toBytes("x"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        got.clear();
        onEngine([&] { client->handleMessage(c.type, c.body); });
        // The message is handled on the engine queue, but its callback waits until the main queue
        // is pumped here.
        main.runDue();
        EXPECT_EQ(got, c.expected);
    }
}

// The latencies of shown frames, with the host's clock 2 s ahead of the viewer's: each stage is
// the difference of its two times, the host's taken back to the viewer's clock where they meet.
// Refine frames count towards the frame rate only; an interval lasts at least 1 ms.
TEST(ViewerStatsTest, LatenciesFromTheTimesOfEachShownFrame) {
    constexpr int64_t kOffset = 2'000'000;  // host clock minus viewer clock
    auto frame = [](uint64_t capture, double scale) {
        FrameTiming t;
        t.captureUs = capture;
        t.submitUs = capture + uint64_t(3'000 * scale);
        t.sendUs = t.submitUs + uint64_t(7'000 * scale);
        // The send time is on the host's clock and the arrival on the viewer's, so the offset is
        // taken off where the two meet.
        t.arrivalUs = t.sendUs - kOffset + uint64_t(15'000 * scale);
        t.decodedUs = t.arrivalUs + uint64_t(5'000 * scale);
        t.width = 1920;
        t.height = 1080;
        return t;
    };
    ViewerStats stats(10'000'000);
    FrameTiming a = frame(12'000'000, 1), b = frame(13'000'000, 2);
    stats.addFrame(a, a.decodedUs + 2'000, kOffset);  // 3 + 7 + 15 + 5 + 2 = 32 ms in all
    stats.addFrame(b, b.decodedUs + 4'000, kOffset);  // twice that
    // The scale and the show time of 0 give absurd latencies, so a refine frame that entered the
    // averages would spoil the values checked below.
    FrameTiming refine = frame(1, 1000);
    refine.isRefine = true;
    stats.addFrame(refine, 0, kOffset);
    // Half a second has passed since construction and three frames were added, hence 6 per second.
    // The averages use the two normal frames: (32 + 64) / 2 = 48 ms in all, and (3 + 6) / 2 = 4.5
    // ms for capture.
    ViewerStatsSnapshot s = stats.snapshot(10'500'000);
    EXPECT_DOUBLE_EQ(s.fps, 6);
    EXPECT_EQ(s.samples, 2);
    EXPECT_DOUBLE_EQ(s.totalMs, 48);
    EXPECT_DOUBLE_EQ(s.captureMs, 4.5);
    EXPECT_DOUBLE_EQ(s.encodeMs, 10.5);
    EXPECT_DOUBLE_EQ(s.networkMs, 22.5);
    EXPECT_DOUBLE_EQ(s.decodeMs, 7.5);
    EXPECT_DOUBLE_EQ(s.displayMs, 3);
    EXPECT_EQ(s.width, 1920);

    // At once again: one refine frame in the shortest interval, and no latency at all.
    stats.addFrame(refine, 0, kOffset);
    // No time has passed since the last snapshot, so the interval is raised to 1 ms and one frame
    // gives 1,000 per second. The zero samples show that a snapshot clears what it has reported.
    s = stats.snapshot(10'500'000);
    EXPECT_DOUBLE_EQ(s.fps, 1000);
    EXPECT_EQ(s.samples, 0);
    EXPECT_DOUBLE_EQ(s.totalMs, 0);
    EXPECT_DOUBLE_EQ(s.networkMs, 0);
    // A clock that went back counts as no time at all.
    EXPECT_DOUBLE_EQ(stats.snapshot(9'000'000).fps, 0);
}

TEST(ViewerStatsTest, BitRateCountsEachIntervalsBytesOnce) {
    ViewerStats stats(0);
    stats.addBytes(100'000);
    stats.addBytes(25'000);
    // 125,000 bytes are 1,000,000 bits, and over 0.1 s that is 10 Mbit/s. The next snapshot reads
    // 0 because this one has used up the bytes.
    EXPECT_DOUBLE_EQ(stats.snapshot(100 * kMillisecond).mbps, 10);
    EXPECT_DOUBLE_EQ(stats.snapshot(200 * kMillisecond).mbps, 0);
    stats.addBytes(62'500);
    // Only the new 62,500 bytes count, over the 100 ms since the previous snapshot: 500,000 bits
    // in 0.1 s are 5 Mbit/s.
    EXPECT_DOUBLE_EQ(stats.snapshot(300 * kMillisecond).mbps, 5);
}

}  // namespace
}  // namespace pelix
