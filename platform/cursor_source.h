#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace pelix {

// The pointer's current image as the display shows it.
struct CursorImage {
    int width = 0;
    int height = 0;
    int hotX = 0;
    int hotY = 0;
    // width × height pixels, 4 bytes each in the order red, green, blue, alpha, not premultiplied.
    std::vector<uint8_t> rgba;
};

// Reads the pointer's image from the display (XFixes). Not thread-safe: the host polls it on the
// main thread.
class CursorSource {
public:
    // On the display named by `display` (DISPLAY when null); none without a display or XFixes.
    static std::unique_ptr<CursorSource> open(const char* display = nullptr);

    virtual ~CursorSource() = default;
    virtual std::optional<CursorImage> current() = 0;
};

}  // namespace pelix
