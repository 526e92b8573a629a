#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace pelix {

// Pixel layouts of captured and decoded images.
enum class PixelFormat : uint8_t {
    // Bi-planar 4:2:0 Y'CbCr, 8 bits, video range: a luma plane, then one plane of interleaved
    // Cb/Cr pairs at half width and half height (rounded up). What capture delivers and the encoder
    // takes without conversion; the default output of the decoder.
    nv12,
    // One plane of 4 bytes per pixel in the order blue, green, red, alpha.
    bgra,
    // Planar 4:2:0 Y'CbCr, 8 bits, video range: a luma plane, then a Cb and a Cr plane, each at
    // half width and half height (rounded up). How libavcodec's software decoders leave their
    // pictures: the viewer shows them from the decoder's own memory.
    i420,
};

// One image: its size, format, and up to three planes with their row strides. Shared by reference
// count (PictureRef) between capture, encoder, decoder and the viewer, so that no stage copies a
// frame it only reads. A picture never changes size or format; whoever holds the only reference
// may write its pixels. Not synchronised: hand it to another thread only through a queue or lock.
class Picture {
public:
    static constexpr int kMaxPlanes = 3;
    // Larger pictures are refused: no display has them, and the product of the sides stays far
    // from overflowing the size arithmetic.
    static constexpr int kMaxSide = 16384;

    // A picture with its own memory, rows aligned to 64 bytes, contents unspecified. None for a
    // side below 1 or above kMaxSide.
    static std::shared_ptr<Picture> allocate(PixelFormat format, int width, int height);

    // A picture over memory that someone else owns (a shared-memory segment, a codec's frame);
    // `owner` is kept alive as long as the picture. None when the size or a plane is invalid
    // (a null plane, or a stride shorter than one row of pixels).
    static std::shared_ptr<Picture> wrap(PixelFormat format, int width, int height,
                                         std::array<uint8_t*, kMaxPlanes> planes,
                                         std::array<int, kMaxPlanes> strides,
                                         std::shared_ptr<const void> owner);

    PixelFormat format() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }

    int planeCount() const { return planeCount(format_); }
    uint8_t* plane(int index) { return planes_[index]; }
    const uint8_t* plane(int index) const { return planes_[index]; }
    int stride(int index) const { return strides_[index]; }
    // Rows of a plane, and bytes of pixel data in each of its rows (without stride padding).
    int planeRows(int index) const { return planeRows(format_, index, height_); }
    int rowBytes(int index) const { return rowBytes(format_, index, width_); }

    // Copies the pixels of a picture of the same format and size, row by row; false (nothing
    // copied) when format or size differ.
    bool copyFrom(const Picture& source);

    static int planeCount(PixelFormat format);
    static int planeRows(PixelFormat format, int index, int height);
    static int rowBytes(PixelFormat format, int index, int width);

    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

private:
    Picture() = default;

    PixelFormat format_ = PixelFormat::nv12;
    int width_ = 0;
    int height_ = 0;
    std::array<uint8_t*, kMaxPlanes> planes_{};
    std::array<int, kMaxPlanes> strides_{};
    std::shared_ptr<const void> owner_;
};

// A picture as the stages hand it on: read-only for everyone who receives it.
using PictureRef = std::shared_ptr<const Picture>;

// The rows `begin` up to `end` (not included) of a picture.
struct PictureRows {
    int begin = 0;
    int end = 0;
    bool operator==(const PictureRows&) const = default;
};

}  // namespace pelix
