/*
 * Turns the rendezvous service's messages into bytes and back. Encoders append fields through
 * ByteWriter in wire order, and decoders check the type and read the same fields back through
 * ByteReader, so the two must change together. In the signed messages signingInput() is the one
 * definition of the covered layout: sign() and verify() run over it and encode() appends the
 * signature to it, so every field must be set before sign(), and sign() must precede encode().
 * RelayFrame and Batch decoding return views into the input instead of copies.
 */
#include "core/wire/service_messages.h"

#include "core/crypto/identity.h"
#include "core/crypto/verifying_key.h"

#include <algorithm>
#include <stdexcept>

namespace pelix {
namespace {

// Four address bytes and then two port bytes; the 6 in the size calculations of this file is this
// layout.
void writeEndpoint(ByteWriter& writer, const IPv4Endpoint& endpoint) { writer.u32(endpoint.ip).u16(endpoint.port); }

IPv4Endpoint readEndpoint(ByteReader& reader) {
    IPv4Endpoint endpoint;
    endpoint.ip = reader.u32();
    endpoint.port = reader.u16();
    return endpoint;
}

bool usable(const IPv4Endpoint& endpoint) { return endpoint.ip != 0 && endpoint.port != 0; }

}  // namespace

// REGISTER

Bytes RegisterMessage::signingInput() const {
    requireSize(publicKey, Identity::kPublicKeySize, "REGISTER public key must be 32 bytes");
    // The count byte and the loop share this clamped value: with 9 candidates the byte says 6 and
    // six endpoints follow. A receiver that decodes those six therefore rebuilds the same signed
    // bytes.
    size_t count = std::min(candidates.size(), kMaxCandidates);
    // kBaseSize includes the 64 signature bytes that encode() adds later; the fields written here
    // take 47 + 6n.
    ByteWriter w(kBaseSize + 6 * kMaxCandidates);
    w.u8(ServiceType::REGISTER).u8(version).u32(deviceId).bytes(publicKey).u64(timestamp);
    w.u8(static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; ++i) writeEndpoint(w, candidates[i]);
    return w.take();
}

void RegisterMessage::sign(const Identity& identity) {
    // The key has to be set first, because signingInput() includes it and throws unless it is 32
    // bytes long.
    publicKey = identity.publicKey();
    signature = identity.sign(signingInput());
}

bool RegisterMessage::verify() const {
    // Checking the key size here makes a bad key yield false, where signingInput() would throw.
    if (publicKey.size() != Identity::kPublicKeySize || signature.size() != Identity::kSignatureSize) return false;
    return Identity::verify(publicKey, signature, signingInput());
}

// The given key is not compared with publicKey, which is still part of the signed bytes and must
// still be 32 bytes, or signingInput() throws.
bool RegisterMessage::verify(const VerifyingKey& key) const { return key.verify(signature, signingInput()); }

Bytes RegisterMessage::encode() const {
    requireSize(signature, Identity::kSignatureSize, "REGISTER signature must be 64 bytes");
    Bytes out = signingInput();
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
}

RegisterMessage RegisterMessage::decode(ByteView message) {
    ByteReader r(message);
    expectType(r, ServiceType::REGISTER);
    RegisterMessage m;
    m.version = r.u8();
    m.deviceId = r.u32();
    m.publicKey = readBytes(r, Identity::kPublicKeySize);
    m.timestamp = r.u64();
    uint8_t count = r.u8();
    // More than kMaxCandidates could not be verified anyway, since signingInput() writes no more
    // than that many.
    if (count > kMaxCandidates) throw ProtoError::malformed();
    // Checked before anything is reserved: a count of 3 needs 18 bytes still unread.
    if (r.remaining() < 6u * count) throw ProtoError::tooShort();
    m.candidates.reserve(count);
    for (uint8_t i = 0; i < count; ++i) m.candidates.push_back(readEndpoint(r));
    m.signature = readBytes(r, Identity::kSignatureSize);
    return m;
}

// REGISTERED

Bytes RegisteredMessage::encode() const {
    ByteWriter w(kSize);
    w.u8(ServiceType::REGISTERED).u32(deviceId);
    writeEndpoint(w, publicEndpoint);
    w.u64(0).u16(0).u8(flags);
    return w.take();
}

RegisteredMessage RegisteredMessage::decode(ByteView message) {
    ByteReader r(message);
    expectType(r, ServiceType::REGISTERED);
    RegisteredMessage m;
    m.deviceId = r.u32();
    m.publicEndpoint = readEndpoint(r);
    // Each skip depends only on what is left. A full 22-byte message has 11 bytes here, and 8 + 2
    // skipped leaves the flags. A 16-byte one has 5, so only the 2-byte skip happens and the flags
    // come from offset 13.
    if (r.remaining() >= 8) r.u64();
    if (r.remaining() >= 2) r.u16();
    if (!r.atEnd()) m.flags = r.u8();
    return m;
}

// REJECTED

Bytes RejectedMessage::encode() const { return Bytes{ServiceType::REJECTED, code}; }

RejectedMessage RejectedMessage::decode(ByteView message) {
    ByteReader r(message);
    expectType(r, ServiceType::REJECTED);
    RejectedMessage m;
    if (!r.atEnd()) m.code = r.u8();
    return m;
}

// CONNECT

Bytes ConnectMessage::signingInput() const {
    // kSize leaves room for the signature as well; the fields written here fill 34 bytes.
    ByteWriter w(kSize);
    w.u8(ServiceType::CONNECT).u8(version).u32(deviceId).u32(target).bytes(nonce).u64(timestamp);
    return w.take();
}

void ConnectMessage::sign(const Identity& identity) { signature = identity.sign(signingInput()); }

// The message carries no key, so the caller must supply the one belonging to deviceId.
bool ConnectMessage::verify(ByteView publicKey) const {
    if (signature.size() != Identity::kSignatureSize) return false;
    return Identity::verify(publicKey, signature, signingInput());
}

bool ConnectMessage::verify(const VerifyingKey& key) const { return key.verify(signature, signingInput()); }

Bytes ConnectMessage::encode() const {
    requireSize(signature, Identity::kSignatureSize, "CONNECT signature must be 64 bytes");
    Bytes out = signingInput();
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
}

ConnectMessage ConnectMessage::decode(ByteView message) {
    ByteReader r(message);
    expectType(r, ServiceType::CONNECT);
    ConnectMessage m;
    m.version = r.u8();
    m.deviceId = r.u32();
    m.target = r.u32();
    m.nonce = readArray<16>(r);
    m.timestamp = r.u64();
    m.signature = readBytes(r, Identity::kSignatureSize);
    return m;
}

// Candidate record

PeerCandidates PeerCandidates::read(ByteReader& reader) {
    PeerCandidates c;
    IPv4Endpoint publicEndpoint = readEndpoint(reader);
    if (usable(publicEndpoint)) c.publicEndpoint = publicEndpoint;
    // A count of 20 reads 8 entries and leaves the other 72 bytes in the reader, so nothing can be
    // read reliably after this record; it has to be the last field of a message.
    size_t count = std::min<size_t>(reader.u8(), kMaxRead);
    for (size_t i = 0; i < count; ++i) {
        IPv4Endpoint entry = readEndpoint(reader);
        // Dropped entries still use up the limit: 8 entries with two unusable ones give 6 listed,
        // even if more follow.
        if (usable(entry)) c.listed.push_back(entry);
    }
    return c;
}

void PeerCandidates::write(ByteWriter& writer) const {
    writeEndpoint(writer, publicEndpoint.value_or(IPv4Endpoint{}));
    // The count is a single byte; without the clamp, 300 entries would be announced as 44.
    size_t count = std::min<size_t>(listed.size(), 255);
    writer.u8(static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; ++i) writeEndpoint(writer, listed[i]);
}

// INCOMING, PEER_INFO

Bytes IntroductionMessage::encode() const {
    if (type != ServiceType::INCOMING && type != ServiceType::PEER_INFO) {
        throw std::invalid_argument("introduction type must be INCOMING or PEER_INFO");
    }
    requireSize(peerPublicKey, Identity::kPublicKeySize, "introduction key must be 32 bytes");
    ByteWriter w(kMinSize + 6 * candidates.listed.size());
    w.u8(type).bytes(nonce).bytes(token).u32(peerId).bytes(peerPublicKey);
    candidates.write(w);
    return w.take();
}

IntroductionMessage IntroductionMessage::decode(ByteView message) {
    ByteReader r(message);
    IntroductionMessage m;
    // Both types are valid here, so the byte is kept in the message for the caller to tell them
    // apart.
    m.type = r.u8();
    if (m.type != ServiceType::INCOMING && m.type != ServiceType::PEER_INFO) throw ProtoError::malformed();
    m.nonce = readArray<16>(r);
    m.token = readArray<16>(r);
    m.peerId = r.u32();
    m.peerPublicKey = readBytes(r, Identity::kPublicKeySize);
    m.candidates = PeerCandidates::read(r);
    return m;
}

// INCOMING_ACK

Bytes IncomingAckMessage::encode() const {
    ByteWriter w(kSize);
    w.u8(ServiceType::INCOMING_ACK).bytes(nonce);
    return w.take();
}

IncomingAckMessage IncomingAckMessage::decode(ByteView message) {
    ByteReader r(message);
    expectType(r, ServiceType::INCOMING_ACK);
    IncomingAckMessage m;
    m.nonce = readArray<16>(r);
    return m;
}

// CONNECT_ERROR

Bytes ConnectErrorMessage::encode() const {
    ByteWriter w(kSize);
    w.u8(ServiceType::CONNECT_ERROR).bytes(nonce).u8(code);
    return w.take();
}

ConnectErrorMessage ConnectErrorMessage::decode(ByteView message) {
    ByteReader r(message);
    expectType(r, ServiceType::CONNECT_ERROR);
    ConnectErrorMessage m;
    m.nonce = readArray<16>(r);
    // Stored as received; values outside ConnectErrorCode are not rejected.
    m.code = r.u8();
    return m;
}

// SESSION_END

Bytes SessionEndMessage::encode() const {
    ByteWriter w(kSize);
    w.u8(ServiceType::SESSION_END).bytes(token).u8(reason);
    return w.take();
}

SessionEndMessage SessionEndMessage::decode(ByteView message) {
    ByteReader r(message);
    expectType(r, ServiceType::SESSION_END);
    SessionEndMessage m;
    m.token = readArray<16>(r);
    m.reason = r.u8();
    return m;
}

// RELAY

Bytes RelayFrame::encode(const SessionToken& token, RelayRole role, ByteView packet) {
    ByteWriter w(kHeaderSize + packet.size());
    w.u8(ServiceType::RELAY).bytes(token).u8(static_cast<uint8_t>(role)).bytes(packet);
    return w.take();
}

RelayFrame RelayFrame::decode(ByteView message) {
    if (message.empty()) throw ProtoError::tooShort();
    // The type is tested before the length, so a short frame of another type is malformed, not too
    // short.
    if (message[0] != ServiceType::RELAY) throw ProtoError::malformed();
    if (message.size() < kMinSize) throw ProtoError::tooShort();
    RelayFrame f;
    std::copy(message.begin() + 1, message.begin() + 17, f.token.begin());
    // Any byte value passes; it is not checked against RelayRole.
    f.role = message[17];
    f.packet = message.subspan(kHeaderSize);
    return f;
}

// BATCH

namespace Batch {

std::vector<ByteView> decode(ByteView frame) {
    if (frame.empty()) throw ProtoError::tooShort();
    if (frame[0] != ServiceType::BATCH) throw ProtoError::malformed();
    std::vector<ByteView> records;
    size_t pos = 1;
    // pos never passes frame.size(), so the unsigned subtraction cannot wrap; the length check
    // below preserves that. For 2F 00 02 AA BB 00 05 CC, the record AA BB is returned, then the
    // loop stops because 5 bytes are announced and 1 remains.
    while (frame.size() - pos >= 2) {
        size_t length = (static_cast<size_t>(frame[pos]) << 8) | frame[pos + 1];
        pos += 2;
        if (length == 0 || frame.size() - pos < length) break;
        records.push_back(frame.subspan(pos, length));
        pos += length;
    }
    return records;
}

Bytes encode(const std::vector<Bytes>& messages) {
    // Starts at 1 for the type byte. All messages are checked in this pass, before any byte is
    // written.
    size_t total = 1;
    for (const Bytes& m : messages) {
        if (m.empty() || m.size() > 0xFFFF) throw std::invalid_argument("BATCH record must hold 1 to 65535 bytes");
        total += 2 + m.size();
    }
    ByteWriter w(total);
    w.u8(ServiceType::BATCH);
    for (const Bytes& m : messages) w.u16(static_cast<uint16_t>(m.size())).bytes(m);
    return w.take();
}

// Fills frames greedily. With maxFrame 10 and messages of 3, 2 and 4 bytes, frameSize goes 1, 6,
// 10; the third would make it 16, so the first two leave as a 10-byte BATCH and the third follows
// bare.
std::vector<Bytes> pack(std::vector<Bytes> messages, size_t maxFrame) {
    std::vector<Bytes> out;
    std::vector<Bytes> frame;  // the records of the frame being filled
    size_t frameSize = 1;

    auto flush = [&] {
        if (frame.size() == 1) {
            out.push_back(std::move(frame.front()));
        } else if (frame.size() > 1) {
            out.push_back(encode(frame));
        }
        // The records were possibly moved from, so they must be dropped before the next frame
        // starts; the size returns to 1 for its type byte.
        frame.clear();
        frameSize = 1;
    };

    for (Bytes& m : messages) {
        // An empty message cannot be a record (a length of 0 ends a frame) and means nothing alone.
        if (m.empty()) continue;
        // The 0xFFFF test matters when maxFrame is larger than that, since encode() would throw
        // for such a message.
        if (m.size() > maxFrame || m.size() > 0xFFFF) {
            out.push_back(std::move(m));
            continue;
        }
        // A message of maxFrame - 2 to maxFrame bytes does not fit with its 3 bytes of overhead.
        // It still enters the emptied frame, and the next message or the final flush sends it
        // bare, within the limit.
        if (frameSize + 2 + m.size() > maxFrame) flush();
        frameSize += 2 + m.size();
        frame.push_back(std::move(m));
    }
    // Sends the last, partly filled frame; does nothing if no record is waiting.
    flush();
    return out;
}

}  // namespace Batch

}  // namespace pelix
