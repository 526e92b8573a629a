/*
 * Each public conversion ends in run, which readies a libswscale context for the two formats and
 * the size and converts the whole picture in one call. A Picture on either side is first unpacked
 * into four-entry arrays and its format translated; raw planes pass through as given.
 */
#include "streaming/picture_converter.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace pelix {

PictureConverter::~PictureConverter() { sws_freeContext(context_); }

namespace {

// The planes of a picture as libswscale takes them: four, unused ones null.
template <typename Pointer, typename PictureType>
void planesOf(PictureType& picture, Pointer (&planes)[4], int (&strides)[4]) {
    for (int i = 0; i < 4; ++i) {
        // NV12 has two planes, so entries 2 and 3 become null with stride 0, and plane() is not
        // asked for an index past the count.
        const bool used = i < picture.planeCount();
        planes[i] = used ? picture.plane(i) : nullptr;
        strides[i] = used ? picture.stride(i) : 0;
    }
}

}  // namespace

int PictureConverter::avFormatOf(PixelFormat format) {
    switch (format) {
        case PixelFormat::nv12:
            return AV_PIX_FMT_NV12;
        case PixelFormat::i420:
            return AV_PIX_FMT_YUV420P;
        case PixelFormat::bgra:
            break;
    }
    return AV_PIX_FMT_BGRA;
}

bool PictureConverter::run(const uint8_t* const sourcePlanes[], const int sourceStrides[], int sourceFormat,
                           int width, int height, uint8_t* const targetPlanes[], const int targetStrides[],
                           int targetFormat, Matrix matrix) {
    // Same size in and out: the filter only matters for chroma resampling.
    context_ = sws_getCachedContext(context_, width, height, static_cast<AVPixelFormat>(sourceFormat), width, height,
                                    static_cast<AVPixelFormat>(targetFormat), SWS_BILINEAR | SWS_ACCURATE_RND,
                                    nullptr, nullptr, nullptr);
    // If the parameters changed, libswscale has already freed the old context, so context_ takes
    // the result even when it is null; the next call then starts afresh.
    if (!context_) return false;
    // The cached context is not matched on the matrix, so it is set on every call; otherwise a
    // BT.601 call would leave its coefficients to a BT.709 one.
    const int* coefficients = sws_getCoefficients(matrix == Matrix::bt709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
    // Video range (0) on the Y'CbCr side; RGB is always full range.
    sws_setColorspaceDetails(context_, coefficients, 0, coefficients, 0, 0, 1 << 16, 1 << 16);
    return sws_scale(context_, sourcePlanes, sourceStrides, 0, height, targetPlanes, targetStrides) == height;
}

bool PictureConverter::convert(const uint8_t* const planes[], const int strides[], int avPixelFormat, int width,
                               int height, Picture& target, Matrix matrix) {
    // run is told a single size and writes that many rows, so a smaller target would be overrun.
    if (width != target.width() || height != target.height()) return false;
    uint8_t* targetPlanes[4];
    int targetStrides[4];
    planesOf(target, targetPlanes, targetStrides);
    return run(planes, strides, avPixelFormat, width, height, targetPlanes, targetStrides,
               avFormatOf(target.format()), matrix);
}

bool PictureConverter::convert(const Picture& source, Picture& target, Matrix matrix) {
    const uint8_t* planes[4];
    int strides[4];
    planesOf(source, planes, strides);
    return convert(planes, strides, avFormatOf(source.format()), source.width(), source.height(), target, matrix);
}

bool PictureConverter::convertTo(const Picture& source, uint8_t* const planes[], const int strides[],
                                 int avPixelFormat, Matrix matrix) {
    const uint8_t* sourcePlanes[4];
    int sourceStrides[4];
    planesOf(source, sourcePlanes, sourceStrides);
    // The caller's planes carry no size to check: they must have room for the source's width and
    // height in avPixelFormat.
    return run(sourcePlanes, sourceStrides, avFormatOf(source.format()), source.width(), source.height(), planes,
               strides, avPixelFormat, matrix);
}

}  // namespace pelix
