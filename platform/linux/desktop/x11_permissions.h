#pragma once

#include "platform/permissions.h"

#include <atomic>
#include <memory>

namespace pelix {

// X11 has no permission prompts: the screen can be captured when the display opens and a shared
// memory segment attaches to it (what capture uses); input can be injected when the server has
// XTEST. Without a display (say, a Wayland-only session) both are false. A call that still has to
// look opens its own short-lived connection to $DISPLAY; a granted answer is kept, since a running
// server does not lose its extensions, so a poll stops talking to the server once both are
// granted. One thread at a time.
class X11Permissions : public Permissions {
public:
    bool screenCapture() override;
    bool accessibility() override;

    // A connection to the X server $DISPLAY names, or none when it takes none now. Keep it until
    // the next connection is made: an X server whose last client leaves resets itself, and a
    // connection made during that reset fails.
    static std::shared_ptr<void> openDisplay();

private:
    std::atomic<bool> screenGranted_{false};
    std::atomic<bool> inputGranted_{false};
};

}  // namespace pelix
