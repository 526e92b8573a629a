/*
 * Checks the building blocks of the handshake: the transcript digest, the session keys derived
 * from it and the key agreement that yields the shared secret. The transcript and key tests work
 * by contrast, computing a result from fixed inputs, altering one input or swapping some, and
 * requiring a different result. The agreement tests use fresh key pairs and require both sides to
 * reach the same secret, and keys of the wrong length to be refused.
 */
#include "core/crypto/key_agreement.h"
#include "core/crypto/session_keys.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace pelix {
namespace {

// The ten transcript inputs, each distinct so that a mix-up of two of them shows.
struct TranscriptInput {
    Bytes token = Bytes(16, 0x01);
    uint32_t viewerId = 111111111;
    Bytes viewerPub = Bytes(32, 0x02);
    Bytes viewerEph = Bytes(32, 0x03);
    uint32_t hostId = 222222222;
    Bytes hostPub = Bytes(32, 0x04);
    Bytes hostEph = Bytes(32, 0x05);
    Bytes salt = Bytes(16, 0x06);
    uint32_t iterations = 120000;

    // Neighbouring arguments share a type, so the compiler would not notice two of them exchanged;
    // the order here has to follow handshakeTranscript.
    Bytes digest() const {
        return handshakeTranscript(token, viewerId, viewerPub, viewerEph, hostId, hostPub, hostEph, salt, iterations);
    }
};

// One alteration of the base input; the name becomes part of the test name.
struct Change {
    std::string name;
    std::function<void(TranscriptInput&)> apply;
};

// Cases are named by their label in test names, not by their bytes.
void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class TranscriptSensitivity : public ::testing::TestWithParam<Change> {};

TEST_P(TranscriptSensitivity, AnyChangedInputChangesTheDigest) {
    // Both start from equal defaults, so the applied change is the only difference between the two
    // digests.
    const TranscriptInput base;
    TranscriptInput changed;
    GetParam().apply(changed);
    const Bytes digest = changed.digest();
    EXPECT_EQ(digest.size(), 32u);
    EXPECT_NE(digest, base.digest());
}

// The flipped bytes lie at different places, among them the last of the token and of viewerEph, so
// input that is cut short would show. The swaps keep all values and lengths and move only their
// positions. GoogleTest takes only letters, digits and underscores in these names, and each must
// be unique.
INSTANTIATE_TEST_SUITE_P(
    Transcript, TranscriptSensitivity,
    ::testing::Values(Change{"Token", [](auto& t) { t.token[15] ^= 1; }},
                      Change{"ViewerId", [](auto& t) { t.viewerId += 1; }},
                      Change{"ViewerPub", [](auto& t) { t.viewerPub[0] ^= 1; }},
                      Change{"ViewerEph", [](auto& t) { t.viewerEph[31] ^= 1; }},
                      Change{"HostId", [](auto& t) { t.hostId += 1; }},
                      Change{"HostPub", [](auto& t) { t.hostPub[7] ^= 1; }},
                      Change{"HostEph", [](auto& t) { t.hostEph[8] ^= 1; }},
                      Change{"Salt", [](auto& t) { t.salt[0] ^= 1; }},
                      Change{"Iterations", [](auto& t) { t.iterations += 1; }},
                      Change{"SidesSwapped",
                             [](auto& t) {
                                 // All three pairs are exchanged together, so the digest must tell
                                 // the viewer from the host even when the same two parties are
                                 // involved.
                                 std::swap(t.viewerId, t.hostId);
                                 std::swap(t.viewerPub, t.hostPub);
                                 std::swap(t.viewerEph, t.hostEph);
                             }},
                      Change{"IdentityAndEphemeralSwapped",
                             [](auto& t) {
                                 std::swap(t.viewerPub, t.viewerEph);
                             }}),
    [](const auto& info) { return info.param.name; });

TEST(SessionKeys, FourDistinctKeysEachDependingOnEveryInput) {
    const Bytes secret(32, 0x10), password(32, 0x20), transcript(32, 0x30);
    const SessionKeys keys = SessionKeys::derive(secret, password, transcript);
    EXPECT_EQ(keys.transcript, transcript);
    // A set merges equal entries, so a size of four means that no two keys are alike.
    const std::set<Bytes> distinct{keys.v2h, keys.h2v, keys.authV, keys.authH};
    EXPECT_EQ(distinct.size(), 4u);
    for (const Bytes& k : distinct) EXPECT_EQ(k.size(), 32u);

    // Starts as a copy of the password and differs in its last bit, 0x20 becoming 0x21. The second
    // derivation below thus tests a one-bit change of the password; the other two replace the
    // secret or the transcript entirely.
    Bytes other(32, 0x20);
    other[31] ^= 1;
    for (const SessionKeys& changed : {SessionKeys::derive(other, password, transcript),
                                       SessionKeys::derive(secret, other, transcript),
                                       SessionKeys::derive(secret, password, other)}) {
        EXPECT_NE(changed.v2h, keys.v2h);
        EXPECT_NE(changed.h2v, keys.h2v);
        EXPECT_NE(changed.authV, keys.authV);
        EXPECT_NE(changed.authH, keys.authH);
    }
    // The secret comes before the password key: swapping them is another key material.
    EXPECT_NE(SessionKeys::derive(password, secret, transcript).v2h, keys.v2h);
}

TEST(KeyAgreement, FreshPairsAgreeOnOneSecret) {
    KeyAgreement viewer, host;
    EXPECT_EQ(viewer.publicKey().size(), 32u);
    EXPECT_NE(viewer.publicKey(), host.publicKey());
    // Each side combines its own private key with the other's public key.
    auto a = viewer.agree(host.publicKey());
    auto b = host.agree(viewer.publicKey());
    // Stops the test if either side refused, since the results are dereferenced next.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->size(), 32u);
}

TEST(KeyAgreement, RefusesKeysOfWrongLength) {
    KeyAgreement k;
    // One byte short, one byte long and empty: a longer key must be refused, not cut to 32 bytes.
    // The private key below is held to the same length.
    EXPECT_FALSE(k.agree(Bytes(31, 9)).has_value());
    EXPECT_FALSE(k.agree(Bytes(33, 9)).has_value());
    EXPECT_FALSE(k.agree(Bytes{}).has_value());
    EXPECT_FALSE(KeyAgreement::fromPrivateKey(Bytes(31, 1)).has_value());
}

}  // namespace
}  // namespace pelix
