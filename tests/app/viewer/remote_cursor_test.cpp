/*
 * Checks how a cursor is built from values and image bytes sent by the host: CursorGeometry::from
 * bounds the size and hot spot, and makeRemoteCursor answers with nothing when the bytes cannot be
 * read as an image.
 */
#include "app/viewer/remote_cursor.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace pelix {
namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

TEST(RemoteCursor, SizeAndHotSpotFromTheWireAreBounded) {
    struct Case {
        float hx, hy, w, h;
        CursorGeometry expected;
    };
    const QSize png(32, 32);
    // One bad extent discards both, so a width of nan with a height of 16 gives 32x32 and not
    // 32x16. The hot spot is then held between 0 and the size minus one: 40 becomes 15 in a width
    // of 16. An infinite coordinate becomes 0, while a huge finite one goes to the far edge, 19 of
    // 20 rows.
    const std::vector<Case> cases = {
        {4, 5, 16, 16, {{16, 16}, {4, 5}}},
        {4, 5, nan, 16, {{32, 32}, {4, 5}}},      // not finite: the image's own size
        {4, 5, 16, inf, {{32, 32}, {4, 5}}},
        {4, 5, 0, 16, {{32, 32}, {4, 5}}},        // not positive
        {4, 5, -3, -3, {{32, 32}, {4, 5}}},
        {4, 5, 1e9f, 16, {{32, 32}, {4, 5}}},     // absurd
        {40, 3, 16, 16, {{16, 16}, {15, 3}}},     // hot spot clamped into the image
        {-7, nan, 16, 16, {{16, 16}, {0, 0}}},
        {inf, 1e12f, 24, 20, {{24, 20}, {0, 19}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CursorGeometry::from(png, c.hx, c.hy, c.w, c.h), c.expected) << c.hx << " " << c.w << " " << c.h;
    }
}

TEST(RemoteCursor, OnlyReadableImagesMakeACursor) {
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::black);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // The PNG is encoded in memory, so the positive case goes through real decoding and needs no
    // image file.
    Bytes bytes(png.begin(), png.end());
    auto cursor = makeRemoteCursor(bytes, 3, 4, 8, 8);
    ASSERT_TRUE(cursor.has_value());
    EXPECT_EQ(cursor->hotSpot(), QPoint(3, 4));
    EXPECT_FALSE(makeRemoteCursor(Bytes{1, 2, 3}, 0, 0, 8, 8).has_value());
    EXPECT_FALSE(makeRemoteCursor(Bytes{}, 0, 0, 8, 8).has_value());
}

}  // namespace
}  // namespace pelix
