/*
 * Checks plane geometry, size limits, ownership and copying of pictures in the NV12, BGRA and I420
 * layouts. Pictures come either from allocate(), which provides aligned rows, or from wrap(),
 * which takes existing planes and an owner to hold; both give a false result for arguments they
 * refuse. copyFrom() then moves pixels between two such pictures.
 */
#include "streaming/picture.h"

#include <gtest/gtest.h>

namespace pelix {
namespace {

// A picture size with the layout expected for it. BGRA rows leave rows1 and bytes1 at 0, since the
// loop over later planes never runs for a single plane.
struct Geometry {
    PixelFormat format;
    int width;
    int height;
    int planes;
    int rows1;   // rows of the second plane (and third)
    int bytes0;  // pixel bytes per row of each plane
    int bytes1;
};

TEST(Picture, PlanesCoverOddSizesAndRowsAreAligned) {
    // Halved chroma sizes round up: 1921x1081 gives 541 rows of 961 samples, which is 961 bytes
    // per I420 plane but 1922 for NV12's interleaved pairs, one more than its luma row.
    const std::vector<Geometry> cases = {
        {PixelFormat::nv12, 4, 2, 2, 1, 4, 4},
        {PixelFormat::nv12, 3, 3, 2, 2, 3, 4},
        {PixelFormat::nv12, 1921, 1081, 2, 541, 1921, 1922},
        {PixelFormat::bgra, 3, 5, 1, 0, 12, 0},
        {PixelFormat::i420, 4, 2, 3, 1, 4, 2},
        {PixelFormat::i420, 1921, 1081, 3, 541, 1921, 961},
    };
    for (const Geometry& g : cases) {
        auto picture = Picture::allocate(g.format, g.width, g.height);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->planeCount(), g.planes);
        EXPECT_EQ(picture->rowBytes(0), g.bytes0);
        EXPECT_EQ(picture->planeRows(0), g.height);
        for (int i = 0; i < g.planes; ++i) {
            EXPECT_GE(picture->stride(i), picture->rowBytes(i));
            EXPECT_EQ(picture->stride(i) % 64, 0);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(picture->plane(i)) % 64, 0u);
            // Every byte of every plane is writable.
            std::fill_n(picture->plane(i), size_t(picture->stride(i)) * picture->planeRows(i), uint8_t{7});
        }
        for (int i = 1; i < g.planes; ++i) {
            EXPECT_EQ(picture->planeRows(i), g.rows1);
            EXPECT_EQ(picture->rowBytes(i), g.bytes1);
        }
    }
}

TEST(Picture, RefusesSizesOutsideTheLimits) {
    for (auto [w, h] : std::vector<std::pair<int, int>>{{0, 10}, {10, 0}, {-4, 10}, {Picture::kMaxSide + 1, 2}}) {
        EXPECT_FALSE(Picture::allocate(PixelFormat::nv12, w, h)) << w << "x" << h;
    }
    EXPECT_TRUE(Picture::allocate(PixelFormat::bgra, 1, 1));
}

TEST(Picture, WrapKeepsTheOwnerAliveAndChecksThePlanes) {
    // Four luma rows of 64 bytes, then two chroma rows, which therefore start at byte 256.
    auto memory = std::make_shared<std::vector<uint8_t>>(64 * 4 + 64 * 2);
    std::weak_ptr<std::vector<uint8_t>> watch = memory;
    uint8_t* base = memory->data();

    // The refused calls receive copies of the pointer; one kept by mistake would make the final
    // expiry check fail.
    EXPECT_FALSE(Picture::wrap(PixelFormat::nv12, 64, 4, {base, nullptr}, {64, 64}, memory)) << "missing plane";
    EXPECT_FALSE(Picture::wrap(PixelFormat::nv12, 64, 4, {base, base + 256}, {63, 64}, memory)) << "stride too short";
    EXPECT_FALSE(Picture::wrap(PixelFormat::bgra, 64, 4, {base, nullptr}, {64, 0}, memory)) << "BGRA needs 256 bytes a row";

    // Moving the pointer leaves the picture as sole owner, so the weak pointer shows exactly when
    // it lets go.
    auto picture = Picture::wrap(PixelFormat::nv12, 64, 4, {base, base + 256}, {64, 64}, std::move(memory));
    ASSERT_TRUE(picture);
    EXPECT_FALSE(watch.expired());
    picture.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(Picture, CopyFromCopiesPixelsAcrossDifferentStrides) {
    // The 30 values are all different, so a byte taken from the wrong row or column shows up.
    std::vector<uint8_t> source(10 * 3);
    for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i);
    // A 2×3 BGRA picture: 8 bytes of pixels in rows 10 bytes apart.
    auto wrapped = Picture::wrap(PixelFormat::bgra, 2, 3, {source.data(), nullptr}, {10, 0}, nullptr);
    ASSERT_TRUE(wrapped);
    auto copy = Picture::allocate(PixelFormat::bgra, 2, 3);
    ASSERT_TRUE(copy->copyFrom(*wrapped));
    // Each side is indexed by its own stride, and bytes 8 and 9 of every source row are padding
    // left out of the comparison.
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 8; ++x) EXPECT_EQ(copy->plane(0)[y * copy->stride(0) + x], source[y * 10 + x]);
    }
    // A different width or a different format is refused.
    EXPECT_FALSE(copy->copyFrom(*Picture::allocate(PixelFormat::bgra, 3, 3)));
    EXPECT_FALSE(copy->copyFrom(*Picture::allocate(PixelFormat::nv12, 2, 3)));
}

}  // namespace
}  // namespace pelix
