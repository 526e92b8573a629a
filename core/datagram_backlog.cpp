/*
 * Queues received datagrams between the code that pushes them and the code that takes them, under
 * one mutex. Datagrams from the service or a known session go into their own lane, so a flood of
 * unknown ones cannot use up their room. push() asks for a wake-up only when none is pending, and
 * take() keeps that flag set while datagrams remain.
 */
#include "core/datagram_backlog.h"

#include "core/clock.h"
#include "core/peer_messages.h"

#include <algorithm>

namespace pelix {

bool DatagramBacklog::push(std::vector<Datagram>& batch) {
    std::lock_guard lock(mutex_);
    for (auto& d : batch) {
        ++counters_.received;
        const bool isExpected = expected(d);
        auto& lane = isExpected ? expected_ : other_;
        // Each lane has its own limit, and a full one drops the newcomer while keeping what is
        // already queued.
        if (lane.size() >= kMaxQueued) {
            ++(isExpected ? counters_.droppedExpected : counters_.dropped);
            continue;
        }
        lane.push_back(std::move(d));
    }
    batch.clear();
    // True tells the caller to wake the taker. Further pushes return false until take() has
    // emptied both lanes.
    if (wakePending_ || (expected_.empty() && other_.empty())) return false;
    wakePending_ = true;
    return true;
}

std::vector<DatagramBacklog::Datagram> DatagramBacklog::take(size_t max, bool& more) {
    std::lock_guard lock(mutex_);
    std::vector<Datagram> out;
    out.reserve(std::min(max, expected_.size() + other_.size()));
    // The expected lane is drained first. With 3 expected, 2 others and max 4, the result is 3
    // expected and 1 other, and more is true.
    for (auto* lane : {&expected_, &other_}) {
        while (!lane->empty() && out.size() < max) {
            out.push_back(std::move(lane->front()));
            lane->pop_front();
        }
    }
    more = !expected_.empty() || !other_.empty();
    // While more is true no push will ask for a wake-up, so the taker must arrange its own next
    // call or the rest stays queued.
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

// Takes no lock itself; the caller must hold mutex_. The answer only picks the lane, since nothing
// is authenticated here.
bool DatagramBacklog::expected(const Datagram& d) const {
    if (service_ && *service_ == d.from) return true;
    const Bytes& b = d.bytes;
    if (b.empty()) return false;
    if (b[0] == PeerPacketType::DATA) {
        if (b.size() < 5) return false;
        // The session id is big-endian after the type byte: 00 00 01 02 gives 258.
        const uint32_t sid = uint32_t(b[1]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 8 | b[4];
        return sids_.count(sid) != 0;
    }
    if (b[0] >= PeerPacketType::PUNCH && b[0] <= PeerPacketType::AUTH_RESULT) {
        // One type byte plus a 16-byte token makes 17.
        if (b.size() < 17) return false;
        SessionToken token;
        std::copy(b.begin() + 1, b.begin() + 17, token.begin());
        return tokens_.count(token) != 0;
    }
    return false;
}

DatagramBacklog::Counters DatagramBacklog::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

std::optional<std::string> DatagramBacklog::summaryLine(uint64_t now) {
    std::lock_guard lock(mutex_);
    const uint64_t dropped = counters_.dropped + counters_.droppedExpected;
    if (dropped == droppedLogged_) return std::nullopt;
    // Returning here leaves droppedLogged_ unchanged, so drops held back by the interval still
    // trigger a line on a later call. A summaryAt_ of 0 lets the first line out at once.
    if (summaryAt_ != 0 && Clock::age(now, summaryAt_) < kSummaryIntervalUs) return std::nullopt;
    droppedLogged_ = dropped;
    summaryAt_ = now;
    return "UDP: hàng chờ đầy, đã bỏ " + std::to_string(counters_.dropped) + " gói lạ và " +
           std::to_string(counters_.droppedExpected) + " gói của máy chủ hoặc phiên (nhận tổng " +
           std::to_string(counters_.received) + ")";
}

}  // namespace pelix
