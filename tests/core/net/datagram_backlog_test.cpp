/*
 * Pushes hand-made datagrams into a DatagramBacklog and takes them back on the same thread, so
 * order, limits and counters can be checked without a socket. The fixture first registers one
 * service endpoint, one token and one session id; datagrams matching them belong in the expected
 * lane, which is taken first. Helper datagrams come from a stranger's address by default, so their
 * header bytes alone decide the lane. The result of push tells whether the consumer needs waking,
 * and that depends on earlier takes having emptied the backlog.
 */
#include "core/net/datagram_backlog.h"

#include "core/wire/peer_messages.h"

#include <gtest/gtest.h>

namespace pelix {
namespace {

const IPv4Endpoint kService{0x7F000001, 44165};
const IPv4Endpoint kStranger{0x0A000002, 5000};
const SessionToken kToken = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint32_t kSid = 0x01020304;

UDPSocket::Datagram control(uint8_t type, const SessionToken& token, IPv4Endpoint from = kStranger) {
    Bytes b{type};
    b.insert(b.end(), token.begin(), token.end());
    b.resize(40, 0);
    return {b, from};
}

UDPSocket::Datagram data(uint32_t sid, IPv4Endpoint from = kStranger) {
    // The session id follows the type byte with its high byte first: kSid gives 1, 2, 3, 4 and
    // kSid + 1 gives 1, 2, 3, 5.
    return {Bytes{PeerPacketType::DATA, uint8_t(sid >> 24), uint8_t(sid >> 16), uint8_t(sid >> 8), uint8_t(sid), 0, 0},
            from};
}

class DatagramBacklogTest : public testing::Test {
protected:
    DatagramBacklogTest() { backlog.setExpected(kService, {kToken}, {kSid}); }

    bool push(std::vector<UDPSocket::Datagram> batch) { return backlog.push(batch); }

    DatagramBacklog backlog;
};

// Which datagrams the engine is waiting for: only the clear header bytes decide.
TEST_F(DatagramBacklogTest, ExpectedDatagramsOvertakeTheRest) {
    SessionToken otherToken = kToken;
    // Changes the last byte from 16 to 17, so a comparison that stops short of the whole token
    // would wrongly match.
    otherToken[15] ^= 1;
    struct Case {
        const char* name;
        UDPSocket::Datagram datagram;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"anything from the service", {Bytes{0x7A}, kService}, true},
        {"the same address, another port", {Bytes{0x7A}, IPv4Endpoint{kService.ip, 5}}, false},
        {"control packet of a held session", control(PeerPacketType::HELLO, kToken), true},
        {"every control type", control(PeerPacketType::AUTH_RESULT, kToken), true},
        {"control packet of another token", control(PeerPacketType::PUNCH, otherToken), false},
        {"type next to the control range", control(PeerPacketType::AUTH_RESULT + 1, kToken), false},
        {"control packet cut before the token ends", {Bytes{PeerPacketType::PUNCH, 1, 2, 3}, kStranger}, false},
        {"data of an established session", data(kSid), true},
        {"data of another session", data(kSid + 1), false},
        {"data cut inside the session id", {Bytes{PeerPacketType::DATA, 1, 2}, kStranger}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The unexpected filler goes in first, so the case's datagram can come out first only by
        // overtaking it. A true result also needs the previous round to have drained the backlog.
        ASSERT_TRUE(push({{Bytes{0xEE, 1}, kStranger}, c.datagram}));
        bool more = true;
        auto taken = backlog.take(10, more);
        ASSERT_EQ(taken.size(), 2u);
        EXPECT_FALSE(more);
        EXPECT_EQ(taken[0].bytes == c.datagram.bytes, c.expected);
    }
}

// A lane past its limit drops and counts; the other lane still has room; the consumer is woken
// once until it has taken everything.
TEST_F(DatagramBacklogTest, FullLaneDropsAndCountsWithoutBlockingTheOther) {
    std::vector<UDPSocket::Datagram> flood(DatagramBacklog::kMaxQueued + 100, {Bytes{0xEE}, kStranger});
    EXPECT_TRUE(backlog.push(flood));
    // Accepted although the flood filled the other lane; false means only that the flood's wake-up
    // is still pending.
    EXPECT_FALSE(push({data(kSid)})) << "already woken";
    EXPECT_EQ(backlog.counters().dropped, 100u);
    EXPECT_EQ(backlog.counters().droppedExpected, 0u);

    bool more = false;
    auto first = backlog.take(256, more);
    ASSERT_EQ(first.size(), 256u);
    EXPECT_EQ(first[0].bytes, data(kSid).bytes);
    EXPECT_TRUE(more);
    EXPECT_FALSE(push({{Bytes{0xEE}, kStranger}})) << "the consumer comes back by itself while more remain";

    while (more) backlog.take(1000, more);
    EXPECT_TRUE(push({{Bytes{0xEE}, kStranger}})) << "drained: the next datagram wakes it again";

    auto line = backlog.summaryLine(1'000'000);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("100"), std::string::npos);
    EXPECT_FALSE(backlog.summaryLine(2'000'000)) << "nothing new";
    std::vector<UDPSocket::Datagram> more100(DatagramBacklog::kMaxQueued + 5, {Bytes{0xEE}, kStranger});
    // One datagram is still queued from the push above, so this batch overflows by 6, giving the
    // summary something new to tell.
    backlog.push(more100);
    EXPECT_FALSE(backlog.summaryLine(2'000'000)) << "one line per interval";
    // The interval counts from the line given at 1'000'000; the refused calls at 2'000'000 must
    // not restart it.
    EXPECT_TRUE(backlog.summaryLine(1'000'000 + DatagramBacklog::kSummaryIntervalUs));
}

// Large datagrams fill a lane by its bytes long before its count; taking them makes room again.
TEST_F(DatagramBacklogTest, LaneIsBoundedInBytesToo) {
    const size_t big = 64 * 1024 - 1;
    const size_t fits = DatagramBacklog::kMaxQueuedBytes / big;
    // Guards the test's premise: the byte limit has to be reached before the count limit.
    ASSERT_LT(fits, DatagramBacklog::kMaxQueued);
    std::vector<UDPSocket::Datagram> flood(fits + 10, {Bytes(big, 0xEE), kStranger});
    backlog.push(flood);
    EXPECT_EQ(backlog.counters().dropped, 10u);
    push({data(kSid)});  // the expected lane counts bytes of its own
    EXPECT_EQ(backlog.counters().droppedExpected, 0u);

    bool more = false;
    auto taken = backlog.take(11, more);  // the expected datagram and ten large ones
    ASSERT_EQ(taken.size(), 11u);
    EXPECT_EQ(taken[0].bytes, data(kSid).bytes);
    // Taking ten large datagrams freed ten places, so eleven more lose exactly one: 10 + 1 = 11.
    std::vector<UDPSocket::Datagram> again(11, {Bytes(big, 0xEE), kStranger});
    backlog.push(again);
    EXPECT_EQ(backlog.counters().dropped, 11u);
}

}  // namespace
}  // namespace pelix
