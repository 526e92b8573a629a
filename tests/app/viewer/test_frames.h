#pragma once

// Decoded pictures for the viewer's widget tests, and what they must look like on screen.

#include "app/viewer/display_converter.h"
#include "app/viewer/remote_view.h"
#include "streaming/picture.h"

#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>

#include <QBackingStore>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>

#include <cmath>

#include <cstdint>
#include <memory>
#include <vector>

namespace pelix::test {

inline uint32_t noise(uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352dU;
    v ^= v >> 15;
    v *= 0x846ca68bU;
    v ^= v >> 16;
    return v;
}

// A picture of noise whose rows are `pad` bytes longer than its pixels, padding included in the
// noise, so that a conversion that mixes up stride and width shows.
inline std::shared_ptr<Picture> noisePicture(PixelFormat format, int width, int height, int pad, uint32_t seed) {
    std::array<int, Picture::kMaxPlanes> strides{};
    std::array<size_t, Picture::kMaxPlanes> offsets{};
    size_t total = 0;
    for (int i = 0; i < Picture::planeCount(format); ++i) {
        strides[i] = Picture::rowBytes(format, i, width) + pad;
        offsets[i] = total;
        total += static_cast<size_t>(strides[i]) * static_cast<size_t>(Picture::planeRows(format, i, height));
    }
    auto memory = std::make_shared<std::vector<uint8_t>>(total);
    for (size_t i = 0; i < total; ++i) {
        (*memory)[i] = static_cast<uint8_t>(noise(seed * 7919u + static_cast<uint32_t>(i)));
    }
    std::array<uint8_t*, Picture::kMaxPlanes> planes{};
    for (int i = 0; i < Picture::planeCount(format); ++i) planes[i] = memory->data() + offsets[i];
    return Picture::wrap(format, width, height, planes, strides, memory);
}

// A copy with memory of its own, to change pixels in.
inline std::shared_ptr<Picture> copyOf(const Picture& picture) {
    auto copy = Picture::allocate(picture.format(), picture.width(), picture.height());
    copy->copyFrom(picture);
    return copy;
}

// The whole picture as libyuv converts it in one piece (BT.709, video range), alpha opaque.
inline QImage expectedImage(const Picture& p) {
    QImage image(p.width(), p.height(), QImage::Format_RGB32);
    if (p.format() == PixelFormat::nv12) {
        libyuv::NV12ToARGBMatrix(p.plane(0), p.stride(0), p.plane(1), p.stride(1), image.bits(),
                                 static_cast<int>(image.bytesPerLine()), &libyuv::kYuvH709Constants, p.width(),
                                 p.height());
    } else if (p.format() == PixelFormat::i420) {
        libyuv::I420ToARGBMatrix(p.plane(0), p.stride(0), p.plane(1), p.stride(1), p.plane(2), p.stride(2),
                                 image.bits(), static_cast<int>(image.bytesPerLine()), &libyuv::kYuvH709Constants,
                                 p.width(), p.height());
    } else {
        for (int y = 0; y < p.height(); ++y) {
            const auto* from = reinterpret_cast<const uint32_t*>(p.plane(0) + static_cast<ptrdiff_t>(y) * p.stride(0));
            auto* to = reinterpret_cast<uint32_t*>(image.scanLine(y));
            for (int x = 0; x < p.width(); ++x) to[x] = from[x] | 0xFF000000u;
        }
    }
    return image;
}

// The picture drawn into `place` as the view draws it: at its own size, or scaled by libyuv.
inline QImage expectedImage(const Picture& p, QSize place) {
    const QImage image = expectedImage(p);
    if (place == image.size()) return image;
    QImage scaled(place, QImage::Format_RGB32);
    libyuv::ARGBScale(image.constBits(), static_cast<int>(image.bytesPerLine()), image.width(), image.height(),
                      scaled.bits(), static_cast<int>(scaled.bytesPerLine()), scaled.width(), scaled.height(),
                      libyuv::kFilterBilinear);
    return scaled;
}

// Where a view draws its picture, in device pixels of its window: the picture's rectangle with its
// corner and extent rounded, or at the picture's own size when that is within a pixel of it.
inline QRect placeOf(const RemoteView& view, QSize picture) {
    const QRectF r = view.videoRect();
    const qreal dpr = view.devicePixelRatioF();
    const QPoint origin = view.mapTo(view.window(), QPoint(0, 0)) * dpr;
    auto rounded = [dpr](double v) { return static_cast<int>(std::lround(v * dpr)); };
    const QSize device(rounded(r.width()), rounded(r.height()));
    const bool own =
        std::abs(device.width() - picture.width()) <= 1 && std::abs(device.height() - picture.height()) <= 1;
    return QRect(origin + QPoint(rounded(r.left()), rounded(r.top())), own ? picture : device);
}

// What the window of a view shows, in device pixels: its backing store as it stands (the offscreen
// platform's screen grab leaves out pixels at higher densities).
inline QImage windowContents(const QWidget& view) {
    QBackingStore* store = view.window()->backingStore();
    QPaintDevice* device = store ? store->paintDevice() : nullptr;
    if (device && device->devType() == QInternal::Image) return static_cast<QImage*>(device)->copy();
    return QGuiApplication::primaryScreen()->grabWindow(view.window()->winId()).toImage();
}

// The first pixel inside `area` where two images differ (compared as opaque RGB), or none.
inline std::optional<QPoint> firstDifference(const QImage& a, const QImage& b, QRect area) {
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    for (int row = area.top(); row <= area.bottom(); ++row) {
        for (int column = area.left(); column <= area.right(); ++column) {
            if ((x.pixel(column, row) & 0xFFFFFF) != (y.pixel(column, row) & 0xFFFFFF)) return QPoint(column, row);
        }
    }
    return std::nullopt;
}

}  // namespace pelix::test
