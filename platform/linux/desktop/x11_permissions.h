#pragma once

#include "platform/permissions.h"

namespace pelix {

// X11 has no permission prompts: the screen can be captured when the display opens and a shared
// memory segment attaches to it (what capture uses); input can be injected when the server has
// XTEST. Without a display (say, a Wayland-only session) both are false. Each call opens its own
// short-lived connection to $DISPLAY. Main thread.
class X11Permissions : public Permissions {
public:
    bool screenCapture() override;
    bool accessibility() override;
};

}  // namespace pelix
