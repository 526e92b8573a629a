#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace pelix {

// A rectangle in root-window pixels (X11 has no separate point space).
struct DisplayRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const DisplayRect&) const = default;
};

// One grabbed image: 4 bytes per pixel in the order blue, green, red, unused. The pixels belong to
// the capture and stay valid until its next grab or its destruction.
struct GrabbedImage {
    const uint8_t* pixels = nullptr;
    int stride = 0;
    int width = 0;
    int height = 0;
};

// The screen of one X display: the captured area (the RandR primary output's CRTC, else the first
// active CRTC, else the whole root window), damage reports that say a new image exists, and grabs
// of that area through shared memory. Not thread-safe: it lives on the host's capture queue,
// which watches `eventFd` and calls `processEvents` when it becomes readable.
class ScreenCapture {
public:
    struct Events {
        bool damaged = false;         // something on screen changed since the last grab
        bool displayChanged = false;  // the screen configuration changed; `bounds` is re-read
        bool lost = false;            // the connection to the display has ended
    };

    // Connects to the display named by `display` (DISPLAY when null). None, with the reason in
    // `error`, without a display, without shared memory or damage reports.
    static std::unique_ptr<ScreenCapture> open(const char* display, std::string& error);

    virtual ~ScreenCapture() = default;

    virtual DisplayRect bounds() const = 0;
    // The connection's file descriptor, readable when events are waiting.
    virtual int eventFd() const = 0;
    virtual Events processEvents() = 0;
    // Reads the captured area again, as a display change would; true when it changed.
    virtual bool refreshBounds() = 0;
    // Clears the damage seen so far and grabs the captured area; false when the grab fails (the
    // reason goes to `error`).
    virtual bool grab(GrabbedImage& image, std::string& error) = 0;
};

}  // namespace pelix
