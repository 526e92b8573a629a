#pragma once

#include "core/support/byte_codec.h"
#include "core/support/clock.h"

#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>

namespace pelix {

// The acknowledged message channel of one established peer session: host information, cursor
// images, clipboard text, viewer settings and file-transfer control. A message (type byte and
// payload) is cut into RELIABLE_DATA fragments of at most 1,100 bytes; each fragment is resent every
// retransmission time-out until the peer acknowledges it or it has gone out 60 times. The receiver
// acknowledges every fragment it accepts, reassembles, and hands each completed message to
// onMessage once. Messages are not ordered among themselves.
//
// Lives on the engine queue "plxr.net" and has no lock: send, tick, handleData, handleAck and the
// onMessage call all run there. It neither seals nor routes: every datagram, first sending and
// resends alike, goes out as plaintext through the sendDatagram hook, which the owning session
// seals afresh (so each transmission gets a new packet counter) and sends on its current path, or
// drops while it has no keys; the attempt still counts as a try. The hook must not call back into
// the channel. No window, no pacing: a message's
// fragments leave back to back.
//
// What a peer can make it hold is bounded: at most 64 partial messages, each dropped 30 s after
// its first fragment; fragments whose size does not fit their position are refused, and storage
// grows only with the fragment bytes that actually arrived.
class ReliableChannel {
public:
    // Plaintext datagram (type byte included) to be sealed and sent by the session.
    using SendDatagram = std::function<void(ByteView plaintext)>;
    // A completed message: its reliable message type and the payload after the type byte.
    using MessageHandler = std::function<void(uint8_t type, Bytes payload)>;
    using ClockSource = std::function<uint64_t()>;

    static constexpr uint8_t kDataType = 32;  // RELIABLE_DATA
    static constexpr uint8_t kAckType = 33;   // RELIABLE_ACK
    static constexpr size_t kFragmentSize = 1100;
    static constexpr size_t kMaxFragments = 4095;
    static constexpr size_t kMaxMessage = kFragmentSize * kMaxFragments;  // type byte included
    static constexpr int kMaxTries = 60;
    static constexpr size_t kMaxPartial = 64;
    static constexpr uint64_t kPartialLifetimeUs = 30'000'000;
    static constexpr size_t kDonePruneAbove = 256;
    static constexpr uint64_t kDoneMemoryUs = 60'000'000;

    // clock gives the Clock time of arrivals and sends; tests pass a simulated one.
    explicit ReliableChannel(SendDatagram sendDatagram, ClockSource clock = &Clock::nowUs);

    ReliableChannel(const ReliableChannel&) = delete;
    ReliableChannel& operator=(const ReliableChannel&) = delete;

    // The session's retransmission time-out for its smoothed round-trip time (µs, 0 before the
    // first sample): the larger of 40 ms and 1.5 × srtt, truncated to whole microseconds.
    static uint64_t retransmissionTimeout(double srttUs);

    // Set by the owner when the session becomes established.
    MessageHandler onMessage;

    // Fragments and transmits one message at once. A message above 4,504,500 bytes (type byte
    // included) is logged and dropped; it still uses up a sequence number.
    void send(uint8_t type, ByteView payload);

    // Resends fragments unacknowledged for rto µs or more, gives up (with a WARN line per message)
    // on those sent 60 times, and forgets old completed and partial messages.
    void tick(uint64_t now, uint64_t rto);

    // A received RELIABLE_DATA / RELIABLE_ACK, the reader just past the type byte. Malformed input
    // is dropped silently.
    void handleData(ByteReader& reader);
    void handleAck(ByteReader& reader);

    size_t outboxSize() const { return outbox_.size(); }
    size_t inboxSize() const { return inbox_.size(); }
    size_t doneSize() const { return done_.size(); }
    uint32_t nextSeq() const { return nextSeq_; }

private:
    struct Out {
        Bytes plaintext;  // the whole RELIABLE_DATA datagram, unsealed
        uint64_t lastSent = 0;
        int tries = 0;
    };

    struct Partial {
        uint16_t count = 0;
        // Only the fragments that arrived, by index: a hostile count costs nothing until bytes come.
        std::map<uint16_t, Bytes> frags;
        uint64_t created = 0;
    };

    static uint64_t outKey(uint32_t seq, uint16_t index) { return (uint64_t{seq} << 16) | index; }
    void acknowledge(uint32_t seq, uint16_t index);
    void deliver(uint32_t seq, Partial& partial, uint64_t now);

    SendDatagram sendDatagram_;
    ClockSource clock_;
    uint32_t nextSeq_ = 1;
    std::map<uint64_t, Out> outbox_;
    std::unordered_map<uint32_t, Partial> inbox_;
    std::unordered_map<uint32_t, uint64_t> done_;
};

}  // namespace pelix
