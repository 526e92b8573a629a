#include "app/viewer/key_capture.h"

#include "app/viewer/remote_view.h"

#include <QApplication>
#include <QKeyEvent>

namespace pelix {

namespace {
constexpr uint32_t kCapsLock = 0x10000;
constexpr uint16_t kCapsLockKey = 57;
// Lock in the modifier state of an X key event.
constexpr quint32 kXLockMask = 0x2;
// Shift, Control, Option, Command: the modifiers that tell a shortcut apart.
constexpr uint32_t kShortcutMask = 0x1E0000;
constexpr uint32_t kShortcutFlags = 0x1C0000;
// Caps Lock, Shift, Control, Option, Command, numeric pad, help, function.
constexpr uint32_t kHeldModifiers = 0xFF0000;
}  // namespace

KeyCapture::KeyCapture(QWidget* window, KeyMap keyMap, Actions actions)
    : window_(window), keyMap_(std::move(keyMap)), actions_(std::move(actions)) {}

KeyCapture::~KeyCapture() { uninstall(); }

void KeyCapture::install() {
    if (installed_ || !qApp) return;
    qApp->installEventFilter(this);
    installed_ = true;
}

void KeyCapture::uninstall() {
    if (!installed_) return;
    if (qApp) qApp->removeEventFilter(this);
    installed_ = false;
}

uint32_t KeyCapture::modifierFlag(uint16_t keyCode) {
    switch (keyCode) {
    case 54: case 55: return 0x100000;  // Command
    case 56: case 60: return 0x20000;   // Shift
    case 57: return kCapsLock;
    case 58: case 61: return 0x80000;   // Option
    case 59: case 62: return 0x40000;   // Control
    case 63: return 0x800000;           // Function
    default: return 0;
    }
}

bool KeyCapture::belongsToWindow(QObject* watched) const {
    auto* widget = qobject_cast<QWidget*>(watched);
    return window_ && widget && widget->window() == window_ && window_->isActiveWindow();
}

bool KeyCapture::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride) return false;
    if (!belongsToWindow(watched)) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (type == QEvent::ShortcutOverride) {
        // Accepted: the window wants this key itself, so no application shortcut fires and the
        // press comes through here.
        if (canControl || (macFlags(key->modifiers()) & kShortcutMask) == kShortcutFlags) {
            key->accept();
            return true;
        }
        return false;
    }
    bool consumed = handleKey(key);
    if (consumed) key->accept();
    return consumed;
}

bool KeyCapture::handleKey(QKeyEvent* event) {
    const bool down = event->type() == QEvent::KeyPress;
    if (!down && event->type() != QEvent::KeyRelease) return false;
    const std::optional<uint16_t> code = keyMap_ ? keyMap_(event->nativeScanCode()) : std::nullopt;
    const uint16_t modifier = code ? static_cast<uint16_t>(modifierFlag(*code) ? *code : 0) : 0;
    // Qt reports the modifiers of a modifier key's own event inconsistently across platforms, so
    // its own bit follows the press and the release. Caps Lock is the keyboard's real lock state,
    // read now: after its own key, and whatever happened to it while the window was not active.
    uint32_t flags = (macFlags(event->modifiers()) & ~kCapsLock) | (capsLockOn(event) ? kCapsLock : 0);
    if (modifier && modifier != kCapsLockKey) {
        uint32_t bit = modifierFlag(modifier);
        flags = down ? flags | bit : flags & ~bit;
    }

    if (down && code && (flags & kShortcutMask) == kShortcutFlags) {
        std::function<void()>* action = nullptr;
        if (*code == kKeyS) action = &actions_.toggleStats;
        if (*code == kKeyW) action = &actions_.closeWindow;
        if (*code == kKeyF) action = &actions_.toggleFullScreen;
        if (action) {
            shortcutKeys_.insert(*code);
            if (!event->isAutoRepeat() && *action) (*action)();
            return true;
        }
    }
    // The release of a shortcut's letter: its press never reached the host.
    if (!down && code && shortcutKeys_.erase(*code)) return true;
    if (!canControl) return false;
    // Keys the table does not know have no place on the host; they are kept from the local
    // application all the same.
    if (!code) return true;
    if (modifier) {
        if (event->isAutoRepeat()) return true;
        sendKey(InputEvent::Kind::flags, modifier, false, false, flags);
        return true;
    }
    if (!down) {
        // X11 repeats a held key as release-press pairs; only the presses count.
        if (event->isAutoRepeat()) return true;
        pressedKeys_.erase(*code);
        sendKey(InputEvent::Kind::key, *code, false, false, flags);
        return true;
    }
    pressedKeys_.insert(*code);
    sendKey(InputEvent::Kind::key, *code, true, event->isAutoRepeat(), flags);
    return true;
}

bool KeyCapture::capsLockOn(const QKeyEvent* event) const {
    if (actions_.capsLock) {
        if (auto on = actions_.capsLock()) return *on;
    }
    // The X event's own state, from before the event: right for every key but Caps Lock itself.
    return (event->nativeModifiers() & kXLockMask) != 0;
}

void KeyCapture::sendKey(InputEvent::Kind kind, uint16_t keyCode, bool down, bool isRepeat, uint32_t flags) {
    InputEvent event;
    event.kind = kind;
    event.keyCode = keyCode;
    event.down = down;
    event.isRepeat = isRepeat;
    event.flags = flags;
    lastFlags_ = flags;
    if (actions_.send) actions_.send(event);
}

void KeyCapture::releaseKeys() {
    for (uint16_t code : pressedKeys_) {
        InputEvent event;
        event.kind = InputEvent::Kind::key;
        event.keyCode = code;
        if (actions_.send) actions_.send(event);
    }
    pressedKeys_.clear();
    if (lastFlags_ & kHeldModifiers) {
        InputEvent event;
        event.kind = InputEvent::Kind::flags;
        event.keyCode = kCommandKey;
        if (actions_.send) actions_.send(event);
        lastFlags_ = 0;
    }
}

}  // namespace pelix
