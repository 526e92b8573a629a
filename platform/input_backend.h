#pragma once

#include "platform/key_table.h"
#include "platform/screen_capture.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace pelix {

// Synthesised pointer and keyboard input on the local display, in X terms: root-window pixels,
// X button numbers (1 left, 2 middle, 3 right, 4-7 wheel, 8 and up the others) and X keycodes.
// Requests that the server refuses are dropped quietly; they never end the process. Not
// thread-safe: the host's injector uses it on the engine queue.
class InputBackend {
public:
    // XTest on the display named by `display` (DISPLAY when null); none without a display.
    static std::unique_ptr<InputBackend> open(const char* display = nullptr);

    virtual ~InputBackend() = default;

    // Whether input can be synthesised at all (the XTest extension is present).
    virtual bool canInject() const = 0;
    // The server's keycode range, and the key positions of its keymap.
    virtual std::pair<uint8_t, uint8_t> keycodeRange() const = 0;
    virtual const KeyTable& keys() const = 0;
    // The root window's area: where input goes until the capture says which part is captured.
    virtual DisplayRect displayBounds() const = 0;

    virtual void movePointer(int x, int y) = 0;
    virtual void button(uint8_t xButton, bool down) = 0;
    virtual void key(uint8_t keycode, bool down) = 0;
    // Whether the server repeats a held key by itself. Off for the keys the viewer holds, whose
    // repeats come from the viewer; on again gives the key the repeat it had when the backend
    // opened. A key still switched off when the backend goes is switched back on.
    virtual void setServerRepeat(uint8_t keycode, bool on) = 0;
    // Caps Lock as the server last reported it, without waiting for the server; none when it
    // cannot say.
    virtual std::optional<bool> capsLockOn() = 0;
    // Presses and releases Caps Lock at `keycode`; capsLockOn() answers the new state at once.
    virtual void toggleCapsLock(uint8_t keycode) = 0;
    // Sends what is buffered.
    virtual void flush() = 0;
};

}  // namespace pelix
