/*
 * Checks Base64 in both directions, comparison of byte strings, random values and SHA-256 fed in
 * pieces. One table drives the Base64 test: an entry either names the bytes it decodes to or must
 * be refused. The random checks rest on odds rather than fixed output, and the hasher is compared
 * with the one-call digest.
 */
#include "core/crypto/crypto_util.h"
#include "support/printable.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pelix {
namespace {

struct Base64Case {
    std::string text;
    std::optional<std::string> decoded;  // none: must be refused
};

// Cases are named by their label in test names, not by their bytes.
void PrintTo(const Base64Case& c, std::ostream* os) { *os << "\"" << printable(c.text) << "\""; }

class Base64Decode : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Decode, StrictStandardAlphabetWithPadding) {
    const auto& c = GetParam();
    const auto got = CryptoUtil::base64Decode(c.text);
    if (!c.decoded) {
        EXPECT_FALSE(got.has_value());
        return;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, toBytes(*c.decoded));
    // Encoding must give back the very same text, so one byte string has one accepted spelling.
    // "Zh==" would also yield "f" if its unused bits were ignored, but "f" encodes to "Zg==".
    EXPECT_EQ(CryptoUtil::base64Encode(*got), c.text);
}

// The last entry passes its length explicitly, since a plain literal would end at the embedded
// zero byte and test "Zm" instead.
INSTANTIATE_TEST_SUITE_P(
    CryptoUtil, Base64Decode,
    ::testing::Values(
        // RFC 4648 section 10.
        Base64Case{"", ""}, Base64Case{"Zg==", "f"}, Base64Case{"Zm8=", "fo"}, Base64Case{"Zm9v", "foo"},
        Base64Case{"Zm9vYg==", "foob"}, Base64Case{"Zm9vYmE=", "fooba"}, Base64Case{"Zm9vYmFy", "foobar"},
        Base64Case{"+/+/", std::string("\xfb\xff\xbf", 3)},
        // Refused: wrong length, other alphabets, white space, misplaced or excess padding,
        // non-zero unused bits.
        Base64Case{"Zg", std::nullopt}, Base64Case{"Zg=", std::nullopt}, Base64Case{"Zm9vY", std::nullopt},
        Base64Case{"-_-_", std::nullopt}, Base64Case{"Zm9v\n", std::nullopt}, Base64Case{" Zm9", std::nullopt},
        Base64Case{"Zm 9", std::nullopt}, Base64Case{"Z===", std::nullopt}, Base64Case{"====", std::nullopt},
        Base64Case{"Zg==Zg==", std::nullopt}, Base64Case{"Z=g=", std::nullopt}, Base64Case{"Zh==", std::nullopt},
        Base64Case{"Zm9=", std::nullopt}, Base64Case{std::string("Zm\0v", 4), std::nullopt}));

TEST(CryptoUtil, Base64RoundTripsEveryLengthAndByte) {
    Bytes data;
    // The check comes before the append, so pass i tests i bytes, from 0 to 299. The appended
    // values fall from 255 to 0 and then wrap to 255, so the longer inputs contain every byte
    // value.
    for (int i = 0; i < 300; ++i) {
        const std::string text = CryptoUtil::base64Encode(data);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(CryptoUtil::base64Decode(text), data) << "length " << i;
        data.push_back(uint8_t(255 - i));
    }
}

TEST(CryptoUtil, ConstantTimeEqual) {
    EXPECT_TRUE(CryptoUtil::constantTimeEqual(Bytes{}, Bytes{}));
    EXPECT_TRUE(CryptoUtil::constantTimeEqual(Bytes(32, 7), Bytes(32, 7)));
    Bytes last(32, 7);
    // A difference in the final byte catches a comparison that stops early.
    last[31] = 8;
    EXPECT_FALSE(CryptoUtil::constantTimeEqual(Bytes(32, 7), last));
    EXPECT_FALSE(CryptoUtil::constantTimeEqual(Bytes(32, 7), Bytes(31, 7)));
    // The extra byte is zero, so a comparison that merely padded the shorter side would wrongly
    // call them equal.
    EXPECT_FALSE(CryptoUtil::constantTimeEqual(Bytes{}, Bytes(1, 0)));
}

TEST(CryptoUtil, RandomHasTheAskedLengthAndVaries) {
    EXPECT_TRUE(CryptoUtil::random(0).empty());
    const Bytes a = CryptoUtil::random(16), b = CryptoUtil::random(16);
    EXPECT_EQ(a.size(), 16u);
    EXPECT_NE(a, b);
}

TEST(CryptoUtil, RandomBelowStaysInRangeAndReachesEveryValue) {
    EXPECT_EQ(CryptoUtil::randomBelow(1), 0u);
    std::set<uint32_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const uint32_t v = CryptoUtil::randomBelow(31);
        ASSERT_LT(v, 31u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 31u);  // missing one in 2,000 draws has odds of about 1e-27
    for (int i = 0; i < 100; ++i) EXPECT_LT(CryptoUtil::randomBelow(900'000'000), 900'000'000u);
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
    Bytes whole;
    Sha256 hasher;
    // The sizes straddle SHA-256's 64-byte block: 1 and 63 together fill one exactly, 64 is a
    // whole one, and 65 leaves a byte over. The empty piece must change nothing.
    for (size_t piece : {0u, 1u, 63u, 64u, 65u, 1000u}) {
        Bytes chunk(piece, uint8_t(piece));
        hasher.update(chunk);
        whole.insert(whole.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(hasher.finish(), CryptoUtil::sha256(whole));
    // After finish the hasher starts over.
    EXPECT_EQ(hasher.finish(), CryptoUtil::sha256(Bytes{}));
}

}  // namespace
}  // namespace pelix
