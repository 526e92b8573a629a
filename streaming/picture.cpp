/*
 * Creates images and copies pixels between them. `allocate` lays all planes out in one aligned
 * block, while `wrap` checks and adopts planes that already exist; both leave an owner in the
 * picture that keeps the memory alive. The static size helpers define the layout of each format,
 * and allocation, checking and copying all rely on them.
 */
#include "streaming/picture.h"

#include <cstdlib>
#include <cstring>

namespace pelix {
namespace {

constexpr size_t kRowAlign = 64;

bool validSize(int width, int height) {
    return width >= 1 && height >= 1 && width <= Picture::kMaxSide && height <= Picture::kMaxSide;
}

struct FreeDeleter {
    void operator()(void* memory) const { std::free(memory); }
};

}  // namespace

int Picture::planeCount(PixelFormat format) {
    switch (format) {
        case PixelFormat::nv12:
            return 2;
        case PixelFormat::i420:
            return 3;
        case PixelFormat::bgra:
            break;
    }
    return 1;
}

int Picture::planeRows(PixelFormat format, int index, int height) {
    // Chroma rows round up, so 1081 luma rows need 541.
    if (format != PixelFormat::bgra && index > 0) return (height + 1) / 2;
    return height;
}

int Picture::rowBytes(PixelFormat format, int index, int width) {
    if (format == PixelFormat::bgra) return width * 4;
    if (index == 0) return width;
    // NV12's chroma plane holds one Cb/Cr pair for every two luma columns, I420's one sample.
    return format == PixelFormat::nv12 ? (width + 1) / 2 * 2 : (width + 1) / 2;
}

std::shared_ptr<Picture> Picture::allocate(PixelFormat format, int width, int height) {
    if (!validSize(width, height)) return nullptr;
    int planes = planeCount(format);
    std::array<int, kMaxPlanes> strides{};
    std::array<size_t, kMaxPlanes> offsets{};
    size_t total = 0;
    for (int i = 0; i < planes; ++i) {
        // Rounds up to the next multiple of 64: 1366 bytes become a stride of 1408.
        size_t stride = (static_cast<size_t>(rowBytes(format, i, width)) + kRowAlign - 1) / kRowAlign * kRowAlign;
        strides[i] = static_cast<int>(stride);
        offsets[i] = total;
        total += stride * static_cast<size_t>(planeRows(format, i, height));
    }
    // `aligned_alloc` expects a size that is a multiple of the alignment, which holds because
    // every stride is one.
    std::shared_ptr<void> memory(std::aligned_alloc(kRowAlign, total), FreeDeleter{});
    if (!memory) return nullptr;

    auto picture = std::shared_ptr<Picture>(new Picture());
    picture->format_ = format;
    picture->width_ = width;
    picture->height_ = height;
    for (int i = 0; i < planes; ++i) picture->planes_[i] = static_cast<uint8_t*>(memory.get()) + offsets[i];
    picture->strides_ = strides;
    // The planes are bare pointers into this block, so the picture must hold it as long as it
    // lives.
    picture->owner_ = std::move(memory);
    return picture;
}

std::shared_ptr<Picture> Picture::wrap(PixelFormat format, int width, int height,
                                       std::array<uint8_t*, kMaxPlanes> planes,
                                       std::array<int, kMaxPlanes> strides,
                                       std::shared_ptr<const void> owner) {
    if (!validSize(width, height)) return nullptr;
    int count = planeCount(format);
    // Only the planes the format uses are checked and stored; extra entries are ignored and stay
    // null in the picture.
    for (int i = 0; i < count; ++i) {
        if (!planes[i] || strides[i] < rowBytes(format, i, width)) return nullptr;
    }
    auto picture = std::shared_ptr<Picture>(new Picture());
    picture->format_ = format;
    picture->width_ = width;
    picture->height_ = height;
    for (int i = 0; i < count; ++i) {
        picture->planes_[i] = planes[i];
        picture->strides_[i] = strides[i];
    }
    picture->owner_ = std::move(owner);
    return picture;
}

bool Picture::copyFrom(const Picture& source) {
    if (source.format_ != format_ || source.width_ != width_ || source.height_ != height_) return false;
    for (int i = 0; i < planeCount(); ++i) {
        // Never 0, because both factories refuse a height below 1, so `rows - 1` below cannot wrap
        // around.
        size_t rows = static_cast<size_t>(planeRows(i));
        size_t bytes = static_cast<size_t>(rowBytes(i));
        // With equal strides the padding between rows is copied along with the pixels.
        if (source.strides_[i] == strides_[i]) {
            // One block; the last row stops at its pixels, as wrapped memory may end there.
            std::memcpy(planes_[i], source.planes_[i], static_cast<size_t>(strides_[i]) * (rows - 1) + bytes);
            continue;
        }
        // Strides differ, so each side advances by its own and only pixel bytes are copied,
        // leaving the padding untouched.
        for (size_t row = 0; row < rows; ++row) {
            std::memcpy(planes_[i] + row * static_cast<size_t>(strides_[i]),
                        source.planes_[i] + row * static_cast<size_t>(source.strides_[i]), bytes);
        }
    }
    return true;
}

}  // namespace pelix
