#pragma once

// Wire codecs of the packets two peers exchange before their session is sealed (PUNCH, PUNCH_ACK,
// HELLO, HELLO_REPLY, AUTH, AUTH_RESULT), and the small datagram plaintexts of the session itself
// (PING, PONG, BYE).
//
// Control packets are unencrypted; each starts with its type and the 16-byte session token, by
// which the engine routes it. Integers are big-endian. Decoders take the whole packet, type byte
// included, check that type and throw ProtoError (short_ when a field is missing, malformed for a
// wrong type). They ignore bytes after the last field they read: the signed packets are verified
// over everything but their last 64 bytes, so a packet longer than its fixed size fails there.

#include "core/support/byte_codec.h"
#include "core/wire/service_messages.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelix {

class Identity;
class VerifyingKey;

// Peer packet types (the first byte of every datagram between two peers).
namespace PeerPacketType {
inline constexpr uint8_t PUNCH = 0x40;
inline constexpr uint8_t PUNCH_ACK = 0x41;
inline constexpr uint8_t HELLO = 0x42;
inline constexpr uint8_t HELLO_REPLY = 0x43;
inline constexpr uint8_t AUTH = 0x44;
inline constexpr uint8_t AUTH_RESULT = 0x45;
inline constexpr uint8_t DATA = 0x50;  // "P": a sealed data packet
}  // namespace PeerPacketType

// Datagram types: the first plaintext byte of a sealed data packet.
namespace DatagramType {
inline constexpr uint8_t VIDEO_FRAGMENT = 1;
inline constexpr uint8_t NACK = 3;
inline constexpr uint8_t KEYFRAME_REQUEST = 4;
inline constexpr uint8_t FEEDBACK = 5;
inline constexpr uint8_t PING = 6;
inline constexpr uint8_t PONG = 7;
inline constexpr uint8_t INPUT_BATCH = 16;
inline constexpr uint8_t INPUT_ACK = 17;
inline constexpr uint8_t RELIABLE_DATA = 32;
inline constexpr uint8_t RELIABLE_ACK = 33;
inline constexpr uint8_t FILE_DATA = 48;
inline constexpr uint8_t FILE_ACK = 49;
inline constexpr uint8_t BYE = 126;
}  // namespace DatagramType

// The role byte of punch packets and relay frames: the sender's own role.
inline constexpr uint8_t kRoleByteViewer = 0;
inline constexpr uint8_t kRoleByteHost = 1;

// What a peer packet is routed by, read from its clear header alone: a DATA packet's session id,
// or a control packet's (PUNCH to AUTH_RESULT) session token. Neither for any other type or for a
// packet too short to carry the header; nothing else is checked.
struct PeerPacketKey {
    std::optional<uint32_t> sid;
    std::optional<SessionToken> token;
};
PeerPacketKey peerPacketKey(ByteView packet);

// PUNCH (0x40) and PUNCH_ACK (0x41): exactly 20 bytes, never relayed.
struct PunchPacket {
    static constexpr size_t kSize = 20;
    static constexpr size_t kRoleOffset = 17;

    bool ack = false;
    SessionToken token{};
    uint8_t role = 0;   // the sender's role byte
    uint16_t seq = 0;   // PUNCH: the sender's burst number; PUNCH_ACK: 0

    Bytes encode() const;
    static PunchPacket decode(ByteView packet);
};

// HELLO (0x42), viewer to host: 157 bytes, signed by the viewer's identity over bytes 0-92.
struct HelloPacket {
    static constexpr size_t kSize = 157;
    static constexpr size_t kSignedSize = 93;

    SessionToken token{};
    uint32_t deviceId = 0;
    Bytes identityKey;   // 32 bytes, Ed25519
    Bytes ephemeralKey;  // 32 bytes, X25519
    uint64_t timeMs = 0; // Unix milliseconds
    Bytes signature;     // 64 bytes

    Bytes signingInput() const;  // bytes 0-92
    // Sets identityKey from the identity and signs (64 zero bytes when signing fails).
    void sign(const Identity& identity);
    // Throws std::invalid_argument for keys or a signature of the wrong size.
    Bytes encode() const;
    static HelloPacket decode(ByteView packet);
    // Whether the signature at its fixed offset is valid over every byte of the packet but the last
    // 64, under the key the packet carries.
    static bool verify(ByteView packet, const HelloPacket& decoded);
    // The same under the peer's key, kept ready; the caller has compared it with the packet's.
    static bool verify(ByteView packet, const HelloPacket& decoded, const VerifyingKey& key);
};

// HELLO_REPLY (0x43), host to viewer: 169 bytes. The signature covers bytes 0-104 followed by the
// viewer's ephemeral key from the HELLO, which is not sent again.
struct HelloReplyPacket {
    static constexpr size_t kSize = 169;
    static constexpr size_t kSignedSize = 105;
    static constexpr size_t kSaltSize = 16;

    SessionToken token{};
    uint32_t deviceId = 0;
    Bytes identityKey;   // 32 bytes
    Bytes ephemeralKey;  // 32 bytes
    Bytes salt;          // 16 bytes
    uint32_t iterations = 0;
    Bytes signature;     // 64 bytes

    Bytes signingInput(ByteView viewerEphemeral) const;  // 105 + 32 bytes
    void sign(const Identity& identity, ByteView viewerEphemeral);
    // Throws std::invalid_argument for keys, salt or signature of the wrong size.
    Bytes encode() const;
    static HelloReplyPacket decode(ByteView packet);
    static bool verify(ByteView packet, const HelloReplyPacket& decoded, ByteView viewerEphemeral);
};

// AUTH (0x44), viewer to host: 49 bytes, the token and the viewer's 32-byte password proof.
struct AuthPacket {
    static constexpr size_t kSize = 49;

    SessionToken token{};
    Bytes proof;  // 32 bytes

    Bytes encode() const;
    static AuthPacket decode(ByteView packet);
};

// The one-byte refusal code of AUTH_RESULT.
enum class AuthFail : uint8_t { wrongPassword = 1, lockedOut = 2, busy = 3, notReady = 4, refused = 5 };

// The case of a received code; none for 0 and 6-255.
std::optional<AuthFail> authFailFromRaw(uint8_t raw);
// The sentence the viewer shows for a refusal. Codes without a case read as `refused`.
std::string authFailText(uint8_t code, uint16_t retryAfterSeconds);

// AUTH_RESULT (0x45), host to viewer: a success (50 bytes: status 1 and the host's proof) or a
// refusal (21 bytes: status 0, an AuthFail code, retry-after seconds). The reader is lenient the
// way the viewer needs it: only the token and the status byte are required; a success without a
// whole proof has none, and a refusal without its code or retry-after reads them as 0.
struct AuthResultPacket {
    static constexpr size_t kSuccessSize = 50;
    static constexpr size_t kRefusalSize = 21;

    SessionToken token{};
    uint8_t status = 0;
    std::optional<Bytes> proof;  // success: 32 bytes when present
    uint8_t code = 0;            // refusal
    uint16_t retryAfter = 0;     // refusal

    static Bytes success(const SessionToken& token, ByteView proof);
    static Bytes refusal(const SessionToken& token, AuthFail code, uint16_t retryAfter);
    static AuthResultPacket decode(ByteView packet);
};

// Datagram plaintexts of the session's own keep-alive and goodbye.
struct SessionDatagrams {
    static constexpr size_t kPongSize = 25;
    static constexpr size_t kMaxByeReasonBytes = 200;

    static Bytes ping(uint64_t t0);
    static Bytes pong(uint64_t t0, uint64_t t1, uint64_t t2);
    // 126 and the reason's first 200 UTF-8 bytes, cut even inside a character.
    static Bytes bye(std::string_view reason);
};

// Bytes from a peer as UTF-8 text: each invalid sequence (a maximal invalid subpart) becomes
// U+FFFD, so the result is always valid UTF-8.
std::string decodeUtf8Lossy(ByteView bytes);

}  // namespace pelix
