#pragma once

namespace pelix {

// What the desktop lets this process do, read without asking the user. Main thread; each call
// looks again.
class Permissions {
public:
    virtual ~Permissions() = default;
    // The screen can be captured.
    virtual bool screenCapture() = 0;
    // Input can be injected.
    virtual bool accessibility() = 0;
};

}  // namespace pelix
