#pragma once

#include "platform/permissions.h"

#include <atomic>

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

    // Whether $DISPLAY names an X server that takes a connection now.
    static bool displayOpens();

private:
    std::atomic<bool> screenGranted_{false};
    std::atomic<bool> inputGranted_{false};
};

}  // namespace pelix
