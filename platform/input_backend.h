#pragma once

#include "platform/key_table.h"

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

    virtual void movePointer(int x, int y) = 0;
    virtual void button(uint8_t xButton, bool down) = 0;
    virtual void key(uint8_t keycode, bool down) = 0;
    // Whether Caps Lock is on now; none when the server cannot say.
    virtual std::optional<bool> capsLockOn() = 0;
    // The pointer's position now; none when it cannot be read.
    virtual std::optional<std::pair<int, int>> pointer() = 0;
    // Sends what is buffered.
    virtual void flush() = 0;
};

}  // namespace pelix
