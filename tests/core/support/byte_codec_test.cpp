/*
 * Pins the big-endian layout shared by ByteWriter and ByteReader and the way the reader fails: a
 * number read throws ProtoError, bytes() returns an empty optional, and neither moves the
 * position.
 */
#include "core/support/byte_codec.h"

#include <gtest/gtest.h>

namespace pelix {
namespace {

TEST(ByteReader, ShortNumberReadLeavesPositionForShorterRead) {
    Bytes data{0x01, 0x02, 0x03};
    ByteReader r(data);
    EXPECT_THROW(r.u32(), ProtoError);
    try {
        r.u32();
    } catch (const ProtoError& e) {
        EXPECT_EQ(e.kind(), ProtoError::Kind::short_);
    }
    EXPECT_EQ(r.pos(), 0u);
    EXPECT_FALSE(r.bytes(4).has_value());
    EXPECT_EQ(r.pos(), 0u);
    // Works because the failed reads above consumed nothing: this takes 01 02 and leaves one byte,
    // too few for another u16 but enough for u8.
    EXPECT_EQ(r.u16(), 0x0102);
    EXPECT_THROW(r.u16(), ProtoError);
    EXPECT_EQ(r.u8(), 0x03);
    EXPECT_THROW(r.u8(), ProtoError);
    EXPECT_TRUE(r.rest().empty());
}

TEST(ByteReader, BytesTakesExactRun) {
    Bytes data{9, 8, 7};
    ByteReader r(data);
    auto three = r.bytes(3);
    ASSERT_TRUE(three.has_value());
    EXPECT_EQ(*three, data);
    EXPECT_TRUE(r.atEnd());
}

TEST(ByteCodec, RoundTripBigEndian) {
    ByteWriter w;
    w.u8(0xAB).u16(0x1234).u32(0xDEADBEEF).u64(0x0102030405060708ULL).bytes(Bytes{1, 2});
    const Bytes expected{0xAB, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2};
    EXPECT_EQ(w.data(), expected);
    ByteReader r(w.data());
    EXPECT_EQ(r.u8(), 0xAB);
    EXPECT_EQ(r.u16(), 0x1234);
    EXPECT_EQ(r.u32(), 0xDEADBEEFu);
    EXPECT_EQ(r.u64(), 0x0102030405060708ULL);
    EXPECT_EQ(r.rest(), (Bytes{1, 2}));
}

}  // namespace
}  // namespace pelix
