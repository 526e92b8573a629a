/*
 * Sorts received datagrams into two bounded queues under one mutex and hands them on in steps.
 * push() classifies against the keys last given to setExpected() and asks for a wake at most once
 * until take() has emptied both lanes. The counters only grow, and summaryLine() compares them
 * with what it last reported.
 */
#include "core/net/datagram_backlog.h"

#include "core/support/clock.h"
#include "core/wire/peer_messages.h"

#include <algorithm>

namespace pelix {

bool DatagramBacklog::push(std::vector<Datagram>& batch) {
    std::lock_guard lock(mutex_);
    for (auto& d : batch) {
        ++counters_.received;
        const bool isExpected = expected(d);
        Lane& lane = isExpected ? expected_ : other_;
        // The byte limit may be reached exactly: 128 datagrams of 64 KiB fill 8 MiB, and the next
        // non-empty one is dropped.
        if (lane.datagrams.size() >= kMaxQueued || lane.bytes + d.bytes.size() > kMaxQueuedBytes) {
            ++(isExpected ? counters_.droppedExpected : counters_.dropped);
            continue;
        }
        lane.bytes += d.bytes.size();
        lane.datagrams.push_back(std::move(d));
    }
    batch.clear();
    if (wakePending_ || (expected_.datagrams.empty() && other_.datagrams.empty())) return false;
    wakePending_ = true;
    return true;
}

std::vector<DatagramBacklog::Datagram> DatagramBacklog::take(size_t max, bool& more) {
    std::lock_guard lock(mutex_);
    std::vector<Datagram> out;
    out.reserve(std::min(max, expected_.datagrams.size() + other_.datagrams.size()));
    for (Lane* lane : {&expected_, &other_}) {
        while (!lane->datagrams.empty() && out.size() < max) {
            // The size must be read before the move on the next line empties the datagram, or the
            // lane's byte count would never shrink.
            lane->bytes -= lane->datagrams.front().bytes.size();
            out.push_back(std::move(lane->datagrams.front()));
            lane->datagrams.pop_front();
        }
    }
    more = !expected_.datagrams.empty() || !other_.datagrams.empty();
    // While this stays true push() asks for no wake, so a caller that sees more set must arrange
    // the next take() itself.
    wakePending_ = more;
    return out;
}

void DatagramBacklog::setExpected(std::optional<IPv4Endpoint> service, std::set<SessionToken> tokens,
                                  std::set<uint32_t> sids) {
    std::lock_guard lock(mutex_);
    service_ = service;
    tokens_ = std::move(tokens);
    sids_ = std::move(sids);
}

bool DatagramBacklog::expected(const Datagram& d) const {
    if (service_ && *service_ == d.from) return true;
    const PeerPacketKey key = peerPacketKey(d.bytes);
    return (key.sid && sids_.count(*key.sid) != 0) || (key.token && tokens_.count(*key.token) != 0);
}

DatagramBacklog::Counters DatagramBacklog::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

std::optional<std::string> DatagramBacklog::summaryLine(uint64_t now) {
    std::lock_guard lock(mutex_);
    const uint64_t dropped = counters_.dropped + counters_.droppedExpected;
    if (dropped == droppedLogged_) return std::nullopt;
    // Zero means no line was produced yet, so the first drop is reported at once. Returning here
    // leaves droppedLogged_ alone, so the held-back drops appear in a later line.
    if (summaryAt_ != 0 && Clock::age(now, summaryAt_) < kSummaryIntervalUs) return std::nullopt;
    droppedLogged_ = dropped;
    summaryAt_ = now;
    return "UDP: hàng chờ đầy, đã bỏ " + std::to_string(counters_.dropped) + " gói lạ và " +
           std::to_string(counters_.droppedExpected) + " gói của máy chủ hoặc phiên (nhận tổng " +
           std::to_string(counters_.received) + ")";
}

}  // namespace pelix
