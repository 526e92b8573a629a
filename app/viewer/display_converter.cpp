#include "app/viewer/display_converter.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

namespace pelix {

namespace {
// Images in use at once: up to three kept by the view, one waiting, one being painted into.
constexpr size_t kPoolSize = 6;
}  // namespace

// Taken out of the pool, so that writing into it copies nothing; convert() puts it back.
QImage DisplayConverter::outputImage(QSize size) {
    for (auto it = pool_.begin(); it != pool_.end(); ++it) {
        if (it->size() == size && it->isDetached()) {
            QImage image = std::move(*it);
            pool_.erase(it);
            return image;
        }
    }
    if (pool_.size() >= kPoolSize) pool_.erase(pool_.begin());
    return QImage(size, QImage::Format_RGB32);
}

DisplayFrame DisplayConverter::convert(const Picture& picture, QSize target) {
    const QSize source(picture.width(), picture.height());
    if (target.isEmpty()) target = source;
    // Never larger than any screen could want, whatever a resize asked for.
    target = target.boundedTo(QSize(Picture::kMaxSide, Picture::kMaxSide));
    DisplayFrame frame{QImage(), source};
    QImage image = outputImage(target);
    if (image.isNull()) return frame;
    // RGB32 is 0xffRRGGBB: blue, green, red, alpha in memory, which libyuv calls ARGB.
    uint8_t* out = image.bits();
    const int outStride = static_cast<int>(image.bytesPerLine());
    int result = -1;
    if (picture.format() == PixelFormat::nv12) {
        const Picture* from = &picture;
        if (target != source) {
            if (!scaled_ || scaled_->width() != target.width() || scaled_->height() != target.height()) {
                scaled_ = Picture::allocate(PixelFormat::nv12, target.width(), target.height());
            }
            if (!scaled_) return frame;
            if (libyuv::NV12Scale(picture.plane(0), picture.stride(0), picture.plane(1), picture.stride(1),
                                  source.width(), source.height(), scaled_->plane(0), scaled_->stride(0),
                                  scaled_->plane(1), scaled_->stride(1), target.width(), target.height(),
                                  libyuv::kFilterBilinear) != 0) {
                return frame;
            }
            from = scaled_.get();
        }
        result = libyuv::NV12ToARGBMatrix(from->plane(0), from->stride(0), from->plane(1), from->stride(1), out,
                                          outStride, &libyuv::kYuvH709Constants, target.width(), target.height());
    } else if (target != source) {
        result = libyuv::ARGBScale(picture.plane(0), picture.stride(0), source.width(), source.height(), out,
                                   outStride, target.width(), target.height(), libyuv::kFilterBilinear);
    } else {
        result = libyuv::ARGBCopy(picture.plane(0), picture.stride(0), out, outStride, target.width(), target.height());
    }
    if (result != 0) return frame;
    if (picture.format() == PixelFormat::bgra) {
        // The decoder's alpha byte means nothing; RGB32 wants it opaque.
        for (int y = 0; y < target.height(); ++y) {
            auto* row = reinterpret_cast<uint32_t*>(out + static_cast<ptrdiff_t>(y) * outStride);
            for (int x = 0; x < target.width(); ++x) row[x] |= 0xFF000000u;
        }
    }
    pool_.push_back(image);
    frame.image = std::move(image);
    return frame;
}

}  // namespace pelix
