#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
// the capture and stay valid until its next grab or its destruction. `changed` names the parts
// that may differ from the previous grab's image, in the image's own pixels (inside it, possibly
// overlapping); every pixel may when `whole`. Not whole with nothing changed: the grab found no
// change in the captured area.
struct GrabbedImage {
    const uint8_t* pixels = nullptr;
    int stride = 0;
    int width = 0;
    int height = 0;
    bool whole = true;
    std::vector<DisplayRect> changed;
};

// The screen of one X display: the captured area (the RandR primary output's CRTC, else the first
// active CRTC, else the whole root window), damage reports that say a new image exists, and grabs
// of that area through shared memory. The capture keeps the image between grabs and grabs again
// only the damaged rectangles inside the captured area; damage elsewhere on the root window (other
// outputs) is no change. After a change of the display's layout the next grab takes everything.
// Not thread-safe: it lives on the host's capture queue, which watches `eventFd` and calls
// `processEvents` when it becomes readable.
class ScreenCapture {
public:
    struct Events {
        bool damaged = false;         // something in the captured area changed since the last grab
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
    // Clears the damage seen so far and grabs what it covered in the captured area (all of it the
    // first time and after a change of the bounds); false when the grab fails (the reason goes to
    // `error`), after which the next grab takes everything.
    virtual bool grab(GrabbedImage& image, std::string& error) = 0;
};

}  // namespace pelix
