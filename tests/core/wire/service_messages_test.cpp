/*
 * Checks the service messages byte by byte: messages are built, encoded and compared at fixed
 * offsets, then decoded and compared field by field, while damaged or shortened input must give a
 * particular ProtoError kind. Small builders at the top supply endpoints, recognisable byte runs
 * and signed registrations, and errorKind turns a throwing decode into a value to compare. Rules
 * that hold across message types run as parameterised tests over tables of cases. The later tests
 * cover the candidate record inside an introduction and the BATCH frame, whose decoder yields the
 * records before a bad one instead of throwing.
 */
#include "core/wire/service_messages.h"

#include "core/crypto/identity.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <string>

namespace pelix {
namespace {

// Packs the address with its first part in the highest byte, so ep(192, 168, 1, 10, 50000) holds
// 0xC0A8010A and is written as 192, 168, 1, 10. Each part is widened before the shift because a
// uint8_t promotes to signed int, where 192 << 24 does not fit.
constexpr IPv4Endpoint ep(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    return IPv4Endpoint{
        static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 | d, port};
}

// Consecutive values make a shifted or reordered field visible, which a constant fill would hide:
// filled<16>(0x10) runs from 0x10 to 0x1F. Values wrap after 0xFF.
template <size_t N>
std::array<uint8_t, N> filled(uint8_t first) {
    std::array<uint8_t, N> out{};
    std::iota(out.begin(), out.end(), first);
    return out;
}

// The failure recorded when nothing is thrown is what fails the test; the returned kind only
// satisfies the signature. A caller expecting malformed therefore still fails, although the
// comparison itself matches. Exceptions of other types pass through to the test framework.
ProtoError::Kind errorKind(const std::function<void()>& decode) {
    try {
        decode();
    } catch (const ProtoError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no ProtoError";
    return ProtoError::Kind::malformed;
}

// Signing comes last because the signature covers the id, timestamp and candidate list; a field
// set afterwards would make verify() fail. Candidates differ in their last address part, 10, 11
// and so on, so their order can be checked too.
RegisterMessage signedRegister(const Identity& identity, size_t candidates) {
    RegisterMessage m;
    m.deviceId = 123456789;
    m.timestamp = 1'700'000'000'123ULL;
    for (size_t i = 0; i < candidates; ++i)
        m.candidates.push_back(ep(192, 168, 1, static_cast<uint8_t>(10 + i), 50000));
    m.sign(identity);
    return m;
}

// REGISTER and CONNECT: layout, what is signed, and that a verifier refuses any change.

TEST(RegisterMessage, LayoutAndSignedBytes) {
    Identity identity;
    RegisterMessage m = signedRegister(identity, 2);
    Bytes wire = m.encode();
    // 111 bytes are fixed: 47 up to and including the candidate count, plus a 64-byte signature.
    // Each candidate adds 6, four for the address and two for the port. With two candidates the
    // signature starts at 47 + 12 = 59, and the signed bytes are exactly those before it.
    ASSERT_EQ(wire.size(), 111u + 12u);
    EXPECT_EQ(wire[0], 0x01);
    EXPECT_EQ(wire[1], 1);
    EXPECT_EQ((Bytes{wire.begin() + 2, wire.begin() + 6}), (Bytes{0x07, 0x5B, 0xCD, 0x15}));  // 123456789
    EXPECT_EQ((Bytes{wire.begin() + 6, wire.begin() + 38}), identity.publicKey());
    EXPECT_EQ(wire[46], 2);
    EXPECT_EQ((Bytes{wire.begin() + 47, wire.begin() + 53}), (Bytes{192, 168, 1, 10, 0xC3, 0x50}));
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 59), m.signingInput());
    EXPECT_TRUE(Identity::verify(identity.publicKey(), Bytes(wire.begin() + 59, wire.end()), m.signingInput()));

    RegisterMessage back = RegisterMessage::decode(wire);
    EXPECT_EQ(back.deviceId, m.deviceId);
    EXPECT_EQ(back.timestamp, m.timestamp);
    EXPECT_EQ(back.candidates, m.candidates);
    EXPECT_TRUE(back.verify());
}

// Writing and reading treat a seventh candidate differently: encode drops it and signs the
// shortened list, giving 111 + 6 * 6 = 147 bytes, while decode rejects a message that claims
// seven.
TEST(RegisterMessage, CandidateCountBounds) {
    Identity identity;
    EXPECT_EQ(signedRegister(identity, 0).encode().size(), 111u);
    RegisterMessage seven = signedRegister(identity, 7);
    Bytes wire = seven.encode();
    EXPECT_EQ(wire.size(), 147u);  // only the first six are written, and signed
    EXPECT_TRUE(RegisterMessage::decode(wire).verify());

    wire[46] = 7;  // a count above six is refused even with the bytes present
    // Six more bytes make room for the seventh entry, so the message is long enough for its count.
    // Without them the decoder could run out of bytes, and the error would not show that the count
    // itself is refused.
    wire.insert(wire.begin() + 47, 6, 0);
    EXPECT_EQ(errorKind([&] { RegisterMessage::decode(wire); }), ProtoError::Kind::malformed);
}

TEST(RegisterMessage, AnyChangedByteFailsVerification) {
    Identity identity;
    Bytes wire = signedRegister(identity, 1).encode();
    // Byte 0 is left out because a wrong type makes decode throw before there is anything to
    // verify. The single candidate matters as well: its count flips from 1 to 0, which still
    // decodes. A count of 2 would flip to 3 and need 129 bytes where only 123 exist.
    for (size_t i = 1; i < wire.size(); ++i) {
        Bytes changed = wire;
        changed[i] ^= 0x01;
        EXPECT_FALSE(RegisterMessage::decode(changed).verify()) << "byte " << i;
    }
}

TEST(ConnectMessage, LayoutAndSignature) {
    Identity viewer;
    Identity other;
    ConnectMessage m;
    m.deviceId = 111222333;
    m.target = 444555666;
    m.nonce = filled<16>(1);
    m.timestamp = 0x0102030405060708ULL;
    m.sign(viewer);
    Bytes wire = m.encode();
    // The fields are type and a second byte, two 4-byte ids, the nonce at 10, the timestamp at 26
    // and the signature at 34, so 34 + 64 = 98. Unlike REGISTER, the message carries no public
    // key, so verify() has to be given the sender's.
    ASSERT_EQ(wire.size(), 98u);
    EXPECT_EQ(wire[0], 0x10);
    EXPECT_EQ(wire[1], 1);
    EXPECT_EQ(wire[10], 1);  // nonce starts at 10
    EXPECT_EQ((Bytes{wire.begin() + 26, wire.begin() + 34}), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(m.signingInput(), Bytes(wire.begin(), wire.begin() + 34));

    ConnectMessage back = ConnectMessage::decode(wire);
    EXPECT_EQ(back.deviceId, m.deviceId);
    EXPECT_EQ(back.target, m.target);
    EXPECT_EQ(back.nonce, m.nonce);
    EXPECT_EQ(back.timestamp, m.timestamp);
    EXPECT_TRUE(back.verify(viewer.publicKey()));
    EXPECT_FALSE(back.verify(other.publicKey()));
    back.target += 1;
    EXPECT_FALSE(back.verify(viewer.publicKey()));
}

// Every message cut short at every length below its minimum is refused as short, and a wrong type
// byte as malformed.

struct TruncationCase {
    std::string name;
    Bytes wire;
    size_t minimum;
    std::function<void(ByteView)> decode;
};

// Cases are named by their label in test names, not by their bytes.
void PrintTo(const TruncationCase& c, std::ostream* os) { *os << c.name; }

std::vector<TruncationCase> truncationCases() {
    static Identity identity;
    IntroductionMessage intro;
    intro.peerPublicKey = Bytes(32, 7);
    intro.candidates.listed = {ep(10, 0, 0, 2, 4000)};
    ConnectMessage connect;
    // The signature only has to fill its 64 bytes so that the encoded message reaches 98. Decoding
    // does not check it; that is left to verify().
    connect.signature = Bytes(64, 0);
    return {
        {"REGISTER", signedRegister(identity, 2).encode(), 123, [](ByteView b) { RegisterMessage::decode(b); }},
        {"REGISTERED", RegisteredMessage{1, ep(1, 2, 3, 4, 5), 1}.encode(), 11,
         [](ByteView b) { RegisteredMessage::decode(b); }},
        {"REJECTED", RejectedMessage{1}.encode(), 1, [](ByteView b) { RejectedMessage::decode(b); }},
        {"CONNECT", connect.encode(), 98, [](ByteView b) { ConnectMessage::decode(b); }},
        {"INCOMING", intro.encode(), 82, [](ByteView b) { IntroductionMessage::decode(b); }},
        {"INCOMING_ACK", IncomingAckMessage{}.encode(), 17, [](ByteView b) { IncomingAckMessage::decode(b); }},
        {"CONNECT_ERROR", ConnectErrorMessage{{}, 2}.encode(), 18, [](ByteView b) { ConnectErrorMessage::decode(b); }},
        {"SESSION_END", SessionEndMessage{{}, 1}.encode(), 18, [](ByteView b) { SessionEndMessage::decode(b); }},
        {"RELAY", RelayFrame::encode({}, RelayRole::host, Bytes{0x50}), 19, [](ByteView b) { RelayFrame::decode(b); }},
    };
}

class ServiceMessageTruncation : public ::testing::TestWithParam<TruncationCase> {};

TEST_P(ServiceMessageTruncation, EveryShorterLengthIsShortAndFullLengthReads) {
    const auto& c = GetParam();
    // Stops the test before the loop if the encoded message is too short, since the views below
    // are built from a bare pointer and length and would otherwise reach past the buffer.
    ASSERT_GE(c.wire.size(), c.minimum);
    for (size_t length = 0; length < c.minimum; ++length) {
        ByteView cut(c.wire.data(), length);
        EXPECT_EQ(errorKind([&] { c.decode(cut); }), ProtoError::Kind::short_) << "length " << length;
    }
    EXPECT_NO_THROW(c.decode(ByteView(c.wire.data(), c.minimum)));
    Bytes longer = c.wire;
    longer.push_back(0xEE);  // bytes after the last field are ignored
    EXPECT_NO_THROW(c.decode(longer));
    // The wrong type is tried at full length, so that a lack of bytes cannot be the reason for the
    // refusal.
    Bytes wrongType = c.wire;
    wrongType[0] = 0x7F;
    EXPECT_EQ(errorKind([&] { c.decode(wrongType); }), ProtoError::Kind::malformed);
}

INSTANTIATE_TEST_SUITE_P(AllMessages, ServiceMessageTruncation, ::testing::ValuesIn(truncationCases()),
                         [](const auto& info) { return info.param.name; });

// REGISTERED: the optional trailing fields are read sequentially.

struct RegisteredCase {
    size_t length;
    uint8_t expectedFlags;
};

// Cases are named by their label in test names, not by their bytes.
void PrintTo(const RegisteredCase& c, std::ostream* os) { *os << c.length << " bytes"; }

class RegisteredReading : public ::testing::TestWithParam<RegisteredCase> {};

// After the mandatory part the reader skips 8 bytes if at least 8 remain, then 2 if at least 2
// remain, and takes the next byte, if there is one, as the flags. Each step looks only at what is
// left, so the flags have no fixed offset in shortened messages.
TEST_P(RegisteredReading, FlagsFollowTheSkipRule) {
    Bytes wire{0x02, 0x07, 0x5B, 0xCD, 0x15, 10, 0, 0, 1, 0x13, 0x88};
    // Each added byte encodes its own index, so the flags value reveals which byte was read: 0xAB
    // means index 11 and 0xB5 index 21.
    for (size_t i = wire.size(); i < GetParam().length; ++i) wire.push_back(static_cast<uint8_t>(0xA0 + i));
    RegisteredMessage m = RegisteredMessage::decode(wire);
    EXPECT_EQ(m.deviceId, 123456789u);
    EXPECT_EQ(m.publicEndpoint, ep(10, 0, 0, 1, 5000));
    EXPECT_EQ(m.flags, GetParam().expectedFlags);
}

INSTANTIATE_TEST_SUITE_P(Lengths, RegisteredReading,
                         ::testing::Values(RegisteredCase{11, 0},  // no flags byte
                                           RegisteredCase{12,
                                                          0xA0 + 11},  // one byte: too few to skip, so it is the flags
                                           RegisteredCase{13, 0},      // 2 skipped, nothing left
                                           RegisteredCase{16, 0xA0 + 13},    // 8 not skipped, 2 skipped, then flags
                                           RegisteredCase{19, 0},            // 8 skipped, 0 left
                                           RegisteredCase{22, 0xA0 + 21},    // full length
                                           RegisteredCase{30, 0xA0 + 21}));  // rest not read

// The ten zero bytes are the 8-byte and 2-byte fields that the reader skips. Writing them keeps
// the flags at index 21, where a reader following the skip rule finds them.
TEST(RegisteredMessage, ServiceWritesFullLengthWithBatchFlag) {
    Bytes wire = RegisteredMessage{123456789, ep(127, 0, 0, 1, 40000), kRegisteredFlagBatch}.encode();
    EXPECT_EQ(wire, (Bytes{0x02, 0x07, 0x5B, 0xCD, 0x15, 127, 0, 0, 1, 0x9C, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_TRUE(RegisteredMessage::decode(wire).acceptsBatch());
}

TEST(RejectedMessage, TypeByteAloneIsCodeZero) {
    EXPECT_EQ(RejectedMessage::decode(Bytes{0x03}).code, 0);
    EXPECT_EQ(RejectedMessage::decode(Bytes{0x03, 3, 9}).code, 3);
}

// Candidate record.

Bytes candidateRecord(IPv4Endpoint publicEndpoint, uint8_t count, const std::vector<IPv4Endpoint>& entries) {
    ByteWriter w;
    w.u32(publicEndpoint.ip).u16(publicEndpoint.port).u8(count);
    for (const auto& e : entries) w.u32(e.ip).u16(e.port);
    return w.take();
}

TEST(PeerCandidates, ReadingRules) {
    {
        Bytes record = candidateRecord({}, 0, {});
        ByteReader r(record);
        PeerCandidates c = PeerCandidates::read(r);
        EXPECT_FALSE(c.publicEndpoint);
        EXPECT_TRUE(c.listed.empty());
    }
    {
        // A public address with port 0 or address 0 is absent; listed entries with a 0 are left out.
        Bytes record = candidateRecord(ep(1, 2, 3, 4, 0), 3, {ep(10, 0, 0, 1, 0), {0, 7}, ep(10, 0, 0, 2, 7)});
        ByteReader r(record);
        PeerCandidates c = PeerCandidates::read(r);
        EXPECT_FALSE(c.publicEndpoint);
        EXPECT_EQ(c.listed, (std::vector<IPv4Endpoint>{ep(10, 0, 0, 2, 7)}));
        // Entries that are left out must still be consumed. All three are read although one is
        // kept, otherwise whatever follows the record would be read from the wrong place.
        EXPECT_TRUE(r.atEnd());
    }
    {
        // A count of 20 with eight entries present reads those eight and stops there.
        std::vector<IPv4Endpoint> eight;
        for (uint8_t i = 1; i <= 8; ++i) eight.push_back(ep(10, 0, 0, i, 1000));
        Bytes record = candidateRecord(ep(8, 8, 8, 8, 9), 20, eight);
        record.push_back(0xFF);
        ByteReader r(record);
        PeerCandidates c = PeerCandidates::read(r);
        EXPECT_EQ(c.publicEndpoint, ep(8, 8, 8, 8, 9));
        EXPECT_EQ(c.listed, eight);
        EXPECT_EQ(r.remaining(), 1u);
    }
    {
        // Fewer entries than counted (within the first eight) is a record that ends early.
        Bytes record = candidateRecord(ep(8, 8, 8, 8, 9), 3, {ep(10, 0, 0, 1, 1), ep(10, 0, 0, 2, 1)});
        ByteReader r(record);
        EXPECT_EQ(errorKind([&] { PeerCandidates::read(r); }), ProtoError::Kind::short_);
    }
}

TEST(PeerCandidates, WriteRoundTrip) {
    PeerCandidates c;
    c.listed = {ep(192, 168, 0, 5, 5000), ep(10, 1, 1, 1, 6000)};
    ByteWriter w;
    c.write(w);
    // An absent public endpoint still takes its six bytes, written as address 0 and port 0, which
    // is the form that read() turns back into absent.
    EXPECT_EQ(w.data(), candidateRecord({}, 2, c.listed));
    c.publicEndpoint = ep(203, 0, 113, 9, 40000);
    ByteWriter w2;
    c.write(w2);
    ByteReader r(w2.data());
    PeerCandidates back = PeerCandidates::read(r);
    EXPECT_EQ(back.publicEndpoint, c.publicEndpoint);
    EXPECT_EQ(back.listed, c.listed);
}

// The offsets follow from the field sizes: nonce at 1, token at 17, peer id at 33, public key at
// 37 and the candidate record at 69. That record's own 7 bytes end at 76, where the listed entries
// begin.
TEST(IntroductionMessage, BothTypesShareTheLayout) {
    for (uint8_t type : {ServiceType::INCOMING, ServiceType::PEER_INFO}) {
        IntroductionMessage m;
        m.type = type;
        m.nonce = filled<16>(0x10);
        m.token = filled<16>(0x40);
        m.peerId = 987654321;
        m.peerPublicKey = Bytes(32, 0x77);
        m.candidates.publicEndpoint = ep(203, 0, 113, 9, 40000);
        m.candidates.listed = {ep(192, 168, 0, 5, 5000)};
        Bytes wire = m.encode();
        ASSERT_EQ(wire.size(), 76u + 6u);
        EXPECT_EQ(wire[0], type);
        EXPECT_EQ(wire[1], 0x10);
        EXPECT_EQ(wire[17], 0x40);
        EXPECT_EQ(wire[37], 0x77);
        EXPECT_EQ((Bytes{wire.begin() + 69, wire.begin() + 76}), (Bytes{203, 0, 113, 9, 0x9C, 0x40, 1}));
        IntroductionMessage back = IntroductionMessage::decode(wire);
        EXPECT_EQ(back.type, type);
        EXPECT_EQ(back.nonce, m.nonce);
        EXPECT_EQ(back.token, m.token);
        EXPECT_EQ(back.peerId, m.peerId);
        EXPECT_EQ(back.peerPublicKey, m.peerPublicKey);
        EXPECT_EQ(back.candidates.publicEndpoint, m.candidates.publicEndpoint);
        EXPECT_EQ(back.candidates.listed, m.candidates.listed);
    }
}

TEST(RelayFrame, LayoutAndSmallestFrame) {
    SessionToken token = filled<16>(0x30);
    Bytes packet{0x50, 1, 2, 3};
    Bytes wire = RelayFrame::encode(token, RelayRole::viewer, packet);
    // The header takes 18 bytes, one for the type, 16 for the token and one for the role, and the
    // packet runs to the end of the frame without a length of its own. An empty packet is refused
    // as short, so the smallest frame has 19 bytes.
    EXPECT_EQ(wire.size(), 22u);
    EXPECT_EQ(wire[0], 0x20);
    EXPECT_EQ(wire[17], 0);
    RelayFrame f = RelayFrame::decode(wire);
    EXPECT_EQ(f.token, token);
    EXPECT_EQ(f.role, 0);
    EXPECT_EQ(Bytes(f.packet.begin(), f.packet.end()), packet);
    EXPECT_EQ(RelayFrame::decode(RelayFrame::encode(token, RelayRole::host, Bytes{9})).packet.size(), 1u);
}

// BATCH.

struct BatchReadCase {
    std::string name;
    Bytes frame;
    std::vector<Bytes> records;
};

// Cases are named by their label in test names, not by their bytes.
void PrintTo(const BatchReadCase& c, std::ostream* os) { *os << c.name; }

class BatchReading : public ::testing::TestWithParam<BatchReadCase> {};

// A frame is the byte 0x2F followed by records, each with a 2-byte length, high byte first. A zero
// length, a lone trailing byte or a length beyond the remaining bytes ends reading without an
// error, and the records already found are kept. In ZeroLengthEnds the record 0x11 is therefore
// never reached.
TEST_P(BatchReading, RecordsUpToTheFirstBadOne) {
    std::vector<Bytes> got;
    for (ByteView r : Batch::decode(GetParam().frame)) got.emplace_back(r.begin(), r.end());
    EXPECT_EQ(got, GetParam().records);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, BatchReading,
    ::testing::Values(BatchReadCase{"Empty", {0x2F}, {}},
                      BatchReadCase{"TwoRecords", {0x2F, 0, 2, 0x20, 1, 0, 1, 0x14}, {{0x20, 1}, {0x14}}},
                      BatchReadCase{"ZeroLengthEnds", {0x2F, 0, 1, 0x14, 0, 0, 0, 1, 0x11}, {{0x14}}},
                      BatchReadCase{"OneTrailingByte", {0x2F, 0, 1, 0x14, 0}, {{0x14}}},
                      BatchReadCase{"TruncatedRecordDropped", {0x2F, 0, 1, 0x14, 0, 5, 1, 2}, {{0x14}}},
                      BatchReadCase{"OversizedLength", {0x2F, 0xFF, 0xFF, 1, 2, 3}, {}},
                      BatchReadCase{
                          "NestedBatchIsARecord", {0x2F, 0, 3, 0x2F, 0, 0, 0, 1, 0x14}, {{0x2F, 0, 0}, {0x14}}}),
    [](const auto& info) { return info.param.name; });

// An empty record would be read back as the end of the frame, and 65,536 does not fit the 2-byte
// length, whose largest value is 65,535. The limit that pack() applies to whole frames is not
// enforced here: the last call makes a frame of 65,538 bytes.
TEST(Batch, EncodeRefusesWhatNoRecordHolds) {
    EXPECT_EQ(Batch::encode({{0x14}, {0x20, 1}}), (Bytes{0x2F, 0, 1, 0x14, 0, 2, 0x20, 1}));
    EXPECT_THROW(Batch::encode({Bytes{}}), std::invalid_argument);
    EXPECT_THROW(Batch::encode({Bytes(65536, 1)}), std::invalid_argument);
    EXPECT_NO_THROW(Batch::encode({Bytes(65535, 1)}));
}

TEST(Batch, PackingForTheWebSocket) {
    // Reduces each outgoing message to its first byte and size, which tells a batch (0x2F) from a
    // message sent as it is.
    auto sizes = [](const std::vector<Bytes>& out) {
        std::vector<std::pair<uint8_t, size_t>> s;
        for (const auto& m : out) s.emplace_back(m[0], m.size());
        return s;
    };
    using Sizes = std::vector<std::pair<uint8_t, size_t>>;
    // Three messages of 20,000 bytes: one BATCH of the first two (40,005 bytes), then the third alone.
    EXPECT_EQ(sizes(Batch::pack({Bytes(20000, 0x20), Bytes(20000, 0x20), Bytes(20000, 0x20)})),
              (Sizes{{0x2F, 40005}, {0x20, 20000}}));
    // A single message leaves without a batch header; one above the limit leaves alone at once,
    // ahead of the frame being filled.
    EXPECT_EQ(sizes(Batch::pack({Bytes(10, 0x14)})), (Sizes{{0x14, 10}}));
    // The two small messages still share a frame of 1 + 2 * (2 + 10) = 25 bytes, so an oversized
    // message does not close the frame being filled. It does overtake the first message, which
    // means order is kept within a frame but not across the whole output.
    EXPECT_EQ(sizes(Batch::pack({Bytes(10, 0x14), Bytes(70000, 0x20), Bytes(10, 0x14)})),
              (Sizes{{0x20, 70000}, {0x2F, 25}}));
    // The records of a packed frame are the messages, in order.
    Bytes a(100, 1), b(200, 2);
    a[0] = 0x20;
    b[0] = 0x14;
    auto packed = Batch::pack({a, b});
    ASSERT_EQ(packed.size(), 1u);
    auto records = Batch::decode(packed[0]);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(Bytes(records[0].begin(), records[0].end()), a);
    EXPECT_EQ(Bytes(records[1].begin(), records[1].end()), b);
    // Frames never exceed the limit.
    std::vector<Bytes> many(100, Bytes(1000, 0x20));
    // Packed together, these would take 1 + 100 * 1,002 = 100,201 bytes, so they have to be spread
    // over several frames.
    for (const auto& frame : Batch::pack(many)) EXPECT_LE(frame.size(), Batch::kMaxFrameSize);
}

}  // namespace
}  // namespace pelix
