// Checks our cryptography against bytes computed by an independent implementation
// (tests/data/make_crypto_vectors.py, run once; its output is committed as crypto_vectors.json).
#include "core/crypto/crypto_session.h"
#include "core/crypto/crypto_util.h"
#include "core/crypto/identity.h"
#include "core/crypto/key_agreement.h"
#include "core/crypto/session_keys.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

namespace pelix {
namespace {

using nlohmann::json;

// Takes two digits per byte, so "0aff" gives 10 and 255. An odd last digit is dropped, and a pair
// without hex digits makes std::stoi throw.
Bytes unhex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes unhex(const json& value) { return unhex(value.get<std::string>()); }

// Copies the bytes unchanged, so a password reaches the key derivation exactly as the UTF-8 stored
// in the file.
std::string text(const Bytes& utf8) { return std::string(utf8.begin(), utf8.end()); }

class CryptoVectors : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the file is parsed a single time and the
    // tests share the result.
    static void SetUpTestSuite() {
        std::ifstream in(std::string(PELIX_TEST_DATA) + "/crypto_vectors.json");
        ASSERT_TRUE(in) << "crypto_vectors.json missing";
        vectors_ = json::parse(in);
    }
    // Being const, the returned value cannot gain entries through operator[], so a name looked up
    // in it must exist in the file.
    static const json& v() { return vectors_; }

private:
    static inline json vectors_;
};

TEST_F(CryptoVectors, HandshakeTranscriptKeysAndProofs) {
    // Follows the handshake in order: public keys, transcript, shared secret, password key,
    // session keys, proofs. Later steps use our own results from earlier ones, so the first
    // mismatch reported points to the step that went wrong.
    const json& h = v()["handshake"];
    Identity viewer(unhex(h["viewer_identity_seed"]));
    Identity host(unhex(h["host_identity_seed"]));
    EXPECT_EQ(viewer.publicKey(), unhex(h["viewer_identity_public_key"]));
    EXPECT_EQ(host.publicKey(), unhex(h["host_identity_public_key"]));

    auto viewerEph = KeyAgreement::fromPrivateKey(unhex(h["viewer_ephemeral_private_key"]));
    auto hostEph = KeyAgreement::fromPrivateKey(unhex(h["host_ephemeral_private_key"]));
    ASSERT_TRUE(viewerEph && hostEph);
    EXPECT_EQ(viewerEph->publicKey(), unhex(h["viewer_ephemeral_public_key"]));
    EXPECT_EQ(hostEph->publicKey(), unhex(h["host_ephemeral_public_key"]));

    const Bytes salt = unhex(h["salt"]);
    const uint32_t iterations = h["iterations"];
    // The viewer's fields come before the host's, followed by the salt and iteration count that
    // also go into the password key below.
    const Bytes transcript =
        handshakeTranscript(unhex(h["token"]), h["viewer_id"], viewer.publicKey(), viewerEph->publicKey(), h["host_id"],
                            host.publicKey(), hostEph->publicKey(), salt, iterations);
    EXPECT_EQ(transcript, unhex(h["transcript"]));

    // Both ends reach the same secret and the same keys.
    auto viewerSecret = viewerEph->agree(hostEph->publicKey());
    auto hostSecret = hostEph->agree(viewerEph->publicKey());
    ASSERT_TRUE(viewerSecret && hostSecret);
    EXPECT_EQ(*viewerSecret, unhex(h["shared_secret"]));
    EXPECT_EQ(*hostSecret, *viewerSecret);

    const Bytes passwordKey = CryptoUtil::pbkdf2(text(unhex(h["password_utf8"])), salt, iterations);
    EXPECT_EQ(passwordKey, unhex(h["password_key"]));

    const SessionKeys keys = SessionKeys::derive(*viewerSecret, passwordKey, transcript);
    const json& k = h["session_keys"];
    EXPECT_EQ(keys.v2h, unhex(k["v2h"]));
    EXPECT_EQ(keys.h2v, unhex(k["h2v"]));
    EXPECT_EQ(keys.authV, unhex(k["auth_v"]));
    EXPECT_EQ(keys.authH, unhex(k["auth_h"]));
    EXPECT_EQ(keys.transcript, transcript);
    // Each proof is an HMAC of the same transcript under that side's own key, so the viewer's
    // proof cannot serve as the host's.
    EXPECT_EQ(CryptoUtil::hmacSha256(keys.authV, keys.transcript), unhex(h["viewer_proof"]));
    EXPECT_EQ(CryptoUtil::hmacSha256(keys.authH, keys.transcript), unhex(h["host_proof"]));
}

TEST_F(CryptoVectors, Pbkdf2) {
    for (const json& c : v()["pbkdf2_hmac_sha256"]) {
        // Adds the case to failure messages, since the loop alone would not tell which one failed.
        SCOPED_TRACE(c.dump());
        EXPECT_EQ(CryptoUtil::pbkdf2(text(unhex(c["password_utf8"])), unhex(c["salt"]), c["iterations"]),
                  unhex(c["key"]));
    }
}

TEST_F(CryptoVectors, Ed25519SignaturesMatchAndVerify) {
    for (const json& c : v()["ed25519"]) {
        SCOPED_TRACE(c.dump());
        Identity identity(unhex(c["seed"]));
        // The raw private key is the 32-byte seed itself, not an expanded form, so it can be
        // stored and passed back in.
        EXPECT_EQ(identity.rawPrivateKey(), unhex(c["seed"]));
        EXPECT_EQ(identity.publicKey(), unhex(c["public_key"]));
        // Ed25519 signatures are deterministic, so ours must equal the reference byte for byte.
        EXPECT_EQ(identity.sign(unhex(c["message"])), unhex(c["signature"]));
        // Uses just the reference values, so verification is checked even if our own signing is
        // wrong.
        EXPECT_TRUE(Identity::verify(unhex(c["public_key"]), unhex(c["signature"]), unhex(c["message"])));
    }
}

TEST_F(CryptoVectors, Ed25519KeyThatIsNoCurvePointVerifiesNothing) {
    const Bytes notAPoint = unhex(v()["ed25519_not_a_point_public_key"]);
    // Without this, a vector of the wrong length would be refused for its size and the test would
    // pass for the wrong reason.
    ASSERT_EQ(notAPoint.size(), 32u);
    for (const json& c : v()["ed25519"]) {
        EXPECT_FALSE(Identity::verify(notAPoint, unhex(c["signature"]), unhex(c["message"])));
    }
}

TEST_F(CryptoVectors, X25519AgreementAndLowOrderRefusal) {
    const json& x = v()["x25519"];
    auto a = KeyAgreement::fromPrivateKey(unhex(x["private_key_a"]));
    auto b = KeyAgreement::fromPrivateKey(unhex(x["private_key_b"]));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->publicKey(), unhex(x["public_key_a"]));
    EXPECT_EQ(b->publicKey(), unhex(x["public_key_b"]));
    // The result is an optional compared directly with bytes: an empty one is unequal, so a
    // refused agreement fails here without a separate check.
    EXPECT_EQ(a->agree(unhex(x["public_key_b"])), unhex(x["shared_secret"]));
    EXPECT_EQ(b->agree(unhex(x["public_key_a"])), unhex(x["shared_secret"]));
    // A low-order point gives an all-zero secret whatever the private key is, so the agreement
    // must return nothing instead.
    for (const json& point : x["low_order_public_keys"]) {
        SCOPED_TRACE(point.get<std::string>());
        EXPECT_FALSE(a->agree(unhex(point)).has_value());
    }
}

TEST_F(CryptoVectors, DataPacketsSealAndOpenByteForByte) {
    const json& p = v()["data_packets"];
    const Bytes v2h = unhex(p["v2h"]);
    const Bytes h2v = unhex(p["h2v"]);
    for (const json& c : p["cases"]) {
        // Cut to 200 characters because a case includes its whole packet in hex.
        SCOPED_TRACE(c.dump().substr(0, 200));
        const bool fromViewer = c["sender"] == "viewer";
        const uint32_t sid = c["sid"];
        const uint64_t counter = c["counter"];
        // New sessions for each case start with an empty replay window, so the cases may use any
        // sids and come in any order of counters.
        CryptoSession viewer(sid, v2h, h2v, true);
        CryptoSession host(sid, h2v, v2h, false);
        CryptoSession& sender = fromViewer ? viewer : host;
        CryptoSession& receiver = fromViewer ? host : viewer;

        // Sealing uses the next counter, so the one before it is set: for a case with counter 1
        // this sets 0. The counter of a case must therefore be at least 1.
        sender.setCounterForTest(counter - 1);
        auto packet = sender.seal(unhex(c["plaintext"]));
        ASSERT_TRUE(packet.has_value());
        EXPECT_EQ(*packet, unhex(c["packet"]));

        // Opens the reference packet rather than our own, so receiving is tested independently of
        // sealing.
        auto opened = receiver.open(unhex(c["packet"]));
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(opened->plaintext, unhex(c["plaintext"]));
        EXPECT_EQ(opened->counter, counter);
    }
}

TEST_F(CryptoVectors, CounterZeroRefusedDespiteValidTag) {
    const json& p = v()["data_packets"];
    // The host's sending key comes first, so the viewer's packet is opened under v2h. This packet
    // has to come from the file, since a session's own counters start at 1 and sealing stops
    // before they wrap to 0.
    CryptoSession host(0x01020304, unhex(p["h2v"]), unhex(p["v2h"]), false);
    EXPECT_FALSE(host.open(unhex(p["viewer_packet_with_counter_zero"])).has_value());
    EXPECT_EQ(host.received(), 0u);
}

TEST_F(CryptoVectors, Digests) {
    for (const json& c : v()["sha256"]) {
        EXPECT_EQ(CryptoUtil::sha256(unhex(c["data"])), unhex(c["digest"]));
    }
    for (const json& c : v()["hmac_sha256"]) {
        EXPECT_EQ(CryptoUtil::hmacSha256(unhex(c["key"]), unhex(c["data"])), unhex(c["mac"]));
    }
}

}  // namespace
}  // namespace pelix
