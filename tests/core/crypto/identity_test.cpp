#include "core/crypto/identity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pelix {
namespace {

const Bytes kSeed(32, 0x5A);

TEST(Identity, StoredSeedRestoresTheSameKeyEveryTime) {
    Identity a(kSeed);
    Identity b(kSeed);
    EXPECT_EQ(a.publicKey(), b.publicKey());
    EXPECT_EQ(a.rawPrivateKey(), kSeed);
    EXPECT_EQ(a.publicKey().size(), 32u);
}

struct UnusableSeed {
    std::string name;
    std::optional<Bytes> raw;
};

// Cases are named by their label in test names, not by their bytes.
void PrintTo(const UnusableSeed& c, std::ostream* os) { *os << c.name; }

class IdentityFromUnusableSeed : public ::testing::TestWithParam<UnusableSeed> {};

TEST_P(IdentityFromUnusableSeed, YieldsAWorkingNewKey) {
    Identity a(GetParam().raw);
    Identity b(GetParam().raw);
    // Random, not derived from the bad bytes: two tries differ.
    EXPECT_NE(a.rawPrivateKey(), b.rawPrivateKey());
    EXPECT_EQ(a.rawPrivateKey().size(), 32u);
    const Bytes message = toBytes("REGISTER");
    const Bytes signature = a.sign(message);
    EXPECT_TRUE(Identity::verify(a.publicKey(), signature, message));
    EXPECT_FALSE(Identity::verify(b.publicKey(), signature, message));
    // The new key survives a round trip through its stored form.
    EXPECT_EQ(Identity(a.rawPrivateKey()).publicKey(), a.publicKey());
}

INSTANTIATE_TEST_SUITE_P(Identity, IdentityFromUnusableSeed,
                         ::testing::Values(UnusableSeed{"None", std::nullopt}, UnusableSeed{"Empty", Bytes{}},
                                           UnusableSeed{"ThirtyOneBytes", Bytes(31, 0x5A)},
                                           UnusableSeed{"ThirtyThreeBytes", Bytes(33, 0x5A)},
                                           UnusableSeed{"SixtyFourBytes", Bytes(64, 0x5A)}),
                         [](const auto& info) { return info.param.name; });

struct VerifyCase {
    std::string name;
    int publicKeyLength;  // bytes kept of the real key (32: all), or -1 for a key that is no curve point
    int signatureLength;  // bytes kept of the real signature
    int flipSignatureByte;
    bool changeMessage;
};

// Cases are named by their label in test names, not by their bytes.
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class IdentityVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(IdentityVerify, RefusesEveryMalformedOrWrongInput) {
    const VerifyCase& c = GetParam();
    Identity identity(kSeed);
    Bytes message = toBytes("HELLO fields");
    Bytes signature = identity.sign(message);
    Bytes key = identity.publicKey();

    if (c.publicKeyLength < 0) {
        key = Bytes(32, 0);
        key[0] = 2;  // y = 2 has no x on the curve
    }
    else key.resize(size_t(c.publicKeyLength));
    signature.resize(size_t(c.signatureLength));
    if (c.flipSignatureByte >= 0) signature[size_t(c.flipSignatureByte)] ^= 0x01;
    if (c.changeMessage) message.push_back('!');

    const bool valid = c.publicKeyLength == 32 && c.signatureLength == 64 && c.flipSignatureByte < 0 && !c.changeMessage;
    EXPECT_EQ(Identity::verify(key, signature, message), valid);
}

INSTANTIATE_TEST_SUITE_P(Identity, IdentityVerify,
                         ::testing::Values(VerifyCase{"Genuine", 32, 64, -1, false},
                                           VerifyCase{"ShortSignature", 32, 63, -1, false},
                                           VerifyCase{"LongSignature", 32, 65, -1, false},
                                           VerifyCase{"EmptySignature", 32, 0, -1, false},
                                           VerifyCase{"ShortKey", 31, 64, -1, false},
                                           VerifyCase{"EmptyKey", 0, 64, -1, false},
                                           VerifyCase{"KeyNotOnCurve", -1, 64, -1, false},
                                           VerifyCase{"FlippedR", 32, 64, 0, false},
                                           VerifyCase{"FlippedS", 32, 64, 40, false},
                                           VerifyCase{"OtherMessage", 32, 64, -1, true}),
                         [](const auto& info) { return info.param.name; });

TEST(Identity, ZeroSignatureStandInNeverVerifies) {
    // Callers send 64 zero bytes when signing fails; the receiver must refuse them.
    Identity identity(kSeed);
    EXPECT_FALSE(Identity::verify(identity.publicKey(), Bytes(64, 0), toBytes("x")));
    EXPECT_FALSE(Identity::verify(identity.publicKey(), Bytes(64, 0), Bytes{}));
}

TEST(Identity, SignsEmptyAndLongMessages) {
    Identity identity(kSeed);
    for (const Bytes& message : {Bytes{}, Bytes(100'000, 0x42)}) {
        const Bytes signature = identity.sign(message);
        ASSERT_EQ(signature.size(), 64u);
        EXPECT_NE(signature, Bytes(64, 0));
        EXPECT_TRUE(Identity::verify(identity.publicKey(), signature, message));
    }
}

}  // namespace
}  // namespace pelix
