#include "core/session/reliable_channel.h"

#include "core/support/log.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace pelix {
namespace {

constexpr size_t kHeaderSize = 9;  // type, sequence, index, count
constexpr uint64_t kMinRto = 40'000;

}  // namespace

ReliableChannel::ReliableChannel(SendDatagram sendDatagram, ClockSource clock)
    : sendDatagram_(std::move(sendDatagram)), clock_(std::move(clock)) {}

uint64_t ReliableChannel::retransmissionTimeout(double srttUs) {
    double scaled = srttUs * 1.5;
    if (!(scaled > static_cast<double>(kMinRto))) return kMinRto;  // also no sample yet, or NaN
    if (scaled >= static_cast<double>(std::numeric_limits<uint64_t>::max())) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(scaled);
}

void ReliableChannel::send(uint8_t type, ByteView payload) {
    const uint32_t seq = nextSeq_++;
    const size_t length = payload.size() + 1;
    if (length > kMaxMessage) {
        Log::warn("Tin nhắn quá lớn (" + std::to_string(length) + " byte), bỏ");
        return;
    }

    const size_t count = (length + kFragmentSize - 1) / kFragmentSize;
    const uint64_t now = clock_();
    for (size_t k = 0; k < count; ++k) {
        // Message byte i is the type for i = 0, else payload[i - 1].
        const size_t begin = k * kFragmentSize;
        const size_t end = std::min(length, begin + kFragmentSize);
        ByteWriter w(kHeaderSize + (end - begin));
        w.u8(kDataType).u32(seq).u16(static_cast<uint16_t>(k)).u16(static_cast<uint16_t>(count));
        if (begin == 0) {
            w.u8(type);
            w.bytes(payload.subspan(0, end - 1));
        } else {
            w.bytes(payload.subspan(begin - 1, end - begin));
        }
        Out& out = outbox_[outKey(seq, static_cast<uint16_t>(k))];
        out = Out{w.take(), now, 1};
        sendDatagram_(out.plaintext);
    }
}

void ReliableChannel::tick(uint64_t now, uint64_t rto) {
    // Fragments of one message are sent together and resent together, so they run out of tries
    // in the same tick: one line per message, with how many of its fragments were still missing.
    std::map<uint32_t, size_t> abandoned;
    for (auto it = outbox_.begin(); it != outbox_.end();) {
        Out& out = it->second;
        if (Clock::age(now, out.lastSent) < rto) {
            ++it;
            continue;
        }
        if (out.tries < kMaxTries) {
            out.lastSent = now;
            ++out.tries;
            sendDatagram_(out.plaintext);
            ++it;
        } else {
            ++abandoned[static_cast<uint32_t>(it->first >> 16)];
            it = outbox_.erase(it);
        }
    }
    for (const auto& [seq, fragments] : abandoned) {
        Log::warn("Tin nhắn số " + std::to_string(seq) + " không được xác nhận sau " +
                  std::to_string(kMaxTries) + " lần gửi (còn " + std::to_string(fragments) +
                  " mảnh), bỏ");
    }

    if (done_.size() > kDonePruneAbove) {
        std::erase_if(done_, [&](const auto& entry) { return Clock::age(now, entry.second) >= kDoneMemoryUs; });
    }
    std::erase_if(inbox_, [&](const auto& entry) { return Clock::age(now, entry.second.created) >= kPartialLifetimeUs; });
}

void ReliableChannel::handleData(ByteReader& reader) {
    uint32_t seq = 0;
    uint16_t index = 0;
    uint16_t count = 0;
    try {
        seq = reader.u32();
        index = reader.u16();
        count = reader.u16();
    } catch (const ProtoError&) {
        return;
    }
    if (count < 1 || count > kMaxFragments || index >= count) return;

    // A sender cuts at fixed 1,100-byte steps: every fragment but the last is full, and the last of
    // several is not empty. Anything else would reassemble into a different message, or let a peer
    // park far more bytes than a message can hold.
    const size_t size = reader.remaining();
    const bool last = index + 1 == count;
    if (size > kFragmentSize) return;
    if (!last && size != kFragmentSize) return;
    if (last && count > 1 && size == 0) return;

    auto partial = inbox_.find(seq);
    const bool completed = done_.contains(seq);
    if (count >= 2 && partial == inbox_.end() && !completed && inbox_.size() >= kMaxPartial) return;

    Bytes bytes = reader.rest();
    acknowledge(seq, index);
    if (completed) return;

    const uint64_t now = clock_();
    if (partial == inbox_.end()) {
        partial = inbox_.emplace(seq, Partial{count, {}, now}).first;
    } else if (partial->second.count != count) {
        return;
    }
    partial->second.frags.try_emplace(index, std::move(bytes));
    if (partial->second.frags.size() == partial->second.count) {
        Partial whole = std::move(partial->second);
        inbox_.erase(partial);
        deliver(seq, whole, now);
    }
}

void ReliableChannel::deliver(uint32_t seq, Partial& whole, uint64_t now) {
    done_[seq] = now;

    size_t length = 0;
    for (const auto& [index, bytes] : whole.frags) length += bytes.size();
    if (length == 0 || !onMessage) return;

    const uint8_t type = whole.frags.begin()->second.front();
    Bytes payload;
    payload.reserve(length - 1);
    for (const auto& [index, bytes] : whole.frags) {
        auto from = bytes.begin() + (index == 0 ? 1 : 0);
        payload.insert(payload.end(), from, bytes.end());
    }
    // A copy, so the handler may replace onMessage while it runs.
    MessageHandler handler = onMessage;
    handler(type, std::move(payload));
}

void ReliableChannel::acknowledge(uint32_t seq, uint16_t index) {
    ByteWriter w(9);
    w.u8(kAckType).u16(1).u32(seq).u16(index);
    sendDatagram_(w.data());
}

void ReliableChannel::handleAck(ByteReader& reader) {
    uint16_t entries = 0;
    try {
        entries = reader.u16();
    } catch (const ProtoError&) {
        return;
    }
    for (uint16_t i = 0; i < entries; ++i) {
        if (reader.remaining() < 6) return;
        const uint32_t seq = reader.u32();
        const uint16_t index = reader.u16();
        outbox_.erase(outKey(seq, index));
    }
}

}  // namespace pelix
