/*
 * Works out which part of a decoded picture differs from the one before it, and converts a
 * rectangle of a picture to 32-bit RGB for painting. prepare() holds on to the last picture and
 * compares the next one with it, so pictures must come in the order they are shown. convert()
 * doesn't use that history and takes any rectangle inside the picture. Changed regions are widened
 * to whole chroma pairs, because one changed chroma sample colours two columns.
 */
#include "app/viewer/display_converter.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace pelix {

namespace {

// The first and last byte at which two rows differ, or none.
std::optional<std::pair<int, int>> differingBytes(const uint8_t* a, const uint8_t* b, int length) {
    // Settles the common case of equal rows in one call, and guarantees the loops below a
    // differing byte to stop at.
    if (std::memcmp(a, b, static_cast<size_t>(length)) == 0) return std::nullopt;
    constexpr int kStep = 64;
    int first = 0;
    while (std::memcmp(a + first, b + first, static_cast<size_t>(std::min(kStep, length - first))) == 0) first += kStep;
    while (a[first] == b[first]) ++first;
    int end = length;
    for (;;) {
        // Never goes below `first`, whose byte is known to differ, so the loop must end. For 200
        // bytes that differ only at 130, the blocks from 136 and then from 130 are compared, and
        // the result is 130 to 130.
        const int from = std::max(first, end - kStep);
        if (std::memcmp(a + from, b + from, static_cast<size_t>(end - from)) != 0) break;
        end = from;
    }
    while (a[end - 1] == b[end - 1]) --end;
    return std::make_pair(first, end - 1);
}

void makeOpaque(uint8_t* out, qsizetype stride, int width, int height) {
    // The decoder's alpha byte means nothing; RGB32 wants it opaque.
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(out + static_cast<ptrdiff_t>(y) * stride);
        // In BGRA byte order alpha is the fourth byte, which is the top byte of the word on a
        // little-endian machine.
        for (int x = 0; x < width; ++x) row[x] |= 0xFF000000u;
    }
}

}  // namespace

DisplayFrame DisplayConverter::prepare(const PictureRef& picture) {
    DisplayFrame frame;
    // An empty picture leaves previous_ alone, so the next real one is still compared with the
    // last real one.
    if (!picture) return frame;
    frame.videoSize = QSize(picture->width(), picture->height());
    // With no previous picture, or one of another format or size, there is nothing to compare:
    // `whole` is set and `changed` stays empty. A reader must therefore look at `whole` first.
    frame.whole = !previous_ || previous_->format() != picture->format() ||
                  previous_->width() != picture->width() || previous_->height() != picture->height();
    if (!frame.whole) frame.changed = changedRegion(*previous_, *picture);
    // Replaced only after the comparison, which needs the old picture.
    previous_ = picture;
    frame.picture = picture;
    return frame;
}

// `out` must hold source.height() rows of outStride bytes, each with room for four bytes per
// pixel. An empty rectangle, one that reaches outside the picture or a null `out` gives false with
// nothing written.
bool DisplayConverter::convert(const Picture& picture, QRect source, uint8_t* out, qsizetype outStride) {
    if (source.isEmpty() || !QRect(0, 0, picture.width(), picture.height()).contains(source) || !out) return false;
    const int x = source.x(), y = source.y(), w = source.width(), h = source.height();
    if (picture.format() == PixelFormat::bgra) {
        if (libyuv::ARGBCopy(picture.plane(0) + static_cast<ptrdiff_t>(y) * picture.stride(0) + x * 4,
                             picture.stride(0), out, static_cast<int>(outStride), w, h) != 0) {
            return false;
        }
        makeOpaque(out, outStride, w, h);
        return true;
    }
    // Each Cb/Cr pair belongs to two columns and two rows, and libyuv pairs them from the first
    // column and row it is given: a rectangle that starts on an odd one is converted from the
    // pair's start into scratch rows, of which only the rectangle is copied out.
    const int ax = x & ~1, ay = y & ~1;
    // Converts from the even origin (ax, ay). For x 5 and y 3 that is column 4, row 2: chroma row
    // 1, at byte 2 in each I420 plane but at byte 4 in NV12, where a pair takes two bytes.
    auto run = [&](uint8_t* into, qsizetype stride, int width, int height) {
        const uint8_t* luma = picture.plane(0) + static_cast<ptrdiff_t>(ay) * picture.stride(0) + ax;
        if (picture.format() == PixelFormat::i420) {
            const ptrdiff_t chroma = static_cast<ptrdiff_t>(ay / 2) * picture.stride(1) + ax / 2;
            const ptrdiff_t cr = static_cast<ptrdiff_t>(ay / 2) * picture.stride(2) + ax / 2;
            return libyuv::I420ToARGBMatrix(luma, picture.stride(0), picture.plane(1) + chroma, picture.stride(1),
                                            picture.plane(2) + cr, picture.stride(2), into, static_cast<int>(stride),
                                            &libyuv::kYuvH709Constants, width, height) == 0;
        }
        return libyuv::NV12ToARGBMatrix(luma, picture.stride(0),
                                        picture.plane(1) + static_cast<ptrdiff_t>(ay / 2) * picture.stride(1) + ax,
                                        picture.stride(1), into, static_cast<int>(stride), &libyuv::kYuvH709Constants,
                                        width, height) == 0;
    };
    // An even origin needs no scratch copy and is converted straight into `out`.
    if (ax == x && ay == y) return run(out, outStride, w, h);
    // One extra column or row where the start is odd: 10 by 6 at (5, 3) becomes 11 by 7.
    const int sw = w + (x - ax), sh = h + (y - ay);
    // One buffer per thread, reused between calls, so threads can convert at the same time without
    // sharing it.
    thread_local std::vector<uint32_t> scratch;
    scratch.resize(static_cast<size_t>(sw) * static_cast<size_t>(sh));
    if (!run(reinterpret_cast<uint8_t*>(scratch.data()), static_cast<qsizetype>(sw) * 4, sw, sh)) return false;
    for (int row = 0; row < h; ++row) {
        std::memcpy(out + static_cast<ptrdiff_t>(row) * outStride,
                    scratch.data() + static_cast<size_t>(row + y - ay) * static_cast<size_t>(sw) + (x - ax),
                    static_cast<size_t>(w) * 4);
    }
    return true;
}

// Compares band by band, kBandRows rows at a time, and adds at most one rectangle per band, from
// its leftmost to its rightmost change. Two distant changes in one band thus give one wide
// rectangle.
QRegion DisplayConverter::changedRegion(const Picture& before, const Picture& after) {
    const QRect whole(0, 0, after.width(), after.height());
    if (before.format() != after.format() || before.width() != after.width() || before.height() != after.height()) {
        return QRegion(whole);
    }
    const bool bgra = after.format() == PixelFormat::bgra;
    const bool nv12 = after.format() == PixelFormat::nv12;
    const int bytesPerPixel = bgra ? 4 : 1;
    QRegion region;
    for (int top = 0; top < after.height(); top += kBandRows) {
        const int bottom = std::min(after.height(), top + kBandRows);
        // Start values that any found change replaces; `last` still at -1 after both loops means
        // the band is unchanged.
        int first = after.width(), last = -1;
        for (int row = top; row < bottom; ++row) {
            auto span = differingBytes(before.plane(0) + static_cast<ptrdiff_t>(row) * before.stride(0),
                                       after.plane(0) + static_cast<ptrdiff_t>(row) * after.stride(0),
                                       after.rowBytes(0));
            if (!span) continue;
            first = std::min(first, span->first / bytesPerPixel);
            last = std::max(last, span->second / bytesPerPixel);
        }
        // A chroma row covers two luma rows. A byte of NV12's interleaved plane belongs to the two
        // columns of its Cb/Cr pair, a byte of an I420 plane to the two columns of its sample.
        for (int plane = 1; plane < after.planeCount(); ++plane) {
            // Rounded up so that an odd last luma row still has its chroma row checked: rows 0 to
            // 4 use chroma rows 0 to 2.
            for (int row = top / 2; row < (bottom + 1) / 2; ++row) {
                auto span = differingBytes(before.plane(plane) + static_cast<ptrdiff_t>(row) * before.stride(plane),
                                           after.plane(plane) + static_cast<ptrdiff_t>(row) * after.stride(plane),
                                           after.rowBytes(plane));
                if (!span) continue;
                // Byte 7 of an NV12 row lies in the pair for columns 6 and 7; byte 3 of an I420
                // row stands for the same two columns.
                first = std::min(first, nv12 ? span->first & ~1 : span->first * 2);
                last = std::max(last, nv12 ? span->second | 1 : span->second * 2 + 1);
            }
        }
        if (last < 0) continue;
        const int left = first & ~1;
        // One past the last column, rounded up to even and held to the width: a last column of 6
        // or 7 gives 8, or 7 in a picture 7 wide.
        const int right = std::min(after.width(), (last + 2) & ~1);
        region += QRect(left, top, right - left, bottom - top);
    }
    return region;
}

}  // namespace pelix
