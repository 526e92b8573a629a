#include "server/connect_limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelix {
namespace {

constexpr uint64_t kSec = 1'000'000;
constexpr uint64_t kStart = 1000 * kSec;
constexpr uint32_t kMachine = 123456789;
constexpr uint32_t kAddress = 0x0a000001;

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
            ASSERT_TRUE(limiter.allow(kMachine, nonceOf(static_cast<uint8_t>(i)), kAddress, kStart + i * kSec)) << i;
        }
        for (const auto& r : c.then) {
            EXPECT_EQ(limiter.allow(kMachine, nonceOf(r.nonce), kAddress, kStart + r.atSecond * kSec), r.allowed)
                << "nonce " << int(r.nonce) << " at " << r.atSecond << " s";
        }
        // Another machine has a window of its own.
        EXPECT_TRUE(limiter.allow(kMachine + 1, nonceOf(0), kAddress, kStart + 61 * kSec));
    }
}

// Fresh machine codes cost nothing to register, so one address asking with many of them is
// limited as a whole; their resends still pass, and another address is not affected.
TEST(ConnectLimiter, OneAddressIsLimitedWhateverMachinesItNames) {
    ConnectLimiter limiter;
    const size_t limit = ConnectLimiter::kMaxPerAddress;
    for (size_t i = 0; i < limit; ++i) {
        ASSERT_TRUE(limiter.allow(kMachine + static_cast<uint32_t>(i), nonceOf(1), kAddress, kStart + i * kSec)) << i;
    }
    EXPECT_FALSE(limiter.allow(kMachine + 1000, nonceOf(1), kAddress, kStart + 40 * kSec));
    EXPECT_TRUE(limiter.allow(kMachine, nonceOf(1), kAddress, kStart + 40 * kSec));  // a resend
    EXPECT_TRUE(limiter.allow(kMachine + 1000, nonceOf(1), kAddress + 1, kStart + 40 * kSec));
    // One window after the first request, its place is free again.
    EXPECT_TRUE(limiter.allow(kMachine + 1001, nonceOf(1), kAddress, kStart + 60 * kSec));
    EXPECT_FALSE(limiter.allow(kMachine + 1002, nonceOf(1), kAddress, kStart + 60 * kSec));
}

}  // namespace
}  // namespace pelix
