#pragma once

#include "app/viewer/remote_view.h"
#include "streaming/picture.h"

#include <QImage>
#include <QRegion>
#include <QSize>

#include <memory>

namespace pelix {

// Gets decoded pictures (NV12, I420 or BGRA) ready for the view, in two halves:
//
// - prepare(), on the viewer's decode queue: the decoded picture as it is, uncopied, and the part
//   of it that differs from the picture prepared before, so that the view repaints only that.
// - convert(), on the main thread while painting: a rectangle of a picture into 32-bit RGB pixels
//   (0xffRRGGBB, as QImage's RGB32 and premultiplied ARGB32 hold opaque pixels), straight into
//   the memory being painted, or into the picture-sized image the view scales from.
//
// libyuv rather than libswscale: libswscale has no SIMD path from NV12 to RGB and took 4.6 ms per
// 1920×1080 frame here (16 ms with scaling), libyuv takes about a millisecond. BT.709, video
// range.
//
// An instance lives on the decode queue and is not thread-safe; convert() and changedRegion()
// keep no state.
class DisplayConverter {
public:
    // Rows compared as one band: a band that changed is repainted from its first changed column to
    // its last.
    static constexpr int kBandRows = 16;

    DisplayConverter() = default;
    DisplayConverter(const DisplayConverter&) = delete;
    DisplayConverter& operator=(const DisplayConverter&) = delete;

    // A frame without a picture for none.
    DisplayFrame prepare(const PictureRef& picture);

    // Converts the part `source` of a picture (in its pixels, inside it) into 32-bit RGB rows that
    // start at `out`, `outStride` bytes apart; the pixel at `out` takes the rectangle's top-left
    // pixel, and nothing outside the rectangle is written. False (nothing written) when the
    // rectangle is empty or not inside the picture, or libyuv refuses it.
    static bool convert(const Picture& picture, QRect source, uint8_t* out, qsizetype outStride);

    // Where two pictures of the same format and size differ, in pixels, as one rectangle per band
    // of kBandRows rows with even edges (so that each starts on a pixel pair of the chroma plane);
    // the whole picture when format or size differ.
    static QRegion changedRegion(const Picture& before, const Picture& after);

private:
    PictureRef previous_;
};

}  // namespace pelix
