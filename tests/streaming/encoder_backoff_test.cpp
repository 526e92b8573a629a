/*
 * Drives EncoderBackoff with made-up times, so no real waiting is needed. Each failure must block
 * tries for its wait, and a success must clear the count, the quiet state and the wait.
 */
#include "streaming/encoder_backoff.h"

#include <gtest/gtest.h>

namespace pelix {
namespace {

TEST(EncoderBackoff, WaitDoublesUpToEightSecondsAndEndsWithASuccess) {
    EncoderBackoff backoff;
    EXPECT_TRUE(backoff.mayTry(0));
    EXPECT_FALSE(backoff.quiet());

    struct Failure {
        uint64_t at;
        uint64_t wait;
    };
    // Times are in microseconds. Each failure comes exactly when the previous wait ends: 1'500'000
    // + 1'000'000 = 2'500'000. The last two rows show the wait staying at its cap.
    const std::vector<Failure> failures = {
        {1'000'000, 500'000}, {1'500'000, 1'000'000}, {2'500'000, 2'000'000},  {4'500'000, 4'000'000},
        {8'500'000, 8'000'000}, {16'500'000, 8'000'000}, {24'500'000, 8'000'000},
    };
    for (const Failure& f : failures) {
        ASSERT_TRUE(backoff.mayTry(f.at));
        backoff.failed(f.at);
        EXPECT_TRUE(backoff.quiet());
        EXPECT_FALSE(backoff.mayTry(f.at + f.wait - 1)) << "failure at " << f.at;
        EXPECT_TRUE(backoff.mayTry(f.at + f.wait)) << "failure at " << f.at;
    }
    EXPECT_EQ(backoff.failures(), int(failures.size()));
    backoff.succeeded();
    EXPECT_EQ(backoff.failures(), 0);
    EXPECT_FALSE(backoff.quiet());
    EXPECT_TRUE(backoff.mayTry(0));
}

}  // namespace
}  // namespace pelix
