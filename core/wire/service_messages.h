#pragma once

// Wire codecs of the rendezvous service messages, shared by the client (ServerLink, Engine) and
// by pelix-rendezvous, so that both ends build, sign and verify exactly the same bytes.
//
// A service message is one UDP datagram or one binary WebSocket message; its first byte is the
// type. Integers are big-endian. Every decoder takes the whole message, type byte included,
// checks that type, throws ProtoError (short_ when the message ends early, malformed for a wrong
// type or a value out of range) and ignores bytes after the last field it reads. No length read
// from the wire allocates more than the bytes actually received.

#include "core/support/byte_codec.h"
#include "core/wire/ipv4_endpoint.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace pelix {

class Identity;
class VerifyingKey;

// Service message types.
namespace ServiceType {
inline constexpr uint8_t REGISTER = 0x01;
inline constexpr uint8_t REGISTERED = 0x02;
inline constexpr uint8_t REJECTED = 0x03;
// Sent by the service for its own purposes; a client takes no action on it. It has no fields.
inline constexpr uint8_t NO_ACTION = 0x05;
inline constexpr uint8_t CONNECT = 0x10;
inline constexpr uint8_t INCOMING = 0x11;
inline constexpr uint8_t PEER_INFO = 0x12;
inline constexpr uint8_t CONNECT_ERROR = 0x13;
inline constexpr uint8_t INCOMING_ACK = 0x14;
inline constexpr uint8_t SESSION_END = 0x16;
inline constexpr uint8_t RELAY = 0x20;
inline constexpr uint8_t BATCH = 0x2F;
}  // namespace ServiceType

// The protocol version carried by REGISTER and CONNECT.
inline constexpr uint8_t kServiceProtocolVersion = 1;
// The service's default UDP port; its WebSocket listens on the same number over TCP.
inline constexpr uint16_t kDefaultServicePort = 44165;

// The 16 random bytes that pair a CONNECT with the service's answers.
using RequestNonce = std::array<uint8_t, 16>;
// The 16 bytes that the service assigns to one connection between two machines.
using SessionToken = std::array<uint8_t, 16>;

// Codes of REJECTED.
namespace RejectCode {
inline constexpr uint8_t machineCodeTaken = 1;  // another machine (key) holds this machine code
inline constexpr uint8_t clockSkew = 3;         // the sender's clock is more than 5 minutes off
}  // namespace RejectCode

// Codes of CONNECT_ERROR.
namespace ConnectErrorCode {
inline constexpr uint8_t unknownMachine = 1;    // no machine has the target code
inline constexpr uint8_t machineOffline = 2;    // the target is known but cannot be reached
inline constexpr uint8_t tooManyAttempts = 3;   // the asking machine is over its connect limit
inline constexpr uint8_t ownMachine = 4;        // the target is the asking machine itself
inline constexpr uint8_t notRegistered = 5;     // the asking machine has no registration
inline constexpr uint8_t notAuthenticated = 6;  // bad signature, or a clock more than 5 minutes off
}  // namespace ConnectErrorCode

// Reason bytes of SESSION_END. Clients end the session whatever the byte says.
namespace SessionEndReason {
inline constexpr uint8_t unknownSession = 1;  // the service has no (longer a) session under the token
inline constexpr uint8_t peerGone = 2;        // the other machine of the session cannot be reached
}  // namespace SessionEndReason

// Role byte of RELAY: the sender's own role in the session.
enum class RelayRole : uint8_t { viewer = 0, host = 1 };

// Bit 0 of REGISTERED's flags: the service accepts BATCH frames on the WebSocket.
inline constexpr uint8_t kRegisteredFlagBatch = 0x01;

// REGISTER (0x01), app to service: 111 + 6n bytes, signed over everything before the signature.
struct RegisterMessage {
    static constexpr size_t kBaseSize = 111;
    static constexpr size_t kMaxCandidates = 6;

    uint8_t version = kServiceProtocolVersion;
    uint32_t deviceId = 0;
    Bytes publicKey;         // 32 bytes, raw Ed25519
    uint64_t timestamp = 0;  // Unix milliseconds
    // The machine's local endpoints; only the first kMaxCandidates are written (and signed).
    std::vector<IPv4Endpoint> candidates;
    Bytes signature;  // 64 bytes

    // The signed bytes: offsets 0 to 46 + 6n. Throws std::invalid_argument for a key that is not 32
    // bytes.
    Bytes signingInput() const;
    // Sets publicKey from the identity, then signature over signingInput() (64 zero bytes when
    // signing fails).
    void sign(const Identity& identity);
    // Whether signature is valid for signingInput() under publicKey.
    bool verify() const;
    // The same with the registered key of the machine, kept ready (it must be publicKey).
    bool verify(const VerifyingKey& key) const;

    // Throws std::invalid_argument for a key or signature of the wrong size.
    Bytes encode() const;
    // Throws ProtoError; a count above kMaxCandidates is malformed.
    static RegisterMessage decode(ByteView message);
};

// REGISTERED (0x02), service to app. The service writes 22 bytes: the type, the machine code, the
// sender's public address and port as the service saw them, 8 and 2 unused bytes (zero) and the
// flags. Readers take at least 11 bytes and then skip sequentially: 8 bytes only when at least 8
// remain, 2 bytes only when at least 2 remain, then the flags byte if any (0 when absent).
struct RegisteredMessage {
    static constexpr size_t kMinSize = 11;
    static constexpr size_t kSize = 22;

    uint32_t deviceId = 0;
    IPv4Endpoint publicEndpoint;  // 0.0.0.0:0 when the service saw no UDP sender
    uint8_t flags = 0;

    bool acceptsBatch() const { return (flags & kRegisteredFlagBatch) != 0; }

    Bytes encode() const;
    static RegisteredMessage decode(ByteView message);
};

// REJECTED (0x03), service to app: the type and a reason code (RejectCode). A message holding only
// its type byte reads as code 0.
struct RejectedMessage {
    uint8_t code = 0;

    Bytes encode() const;
    static RejectedMessage decode(ByteView message);
};

// CONNECT (0x10), viewer to service: 98 bytes, signed over bytes 0-33 by the asking machine.
struct ConnectMessage {
    static constexpr size_t kSize = 98;
    static constexpr size_t kSignedSize = 34;

    uint8_t version = kServiceProtocolVersion;
    uint32_t deviceId = 0;  // the asking machine
    uint32_t target = 0;    // the host's machine code
    RequestNonce nonce{};
    uint64_t timestamp = 0;  // Unix milliseconds
    Bytes signature;         // 64 bytes

    Bytes signingInput() const;  // bytes 0-33
    void sign(const Identity& identity);
    // Whether signature is valid for signingInput() under the asking machine's registered key.
    bool verify(ByteView publicKey) const;
    bool verify(const VerifyingKey& key) const;

    // Throws std::invalid_argument for a signature that is not 64 bytes.
    Bytes encode() const;
    static ConnectMessage decode(ByteView message);
};

// The candidate record inside INCOMING and PEER_INFO: the other machine's public endpoint as the
// service sees it (4 + 2 bytes), a count n (1 byte) and n endpoints (6 bytes each).
struct PeerCandidates {
    // Entries beyond this many are left unread.
    static constexpr size_t kMaxRead = 8;

    std::optional<IPv4Endpoint> publicEndpoint;  // absent when its address or port is 0
    std::vector<IPv4Endpoint> listed;            // without entries whose address or port is 0

    // Reads the public endpoint and at most kMaxRead entries; throws ProtoError::short_ when the
    // record ends before them.
    static PeerCandidates read(ByteReader& reader);
    // Writes an absent public endpoint as 0.0.0.0:0 and at most 255 listed entries.
    void write(ByteWriter& writer) const;
};

// INCOMING (0x11, service to host) and PEER_INFO (0x12, service to viewer) share one layout.
struct IntroductionMessage {
    static constexpr size_t kMinSize = 76;  // with an empty candidate record

    uint8_t type = ServiceType::INCOMING;  // INCOMING or PEER_INFO
    RequestNonce nonce{};                  // the nonce of the viewer's CONNECT
    SessionToken token{};
    uint32_t peerId = 0;  // the other machine's code
    Bytes peerPublicKey;  // 32 bytes, the other machine's registered identity key
    PeerCandidates candidates;

    // Throws std::invalid_argument for a type other than INCOMING or PEER_INFO or a key that is not
    // 32 bytes.
    Bytes encode() const;
    // Accepts either type; anything else is malformed.
    static IntroductionMessage decode(ByteView message);
};

// INCOMING_ACK (0x14), host to service: 17 bytes, the nonce of the INCOMING it answers.
struct IncomingAckMessage {
    static constexpr size_t kSize = 17;

    RequestNonce nonce{};

    Bytes encode() const;
    static IncomingAckMessage decode(ByteView message);
};

// CONNECT_ERROR (0x13), service to viewer: at least 18 bytes, the nonce and a ConnectErrorCode.
struct ConnectErrorMessage {
    static constexpr size_t kSize = 18;

    RequestNonce nonce{};
    uint8_t code = 0;

    Bytes encode() const;
    static ConnectErrorMessage decode(ByteView message);
};

// SESSION_END (0x16), service to either machine: at least 18 bytes, the token and a reason byte.
struct SessionEndMessage {
    static constexpr size_t kSize = 18;

    SessionToken token{};
    uint8_t reason = 0;

    Bytes encode() const;
    static SessionEndMessage decode(ByteView message);
};

// RELAY (0x20), both directions: the token, the sender's role and one peer packet, unchanged.
// A frame shorter than kMinSize (a peer packet of at least one byte) is not a frame.
struct RelayFrame {
    static constexpr size_t kHeaderSize = 18;
    static constexpr size_t kMinSize = 19;

    SessionToken token{};
    uint8_t role = 0;  // RelayRole as sent; readers compare it, never trust it further
    ByteView packet;   // views into the decoded message, which must outlive it

    // The whole frame, room for packet + 18 bytes reserved at once.
    static Bytes encode(const SessionToken& token, RelayRole role, ByteView packet);
    static RelayFrame decode(ByteView message);
};

// BATCH (0x2F), both directions: the type, then records of a 2-byte length L and L bytes holding one
// service message.
namespace Batch {
// The largest BATCH frame that the WebSocket writers build.
inline constexpr size_t kMaxFrameSize = 60'000;

// The records in order. Reading stops at a length of 0, when fewer than 2 bytes remain, or at a
// record whose L bytes are not all present (that record is dropped). The views point into frame.
// Nested BATCH records are returned like any other; handlers skip them (batches do not nest).
// Throws ProtoError::malformed when the first byte is not BATCH.
std::vector<ByteView> decode(ByteView frame);

// One frame holding every message as a record. Throws std::invalid_argument for an empty message
// or one longer than 65,535 bytes, which no record can hold.
Bytes encode(const std::vector<Bytes>& messages);

// Packs messages, in order, into what a WebSocket writer sends: frames of at most maxFrame bytes;
// a frame of one record goes out as that message alone, without the batch header; a message
// longer than maxFrame goes out alone at once, ahead of the frame being filled. So every BATCH
// produced holds at least two records.
std::vector<Bytes> pack(std::vector<Bytes> messages, size_t maxFrame = kMaxFrameSize);
}  // namespace Batch

}  // namespace pelix
