#include "core/wire/device_id.h"
#include "support/printable.h"

#include <gtest/gtest.h>

namespace pelix {
namespace {

TEST(DeviceId, FormatsThreeGroupsWithLeadingZeros) {
    EXPECT_EQ(formatDeviceId(7), "000 000 007");
    EXPECT_EQ(formatDeviceId(123456789), "123 456 789");
    EXPECT_EQ(formatDeviceId(1234567890), "123 456 7890");
}

struct ParseCase {
    const char* text;
    std::optional<uint32_t> expected;
};

// Cases are named by their label in test names, not by their bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << "\"" << printable(c.text) << "\""; }

class DeviceIdParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DeviceIdParse, KeepsOnlyNineAsciiDigits) {
    EXPECT_EQ(parseDeviceId(GetParam().text), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DeviceIdParse,
    ::testing::Values(ParseCase{"123 456 789", 123456789u}, ParseCase{"123-456-789", 123456789u},
                      ParseCase{"abc123456789xyz", 123456789u}, ParseCase{" 999999999\n", 999999999u},
                      ParseCase{"100000000", 100000000u}, ParseCase{"012 345 678", std::nullopt},
                      ParseCase{"12345678", std::nullopt}, ParseCase{"1234567890", std::nullopt},
                      ParseCase{"", std::nullopt},
                      // Nine full-width digits, then nine Arabic-Indic digits: not ASCII.
                      ParseCase{"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96\xef\xbc\x97"
                                "\xef\xbc\x98\xef\xbc\x99",
                                std::nullopt},
                      ParseCase{"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7\xd9\xa8\xd9\xa9",
                                std::nullopt},
                      // A digit with a combining acute accent (U+0301) is another character.
                      ParseCase{"123 456 789\xcc\x81", std::nullopt}, ParseCase{"123 456 7890\xcc\x81", 123456789u},
                      // Keycap sequences, with and without the emoji selector: digit, U+FE0F, U+20E3.
                      ParseCase{"1\xef\xb8\x8f\xe2\x83\xa3" "23 456 789", std::nullopt},
                      ParseCase{"1\xef\xb8\x8f\xe2\x83\xa3" "123 456 789", 123456789u},
                      ParseCase{"5\xe2\x83\xa3" "123 456 789", 123456789u},
                      // Invalid UTF-8 before the digits does not shift them.
                      ParseCase{"\xff\xfe" "123 456 789", 123456789u}));

}  // namespace
}  // namespace pelix
