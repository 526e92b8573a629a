/*
 * Seals packets with one crypto session and opens them with its counterpart, checking layout,
 * counters, tampering and replay. The two sessions hold the same pair of 32-byte keys in swapped
 * order, so what one sends under its first key the other opens under its second. Sealing advances
 * the sender's counter, while a successful open updates the receiver's count and replay window, so
 * the order of calls within a test matters. The fixture is built anew for each test, which is why
 * expected counters start at 1.
 */
#include "core/crypto/crypto_session.h"

#include "core/support/byte_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <thread>
#include <vector>

namespace pelix {
namespace {

// Skips the leading 0x50, four sid bytes and the direction byte, then reads the counter from bytes
// 6 to 13, most significant first. The packet must hold at least those 14 bytes.
uint64_t counterOf(const Bytes& packet) {
    ByteReader r(ByteView(packet).subspan(6, 8));
    return r.u64();
}

// A viewer and a host session with matching keys, as the password proof creates them.
struct SessionPair : ::testing::Test {
    // Four different bytes, so that a wrong byte order in the header shows up in PacketLayout.
    static constexpr uint32_t kSid = 0xA1B2C3D4;
    Bytes v2h = Bytes(32, 0x11);
    Bytes h2v = Bytes(32, 0x22);
    // The first key is for sending and the second for receiving, so the host below takes them the
    // other way round.
    CryptoSession viewer{kSid, v2h, h2v, true};
    CryptoSession host{kSid, h2v, v2h, false};

    // A failed seal records a failure and yields an empty packet, so callers can go on without
    // dereferencing an empty optional.
    Bytes sealed(CryptoSession& s, const Bytes& plaintext) {
        auto packet = s.seal(plaintext);
        EXPECT_TRUE(packet.has_value());
        return packet.value_or(Bytes{});
    }
};

TEST_F(SessionPair, PacketLayout) {
    const Bytes plaintext{6, 1, 2, 3};
    const Bytes v = sealed(viewer, plaintext);
    const Bytes h = sealed(host, plaintext);
    // The overhead is a 14-byte header plus a 16-byte tag, so 4 bytes of plaintext make a packet
    // of 34.
    ASSERT_EQ(v.size(), plaintext.size() + 30);
    const Bytes viewerHeader{0x50, 0xA1, 0xB2, 0xC3, 0xD4, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Only the direction byte differs from the viewer's header: each side counts its own packets,
    // so the host also starts at 1.
    const Bytes hostHeader{0x50, 0xA1, 0xB2, 0xC3, 0xD4, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(Bytes(v.begin(), v.begin() + 14), viewerHeader);
    EXPECT_EQ(Bytes(h.begin(), h.begin() + 14), hostHeader);
    EXPECT_EQ(viewer.sid(), kSid);
}

TEST_F(SessionPair, RoundTripsBothWaysWithRisingCounters) {
    for (const Bytes& plaintext : {Bytes{}, Bytes{1}, Bytes(1200, 0xAB)}) {
        auto atHost = host.open(sealed(viewer, plaintext));
        ASSERT_TRUE(atHost.has_value());
        EXPECT_EQ(atHost->plaintext, plaintext);
        auto atViewer = viewer.open(sealed(host, plaintext));
        ASSERT_TRUE(atViewer.has_value());
        EXPECT_EQ(atViewer->plaintext, plaintext);
    }
    EXPECT_EQ(host.received(), 3u);
    EXPECT_EQ(host.replay().highest, 3u);
    EXPECT_EQ(viewer.received(), 3u);
}

// The buffer-keeping forms agree with the plain ones: one packet buffer sealed into over and over
// (longer and shorter plaintexts), opened where it lies; a refused packet in between (a flipped
// tag) leaves the kept cipher contexts fit for the next one.
TEST_F(SessionPair, SealIntoAndOpenInPlaceReuseTheirBuffers) {
    Bytes packet;
    uint64_t expected = 0;
    for (const Bytes& plaintext : {Bytes(1200, 0xAB), Bytes{7}, Bytes{}, Bytes(1109, 0x5A)}) {
        ASSERT_TRUE(viewer.sealInto(plaintext, packet));
        ++expected;
        ASSERT_EQ(packet.size(), plaintext.size() + 30);
        EXPECT_EQ(counterOf(packet), expected);

        // The forgery carries the same counter as the genuine packet. If its refusal marked that
        // counter, the open of the copy below would fail.
        Bytes forged = packet;
        forged.back() ^= 1;
        EXPECT_FALSE(host.openInPlace(forged).has_value());

        Bytes copy = packet;
        EXPECT_EQ(host.open(copy)->plaintext, plaintext);  // the plain form, on a copy
        // Sealed again because the host has already accepted the previous counter and would refuse
        // it as a repeat. Each pass thus uses two counters, and the four passes end at 8.
        ASSERT_TRUE(viewer.sealInto(plaintext, packet));
        ++expected;
        auto counter = host.openInPlace(packet);
        ASSERT_TRUE(counter.has_value());
        EXPECT_EQ(*counter, expected);
        EXPECT_EQ(packet, plaintext);
    }
    EXPECT_EQ(host.received(), expected);
}

TEST_F(SessionPair, SamePlaintextTwiceGivesTwoPacketsEachOpeningOnce) {
    const Bytes plaintext{7, 9, 9};
    const Bytes first = sealed(viewer, plaintext);
    const Bytes second = sealed(viewer, plaintext);
    EXPECT_EQ(counterOf(first), 1u);
    EXPECT_EQ(counterOf(second), 2u);
    // The headers are left out because their counters differ anyway; the encrypted part must
    // differ too.
    EXPECT_NE(Bytes(first.begin() + 14, first.end()), Bytes(second.begin() + 14, second.end()));

    // Opening the newer packet first puts counter 1 below the highest seen, where it must still be
    // accepted because it has not been used.
    auto b = host.open(second);
    auto a = host.open(first);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->counter, 1u);
    EXPECT_EQ(b->counter, 2u);
    EXPECT_FALSE(host.open(first).has_value());
    EXPECT_FALSE(host.open(second).has_value());
    EXPECT_EQ(host.received(), 2u);
}

TEST_F(SessionPair, ArrivalOrderFiveThreeFourThree) {
    std::vector<Bytes> packets;
    for (int i = 1; i <= 5; ++i) packets.push_back(sealed(viewer, Bytes{uint8_t(i)}));
    EXPECT_TRUE(host.open(packets[4]).has_value());
    EXPECT_TRUE(host.open(packets[2]).has_value());
    EXPECT_TRUE(host.open(packets[3]).has_value());
    EXPECT_FALSE(host.open(packets[2]).has_value());
    EXPECT_EQ(host.received(), 3u);
    EXPECT_EQ(host.replay().highest, 5u);
    EXPECT_EQ(host.repeated(), 1u);
}

// Only an authentic second copy of a packet already opened counts as a repeat.
TEST_F(SessionPair, RepeatsAreCountedOnlyWhenAuthentic) {
    const Bytes first = sealed(viewer, Bytes{1});
    ASSERT_TRUE(host.open(first).has_value());
    EXPECT_FALSE(host.open(first).has_value());
    EXPECT_EQ(host.repeated(), 1u);
    Bytes forged = first;
    forged.back() ^= 1;
    EXPECT_FALSE(host.open(forged).has_value());
    const Bytes never = sealed(viewer, Bytes{2});
    Bytes forgedNew = never;
    forgedNew.back() ^= 1;
    EXPECT_FALSE(host.open(forgedNew).has_value());
    EXPECT_EQ(host.repeated(), 1u) << "a forged copy or a forged new packet is no repeat";
    EXPECT_EQ(host.received(), 1u);

    // A counter so old that its bit has left the ring cannot be told apart: refused, not counted.
    host.open(sealed(viewer, Bytes{2}));
    // This sets the last counter used, so the next seal takes 70,001. Counter 1 then lies 70,000
    // below the highest, beyond the 65,536 counters the ring spans.
    viewer.setCounterForTest(70'000);
    ASSERT_TRUE(host.open(sealed(viewer, Bytes{3})).has_value());
    EXPECT_FALSE(host.open(first).has_value());
    EXPECT_EQ(host.repeated(), 1u);
}

TEST_F(SessionPair, EmptyPlaintextIsThirtyBytesAndTwentyNineIsRefused) {
    const Bytes packet = sealed(viewer, {});
    ASSERT_EQ(packet.size(), 30u);
    const Bytes truncated(packet.begin(), packet.end() - 1);
    EXPECT_FALSE(host.open(truncated).has_value());
    EXPECT_FALSE(host.open(Bytes{}).has_value());
    auto opened = host.open(packet);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->plaintext.empty());
}

TEST_F(SessionPair, EveryFlippedBitIsRefusedAndChangesNothing) {
    const Bytes packet = sealed(viewer, Bytes{16, 'a', 'b', 'c'});
    // The loop covers header, ciphertext and tag: 34 bytes give 272 altered packets. Some flips
    // turn the counter into a huge value, which must not move the replay window, so highest stays
    // 0.
    for (size_t byte = 0; byte < packet.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes tampered = packet;
            tampered[byte] ^= uint8_t(1u << bit);
            ASSERT_FALSE(host.open(tampered).has_value()) << "byte " << byte << " bit " << bit;
        }
    }
    EXPECT_EQ(host.received(), 0u);
    EXPECT_EQ(host.replay().highest, 0u);
    // The untouched packet still opens: the failures marked nothing.
    EXPECT_TRUE(host.open(packet).has_value());
}

TEST_F(SessionPair, OwnDirectionIsRefused) {
    // A packet reflected back to its sender carries the sender's own direction.
    const Bytes own = sealed(viewer, Bytes{6});
    EXPECT_FALSE(viewer.open(own).has_value());
    // Even a peer that knows the key cannot use the wrong direction byte.
    CryptoSession wrongSide(kSid, v2h, h2v, false);
    EXPECT_FALSE(viewer.open(sealed(wrongSide, Bytes{6})).has_value());
    EXPECT_EQ(viewer.received(), 0u);
}

TEST_F(SessionPair, WrongKeyIsRefused) {
    // Same sid and direction as the viewer, with another sending key, so the header gives no
    // ground for refusal and the tag has to.
    CryptoSession stranger(kSid, Bytes(32, 0x99), h2v, true);
    EXPECT_FALSE(host.open(sealed(stranger, Bytes{6})).has_value());
}

TEST_F(SessionPair, SealingStopsBeforeTheCounterWraps) {
    // Leaves exactly one counter, the maximum. Going on would wrap to 0 and then repeat counters
    // under the same key, so later seals must return nothing, and keep doing so.
    viewer.setCounterForTest(std::numeric_limits<uint64_t>::max() - 1);
    auto last = viewer.seal(Bytes{1});
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(counterOf(*last), std::numeric_limits<uint64_t>::max());
    EXPECT_FALSE(viewer.seal(Bytes{1}).has_value());
    EXPECT_FALSE(viewer.seal(Bytes{}).has_value());
}

TEST_F(SessionPair, ConcurrentSealsGetDistinctCounters) {
    constexpr int kPerThread = 1000;
    std::vector<Bytes> a, b;
    auto run = [&](std::vector<Bytes>& out) {
        // The threads share the viewer but fill separate vectors. A failed seal becomes an empty
        // packet, which the size check after the joins catches: 2 bytes of plaintext plus 30.
        for (int i = 0; i < kPerThread; ++i) out.push_back(viewer.seal(Bytes{4, uint8_t(i)}).value_or(Bytes{}));
    };
    std::thread t1(run, std::ref(a));
    std::thread t2(run, std::ref(b));
    t1.join();
    t2.join();

    std::set<uint64_t> counters;
    for (const auto* list : {&a, &b}) {
        for (const Bytes& p : *list) {
            ASSERT_EQ(p.size(), 32u);
            counters.insert(counterOf(p));
            ASSERT_TRUE(host.open(p).has_value());
        }
    }
    // With 2,000 distinct values, a smallest of 1 and a largest of 2,000 prove that no counter was
    // skipped or given out twice.
    ASSERT_EQ(counters.size(), 2u * kPerThread);
    EXPECT_EQ(*counters.begin(), 1u);
    EXPECT_EQ(*counters.rbegin(), 2u * kPerThread);
    EXPECT_EQ(host.received(), 2u * kPerThread);
}

TEST(CryptoSession, KeysMustBeThirtyTwoBytes) {
    EXPECT_THROW(CryptoSession(1, Bytes(31), Bytes(32), true), std::invalid_argument);
    EXPECT_THROW(CryptoSession(1, Bytes(32), Bytes(33), true), std::invalid_argument);
}

}  // namespace
}  // namespace pelix
