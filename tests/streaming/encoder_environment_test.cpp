/*
 * Sets EncoderEnvironment's optional text fields directly, leaving the process environment alone,
 * and checks how the accessors and the decimal parser read good, malformed and absent text.
 */
#include "streaming/encoder_environment.h"

#include <gtest/gtest.h>

namespace pelix {
namespace {

TEST(EncoderEnvironment, RealTimeMode) {
    // Matching is exact: only "1" and an absent value give true, "unset" gives an empty optional,
    // and the other texts listed, "UNSET" among them, give false.
    const std::vector<std::pair<std::optional<std::string>, std::optional<bool>>> cases = {
        {std::nullopt, true}, {"unset", std::nullopt}, {"1", true}, {"0", false},
        {"true", false},      {"", false},             {"UNSET", false},
    };
    for (const auto& [value, mode] : cases) {
        EncoderEnvironment env;
        env.realTime = value;
        EXPECT_EQ(env.realTimeMode(), mode) << value.value_or("(absent)");
    }
}

TEST(EncoderEnvironment, FrameRates) {
    const std::vector<std::tuple<std::optional<std::string>, int64_t, std::optional<int64_t>>> cases = {
        // value, expected frame rate, maximum real-time frame rate
        {std::nullopt, 240, std::nullopt},
        {"", 240, std::nullopt},
        {"+120", 120, 120},
        {"-30", -30, -30},
        {"0", 0, 0},
        {"12a", 240, std::nullopt},
        {"1.5", 240, std::nullopt},
        {" 60", 240, std::nullopt},
        {"+-5", 240, std::nullopt},
        {"99999999999999999999", 240, std::nullopt},
    };
    for (const auto& [value, expected, maximum] : cases) {
        EncoderEnvironment env;
        // One text feeds both fields because the accessors differ in their fallback: "12a" gives
        // 240 from one and no value from the other, while "-30" passes through both.
        env.expectedFrameRate = value;
        env.maxRealTimeRate = value;
        EXPECT_EQ(env.expectedFrames(), expected) << value.value_or("(absent)");
        EXPECT_EQ(env.maxRealTimeFrames(), maximum) << value.value_or("(absent)");
    }
}

TEST(EncoderEnvironment, DecimalIntegerLimits) {
    EXPECT_EQ(parseDecimalInteger("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parseDecimalInteger("+9223372036854775807"), INT64_MAX);
    // One above INT64_MAX must be refused, not wrapped to a negative number.
    EXPECT_EQ(parseDecimalInteger("9223372036854775808"), std::nullopt);
    EXPECT_EQ(parseDecimalInteger("-"), std::nullopt);
    EXPECT_EQ(parseDecimalInteger("--1"), std::nullopt);
}

}  // namespace
}  // namespace pelix
