#include "server/connect_limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelix {
namespace {

constexpr uint64_t kSec = 1'000'000;
constexpr uint64_t kStart = 1000 * kSec;
constexpr uint32_t kMachine = 123456789;

RequestNonce nonceOf(uint8_t seed) {
    RequestNonce n{};
    n.fill(seed);
    return n;
}

struct Request {
    uint8_t nonce;
    uint64_t atSecond;
    bool allowed;
};

// The requests of one machine: `fill` new ones one second apart from kStart, then the listed steps.
struct Case {
    std::string name;
    size_t fill;
    std::vector<Request> then;
};

TEST(ConnectLimiter, ResentRequestsAreLetThroughAndNotCountedAgain) {
    const size_t limit = ConnectLimiter::kMaxPerWindow;
    const std::vector<Case> cases = {
        {"a resend below the limit leaves room for as many new ones",
         1,
         {{0, 20, true}, {0, 21, true}, {0, 22, true}, {1, 23, true}, {2, 24, true}, {3, 25, true}, {4, 26, true},
          {5, 27, true}, {6, 28, true}, {7, 29, true}, {8, 30, true}, {9, 31, true}, {10, 32, false}}},
        {"a resend of a counted request passes at the limit",
         limit,
         {{100, 20, false}, {0, 21, true}, {9, 22, true}, {100, 23, false}}},
        {"a refused request is not counted: free one window after the first",
         limit,
         {{100, 30, false}, {100, 59, false}, {100, 60, true}, {101, 60, false}}},
        {"a resend after its window is a new request",
         limit,
         {{0, 60, true}, {100, 60, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectLimiter limiter;
        for (size_t i = 0; i < c.fill; ++i) {
            ASSERT_TRUE(limiter.allow(kMachine, nonceOf(static_cast<uint8_t>(i)), kStart + i * kSec)) << i;
        }
        for (const auto& r : c.then) {
            EXPECT_EQ(limiter.allow(kMachine, nonceOf(r.nonce), kStart + r.atSecond * kSec), r.allowed)
                << "nonce " << int(r.nonce) << " at " << r.atSecond << " s";
        }
        // Another machine has a window of its own.
        EXPECT_TRUE(limiter.allow(kMachine + 1, nonceOf(0), kStart + 61 * kSec));
    }
}

}  // namespace
}  // namespace pelix
