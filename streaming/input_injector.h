#pragma once

#include "core/wire/input_event.h"
#include "platform/input_backend.h"
#include "platform/screen_capture.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace pelix {

// Turns the viewer's input events into synthesised X input on the host's display: positions in
// the captured area, Mac buttons as X buttons (0, 1, 2 → 1, 3, 2; 3 and up → 8 and up), wheel
// lines as clicks of buttons 4 to 7 (positive dy up, positive dx left; pixel deltas become lines
// at a fixed ratio, the remainder kept), key codes as X keycodes by key position, and the modifier
// flags of every event as presses and releases of modifier keys (Caps Lock toggled only when its
// state differs). It remembers what it holds down so that `releaseAll` can let go of everything.
// A key repeats on the host only by the viewer's repeated presses: while the viewer holds a key,
// the server's own repeat of that key is off, so a viewer that vanishes leaves one key press, not
// a stream of them. Positions go to the display's whole area until the capture names its part.
//
// Whatever arrives is bounded before it reaches the display: NaN coordinates count as 0,
// non-finite scroll deltas are ignored and clicks per event are capped, and codes or buttons
// without an X counterpart are never sent. In dry-run mode it only logs.
//
// Lives on the engine queue. Without a backend (no display) it injects nothing.
class InputInjector {
public:
    static constexpr double kPixelsPerLine = 10.0;
    static constexpr int kMaxClicksPerEvent = 64;

    InputInjector(std::unique_ptr<InputBackend> backend, bool dryRun);

    // Whether input reaches the display at all.
    bool canInject() const { return backend_ && backend_->canInject(); }

    void setBounds(const DisplayRect& bounds) { bounds_ = bounds; }
    const DisplayRect& bounds() const { return bounds_; }

    // Normalised picture coordinates to display pixels, 1 mapping to the last pixel inside.
    std::pair<int, int> point(float x, float y) const;

    void apply(const InputEvent& event);
    // Releases every key, modifier and button this injector holds down.
    void releaseAll();

    // The X button of a Mac button number, or none.
    static std::optional<uint8_t> xButton(uint8_t macButton);

private:
    void reconcileModifiers(const InputEvent& event);
    void mouseButton(const InputEvent& event);
    void scroll(const InputEvent& event);
    void key(const InputEvent& event);
    void clicks(double& remainder, float delta, bool precise, uint8_t positiveButton, uint8_t negativeButton);
    // The keycode of a Mac key code when the server has that key, else none.
    std::optional<uint8_t> keycode(uint16_t macKeyCode) const;
    void pressKey(uint8_t keycode, bool down);
    void logDryRun(const InputEvent& event) const;

    std::unique_ptr<InputBackend> backend_;
    const bool dryRun_;
    DisplayRect bounds_{0, 0, 1, 1};
    std::set<uint8_t> buttonsDown_;          // Mac button numbers
    std::set<uint8_t> keysDown_;             // X keycodes of ordinary keys
    std::map<uint16_t, uint8_t> modifiersDown_;  // Mac modifier key code → X keycode
    uint32_t flags_ = 0;
    double scrollRemX_ = 0;
    double scrollRemY_ = 0;
};

}  // namespace pelix
