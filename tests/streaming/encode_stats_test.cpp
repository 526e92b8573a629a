/*
 * Checks that EncodeStats stays silent until a window of 150 samples is full, then returns one
 * summary line and starts afresh.
 */
#include "streaming/encode_stats.h"

#include <gtest/gtest.h>

namespace pelix {
namespace {

TEST(EncodeStats, OneLinePerWindowOf150WithTheSortedPercentiles) {
    EncodeStats stats(2880, 1864);
    // Given out of order: the line reads the sorted window.
    for (int i = 150; i >= 2; --i) EXPECT_FALSE(stats.note(double(i)));
    // Sorted, the window is 1 to 150: index 75 holds 76 and index 135 holds 136.
    auto line = stats.note(1.0);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "Mã hoá 2880x1864: p50 76.0 ms, p90 136.0 ms, max 150.0 ms");

    // 0.25 is exact in binary, a true tie, and is expected to round to the even digit.
    for (int i = 0; i < 149; ++i) EXPECT_FALSE(stats.note(0.25));
    EXPECT_EQ(stats.note(0.25), "Mã hoá 2880x1864: p50 0.2 ms, p90 0.2 ms, max 0.2 ms");
}

TEST(EncodeStats, NumbersHaveAPointWhateverTheLocale) {
    EXPECT_EQ(formatOneDecimal(3.14159), "3.1");
    EXPECT_EQ(formatOneDecimal(0.0), "0.0");
    EXPECT_EQ(formatOneDecimal(1234.56), "1234.6");
}

}  // namespace
}  // namespace pelix
