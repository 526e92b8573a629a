/*
 * Fixes the byte layouts of the packets two peers exchange while connecting, and what their
 * decoders and signature checks refuse. Most packet tests follow one path: fill a packet, encode
 * it, look at chosen offsets, decode it again, then cut it short at every length. The two signed
 * packets go further: decode() reads the fields, while verify() takes the raw bytes together with
 * the decoded packet and settles whether they are genuine. The last tests cover refusal texts, the
 * small session datagrams and the lenient UTF-8 decoding used on a goodbye reason.
 */
#include "core/wire/peer_messages.h"

#include "core/crypto/identity.h"
#include "core/crypto/key_agreement.h"

#include <gtest/gtest.h>

#include <functional>

namespace pelix {
namespace {

// Gives bytes A0, A1, A2 and so on, all different, so a token read from a shifted offset does not
// compare equal.
SessionToken sampleToken() {
    SessionToken t{};
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(0xA0 + i);
    return t;
}

// Decodes every prefix shorter than required and expects the short error each time. required may
// be less than the size of whole when the tail is optional: an authentication result needs 18
// bytes, though a successful one is longer. An exception of another type is not caught here and
// fails the calling test.
template <class Decode>
void expectShortAtEveryCut(const Bytes& whole, size_t required, Decode decode) {
    for (size_t n = 0; n < required; ++n) {
        Bytes cut(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(n));
        try {
            decode(cut);
            ADD_FAILURE() << "decoded from " << n << " bytes";
        } catch (const ProtoError& e) {
            EXPECT_EQ(e.kind(), ProtoError::Kind::short_) << n;
        }
    }
}

TEST(PunchPacket, RoundTripsWithItsFixedLayout) {
    PunchPacket punch;
    punch.token = sampleToken();
    punch.role = kRoleByteHost;
    punch.seq = 0xBEEF;
    const Bytes bytes = punch.encode();
    ASSERT_EQ(bytes.size(), PunchPacket::kSize);
    // The type byte is at 0, the 16-byte token at 1 to 16, the role at 17 and the big-endian
    // sequence at 18 and 19.
    EXPECT_EQ(bytes[0], 0x40);
    EXPECT_EQ(bytes[17], 1);
    EXPECT_EQ(bytes[18], 0xBE);
    EXPECT_EQ(bytes[19], 0xEF);
    const PunchPacket back = PunchPacket::decode(bytes);
    EXPECT_FALSE(back.ack);
    EXPECT_EQ(back.token, punch.token);
    EXPECT_EQ(back.seq, 0xBEEF);

    punch.ack = true;  // an acknowledgement always carries sequence 0
    // punch.seq still holds 0xBEEF here, so the zero read back below is not simply the field's own
    // value.
    const Bytes ack = punch.encode();
    EXPECT_EQ(ack[0], 0x41);
    EXPECT_EQ(PunchPacket::decode(ack).seq, 0);
    EXPECT_TRUE(PunchPacket::decode(ack).ack);

    expectShortAtEveryCut(bytes, PunchPacket::kSize, [](const Bytes& b) { PunchPacket::decode(b); });
    Bytes wrong = bytes;
    wrong[0] = 0x42;
    EXPECT_THROW(PunchPacket::decode(wrong), ProtoError);
}

// A HELLO and a HELLO_REPLY signed by real identities, and the viewer ephemeral key the reply
// signs over.
struct Handshake {
    Identity viewer, host;
    KeyAgreement viewerEph, hostEph;

    Bytes hello() const {
        HelloPacket h;
        h.token = sampleToken();
        h.deviceId = 111222333;
        h.ephemeralKey = viewerEph.publicKey();
        h.timeMs = 1'800'000'000'123;
        // Must come after the other fields are set, since the signature covers them. It also fills
        // in identityKey, which is not assigned here but is read back as the viewer's public key.
        h.sign(viewer);
        return h.encode();
    }
    Bytes reply() const {
        HelloReplyPacket r;
        r.token = sampleToken();
        r.deviceId = 444555666;
        r.ephemeralKey = hostEph.publicKey();
        r.salt = Bytes(16, 0x5A);
        r.iterations = 120000;
        // The viewer's ephemeral key goes into the signature but not into the packet, so a
        // verifier has to supply it from its own side.
        r.sign(host, viewerEph.publicKey());
        return r.encode();
    }
};

TEST(HelloPacket, RoundTripsAndVerifiesOnlyUntouched) {
    const Handshake hs;
    const Bytes bytes = hs.hello();
    ASSERT_EQ(bytes.size(), HelloPacket::kSize);
    const HelloPacket h = HelloPacket::decode(bytes);
    EXPECT_EQ(h.token, sampleToken());
    EXPECT_EQ(h.deviceId, 111222333u);
    EXPECT_EQ(h.identityKey, hs.viewer.publicKey());
    EXPECT_EQ(h.ephemeralKey, hs.viewerEph.publicKey());
    EXPECT_EQ(h.timeMs, 1'800'000'000'123u);
    EXPECT_TRUE(HelloPacket::verify(bytes, h));

    // Each change hits one field of the layout: token at 1 to 16, device id at 17 to 20, identity
    // key at 21 to 52, ephemeral key at 53 to 84, time at 85 to 92, signature from 93. Replacing
    // the identity key matters because the packet brings its own verification key: the old
    // signature must not pass under a new one.
    struct Tamper {
        const char* name;
        std::function<void(Bytes&)> apply;
    };
    const Identity stranger;
    const std::vector<Tamper> tampers = {
        {"token", [](Bytes& b) { b[1] ^= 1; }},
        {"machine code", [](Bytes& b) { b[20] ^= 1; }},
        {"ephemeral key", [](Bytes& b) { b[60] ^= 1; }},
        {"time", [](Bytes& b) { b[92] ^= 1; }},
        {"signature", [](Bytes& b) { b[150] ^= 1; }},
        {"a byte appended", [](Bytes& b) { b.push_back(0); }},
        {"another identity key",
         [&](Bytes& b) {
             const Bytes key = stranger.publicKey();
             std::copy(key.begin(), key.end(), b.begin() + 21);
         }},
    };
    for (const auto& t : tampers) {
        Bytes changed = bytes;
        t.apply(changed);
        // decode() has to accept all of these, even the packet with a byte appended; refusing them
        // is left to verify(), so a decoded HELLO is not yet a verified one.
        EXPECT_FALSE(HelloPacket::verify(changed, HelloPacket::decode(changed))) << t.name;
    }
    expectShortAtEveryCut(bytes, HelloPacket::kSize, [](const Bytes& b) { HelloPacket::decode(b); });
}

TEST(HelloReplyPacket, SignatureCoversTheViewersEphemeralKey) {
    const Handshake hs;
    const Bytes bytes = hs.reply();
    ASSERT_EQ(bytes.size(), HelloReplyPacket::kSize);
    const HelloReplyPacket r = HelloReplyPacket::decode(bytes);
    EXPECT_EQ(r.deviceId, 444555666u);
    EXPECT_EQ(r.identityKey, hs.host.publicKey());
    EXPECT_EQ(r.salt, Bytes(16, 0x5A));
    EXPECT_EQ(r.iterations, 120000u);
    EXPECT_EQ(bytes[101], 0x00);
    EXPECT_EQ(bytes[103], 0xD4);  // 120000 = 0x0001D4C0, big-endian at offset 101
    EXPECT_TRUE(HelloReplyPacket::verify(bytes, r, hs.viewerEph.publicKey()));
    // A newly made key pair stands for another viewer: a reply signed for one exchange does not
    // verify in a different one.
    EXPECT_FALSE(HelloReplyPacket::verify(bytes, r, KeyAgreement().publicKey()));

    // Signed without the viewer's key, as a careless host might: refused.
    HelloReplyPacket unsignedKey = r;
    // The signature is made with the host's real key over the packet's own signed prefix, so the
    // missing viewer key is the one reason left for refusal.
    Bytes signedPart(bytes.begin(), bytes.begin() + HelloReplyPacket::kSignedSize);
    unsignedKey.signature = hs.host.sign(signedPart);
    Bytes careless = unsignedKey.encode();
    EXPECT_FALSE(HelloReplyPacket::verify(careless, unsignedKey, hs.viewerEph.publicKey()));

    Bytes longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(HelloReplyPacket::verify(longer, HelloReplyPacket::decode(longer), hs.viewerEph.publicKey()));
    expectShortAtEveryCut(bytes, HelloReplyPacket::kSize, [](const Bytes& b) { HelloReplyPacket::decode(b); });
}

TEST(AuthPacket, CarriesTokenAndProof) {
    AuthPacket a;
    a.token = sampleToken();
    a.proof = Bytes(32, 0x33);
    const Bytes bytes = a.encode();
    ASSERT_EQ(bytes.size(), AuthPacket::kSize);
    EXPECT_EQ(bytes[0], 0x44);
    const AuthPacket back = AuthPacket::decode(bytes);
    EXPECT_EQ(back.token, a.token);
    EXPECT_EQ(back.proof, a.proof);
    expectShortAtEveryCut(bytes, AuthPacket::kSize, [](const Bytes& b) { AuthPacket::decode(b); });
    // A 31-byte proof is the caller's mistake and not bad input from the network, hence
    // std::invalid_argument here and ProtoError on the decoding side.
    a.proof.pop_back();
    EXPECT_THROW(a.encode(), std::invalid_argument);
}

TEST(AuthResultPacket, BothFormsAndTheLenientReading) {
    const Bytes success = AuthResultPacket::success(sampleToken(), Bytes(32, 0x77));
    const Bytes refusal = AuthResultPacket::refusal(sampleToken(), AuthFail::lockedOut, 300);
    EXPECT_EQ(success.size(), AuthResultPacket::kSuccessSize);
    ASSERT_EQ(refusal.size(), AuthResultPacket::kRefusalSize);
    EXPECT_EQ(refusal[17], 0);
    EXPECT_EQ(refusal[18], 2);
    // 300 is 0x012C, stored high byte first after the status at 17 and the code at 18.
    EXPECT_EQ(refusal[19], 0x01);
    EXPECT_EQ(refusal[20], 0x2C);

    struct Case {
        const char* name;
        Bytes packet;
        uint8_t status;
        bool hasProof;
        uint8_t code;
        uint16_t retryAfter;
    };
    auto cut = [](Bytes b, size_t n) {
        b.resize(n);
        return b;
    };
    // Past the status byte, missing parts do not throw but read as absent or zero. Cutting the
    // success packet to 49 bytes leaves 31 of the 32 proof bytes, so there is no proof at all;
    // cutting the refusal to 20 leaves half of the retry time, which reads as 0 and not as 0x01. A
    // status other than 1, such as 9, is read like a refusal.
    const std::vector<Case> cases = {
        {"success", success, 1, true, 0, 0},
        {"success with a short proof", cut(success, 49), 1, false, 0, 0},
        {"refusal", refusal, 0, false, 2, 300},
        {"refusal with half a retry-after", cut(refusal, 20), 0, false, 2, 0},
        {"refusal without a code", cut(refusal, 18), 0, false, 0, 0},
        {"other status", [&] {
             Bytes b = refusal;
             b[17] = 9;
             return b;
         }(), 9, false, 2, 300},
    };
    for (const auto& c : cases) {
        const AuthResultPacket r = AuthResultPacket::decode(c.packet);
        EXPECT_EQ(r.token, sampleToken()) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.proof.has_value(), c.hasProof) << c.name;
        if (c.hasProof) {
            EXPECT_EQ(*r.proof, Bytes(32, 0x77));
        }
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.retryAfter, c.retryAfter) << c.name;
    }
    // The token and the status byte are required.
    expectShortAtEveryCut(success, 18, [](const Bytes& b) { AuthResultPacket::decode(b); });
}

TEST(AuthFail, TextsOfEveryCode) {
    struct Case {
        uint8_t code;
        uint16_t retryAfter;
        std::string text;
    };
    // Code 2 puts the waiting time into its text. Code 5 and the unknown codes 0, 6 and 200 share
    // one general refusal, so a code this side does not know still gives the user a message.
    const std::vector<Case> cases = {
        {1, 0, "Sai mật khẩu."},
        {2, 30, "Máy đích tạm khoá vì nhập sai mật khẩu nhiều lần. Thử lại sau 30 giây."},
        {3, 0, "Máy đích đang được người khác điều khiển."},
        {4, 0, "Máy đích chưa sẵn sàng."},
        {5, 0, "Máy đích từ chối kết nối."},
        {0, 0, "Máy đích từ chối kết nối."},
        {6, 0, "Máy đích từ chối kết nối."},
        {200, 0, "Máy đích từ chối kết nối."},
    };
    for (const auto& c : cases) EXPECT_EQ(authFailText(c.code, c.retryAfter), c.text) << int(c.code);
    EXPECT_EQ(authFailFromRaw(0), std::nullopt);
    EXPECT_EQ(authFailFromRaw(3), AuthFail::busy);
}

TEST(SessionDatagrams, PingPongAndByeLayouts) {
    const Bytes ping = SessionDatagrams::ping(0x0102030405060708);
    EXPECT_EQ(ping, (Bytes{6, 1, 2, 3, 4, 5, 6, 7, 8}));
    const Bytes pong = SessionDatagrams::pong(1, 2, 3);
    ASSERT_EQ(pong.size(), SessionDatagrams::kPongSize);
    EXPECT_EQ(pong[0], 7);
    // The three numbers take eight bytes each from offset 1, so their lowest bytes fall at 8, 16
    // and 24.
    EXPECT_EQ(pong[8], 1);
    EXPECT_EQ(pong[16], 2);
    EXPECT_EQ(pong[24], 3);

    // "ắ" is three bytes; 199 ASCII bytes and then it: the cut falls inside the character.
    const std::string reason = std::string(199, 'a') + "ắ";
    // The reason is cut to 200 bytes without regard to character borders: 199 letters and the
    // first byte of the last character remain, 201 bytes with the type byte.
    const Bytes bye = SessionDatagrams::bye(reason);
    ASSERT_EQ(bye.size(), 201u);
    EXPECT_EQ(bye[0], 126);
    // Without the cast a char that is signed would be negative here and differ from the unsigned
    // byte.
    EXPECT_EQ(bye[200], static_cast<uint8_t>(reason[199]));
    // The lone lead byte at the end turns into one replacement character, so the receiver still
    // gets readable text.
    EXPECT_EQ(decodeUtf8Lossy(ByteView(bye).subspan(1)), std::string(199, 'a') + "\xEF\xBF\xBD");
    EXPECT_EQ(SessionDatagrams::bye(""), Bytes{126});
}

TEST(DecodeUtf8Lossy, ReplacesEachInvalidSequence) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        Bytes in;
        std::string out;
    };
    // A sequence that starts well and breaks off counts once: E1 BA before x gives one
    // replacement, and x is kept. Where the second byte is already not allowed after the lead,
    // each byte counts alone: ED A0 80 gives three and F4 90 80 80 gives four.
    const std::vector<Case> cases = {
        {"ascii and Vietnamese", toBytes("Tạm biệt"), "Tạm biệt"},
        {"four-byte character", {0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
        {"lone continuation byte", {'a', 0x80, 'b'}, "a" + r + "b"},
        {"overlong slash", {0xC0, 0xAF}, r + r},
        {"surrogate", {0xED, 0xA0, 0x80}, r + r + r},
        {"truncated three-byte sequence", {0xE1, 0xBA, 'x'}, r + "x"},
        {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, r + r + r + r},
        {"invalid lead bytes", {0xF8, 0xFF}, r + r},
        {"ends inside a character", {'o', 0xE1, 0xBA}, "o" + r},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeUtf8Lossy(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace pelix
