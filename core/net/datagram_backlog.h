#pragma once

#include "core/net/udp_socket.h"
#include "core/wire/service_messages.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace pelix {

// The bounded hand-over of received datagrams from the UDP receive thread to the engine queue.
//
// Why: the receive thread reads far faster than the engine handles, so a flood of random
// datagrams (500,000 a second on loopback) once queued without bound, grew the process by
// hundreds of megabytes and kept a viewer's handshake waiting behind the garbage for seconds.
//
// Two lanes: expected datagrams (from the rendezvous service's endpoint, or naming a session the
// engine holds by token or established session id) and the rest. Each lane holds at most
// kMaxQueued datagrams and kMaxQueuedBytes bytes (datagrams may be 64 KiB each); past either a
// datagram is dropped and counted. take() empties the expected
// lane first, so garbage from elsewhere delays the service and the sessions by at most one step of
// the engine. The test is on the clear header bytes only; what passes still goes through every
// check of the engine and the session.
//
// push() runs on the receive thread; take(), setExpected() and summaryLine() on the engine queue.
// One mutex guards everything.
class DatagramBacklog {
public:
    using Datagram = UDPSocket::Datagram;
    static constexpr size_t kMaxQueued = 4096;  // per lane
    static constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;  // per lane
    static constexpr uint64_t kSummaryIntervalUs = 5'000'000;

    struct Counters {
        uint64_t received = 0;
        uint64_t dropped = 0;          // of the other lane, lane full
        uint64_t droppedExpected = 0;  // of the expected lane, lane full
    };

    // Moves the batch's datagrams into their lanes. Returns true when the consumer must be woken:
    // the lanes held nothing not yet promised to a take() step.
    bool push(std::vector<Datagram>& batch);

    // Up to max datagrams, expected ones first. `more` tells whether some remain; when it is false
    // the next push() wakes the consumer again.
    std::vector<Datagram> take(size_t max, bool& more);

    // What the engine holds now: the service's UDP endpoint, session tokens, established session ids.
    void setExpected(std::optional<IPv4Endpoint> service, std::set<SessionToken> tokens, std::set<uint32_t> sids);

    Counters counters() const;
    // A line for the log when drops happened since the last line and that line is old enough.
    std::optional<std::string> summaryLine(uint64_t now);

private:
    bool expected(const Datagram& d) const;

    mutable std::mutex mutex_;
    struct Lane {
        std::deque<Datagram> datagrams;
        size_t bytes = 0;
    };
    Lane expected_;
    Lane other_;
    bool wakePending_ = false;
    std::optional<IPv4Endpoint> service_;
    std::set<SessionToken> tokens_;
    std::set<uint32_t> sids_;
    Counters counters_;
    uint64_t droppedLogged_ = 0;
    uint64_t summaryAt_ = 0;
};

}  // namespace pelix
