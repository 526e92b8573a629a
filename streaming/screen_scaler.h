#pragma once

#include "platform/screen_capture.h"
#include "streaming/picture.h"

#include <memory>
#include <vector>

struct SwsContext;

namespace pelix {

// Turns grabbed screen images (BGRX, any size) into NV12 pictures of the capture size in one
// libswscale pass (scaling and conversion together, BT.709 video range), spread over as many
// threads as this process may use. Output pictures come from a small pool, and a picture is reused
// only once nobody else holds it, so the next grab never overwrites the picture that was kept for
// refinement or is still being encoded.
//
// Not thread-safe: it lives on the host's capture queue.
class ScreenScaler {
public:
    ScreenScaler();
    ~ScreenScaler();
    ScreenScaler(const ScreenScaler&) = delete;
    ScreenScaler& operator=(const ScreenScaler&) = delete;

    // A new NV12 picture of `width` × `height` from BGRX pixels; null when conversion fails.
    std::shared_ptr<Picture> scale(const uint8_t* pixels, int stride, int sourceWidth, int sourceHeight, int width,
                                   int height);

    // The picture of `width` × `height` kept from the previous update, brought up to date with a
    // grab: only the picture rows that the grab's changed parts reach are converted again (all of
    // them when the grab is whole, or the sizes changed), so the result equals a conversion of the
    // whole image. With scaling, the rows are widened by the filter's reach. The kept picture is
    // written in place while nobody else holds it; else its copy is, so a picture handed on never
    // changes. Null when conversion fails (and the next update converts everything).
    std::shared_ptr<Picture> update(const GrabbedImage& image, int width, int height);

    // A free NV12 picture of that size from the pool (also for the synthetic test source).
    std::shared_ptr<Picture> take(int width, int height);

    int threads() const { return threads_; }
    // The picture rows the last update converted, in order and apart (all of them when it
    // converted everything, none when it failed).
    const std::vector<PictureRows>& updatedRows() const { return updatedRows_; }

private:
    static SwsContext* makeContext(int sourceWidth, int sourceHeight, int width, int height, int threads);
    bool configure(int sourceWidth, int sourceHeight, int width, int height);
    // Converts `rows` of the picture (in order, apart) from the whole source image.
    bool convertRows(const uint8_t* pixels, int stride, Picture& picture, const std::vector<PictureRows>& rows);
    // The picture rows that depend on the changed parts of a source image, in order and apart.
    std::vector<PictureRows> rowsOf(const std::vector<DisplayRect>& changed) const;

    SwsContext* context_ = nullptr;
    // The same conversion on two threads, for updates of a few rows; made when first needed.
    SwsContext* narrowContext_ = nullptr;
    int threads_ = 1;
    int sourceWidth_ = 0;
    int sourceHeight_ = 0;
    int width_ = 0;
    int height_ = 0;
    std::vector<std::shared_ptr<Picture>> pool_;
    // The picture `update` keeps, and the one it wrote before, reused once nobody holds it.
    std::shared_ptr<Picture> kept_;
    std::shared_ptr<Picture> spare_;
    std::vector<PictureRows> updatedRows_;
};

}  // namespace pelix
