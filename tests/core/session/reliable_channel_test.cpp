/*
 * Exercises ReliableChannel without sockets or real time: datagrams leave through a callback into
 * plain vectors or queues, and the clock is a variable the test moves. Endpoint records what a
 * single channel sends and delivers, so tests can hand-feed datagrams and ticks and count the
 * results. LossyPair joins two channels through queues that can drop, duplicate and shuffle, and
 * its step() alternates delivery with ticks. Both kinds of test pass datagrams through feed(),
 * which routes them by their first byte. Random choices come from fixed seeds, so a failing run
 * can be repeated.
 */
#include "core/session/reliable_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/stderr_capture.h"

namespace pelix {
namespace {

using test::occurrences;
using test::StderrCapture;

constexpr uint64_t kStart = 10'000'000;
constexpr uint64_t kTickUs = 10'000;  // the session's tick
// Four ticks long, so in the simulated link an unacknowledged fragment is resent on the fourth
// tick after its last transmission.
constexpr uint64_t kRto = 40'000;

// Deterministic filler: the same size and seed give the same bytes, so a test can compare a
// delivered payload with its own copy. Unlike a constant fill, it also exposes fragments joined in
// the wrong order.
Bytes pattern(size_t size, uint32_t seed) {
    Bytes out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

// Builds a data datagram with a 9-byte header: type (1), message number (4), fragment index (2)
// and fragment count (2). Nothing is checked, so tests can also build combinations a receiver has
// to reject, such as an index equal to the count.
Bytes dataDatagram(uint32_t seq, uint16_t index, uint16_t count, size_t size, uint8_t fill = 0xAB) {
    ByteWriter w;
    w.u8(ReliableChannel::kDataType).u32(seq).u16(index).u16(count);
    w.bytes(Bytes(size, fill));
    return w.take();
}

// The type byte is consumed here, so both handlers receive a reader that already stands on the
// field after it. Datagrams of other types are ignored without failing the test.
void feed(ReliableChannel& channel, const Bytes& datagram) {
    ByteReader r(datagram);
    uint8_t type = r.u8();
    if (type == ReliableChannel::kDataType) channel.handleData(r);
    if (type == ReliableChannel::kAckType) channel.handleAck(r);
}

struct Message {
    uint8_t type;
    Bytes payload;
    bool operator==(const Message&) const = default;
};

// One channel whose datagrams are only recorded, on a clock the test sets.
struct Endpoint {
    uint64_t now = kStart;
    std::vector<Bytes> sent;
    std::vector<Message> received;
    // Both lambdas capture this, so an Endpoint must stay where it was constructed; a copy's
    // channel would still record into the old object and read its clock.
    ReliableChannel channel{[this](ByteView d) { sent.emplace_back(d.begin(), d.end()); }, [this] { return now; }};

    Endpoint() {
        channel.onMessage = [this](uint8_t type, Bytes payload) { received.push_back({type, std::move(payload)}); };
    }

    size_t sentOfType(uint8_t type) const {
        return static_cast<size_t>(std::count_if(sent.begin(), sent.end(), [&](const Bytes& d) { return d[0] == type; }));
    }
};

// ---------------------------------------------------------------------------------------------
// Two channels joined by a lossy link, on one simulated clock.

struct LinkRule {
    std::string name;
    int dropEvery = 0;    // drop every k-th datagram of each direction
    int dropPercent = 0;  // drop this share at random (seeded)
    int duplicateEvery = 0;
    bool reorder = false;  // every batch in flight arrives shuffled
};

// Each direction has its own queue and its own datagram counter, while the random generator is
// shared by drops and shuffles. The channels' callbacks use queues declared further down, so
// nothing may be sent until construction has finished.
class LossyPair {
public:
    explicit LossyPair(LinkRule rule, uint32_t seed = 7) : rule_(std::move(rule)), rng_(seed) {
        a.onMessage = [this](uint8_t type, Bytes payload) { atA.push_back({type, std::move(payload)}); };
        b.onMessage = [this](uint8_t type, Bytes payload) { atB.push_back({type, std::move(payload)}); };
    }

    uint64_t now = kStart;
    std::vector<Message> atA;
    std::vector<Message> atB;
    size_t dataSentByA = 0;
    size_t dataSentByB = 0;

    ReliableChannel a{[this](ByteView d) { transmit(toB_, sentByA_, d); }, [this] { return now; }};
    ReliableChannel b{[this](ByteView d) { transmit(toA_, sentByB_, d); }, [this] { return now; }};

    // Delivers everything in flight, including the answers it provokes, at the current time.
    void pump() {
        // Delivering to one side can queue answers for the other, so the loop goes on until both
        // queues are empty at once. The clock does not move meanwhile.
        while (!toA_.empty() || !toB_.empty()) {
            deliver(toB_, b);
            deliver(toA_, a);
        }
    }

    void step() {
        // Delivery comes before the clock moves, so acknowledgements already in flight empty the
        // outbox before tick() looks for overdue fragments. What the ticks send stays queued until
        // the next pump().
        pump();
        now += kTickUs;
        a.tick(now, kRto);
        b.tick(now, kRto);
    }

    // The condition is tested before the deadline, so success on the very last step still counts.
    // A limit of 60'000'000 allows at most 6000 steps of 10'000.
    template <class Done>
    bool runUntil(Done done, uint64_t limitUs) {
        const uint64_t until = now + limitUs;
        while (!done()) {
            if (now >= until) return false;
            step();
        }
        return true;
    }

    void runFor(uint64_t us) {
        const uint64_t until = now + us;
        while (now < until) step();
    }

    // Looks at outboxes and queues only. An outbox also becomes empty when the sender gives up, so
    // tests that rely on this check the log as well.
    bool quiet() const { return a.outboxSize() == 0 && b.outboxSize() == 0 && toA_.empty() && toB_.empty(); }

private:
    void transmit(std::deque<Bytes>& queue, size_t& counter, ByteView d) {
        // Counted before any drop, so both this counter and the data counters measure what a
        // channel tried to send, not what got through. The counter also covers acknowledgements.
        ++counter;
        // The queue's address tells the direction: a datagram bound for toB_ was sent by A.
        if (d[0] == ReliableChannel::kDataType) ++(&queue == &toB_ ? dataSentByA : dataSentByB);
        // With dropEvery 3, datagrams 3, 6, 9 and so on of this direction vanish.
        if (rule_.dropEvery > 0 && counter % static_cast<size_t>(rule_.dropEvery) == 0) return;
        // With dropPercent 20, remainders 0 to 19 are dropped. The generator is not drawn from
        // when the rule is off or the datagram is already gone.
        if (rule_.dropPercent > 0 && static_cast<int>(rng_() % 100) < rule_.dropPercent) return;
        queue.emplace_back(d.begin(), d.end());
        // Shares the counter with dropEvery, and a drop wins: with 7 and 5, datagram 35 is dropped
        // rather than doubled.
        if (rule_.duplicateEvery > 0 && counter % static_cast<size_t>(rule_.duplicateEvery) == 0) {
            queue.emplace_back(d.begin(), d.end());
        }
    }

    void deliver(std::deque<Bytes>& queue, ReliableChannel& to) {
        std::vector<Bytes> batch(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
        // Moving the elements out leaves hollow entries in the deque. Without this clear the queue
        // would never become empty and pump() would not end.
        queue.clear();
        // Shuffles only what was in flight at this moment; datagrams sent in reply wait for a
        // later batch.
        if (rule_.reorder) std::shuffle(batch.begin(), batch.end(), rng_);
        for (const Bytes& d : batch) feed(to, d);
    }

    LinkRule rule_;
    std::mt19937 rng_;
    std::deque<Bytes> toA_;
    std::deque<Bytes> toB_;
    size_t sentByA_ = 0;
    size_t sentByB_ = 0;
};

// Values follow the field order of LinkRule: dropEvery, dropPercent, duplicateEvery, reorder. The
// interleaving test takes the last entry with back(), so the harshest link has to stay at the end.
const std::vector<LinkRule> kLinks = {
    {"Clean"},
    {"DropEveryThird", 3},
    {"DropRandomFifth", 0, 20},
    {"DuplicateAndReorder", 0, 0, 4, true},
    {"AllTogether", 7, 20, 5, true},
};

struct TransferCase {
    size_t payloadSize;
    LinkRule link;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TransferCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.link.name << ", payload " << c.payloadSize; }

class ReliableTransfer : public testing::TestWithParam<TransferCase> {};

TEST_P(ReliableTransfer, ArrivesOnceAndWholeAndStopsSending) {
    const TransferCase& c = GetParam();
    LossyPair pair(c.link);
    StderrCapture log;
    const Bytes toB = pattern(c.payloadSize, 1);
    const Bytes toA = pattern(c.payloadSize, 2);
    pair.a.send(5, toB);
    pair.b.send(19, toA);

    // Delivery alone is not enough: the last acknowledgements may still be lost and provoke
    // resends, so the wait also requires quiet() before the counters are read.
    ASSERT_TRUE(pair.runUntil([&] { return pair.atA.size() == 1 && pair.atB.size() == 1 && pair.quiet(); },
                              60'000'000));
    EXPECT_EQ(pair.atB[0], (Message{5, toB}));
    EXPECT_EQ(pair.atA[0], (Message{19, toA}));

    // Acknowledged fragments are never sent again, and nothing arrives a second time.
    const size_t dataA = pair.dataSentByA;
    const size_t dataB = pair.dataSentByB;
    // Longer than the 30 seconds a partial message is held and the 60 seconds after which
    // completed ones may be forgotten, so expiry on either side cannot cause a late resend or a
    // second delivery unnoticed.
    pair.runFor(65'000'000);
    EXPECT_EQ(pair.dataSentByA, dataA);
    EXPECT_EQ(pair.dataSentByB, dataB);
    EXPECT_EQ(pair.atA.size(), 1u);
    EXPECT_EQ(pair.atB.size(), 1u);
    EXPECT_EQ(pair.a.inboxSize() + pair.b.inboxSize(), 0u);
    // Quiet because every fragment was acknowledged, not because the sender gave up.
    const std::string text = log.take();
    // Part of the give-up warning ("not acknowledged") that
    // GivesUpAfterSixtyTransmissionsAndSaysSo matches in full. If the wording changes, change it
    // here too, or this check passes without testing anything.
    EXPECT_EQ(text.find("không được xác nhận"), std::string::npos) << text;
}

std::vector<TransferCase> transferCases() {
    std::vector<TransferCase> cases;
    // Messages of 1 byte (type only), one full fragment, one byte into a second, and the largest.
    for (size_t size : {size_t{0}, size_t{1099}, size_t{1100}, ReliableChannel::kMaxMessage - 1}) {
        for (const LinkRule& link : kLinks) cases.push_back({size, link});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Links, ReliableTransfer, testing::ValuesIn(transferCases()),
                         [](const testing::TestParamInfo<TransferCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // needs unique names, which also limits how a LinkRule may be named.
                             return info.param.link.name + "_Payload" + std::to_string(info.param.payloadSize);
                         });

TEST(ReliableChannelLink, ManyInterleavedMessagesEachArriveOnceEvenWhenAnsweredFromTheHandler) {
    LossyPair pair(kLinks.back(), 99);
    // B echoes every message from inside its handler.
    pair.b.onMessage = [&](uint8_t type, Bytes payload) {
        // This handler replaces the one LossyPair installed, so it has to record the message
        // itself. The payload is copied because it is needed again for the echo, which is sent
        // while B is still handling the incoming fragment.
        pair.atB.push_back({type, payload});
        pair.b.send(static_cast<uint8_t>(type + 1), payload);
    };

    std::mt19937 rng(5);
    std::map<Bytes, int> expected;
    for (uint32_t i = 0; i < 150; ++i) {
        Bytes payload = pattern(rng() % 5000, i);
        // The index in two bytes, high byte first, keeps payloads distinct even when the random
        // length is 0, so they can serve as map keys.
        payload.insert(payload.begin(), {uint8_t(i >> 8), uint8_t(i)});  // distinct payloads
        expected[payload] = 1;
        pair.a.send(static_cast<uint8_t>(i % 100), payload);
        // Stepping only after each tenth message leaves batches of messages under way together,
        // with fragments of old ones being resent among new ones.
        if (i % 10 == 0) pair.step();
    }

    StderrCapture log;
    // Uses >= so that a surplus echo does not stall the wait; the exact counts are asserted after
    // five more seconds, in which late duplicates could show up.
    ASSERT_TRUE(pair.runUntil([&] { return pair.atA.size() >= 150 && pair.quiet(); }, 60'000'000));
    pair.runFor(5'000'000);
    ASSERT_EQ(pair.atB.size(), 150u);
    ASSERT_EQ(pair.atA.size(), 150u);
    std::map<Bytes, int> echoed;
    for (const Message& m : pair.atA) {
        ++echoed[m.payload];
        // Recovers the index from the prefix and recomputes the type: message 149 went out as type
        // 49 and must come back as 50.
        EXPECT_EQ(m.type, static_cast<uint8_t>(((m.payload[0] << 8 | m.payload[1]) % 100) + 1));
    }
    // Compares contents and counts but not order, since messages may complete in a different order
    // from the one they were sent in.
    EXPECT_EQ(echoed, expected);
    const std::string text = log.take();
    EXPECT_EQ(text.find("không được xác nhận"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------------
// The sender.

TEST(ReliableChannelSend, FragmentsAtFixedStepsOfElevenHundredBytes) {
    struct Case {
        size_t payload;
        size_t fragments;
        size_t lastSize;  // bytes of message in the last fragment
    };
    // The type byte travels in front of the payload, so sizes shift by one: 1099 bytes fill one
    // fragment of 1100, 1100 need a second with 1 byte, and 2200 need a third. The largest message
    // is 4095 * 1100 = 4504500 bytes.
    for (Case c : {Case{0, 1, 1}, Case{1099, 1, 1100}, Case{1100, 2, 1}, Case{2199, 2, 1100}, Case{2200, 3, 1},
                   Case{ReliableChannel::kMaxMessage - 1, 4095, 1100}}) {
        SCOPED_TRACE(c.payload);
        Endpoint e;
        const Bytes payload = pattern(c.payload, 3);
        e.channel.send(0x42, payload);
        // Fragments go out inside send() itself; no tick has run yet.
        ASSERT_EQ(e.sent.size(), c.fragments);
        EXPECT_EQ(e.channel.outboxSize(), c.fragments);

        Bytes message{0x42};
        message.insert(message.end(), payload.begin(), payload.end());
        Bytes joined;
        for (size_t k = 0; k < c.fragments; ++k) {
            ByteReader r(e.sent[k]);
            // Written as a number rather than through kDataType, so that a changed constant fails
            // the test instead of silently changing the wire format.
            ASSERT_EQ(r.u8(), 32);
            EXPECT_EQ(r.u32(), 1u);
            EXPECT_EQ(r.u16(), k);
            EXPECT_EQ(r.u16(), c.fragments);
            EXPECT_EQ(r.remaining(), k + 1 == c.fragments ? c.lastSize : 1100u);
            Bytes part = r.rest();
            joined.insert(joined.end(), part.begin(), part.end());
        }
        EXPECT_EQ(joined, message);
    }
}

TEST(ReliableChannelSend, FullFragmentAndAckHaveTheirWireSizes) {
    Endpoint sender;
    Endpoint receiver;
    sender.channel.send(7, pattern(1100, 4));
    ASSERT_EQ(sender.sent.size(), 2u);
    // 9 header bytes plus 1100 of message; the second fragment is 9 plus the one byte left over.
    EXPECT_EQ(sender.sent[0].size(), 1109u);
    EXPECT_EQ(sender.sent[1].size(), 10u);

    feed(receiver.channel, sender.sent[1]);
    ASSERT_EQ(receiver.sent.size(), 1u);
    // Type 33, then a count of 1, then one entry of message number 1 and index 1, high bytes
    // first. It is sent at once, although fragment 0 has not arrived.
    EXPECT_EQ(receiver.sent[0], (Bytes{33, 0, 1, 0, 0, 0, 1, 0, 1}));
}

TEST(ReliableChannelSend, TooLargeMessageIsRefusedLoggedAndUsesUpItsNumber) {
    Endpoint e;
    StderrCapture log;
    e.channel.send(3, Bytes(ReliableChannel::kMaxMessage, 0));  // one byte more than fits with the type
    const std::string text = log.take();
    EXPECT_NE(text.find("WARN Tin nhắn quá lớn (4504501 byte), bỏ"), std::string::npos) << text;
    EXPECT_TRUE(e.sent.empty());
    EXPECT_EQ(e.channel.outboxSize(), 0u);

    e.channel.send(3, {});
    ASSERT_EQ(e.sent.size(), 1u);
    ByteReader r(e.sent[0]);
    r.u8();
    // The refused message consumed number 1, so the next accepted one carries 2.
    EXPECT_EQ(r.u32(), 2u);
}

TEST(ReliableChannelTimeout, IsOnePointFiveRoundTripsButAtLeastFortyMilliseconds) {
    struct Case {
        double srtt;
        uint64_t rto;
    };
    // 26'667 gives 40'000.5 and 30'000.7 gives 45'001.05; both lose their fraction. Zero, negative
    // and NaN estimates fall back to the minimum. NaN needs its own case because each ordered
    // comparison with it is false.
    for (Case c : {Case{0, 40'000}, Case{20'000, 40'000}, Case{26'666, 40'000}, Case{26'667, 40'000},
                   Case{30'000.7, 45'001}, Case{100'000, 150'000}, Case{-1, 40'000},
                   Case{std::numeric_limits<double>::quiet_NaN(), 40'000}}) {
        EXPECT_EQ(ReliableChannel::retransmissionTimeout(c.srtt), c.rto) << "srtt " << c.srtt;
    }
}

TEST(ReliableChannelRetransmit, ResendsAtTheFirstTickAtOrAfterTheTimeout) {
    struct Case {
        uint64_t rto;
        std::vector<std::pair<uint64_t, size_t>> ticks;  // time after the send, transmissions so far
    };
    const std::vector<Case> cases = {
        {40'000, {{39'999, 1}, {40'000, 2}, {79'999, 2}, {80'000, 3}, {200'000, 4}}},
        {150'000, {{100'000, 1}, {149'999, 1}, {155'000, 2}, {304'999, 2}, {305'000, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rto);
        Endpoint e;
        e.channel.send(1, Bytes{9});
        for (auto [after, transmissions] : c.ticks) {
            // Only the tick's argument moves; the endpoint's clock stays at kStart. A resend
            // therefore restarts the wait from the tick's time: after the one at +155'000 the next
            // is due at +305'000, not +300'000. A late tick resends once, as at +200'000, however
            // many timeouts have passed.
            e.channel.tick(kStart + after, c.rto);
            EXPECT_EQ(e.sent.size(), transmissions) << "tick at +" << after;
        }
        // Every transmission is the same plaintext; the session seals each afresh.
        for (const Bytes& d : e.sent) EXPECT_EQ(d, e.sent[0]);
    }
}

// Times are unsigned, so subtracting a later send time from an earlier tick would wrap to a huge
// age and trigger a resend at once.
TEST(ReliableChannelRetransmit, ClockBehindTheLastSendIsNoAge) {
    Endpoint e;
    e.channel.send(1, {});
    e.channel.tick(kStart - 1'000'000, kRto);
    e.channel.tick(0, kRto);
    EXPECT_EQ(e.sent.size(), 1u);
}

TEST(ReliableChannelRetransmit, GivesUpAfterSixtyTransmissionsAndSaysSo) {
    Endpoint e;
    Endpoint peer;
    e.channel.send(8, pattern(1500, 5));  // two fragments
    feed(peer.channel, e.sent[0]);
    feed(e.channel, peer.sent[0]);  // only fragment 0 is acknowledged
    ASSERT_EQ(e.channel.outboxSize(), 1u);

    StderrCapture log;
    uint64_t t = kStart;
    while (e.sent.size() < 61) {  // 2 first transmissions + 59 resends of fragment 1
        // Steps of exactly one timeout make each tick resend, so fragment 1 reaches its 60th
        // transmission at kStart + 59 * kRto.
        t += kRto;
        e.channel.tick(t, kRto);
    }
    EXPECT_EQ(e.sent.size(), 61u);
    EXPECT_EQ(e.channel.outboxSize(), 1u);

    // The last transmission still gets a full timeout to be answered: the fragment is held one
    // microsecond before it and dropped exactly at it.
    e.channel.tick(t + kRto - 1, kRto);
    EXPECT_EQ(e.channel.outboxSize(), 1u);
    e.channel.tick(t + kRto, kRto);
    EXPECT_EQ(e.channel.outboxSize(), 0u);
    EXPECT_EQ(e.sent.size(), 61u);
    e.channel.tick(t + 10 * kRto, kRto);
    EXPECT_EQ(e.sent.size(), 61u);

    const std::string text = log.take();
    // The text says that message 1 was not acknowledged after 60 sends, with 1 fragment left, and
    // is dropped. It must appear once, not again on later ticks.
    EXPECT_EQ(occurrences(text, "WARN Tin nhắn số 1 không được xác nhận sau 60 lần gửi (còn 1 mảnh), bỏ"), 1u)
        << text;
}

TEST(ReliableChannelAck, RemovesListedFragmentsUpToTheFirstShortEntry) {
    struct Case {
        std::string name;
        Bytes ack;  // after the type byte
        size_t outboxLeft;
    };
    // The outbox holds message 1, fragments 0, 1, 2.
    const std::vector<Case> cases = {
        {"CountThreeTwoWholeEntries", {0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 2, 0, 0, 0}, 1},
        {"CountZero", {0, 0, 0, 0, 0, 1, 0, 0}, 3},
        {"CountCutShort", {0}, 3},
        {"UnknownKeysIgnored", {0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0, 9}, 3},
        {"DuplicatedEntry", {0, 2, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 1}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint e;
        e.channel.send(2, pattern(2500, 6));
        ASSERT_EQ(e.channel.outboxSize(), 3u);
        ByteReader r(c.ack);
        // Called directly instead of through feed(), because these bytes start after the type.
        e.channel.handleAck(r);
        EXPECT_EQ(e.channel.outboxSize(), c.outboxLeft);
    }
}

// ---------------------------------------------------------------------------------------------
// The receiver.

class ReliableReceiver : public testing::Test {
protected:
    Endpoint r;

    void give(uint32_t seq, uint16_t index, uint16_t count, size_t size, uint8_t fill = 0xAB) {
        feed(r.channel, dataDatagram(seq, index, count, size, fill));
    }
    size_t acks() const { return r.sentOfType(ReliableChannel::kAckType); }
};

TEST_F(ReliableReceiver, MalformedFragmentsAreDroppedUnacknowledged) {
    struct Case {
        std::string name;
        Bytes datagram;
    };
    // Eight bytes, one short of the data header.
    Bytes shortHeader{32, 0, 0, 0, 1, 0, 0, 0};
    const std::vector<Case> cases = {
        {"HeaderCutShort", shortHeader},
        {"IndexEqualsCount", dataDatagram(1, 1, 1, 10)},
        {"IndexEqualsCountFullBody", dataDatagram(1, 2, 2, 1100)},
        {"CountZero", dataDatagram(1, 0, 0, 10)},
        {"CountAboveLimit", dataDatagram(1, 0, 4096, 1100)},
        {"InnerFragmentNotFull", dataDatagram(1, 0, 2, 1099)},
        {"SingleFragmentOversized", dataDatagram(1, 0, 1, 1101)},
        {"LastFragmentOversized", dataDatagram(1, 1, 2, 1101)},
        {"InnerFragmentHuge", dataDatagram(1, 3, 4095, 60'000)},
        {"EmptyLastOfSeveral", dataDatagram(1, 1, 2, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one receiver. The limits they probe are index below count, count from 1
        // to 4095, exactly 1100 bytes in inner fragments and 1 to 1100 in the last of several.
        // Staying silent matters, since an acknowledgement would make the sender discard the
        // fragment.
        feed(r.channel, c.datagram);
        EXPECT_EQ(acks(), 0u);
        EXPECT_EQ(r.channel.inboxSize(), 0u);
        EXPECT_TRUE(r.received.empty());
    }
}

TEST_F(ReliableReceiver, FragmentsAtTheLimitsAreAccepted) {
    give(1, 4094, 4095, 1);
    give(2, 0, 1, 1100);
    EXPECT_EQ(acks(), 2u);
    EXPECT_EQ(r.channel.inboxSize(), 1u);
    ASSERT_EQ(r.received.size(), 1u);
    // 1100 bytes arrived, but the first is the message type.
    EXPECT_EQ(r.received[0].payload.size(), 1099u);
}

TEST_F(ReliableReceiver, DuplicateIsAcknowledgedAgainAndChangesNothing) {
    give(4, 0, 2, 1100, 1);
    // The fill byte of fragment 0 also becomes the message type, so type 1 and 1099 bytes of 1
    // prove that the first copy was kept.
    give(4, 0, 2, 1100, 2);  // a different body under the same index does not replace the first
    EXPECT_EQ(acks(), 2u);
    EXPECT_EQ(r.channel.inboxSize(), 1u);
    give(4, 1, 2, 5, 3);
    ASSERT_EQ(r.received.size(), 1u);
    EXPECT_EQ(r.received[0].type, 1);
    Bytes expected(1099, 1);
    expected.insert(expected.end(), 5, 3);
    EXPECT_EQ(r.received[0].payload, expected);
}

TEST_F(ReliableReceiver, FragmentWithAnotherCountIsAcknowledgedButNotStored) {
    give(4, 0, 2, 1100, 1);
    // Well formed on its own, but message 4 was started with a count of 2. Index 1 stays free, so
    // the fragment with the right count can still complete the message.
    give(4, 1, 3, 1100, 2);
    EXPECT_EQ(acks(), 2u);
    EXPECT_TRUE(r.received.empty());
    give(4, 1, 2, 1, 9);
    ASSERT_EQ(r.received.size(), 1u);
    EXPECT_EQ(r.received[0].payload.size(), 1100u);
    EXPECT_EQ(r.received[0].payload.back(), 9);
}

TEST_F(ReliableReceiver, MessageCompletedFirstIsDeliveredFirst) {
    give(1, 0, 2, 1100, 1);
    give(2, 0, 1, 3, 2);
    give(1, 1, 2, 3, 1);
    ASSERT_EQ(r.received.size(), 2u);
    EXPECT_EQ(r.received[0].type, 2);
    EXPECT_EQ(r.received[1].type, 1);
}

TEST_F(ReliableReceiver, EmptyMessageIsRememberedButNotDelivered) {
    // An empty body is accepted for a message of one fragment, unlike the empty last fragment of
    // several. It has no type byte, so there is nothing to pass to the handler.
    give(3, 0, 1, 0);
    EXPECT_EQ(acks(), 1u);
    EXPECT_TRUE(r.received.empty());
    EXPECT_EQ(r.channel.doneSize(), 1u);
}

TEST_F(ReliableReceiver, MissingHandlerDeliversNothingButCompletes) {
    r.channel.onMessage = nullptr;
    give(3, 0, 1, 4);
    // The repeat is answered from the record of completed messages, which is kept even though
    // nobody received the message.
    give(3, 0, 1, 4);
    EXPECT_EQ(acks(), 2u);
    EXPECT_EQ(r.channel.doneSize(), 1u);
}

TEST_F(ReliableReceiver, CompletedMessageIsNotDeliveredAgainUntilItsMemoryIsPruned) {
    // Fill done with 257 messages completed at kStart; message 1 among them.
    for (uint32_t seq = 1; seq <= 257; ++seq) give(seq, 0, 1, 1, static_cast<uint8_t>(seq));
    // One more than the 256 that are kept regardless of age, so pruning can take effect once they
    // are old enough.
    ASSERT_EQ(r.received.size(), 257u);

    give(1, 0, 1, 1, 1);
    EXPECT_EQ(r.received.size(), 257u);
    EXPECT_EQ(acks(), 258u);

    r.channel.tick(kStart + 59'999'999, kRto);
    EXPECT_EQ(r.channel.doneSize(), 257u);
    give(1, 0, 1, 1, 1);
    EXPECT_EQ(r.received.size(), 257u);

    r.channel.tick(kStart + 60'000'000, kRto);
    // Pruning removes all expired entries, not just the one above 256.
    EXPECT_EQ(r.channel.doneSize(), 0u);
    give(1, 0, 1, 1, 1);  // a late duplicate after pruning counts as new
    EXPECT_EQ(r.received.size(), 258u);
}

TEST_F(ReliableReceiver, CompletedMemoryIsKeptWhileItHoldsAtMost256) {
    for (uint32_t seq = 1; seq <= 256; ++seq) give(seq, 0, 1, 1);
    // An hour later, far past the 60-second age, nothing is forgotten, because the count is not
    // above 256.
    r.channel.tick(kStart + 3'600'000'000, kRto);
    EXPECT_EQ(r.channel.doneSize(), 256u);
    give(1, 0, 1, 1);
    EXPECT_EQ(r.received.size(), 256u);
}

TEST_F(ReliableReceiver, HoldsAtMost64PartialMessages) {
    give(100, 0, 2, 1100);  // a message of two fragments, completed before the inbox fills
    give(100, 1, 2, 10);
    ASSERT_EQ(r.received.size(), 1u);
    for (uint32_t seq = 1; seq <= 64; ++seq) give(seq, 0, 2, 1100);
    ASSERT_EQ(r.channel.inboxSize(), 64u);
    ASSERT_EQ(acks(), 66u);

    give(65, 0, 2, 1100);  // would start a 65th
    // No answer on purpose: the sender keeps resending the fragment until there is room, whereas
    // an acknowledgement would lose it.
    EXPECT_EQ(acks(), 66u);
    EXPECT_EQ(r.channel.inboxSize(), 64u);

    // A late copy of a fragment of the completed message is still answered, or its sender would
    // go on resending it; it is not delivered again and takes no room.
    give(100, 1, 2, 10);
    EXPECT_EQ(acks(), 67u);
    EXPECT_EQ(r.received.size(), 1u);
    EXPECT_EQ(r.channel.inboxSize(), 64u);

    // A single-fragment message is complete on arrival and needs no place among the 64.
    give(66, 0, 1, 10);  // a single-fragment message still gets through
    EXPECT_EQ(acks(), 68u);
    EXPECT_EQ(r.received.size(), 2u);

    give(64, 1, 2, 10);  // a held message may still complete
    EXPECT_EQ(r.received.size(), 3u);
    EXPECT_EQ(r.channel.inboxSize(), 63u);

    give(65, 0, 2, 1100);  // room again
    // 66 before the limit was hit, then one each for the late copy, message 66, the completing
    // fragment of 64 and this one.
    EXPECT_EQ(acks(), 70u);
    EXPECT_EQ(r.channel.inboxSize(), 64u);
}

TEST_F(ReliableReceiver, PartialMessageExpiresThirtySecondsAfterItsFirstFragment) {
    give(5, 0, 3, 1100);
    // Moves the clock the channel reads on arrival; if this fragment renewed the lifetime, the
    // message would last until +50 seconds instead of +30.
    r.now = kStart + 20'000'000;
    give(5, 1, 3, 1100);  // later fragments do not extend its life

    r.channel.tick(kStart + 29'999'999, kRto);
    EXPECT_EQ(r.channel.inboxSize(), 1u);
    r.channel.tick(kStart + 30'000'000, kRto);
    EXPECT_EQ(r.channel.inboxSize(), 0u);

    r.now = kStart + 30'000'001;
    give(5, 2, 3, 1);  // its last fragment now starts a new partial message, never completed
    EXPECT_TRUE(r.received.empty());
    EXPECT_EQ(r.channel.inboxSize(), 1u);
}

TEST_F(ReliableReceiver, HandlerMayReplaceItselfWhileRunning) {
    int calls = 0;
    r.channel.onMessage = [&](uint8_t, Bytes) {
        ++calls;
        // Replaces the callable whose body is still running, so the channel has to keep that one
        // alive until it returns. The first message adds 1 and the second, through the new
        // handler, adds 10.
        r.channel.onMessage = [&](uint8_t, Bytes) { calls += 10; };
    };
    give(1, 0, 1, 2);
    give(2, 0, 1, 2);
    EXPECT_EQ(calls, 11);
}

}  // namespace
}  // namespace pelix
