/*
 * Checks the conversion of pictures to 32-bit pixels and the search for what changed between two
 * of them. Noise pictures in NV12, I420 and BGRA, some with padded rows, are converted one
 * rectangle at a time and compared with expectedImage of the whole picture. For changes, a picture
 * is compared with a copy altered at chosen bytes, and the answer must come in bands of 16 rows.
 * The prepare test joins the two pictures into a sequence: each call is judged against the picture
 * of the call before, so the order of calls matters there.
 */
#include "app/viewer/display_converter.h"

#include "test_frames.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace pelix {
namespace {

using test::copyOf;
using test::expectedImage;
using test::noisePicture;

struct ConvertCase {
    const char* label;
    PixelFormat format;
    int width, height, pad;
    QRect rect;
};

TEST(DisplayConverter, AnyRectangleComesOutAsInTheWholePicture) {
    const std::vector<ConvertCase> cases = {
        {"one pixel", PixelFormat::nv12, 1, 1, 0, {0, 0, 1, 1}},
        {"odd size, padded rows", PixelFormat::nv12, 17, 9, 13, {0, 0, 17, 9}},
        {"odd corner", PixelFormat::nv12, 17, 9, 13, {1, 1, 5, 3}},
        {"odd corner to the far edges", PixelFormat::nv12, 33, 35, 3, {3, 5, 30, 30}},
        {"even corner, odd extent", PixelFormat::nv12, 33, 35, 3, {2, 4, 31, 31}},
        {"last pixel", PixelFormat::nv12, 64, 36, 0, {63, 35, 1, 1}},
        {"i420 odd corner, padded rows", PixelFormat::i420, 17, 9, 13, {1, 1, 5, 3}},
        {"i420 even corner to the far edges", PixelFormat::i420, 33, 35, 3, {2, 4, 31, 31}},
        {"bgra", PixelFormat::bgra, 5, 3, 4, {1, 1, 3, 2}},
        {"bgra whole", PixelFormat::bgra, 7, 5, 12, {0, 0, 7, 5}},
    };
    constexpr uint32_t kCanary = 0x12345678;
    for (const auto& c : cases) {
        auto picture = noisePicture(c.format, c.width, c.height, c.pad, 3);
        const QImage expected = expectedImage(*picture);
        // Output rows wider than the rectangle, with a border that must stay as it was.
        const int stride = c.rect.width() + 3;
        // One spare row above and below, one spare pixel to the left and two to the right. For a
        // 5x3 rectangle the stride is 8 pixels and the buffer 8 * 5 = 40, with the first converted
        // pixel at index 8 + 1 = 9.
        std::vector<uint32_t> out(static_cast<size_t>(stride) * (c.rect.height() + 2), kCanary);
        ASSERT_TRUE(DisplayConverter::convert(*picture, c.rect, reinterpret_cast<uint8_t*>(out.data() + stride + 1),
                                              stride * 4))
            << c.label;
        for (int y = -1; y <= c.rect.height(); ++y) {
            for (int x = -1; x < stride - 1; ++x) {
                const uint32_t got = out[static_cast<size_t>(y + 1) * stride + x + 1];
                const bool inside = x >= 0 && y >= 0 && x < c.rect.width() && y < c.rect.height();
                // The rectangle's own corner is added back, so an odd corner must use the chroma
                // sample it has in the whole picture, not one counted from the rectangle's edge.
                const uint32_t want = inside ? expected.pixel(c.rect.x() + x, c.rect.y() + y) : kCanary;
                ASSERT_EQ(got, want) << c.label << " at " << x << "," << y;
            }
        }
    }
    // Rectangles that are empty or reach outside are refused.
    auto picture = noisePicture(PixelFormat::nv12, 16, 8, 0, 1);
    uint32_t out[256];
    // The picture is 16x8: no width, 10 + 7 = 17 columns, a negative left edge, and 6 + 3 = 9
    // rows. The 256 pixels of out, 16 to a row, would hold any of these sizes, so the refusal is
    // about the picture and not about the room.
    for (QRect bad : {QRect(0, 0, 0, 4), QRect(10, 0, 7, 4), QRect(-1, 0, 4, 4), QRect(0, 6, 4, 3)}) {
        EXPECT_FALSE(DisplayConverter::convert(*picture, bad, reinterpret_cast<uint8_t*>(out), 64));
    }
}

struct ChangedBandCase {
    const char* label;
    PixelFormat format;
    int width, height;
    std::function<void(Picture&)> change;
    std::vector<QRect> expected;
};

// Here x counts bytes in the plane's row, not pixels: NV12 chroma byte 7 belongs to pair 3, and a
// BGRA pixel starts at byte 4 * x. The exclusive or guarantees a different value whatever the
// noise put there.
void flip(Picture& p, int plane, int x, int y) {
    p.plane(plane)[static_cast<ptrdiff_t>(y) * p.stride(plane) + x] ^= 0x40;
}

TEST(DisplayConverter, ChangedRegionCoversEveryChangeInEvenBands) {
    // Columns are widened to even pairs and cut at the picture's edge; rows are widened to their
    // band. Luma (5, 3) gives columns 4-5 of rows 0-15. NV12 chroma byte 7 in row 9 covers columns
    // 6-7 and rows 18-19, hence the band at 16. At 17x17 the last band and the last pair are one
    // pixel each.
    const std::vector<ChangedBandCase> cases = {
        {"nothing", PixelFormat::nv12, 64, 48, [](Picture&) {}, {}},
        {"one luma pixel at odd coordinates", PixelFormat::nv12, 64, 48, [](Picture& p) { flip(p, 0, 5, 3); },
         {{4, 0, 2, 16}}},
        {"opposite corners", PixelFormat::nv12, 64, 48,
         [](Picture& p) {
             flip(p, 0, 0, 0);
             flip(p, 0, 63, 47);
         },
         {{0, 0, 2, 16}, {62, 32, 2, 16}}},
        {"chroma only: its pair of columns in both its rows", PixelFormat::nv12, 64, 48,
         [](Picture& p) { flip(p, 1, 7, 9); }, {{6, 16, 2, 16}}},
        {"two changes in one band: one span", PixelFormat::nv12, 64, 48,
         [](Picture& p) {
             // Columns 3 and 40 widen to 2-3 and 40-41, and the band reports everything from 2 to
             // 41, which is 40 columns.
             flip(p, 0, 3, 1);
             flip(p, 0, 40, 14);
         },
         {{2, 0, 40, 16}}},
        {"odd size: the last band and column are short", PixelFormat::nv12, 17, 17,
         [](Picture& p) { flip(p, 0, 16, 16); }, {{16, 16, 1, 1}}},
        {"chroma of the odd last column", PixelFormat::nv12, 17, 17, [](Picture& p) { flip(p, 1, 17, 8); },
         {{16, 16, 1, 1}}},
        {"i420 luma pixel", PixelFormat::i420, 64, 48, [](Picture& p) { flip(p, 0, 5, 3); }, {{4, 0, 2, 16}}},
        {"i420 Cb: its sample's two columns in both its rows", PixelFormat::i420, 64, 48,
         [](Picture& p) { flip(p, 1, 7, 9); }, {{14, 16, 2, 16}}},
        {"i420 Cr alone, and two samples apart", PixelFormat::i420, 64, 48,
         [](Picture& p) {
             // Samples 3 and 30 stand for columns 6-7 and 60-61, and chroma rows 20 and 23 for
             // rows 40-41 and 46-47. Both lie in the band at 32, so the span is 6 to 61: 56
             // columns.
             flip(p, 2, 3, 20);
             flip(p, 2, 30, 23);
         },
         {{6, 32, 56, 16}}},
        {"i420 chroma of the odd last column", PixelFormat::i420, 17, 17, [](Picture& p) { flip(p, 2, 8, 8); },
         {{16, 16, 1, 1}}},
        {"bgra pixel", PixelFormat::bgra, 10, 20, [](Picture& p) { flip(p, 0, 7 * 4 + 2, 17); }, {{6, 16, 2, 4}}},
    };
    for (const auto& c : cases) {
        auto before = noisePicture(c.format, c.width, c.height, 5, 9);
        auto after = copyOf(*before);
        c.change(*after);
        QRegion expected;
        // Regions are compared by the area they cover, so the order in which a case lists its
        // rectangles does not matter.
        for (const QRect& r : c.expected) expected += r;
        EXPECT_EQ(DisplayConverter::changedRegion(*before, *after), expected) << c.label;
    }
    // Padding between rows is not picture: a change there is none.
    auto before = noisePicture(PixelFormat::nv12, 17, 9, 8, 4);
    // Equal arguments must give equal noise; otherwise the two pictures would differ in more than
    // the padding.
    auto after = noisePicture(PixelFormat::nv12, 17, 9, 8, 4);
    flip(*after, 0, 20, 2);
    // 17 columns need 9 chroma pairs, 18 bytes, so byte 19 is padding although it lies beyond the
    // luma width by less than a pair.
    flip(*after, 1, 19, 4);
    EXPECT_TRUE(DisplayConverter::changedRegion(*before, *after).isEmpty());
    // Another size or format: everything.
    auto other = noisePicture(PixelFormat::nv12, 18, 9, 0, 4);
    // The answer has the size of the second picture, the one about to be shown: 18 columns, not
    // 17.
    EXPECT_EQ(DisplayConverter::changedRegion(*before, *other), QRegion(0, 0, 18, 9));
    auto bgra = noisePicture(PixelFormat::bgra, 17, 9, 0, 4);
    EXPECT_EQ(DisplayConverter::changedRegion(*before, *bgra), QRegion(0, 0, 17, 9));
    auto i420 = noisePicture(PixelFormat::i420, 17, 9, 0, 4);
    EXPECT_EQ(DisplayConverter::changedRegion(*before, *i420), QRegion(0, 0, 17, 9));
}

TEST(DisplayConverter, PreparedFramesCarryThePictureUncopiedAndWhatChanged) {
    DisplayConverter converter;
    auto first = noisePicture(PixelFormat::nv12, 64, 36, 0, 1);
    DisplayFrame a = converter.prepare(first);
    EXPECT_EQ(a.picture, first);
    EXPECT_TRUE(a.whole);
    EXPECT_EQ(a.videoSize, QSize(64, 36));

    auto second = copyOf(*first);
    flip(*second, 0, 30, 20);
    DisplayFrame b = converter.prepare(second);
    EXPECT_EQ(b.picture, second);
    EXPECT_FALSE(b.whole);
    // Luma (30, 20) widens to columns 30-31 of the band of rows 16-31.
    EXPECT_EQ(b.changed, QRegion(30, 16, 2, 16));

    // Another size: everything is new, and so it is after a picture in another format.
    DisplayFrame c = converter.prepare(noisePicture(PixelFormat::nv12, 32, 18, 0, 1));
    EXPECT_TRUE(c.whole);
    EXPECT_EQ(c.videoSize, QSize(32, 18));
    EXPECT_TRUE(converter.prepare(noisePicture(PixelFormat::bgra, 32, 18, 0, 1)).whole);
    // The picture before now has the same size and format, so there is something to compare with
    // again.
    EXPECT_FALSE(converter.prepare(noisePicture(PixelFormat::bgra, 32, 18, 0, 1)).whole);

    EXPECT_FALSE(converter.prepare(nullptr).picture);
}

}  // namespace
}  // namespace pelix
