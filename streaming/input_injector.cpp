/*
 * Turns viewer input events into calls on the input backend. An event enters through `apply`,
 * which first brings the held modifier keys into line with the event's flags, then acts on its
 * kind, and flushes at the end. Keys, modifiers and buttons are recorded as they go down, so
 * `releaseAll` can undo them from those records alone. Scrolling holds nothing down; it carries
 * only a fraction of a click between events. In dry-run mode `apply` logs the event and stops
 * before the backend is touched.
 */
#include "streaming/input_injector.h"

#include "core/support/log.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace pelix {
namespace {

// One modifier with a key on both sides. `flag` says the modifier is on, the side bits say which
// key is meant. The rows of `kGroups` are positional, and here `rightBit` comes before `leftBit`.
struct ModifierGroup {
    uint32_t flag;
    uint16_t left;
    uint16_t right;
    uint32_t rightBit;
    uint32_t leftBit;
};

constexpr ModifierGroup kGroups[] = {
    {ModifierFlag::shift, MacKey::shift, MacKey::rightShift, ModifierFlag::rightShift, ModifierFlag::leftShift},
    {ModifierFlag::control, MacKey::control, MacKey::rightControl, ModifierFlag::rightControl, ModifierFlag::leftControl},
    {ModifierFlag::option, MacKey::option, MacKey::rightOption, ModifierFlag::rightOption, ModifierFlag::leftOption},
    {ModifierFlag::command, MacKey::command, MacKey::rightCommand, ModifierFlag::rightCommand, ModifierFlag::leftCommand},
};

bool isModifierKey(uint16_t code) {
    for (const ModifierGroup& g : kGroups) {
        if (code == g.left || code == g.right) return true;
    }
    // Caps Lock sits outside `kGroups` because it is toggled, not held, yet it must still be kept
    // out of the ordinary key path.
    return code == MacKey::capsLock;
}

// Only NaN becomes 0. Infinities pass through, and the clamp in `point` then takes them to 0 or 1.
float finiteOrZero(float v) { return std::isnan(v) ? 0.0f : v; }

// The shortest decimal that reads back to the same float, with ".0" on whole values.
std::string shortest(float v) {
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), v);
    // `to_chars` writes no terminating null, so the end pointer sets the length.
    std::string text(buffer, result.ptr);
    // 1 becomes "1.0", while "0.5" and "1e+10" already read as floating point and stay as they
    // are, as do infinities and NaN.
    if (std::isfinite(v) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

const char* kindName(InputEvent::Kind kind) {
    switch (kind) {
        case InputEvent::Kind::mouseMove: return "mouseMove";
        case InputEvent::Kind::mouseButton: return "mouseButton";
        case InputEvent::Kind::scroll: return "scroll";
        case InputEvent::Kind::key: return "key";
        case InputEvent::Kind::flags: return "flags";
    }
    return "?";
}

}  // namespace

InputInjector::InputInjector(std::unique_ptr<InputBackend> backend, bool dryRun)
    : backend_(std::move(backend)), dryRun_(dryRun) {
    // Without a backend the default 1 by 1 rectangle stays until `setBounds` is called.
    if (backend_) bounds_ = backend_->displayBounds();
}

std::optional<uint8_t> InputInjector::xButton(uint8_t macButton) {
    switch (macButton) {
        case 0: return 1;
        case 1: return 3;
        case 2: return 2;
        default:
            // 3 → 8 and up; X has no buttons past 255.
            if (macButton > 250) return std::nullopt;
            // The limit of 250 keeps the sum within a byte: 250 + 5 = 255.
            return static_cast<uint8_t>(macButton + 5);
    }
}

// Scaling by the size minus one keeps the result inside the area. With a width of 1920 and an
// origin of 0, x = 1 gives 1919, and x = 0.5 gives 959.5, rounded to 960. An area of zero width
// maps everything to its left edge.
std::pair<int, int> InputInjector::point(float x, float y) const {
    auto clamp01 = [](float v) -> double {
        v = finiteOrZero(v);
        return v <= 0 ? 0.0 : (v > 1 ? 1.0 : static_cast<double>(v));
    };
    double px = bounds_.x + clamp01(x) * std::max(0, bounds_.width - 1);
    double py = bounds_.y + clamp01(y) * std::max(0, bounds_.height - 1);
    return {static_cast<int>(std::lround(px)), static_cast<int>(std::lround(py))};
}

void InputInjector::logDryRun(const InputEvent& e) const {
    std::string line = std::string("[thử, không tiêm] ") + kindName(e.kind) + " x=" + shortest(e.x) +
                       " y=" + shortest(e.y) + " phím=" + std::to_string(e.keyCode) + " nhấn=" +
                       (e.down ? "true" : "false");
    // What the viewer types must not stay in the log file.
    if (e.kind == InputEvent::Kind::key) {
        Log::debug(line);
    } else {
        Log::info(line);
    }
}

void InputInjector::apply(const InputEvent& event) {
    flags_ = event.flags;
    if (dryRun_) {
        logDryRun(event);
        return;
    }
    // This is also the null check for `backend_`, which the code from here on dereferences freely.
    if (!canInject()) return;
    // Modifiers go first, so that a key or click in the same event already finds them pressed or
    // released.
    reconcileModifiers(event);
    switch (event.kind) {
        case InputEvent::Kind::mouseMove: {
            auto [x, y] = point(event.x, event.y);
            backend_->movePointer(x, y);
            break;
        }
        case InputEvent::Kind::mouseButton: mouseButton(event); break;
        case InputEvent::Kind::scroll: scroll(event); break;
        case InputEvent::Kind::key: key(event); break;
        case InputEvent::Kind::flags: break;  // the reconciliation above did it
    }
    backend_->flush();
}

std::optional<uint8_t> InputInjector::keycode(uint16_t macKeyCode) const {
    auto code = backend_->keys().keycode(macKeyCode);
    if (!code) return std::nullopt;
    auto [low, high] = backend_->keycodeRange();
    // Both ends of the range are themselves usable keycodes.
    if (*code < low || *code > high) return std::nullopt;
    return code;
}

void InputInjector::pressKey(uint8_t code, bool down) { backend_->key(code, down); }

// Compares the flags with what is recorded as held and sends only the difference, so repeated
// events with the same flags press nothing twice. At most one side of a group is held at a time.
void InputInjector::reconcileModifiers(const InputEvent& event) {
    for (const ModifierGroup& g : kGroups) {
        bool wanted = (event.flags & g.flag) != 0;
        bool held = modifiersDown_.count(g.left) || modifiersDown_.count(g.right);
        if (wanted && !held) {
            uint16_t which = g.left;
            // The side is chosen in this order: the key named by a flags event, then the right key
            // if only the right bit is set, otherwise the left.
            if (event.kind == InputEvent::Kind::flags && (event.keyCode == g.left || event.keyCode == g.right)) {
                which = event.keyCode;
            } else if ((event.flags & g.rightBit) && !(event.flags & g.leftBit)) {
                which = g.right;
            }
            auto code = keycode(which);
            // If the server lacks the chosen side, the other side's key stands in.
            if (!code) code = keycode(which == g.left ? g.right : g.left);
            // Nothing is recorded here, so the next event that carries the flag tries again.
            if (!code) continue;
            pressKey(*code, true);
            // The keycode actually sent is stored, even if it came from the other side, so the
            // release reaches the same key.
            modifiersDown_[which] = *code;
        } else if (!wanted && held) {
            for (uint16_t side : {g.left, g.right}) {
                auto it = modifiersDown_.find(side);
                if (it == modifiersDown_.end()) continue;
                pressKey(it->second, false);
                modifiersDown_.erase(it);
            }
        }
    }
    // Caps Lock is a toggle: tap it only when the display's state differs from the viewer's.
    if (event.kind == InputEvent::Kind::key || event.kind == InputEvent::Kind::flags) {
        bool wanted = (event.flags & ModifierFlag::capsLock) != 0;
        auto on = backend_->capsLockOn();
        auto code = keycode(MacKey::capsLock);
        // An unknown Caps Lock state leaves the key alone, since a blind tap could just as well
        // make the states differ.
        if (on && code && *on != wanted) backend_->toggleCapsLock(*code);
    }
}

void InputInjector::mouseButton(const InputEvent& event) {
    auto button = xButton(event.button);
    if (!button) return;
    auto [x, y] = point(event.x, event.y);
    // The pointer moves first so that the press or release lands at the event's own position.
    backend_->movePointer(x, y);
    if (event.down) {
        buttonsDown_.insert(event.button);
    } else {
        buttonsDown_.erase(event.button);
    }
    backend_->button(*button, event.down);
}

void InputInjector::clicks(double& remainder, float delta, bool precise, uint8_t positiveButton,
                           uint8_t negativeButton) {
    if (!std::isfinite(delta)) return;
    remainder += precise ? static_cast<double>(delta) / kPixelsPerLine : static_cast<double>(delta);
    double whole = std::trunc(remainder);
    remainder -= whole;
    // A burst beyond the cap is dropped rather than kept for later.
    whole = std::clamp(whole, -static_cast<double>(kMaxClicksPerEvent), static_cast<double>(kMaxClicksPerEvent));
    int count = static_cast<int>(whole);
    // A count of 0 picks the negative button, but the loop below then sends nothing.
    uint8_t button = count > 0 ? positiveButton : negativeButton;
    for (int i = 0; i < std::abs(count); ++i) {
        backend_->button(button, true);
        backend_->button(button, false);
    }
}

void InputInjector::scroll(const InputEvent& event) {
    // X buttons: 4 up, 5 down, 6 left, 7 right.
    clicks(scrollRemY_, event.dy, event.precise, 4, 5);
    clicks(scrollRemX_, event.dx, event.precise, 6, 7);
}

void InputInjector::key(const InputEvent& event) {
    // Modifier keys follow the flags; a key event for one of them changes nothing by itself.
    if (isModifierKey(event.keyCode)) return;
    auto code = keycode(event.keyCode);
    if (!code) return;
    // Held keys are tracked by X keycode, not Mac code, so this asks about the key the server
    // sees.
    const bool held = keysDown_.count(*code) != 0;
    if (event.down && held) {
        // A repeat: X takes a second press of a held key for nothing, and repeats by the
        // server's own timer are off for this key, so the viewer's repeat is a release and a press.
        pressKey(*code, false);
        pressKey(*code, true);
        return;
    }
    if (event.down) {
        keysDown_.insert(*code);
        // Repeat goes off before the press, so the server's timer has no chance to start on this
        // key.
        backend_->setServerRepeat(*code, false);
        pressKey(*code, true);
    } else {
        keysDown_.erase(*code);
        pressKey(*code, false);
        // Server repeat is restored only if this injector had turned it off; a release without a
        // recorded press leaves the setting alone.
        if (held) backend_->setServerRepeat(*code, true);
    }
}

void InputInjector::releaseAll() {
    // Nothing was pressed in these cases, so only the records are reset.
    if (dryRun_ || !backend_) {
        keysDown_.clear();
        buttonsDown_.clear();
        modifiersDown_.clear();
        flags_ = 0;
        return;
    }
    for (uint8_t code : keysDown_) {
        pressKey(code, false);
        // Restores the server repeat that `key` switched off at the press.
        backend_->setServerRepeat(code, true);
    }
    for (const auto& [mac, code] : modifiersDown_) pressKey(code, false);
    for (uint8_t button : buttonsDown_) {
        // The set holds Mac numbers, so they are mapped again here.
        if (auto x = xButton(button)) backend_->button(*x, false);
    }
    keysDown_.clear();
    buttonsDown_.clear();
    modifiersDown_.clear();
    flags_ = 0;
    backend_->flush();
}

}  // namespace pelix
