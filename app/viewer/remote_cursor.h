#pragma once

#include "core/support/byte_codec.h"

#include <QCursor>
#include <QPoint>
#include <QSize>

#include <optional>

namespace pelix {

// The host's cursor as a local cursor, from a CURSOR message's PNG with the hot spot and size the
// host sent in points. The numbers come from the wire: a size that is not finite, not positive or
// larger than any cursor (kMaxSide points) gives way to the PNG's own size, and the hot spot is
// clamped into the image.
struct CursorGeometry {
    static constexpr double kMaxSide = 512;

    QSize size;      // points
    QPoint hotSpot;  // points from the top-left corner

    static CursorGeometry from(QSize pngSize, float hotX, float hotY, float width, float height);
    bool operator==(const CursorGeometry&) const = default;
};

// None when the bytes are not an image Qt can read. The cursor image is drawn at the screen's
// device pixel ratio.
std::optional<QCursor> makeRemoteCursor(ByteView png, float hotX, float hotY, float width, float height,
                                        qreal devicePixelRatio = 1.0);

}  // namespace pelix
