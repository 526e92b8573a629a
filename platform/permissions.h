#pragma once

namespace pelix {

// What the desktop lets this process do, read without asking the user. A call may take long (it
// can ask the display server): call it off the main thread, one thread at a time.
class Permissions {
public:
    virtual ~Permissions() = default;
    // The screen can be captured.
    virtual bool screenCapture() = 0;
    // Input can be injected.
    virtual bool accessibility() = 0;
};

}  // namespace pelix
