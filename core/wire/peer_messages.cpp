/*
 * Encodes and decodes the packets two peers exchange to find each other, prove their identities
 * and authenticate, plus the small session datagrams. Each packet starts with a type byte, and the
 * handshake packets follow it with a 16-byte session token, so peerPacketKey can find the session
 * without a full decode. Fields have fixed sizes and order, which encode and decode must share.
 * For the signed packets, signingInput builds the covered bytes, sign fills in key and signature,
 * and encode appends the signature; the receiver decodes first, then verifies against the original
 * packet bytes.
 */
#include "core/wire/peer_messages.h"

#include "core/crypto/identity.h"
#include "core/crypto/verifying_key.h"

#include <algorithm>
#include <stdexcept>

namespace pelix {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kProofSize = 32;

// Every byte of a signed packet but its last 64: what its signature covers.
ByteView signedPart(ByteView packet) { return packet.first(packet.size() - Identity::kSignatureSize); }

}  // namespace

// PUNCH, PUNCH_ACK

PeerPacketKey peerPacketKey(ByteView packet) {
    // Returned as constructed when the packet is empty, too short or of another type, so the
    // caller must handle a key with neither field set.
    PeerPacketKey key;
    if (packet.empty()) return key;
    const uint8_t type = packet[0];
    if (type == PeerPacketType::DATA) {
        // One type byte, four bytes of sid and at least one byte after them.
        if (packet.size() < 6) return key;
        // Big-endian: 00 00 01 02 gives 258. The casts keep the shift by 24 out of signed
        // arithmetic.
        key.sid = (uint32_t(packet[1]) << 24) | (uint32_t(packet[2]) << 16) | (uint32_t(packet[3]) << 8) | packet[4];
    } else if (type >= PeerPacketType::PUNCH && type <= PeerPacketType::AUTH_RESULT) {
        if (packet.size() < 17) return key;
        SessionToken token;
        std::copy(packet.begin() + 1, packet.begin() + 17, token.begin());
        key.token = token;
    }
    return key;
}

Bytes PunchPacket::encode() const {
    ByteWriter w(kSize);
    // An acknowledgement carries 0 in place of seq, so both forms have the same length.
    w.u8(ack ? PeerPacketType::PUNCH_ACK : PeerPacketType::PUNCH).bytes(token).u8(role).u16(ack ? 0 : seq);
    return w.take();
}

PunchPacket PunchPacket::decode(ByteView packet) {
    ByteReader r(packet);
    PunchPacket p;
    const uint8_t type = r.u8();
    if (type != PeerPacketType::PUNCH && type != PeerPacketType::PUNCH_ACK) throw ProtoError::malformed();
    p.ack = type == PeerPacketType::PUNCH_ACK;
    p.token = readArray<16>(r);
    p.role = r.u8();
    p.seq = r.u16();
    return p;
}

// HELLO

Bytes HelloPacket::signingInput() const {
    // The fields have no length on the wire, so a key of another size would shift everything
    // behind it.
    requireSize(identityKey, kKeySize, "HELLO identity key must be 32 bytes");
    requireSize(ephemeralKey, kKeySize, "HELLO ephemeral key must be 32 bytes");
    // Signed are 1 + 16 + 4 + 32 + 32 + 8 = 93 bytes; the signature brings the packet to 157.
    ByteWriter w(kSize);
    w.u8(PeerPacketType::HELLO).bytes(token).u32(deviceId).bytes(identityKey).bytes(ephemeralKey).u64(timeMs);
    return w.take();
}

void HelloPacket::sign(const Identity& identity) {
    // Set before signing because the key is part of the signed bytes. Token, device id, ephemeral
    // key and time must be filled in by then too; changing one later invalidates the signature.
    identityKey = identity.publicKey();
    signature = identity.sign(signingInput());
}

Bytes HelloPacket::encode() const {
    requireSize(signature, Identity::kSignatureSize, "HELLO signature must be 64 bytes");
    Bytes out = signingInput();
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
}

HelloPacket HelloPacket::decode(ByteView packet) {
    ByteReader r(packet);
    expectType(r, PeerPacketType::HELLO);
    HelloPacket h;
    h.token = readArray<16>(r);
    h.deviceId = r.u32();
    h.identityKey = readBytes(r, kKeySize);
    h.ephemeralKey = readBytes(r, kKeySize);
    h.timeMs = r.u64();
    h.signature = readBytes(r, Identity::kSignatureSize);
    return h;
}

bool HelloPacket::verify(ByteView packet, const HelloPacket& decoded) {
    // Must come before signedPart, whose subtraction would wrap around for a packet shorter than a
    // signature.
    if (packet.size() < kSize) return false;
    // The covered part is counted from the packet's end, while decode reads the signature at a
    // fixed offset. Bytes appended to a genuine packet therefore make it fail. The key comes from
    // the packet itself, so success proves possession of that key, not whose key it is.
    return Identity::verify(decoded.identityKey, decoded.signature, signedPart(packet));
}

// Checks against the given key and ignores decoded.identityKey; a caller that relies on that field
// must compare it separately.
bool HelloPacket::verify(ByteView packet, const HelloPacket& decoded, const VerifyingKey& key) {
    if (packet.size() < kSize) return false;
    return key.verify(decoded.signature, signedPart(packet));
}

// HELLO_REPLY

Bytes HelloReplyPacket::signingInput(ByteView viewerEphemeral) const {
    requireSize(identityKey, kKeySize, "HELLO_REPLY identity key must be 32 bytes");
    requireSize(ephemeralKey, kKeySize, "HELLO_REPLY ephemeral key must be 32 bytes");
    requireSize(salt, kSaltSize, "HELLO_REPLY salt must be 16 bytes");
    ByteWriter w(kSignedSize + kKeySize);
    w.u8(PeerPacketType::HELLO_REPLY).bytes(token).u32(deviceId).bytes(identityKey).bytes(ephemeralKey);
    // The viewer's ephemeral key goes last, so the signature ties this reply to one HELLO: a reply
    // signed for another viewer key doesn't verify.
    w.bytes(salt).u32(iterations).bytes(viewerEphemeral);
    return w.take();
}

void HelloReplyPacket::sign(const Identity& identity, ByteView viewerEphemeral) {
    identityKey = identity.publicKey();
    signature = identity.sign(signingInput(viewerEphemeral));
}

Bytes HelloReplyPacket::encode() const {
    requireSize(signature, Identity::kSignatureSize, "HELLO_REPLY signature must be 64 bytes");
    // With an empty view the result is exactly the packet's own 105 bytes. The viewer's key is
    // signed but not sent, since the viewer already has it.
    Bytes out = signingInput({});
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
}

HelloReplyPacket HelloReplyPacket::decode(ByteView packet) {
    ByteReader r(packet);
    expectType(r, PeerPacketType::HELLO_REPLY);
    HelloReplyPacket h;
    h.token = readArray<16>(r);
    h.deviceId = r.u32();
    h.identityKey = readBytes(r, kKeySize);
    h.ephemeralKey = readBytes(r, kKeySize);
    h.salt = readBytes(r, kSaltSize);
    h.iterations = r.u32();
    h.signature = readBytes(r, Identity::kSignatureSize);
    return h;
}

bool HelloReplyPacket::verify(ByteView packet, const HelloReplyPacket& decoded, ByteView viewerEphemeral) {
    if (packet.size() < kSize) return false;
    // Both calls view the same packet bytes, so the two iterators form one range.
    Bytes message(signedPart(packet).begin(), signedPart(packet).end());
    // Rebuilds the signer's message: 105 packet bytes plus the viewer's 32-byte key, in the order
    // signingInput uses.
    message.insert(message.end(), viewerEphemeral.begin(), viewerEphemeral.end());
    return Identity::verify(decoded.identityKey, decoded.signature, message);
}

// AUTH

Bytes AuthPacket::encode() const {
    // Encoded as 1 + 16 + 32 = 49 bytes.
    requireSize(proof, kProofSize, "AUTH proof must be 32 bytes");
    ByteWriter w(kSize);
    w.u8(PeerPacketType::AUTH).bytes(token).bytes(proof);
    return w.take();
}

AuthPacket AuthPacket::decode(ByteView packet) {
    ByteReader r(packet);
    expectType(r, PeerPacketType::AUTH);
    AuthPacket a;
    a.token = readArray<16>(r);
    a.proof = readBytes(r, kProofSize);
    return a;
}

// AUTH_RESULT

std::optional<AuthFail> authFailFromRaw(uint8_t raw) {
    // The range must match the enumerators; casting a value outside it would give a code that no
    // switch case handles.
    if (raw >= 1 && raw <= 5) return static_cast<AuthFail>(raw);
    return std::nullopt;
}

std::string authFailText(uint8_t code, uint16_t retryAfterSeconds) {
    // An unknown code reads as a plain refusal: 9 gives no value, becomes refused and reaches the
    // last return.
    switch (authFailFromRaw(code).value_or(AuthFail::refused)) {
        case AuthFail::wrongPassword:
            return "Sai mật khẩu.";
        case AuthFail::lockedOut:
            return "Máy đích tạm khoá vì nhập sai mật khẩu nhiều lần. Thử lại sau " +
                   std::to_string(retryAfterSeconds) + " giây.";
        case AuthFail::busy:
            return "Máy đích đang được người khác điều khiển.";
        case AuthFail::notReady:
            return "Máy đích chưa sẵn sàng.";
        case AuthFail::refused:
            break;
    }
    return "Máy đích từ chối kết nối.";
}

Bytes AuthResultPacket::success(const SessionToken& token, ByteView proof) {
    if (proof.size() != kProofSize) throw std::invalid_argument("AUTH_RESULT proof must be 32 bytes");
    ByteWriter w(kSuccessSize);
    // The status byte 1 announces a proof; refusal writes 0 there, followed by code and waiting
    // time.
    w.u8(PeerPacketType::AUTH_RESULT).bytes(token).u8(1).bytes(proof);
    return w.take();
}

Bytes AuthResultPacket::refusal(const SessionToken& token, AuthFail code, uint16_t retryAfter) {
    ByteWriter w(24);
    w.u8(PeerPacketType::AUTH_RESULT).bytes(token).u8(0).u8(static_cast<uint8_t>(code)).u16(retryAfter);
    return w.take();
}

AuthResultPacket AuthResultPacket::decode(ByteView packet) {
    ByteReader r(packet);
    expectType(r, PeerPacketType::AUTH_RESULT);
    AuthResultPacket a;
    a.token = readArray<16>(r);
    a.status = r.u8();
    // Only 1 means success, and then the full proof must follow. Every other status is handled as
    // a refusal.
    if (a.status == 1) {
        a.proof = r.bytes(kProofSize);
    } else {
        // A refusal may end early, and missing fields keep their defaults. With two bytes left
        // after the status, the first becomes the code and the single remaining byte is not read.
        if (r.remaining() >= 1) a.code = r.u8();
        if (r.remaining() >= 2) a.retryAfter = r.u16();
    }
    return a;
}

// PING, PONG, BYE

Bytes SessionDatagrams::ping(uint64_t t0) {
    ByteWriter w(9);
    w.u8(DatagramType::PING).u64(t0);
    return w.take();
}

Bytes SessionDatagrams::pong(uint64_t t0, uint64_t t1, uint64_t t2) {
    ByteWriter w(kPongSize);
    w.u8(DatagramType::PONG).u64(t0).u64(t1).u64(t2);
    return w.take();
}

Bytes SessionDatagrams::bye(std::string_view reason) {
    // The cut counts bytes and may fall inside a character; decodeUtf8Lossy turns such an
    // incomplete tail into one replacement character.
    const size_t n = std::min(reason.size(), kMaxByeReasonBytes);
    Bytes out;
    out.reserve(1 + n);
    out.push_back(DatagramType::BYE);
    out.insert(out.end(), reason.begin(), reason.begin() + static_cast<ptrdiff_t>(n));
    return out;
}

// Copies valid UTF-8 unchanged and puts U+FFFD in place of what isn't, so the result is valid
// UTF-8 for any input, truncated input included.
std::string decodeUtf8Lossy(ByteView bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const uint8_t b = bytes[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // The length of the sequence and the allowed range of its second byte, which rules out
        // overlong forms, surrogates and code points above U+10FFFF.
        size_t need = 0;
        uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            // Narrowed here, E0 80 80 is refused as an overlong form and ED A0 80 as a surrogate.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            // A continuation byte without a lead, or a byte that can't begin a sequence (C0, C1,
            // F5 and above), is replaced alone.
            out += kReplacement;
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool valid = true;
        for (size_t k = 0; k < need; ++k, ++j) {
            const uint8_t min = k == 0 ? lo : 0x80;
            const uint8_t max = k == 0 ? hi : 0xBF;
            if (j >= bytes.size() || bytes[j] < min || bytes[j] > max) {
                valid = false;
                break;
            }
        }
        if (valid) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), j - i);
        } else {
            // The invalid prefix is one replacement; the byte that broke it starts over.
            out += kReplacement;
        }
        // On failure j stands on the offending byte: E2 82 41 gives one replacement, then "A". As
        // j starts at i + 1, each round moves forward.
        i = j;
    }
    return out;
}

}  // namespace pelix
