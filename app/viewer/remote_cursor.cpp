/*
 * Turns encoded image bytes and measurements in points into a QCursor. The bytes are decoded under
 * a size limit, then CursorGeometry settles size and hot spot, with the decoded image's size as
 * fallback. The pixmap alone is scaled to device pixels; the hot spot stays in points.
 */
#include "app/viewer/remote_cursor.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPixmap>

#include <algorithm>
#include <cmath>

namespace pelix {

namespace {
constexpr int kMaxImageSide = 1024;
}

CursorGeometry CursorGeometry::from(QSize pngSize, float hotX, float hotY, float width, float height) {
    auto usable = [](float v) { return std::isfinite(v) && v >= 1 && v <= kMaxSide; };
    CursorGeometry g;
    // One bad side discards both: 24 by 0.5 takes the PNG's whole size, so the two never mix.
    g.size = usable(width) && usable(height) ? QSize(static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)))
                                             : pngSize;
    auto clampInto = [](float v, int extent) {
        if (!std::isfinite(v) || v <= 0) return 0;
        // The last valid index is extent - 1: in a 32-point width, 40 becomes 31, and 12.7
        // truncates to 12.
        return static_cast<int>(std::min<double>(v, std::max(0, extent - 1)));
    };
    g.hotSpot = QPoint(clampInto(hotX, g.size.width()), clampInto(hotY, g.size.height()));
    return g;
}

std::optional<QCursor> makeRemoteCursor(ByteView png, float hotX, float hotY, float width, float height,
                                        qreal devicePixelRatio) {
    if (png.empty()) return std::nullopt;
    // Wraps the caller's bytes without copying, so png must stay alive until read() is done.
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(png.data()), static_cast<qsizetype>(png.size()));
    QBuffer buffer(&bytes);
    QImageReader reader(&buffer);
    // The image's own header names its size: no cursor is larger, and nothing that big is decoded.
    const QSize declared = reader.size();
    // A header that yields no size reports -1 by -1, which passes here and leaves the verdict to
    // read().
    if (declared.width() > kMaxImageSide || declared.height() > kMaxImageSide) return std::nullopt;
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    auto g = CursorGeometry::from(image.size(), hotX, hotY, width, height);
    if (g.size.isEmpty()) return std::nullopt;
    qreal dpr = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    QSize pixels(static_cast<int>(std::lround(g.size.width() * dpr)), static_cast<int>(std::lround(g.size.height() * dpr)));
    QPixmap pixmap = QPixmap::fromImage(pixels == image.size() ? image
                                                               : image.scaled(pixels, Qt::IgnoreAspectRatio,
                                                                              Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(dpr);
    return QCursor(pixmap, g.hotSpot.x(), g.hotSpot.y());
}

}  // namespace pelix
