#pragma once

#include "app/viewer/remote_view.h"
#include "streaming/picture.h"

#include <QImage>
#include <QSize>

#include <memory>
#include <vector>

namespace pelix {

// Turns decoded pictures (NV12 or BGRA) into RGB images the view paints as they are, scaled to the
// size of the picture area on screen, so that the main thread only copies pixels to the screen.
//
// libyuv rather than libswscale: libswscale has no SIMD path from NV12 to RGB and took 4.6 ms per
// 1920×1080 frame here (16 ms with scaling), libyuv takes about a millisecond. NV12 is scaled
// before the conversion, on 1.5 bytes a pixel where RGB has 4; BT.709, video range.
//
// Lives on the viewer's decode queue: not thread-safe. Output images are recycled once nobody else
// holds them, so a steady stream allocates nothing.
class DisplayConverter {
public:
    DisplayConverter() = default;
    DisplayConverter(const DisplayConverter&) = delete;
    DisplayConverter& operator=(const DisplayConverter&) = delete;

    // `target` is the size to draw at in device pixels; empty means the picture's own size. A
    // null image when the picture cannot be converted.
    DisplayFrame convert(const Picture& picture, QSize target);

private:
    QImage outputImage(QSize size);

    std::shared_ptr<Picture> scaled_;
    std::vector<QImage> pool_;
};

}  // namespace pelix
