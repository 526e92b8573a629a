#pragma once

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

    // A free NV12 picture of that size from the pool (also for the synthetic test source).
    std::shared_ptr<Picture> take(int width, int height);

    int threads() const { return threads_; }

private:
    bool configure(int sourceWidth, int sourceHeight, int width, int height);

    SwsContext* context_ = nullptr;
    int threads_ = 1;
    int sourceWidth_ = 0;
    int sourceHeight_ = 0;
    int width_ = 0;
    int height_ = 0;
    std::vector<std::shared_ptr<Picture>> pool_;
};

}  // namespace pelix
