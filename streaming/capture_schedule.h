#pragma once

#include <cstdint>
#include <utility>

namespace pelix {

// The picture size for a display of `width` × `height` pixels and a longest edge `maxEdge`: the
// display's size when it fits, else scaled down to that edge (rounded to the nearest pixel); both
// sides even.
std::pair<int, int> captureSize(int width, int height, int maxEdge);

// When a still picture is encoded again so that the viewer gets it sharper: once more than 150 ms
// after the last new image and once more than 500 ms after it, then not again until a new image
// arrives. Time is passed in; it lives on the capture queue.
class RefineSchedule {
public:
    static constexpr uint64_t kFirstUs = 150'000;
    static constexpr uint64_t kSecondUs = 500'000;

    void newImage(uint64_t now) {
        lastImageAt_ = now;
        stage_ = 0;
    }
    // Whether the tick at `now` should re-encode the last image.
    bool tick(uint64_t now);

private:
    uint64_t lastImageAt_ = 0;
    int stage_ = 2;  // 0 new image, 1 refined once, 2 nothing to refine
};

}  // namespace pelix
