#pragma once

#include <cstdint>

#include "streaming/picture.h"

struct SwsContext;

namespace pelix {

// Converts images between pixel layouts with libswscale, same size in and out, keeping its
// context while the layouts and size stay the same. Y'CbCr is video range; conversions between
// Y'CbCr and RGB use the given matrix (ITU-R BT.709 unless told otherwise). Not thread-safe: one
// converter per queue.
class PictureConverter {
public:
    enum class Matrix { bt709, bt601 };

    PictureConverter() = default;
    ~PictureConverter();
    PictureConverter(const PictureConverter&) = delete;
    PictureConverter& operator=(const PictureConverter&) = delete;

    // Converts source planes in a libavutil pixel format (AVPixelFormat as int) into `target`,
    // which has the source's size. False when libswscale cannot convert.
    bool convert(const uint8_t* const planes[], const int strides[], int avPixelFormat, int width, int height,
                 Picture& target, Matrix matrix = Matrix::bt709);
    bool convert(const Picture& source, Picture& target, Matrix matrix = Matrix::bt709);
    // Converts a picture into planes of a libavutil pixel format, same size.
    bool convertTo(const Picture& source, uint8_t* const planes[], const int strides[], int avPixelFormat,
                   Matrix matrix = Matrix::bt709);

    // The libavutil pixel format (AVPixelFormat as int) of a picture format.
    static int avFormatOf(PixelFormat format);

private:
    bool run(const uint8_t* const sourcePlanes[], const int sourceStrides[], int sourceFormat, int width, int height,
             uint8_t* const targetPlanes[], const int targetStrides[], int targetFormat, Matrix matrix);

    SwsContext* context_ = nullptr;
};

}  // namespace pelix
