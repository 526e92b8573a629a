#pragma once

#include <memory>
#include <optional>

namespace pelix {

// The lock keys of this machine's keyboard as the display's keyboard extension reports them at the
// moment of asking. The viewer reads Caps Lock for every key it sends, so that the host follows the
// real state: a lock switched on before the window opened or while another window had the focus
// counts as much as one switched on in the window. Each question is one round trip to the local
// display. Not thread-safe: the viewer window uses it on the main thread.
class KeyboardLocks {
public:
    // The display named by `display` (DISPLAY when null); none without a display or without its
    // keyboard extension.
    static std::unique_ptr<KeyboardLocks> open(const char* display = nullptr);

    virtual ~KeyboardLocks() = default;

    // Whether Caps Lock is on now; none when the display does not answer.
    virtual std::optional<bool> capsLockOn() = 0;
};

}  // namespace pelix
