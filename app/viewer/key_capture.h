#pragma once

#include "core/wire/input_event.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <utility>

class QKeyEvent;

namespace pelix {

// The viewer window's keyboard: while its window is the active one, every key press, release and
// modifier change goes to the host as an InputEvent and the local application never sees it, not
// even as a shortcut; only Ctrl+Alt+Super+S, W and F stay local. Keys travel by position: the X
// keycode is read back through the host's key table into the wire's key code. Every event carries
// the keyboard's real Caps Lock state, read as it is sent. Keeps what it sent down, so that
// deactivation can release it.
//
// An application event filter on the main thread; installed by install() and removed by
// uninstall() or destruction. Knows nothing of sessions: it hands events to `send`.
class KeyCapture : public QObject {
public:
    // The wire's key code of an X keycode; none for a key the table does not know.
    using KeyMap = std::function<std::optional<uint16_t>(uint32_t keycode)>;

    struct Actions {
        std::function<void(const InputEvent&)> send;
        std::function<void()> toggleStats;
        std::function<void()> closeWindow;
        std::function<void()> toggleFullScreen;
        // Whether Caps Lock is on now; none when it cannot be read.
        std::function<std::optional<bool>()> capsLock;
    };

    // Wire key codes of the shortcuts' letters.
    static constexpr uint16_t kKeyS = 1, kKeyW = 13, kKeyF = 3;
    // The Command key, named in the modifier release.
    static constexpr uint16_t kCommandKey = 55;

    KeyCapture(QWidget* window, KeyMap keyMap, Actions actions);
    ~KeyCapture() override;

    void install();
    void uninstall();
    // Replaces the key table (tests, which have no X server to read one from).
    void setKeyMap(KeyMap keyMap) { keyMap_ = std::move(keyMap); }
    bool installed() const { return installed_; }

    // Whether events go to the host (the session can be controlled).
    bool canControl = true;

    // Decides one key event of the viewer window: true when it was consumed.
    bool handleKey(QKeyEvent* event);
    // Sends a key-up for every key still down on the host and clears the modifiers there.
    void releaseKeys();

    const std::set<uint16_t>& pressedKeys() const { return pressedKeys_; }
    uint32_t lastFlags() const { return lastFlags_; }

    // The modifier flag a modifier key's wire code stands for; 0 for other keys.
    static uint32_t modifierFlag(uint16_t keyCode);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool belongsToWindow(QObject* watched) const;
    bool capsLockOn(const QKeyEvent* event) const;
    void sendKey(InputEvent::Kind kind, uint16_t keyCode, bool down, bool isRepeat, uint32_t flags);

    QPointer<QWidget> window_;
    KeyMap keyMap_;
    Actions actions_;
    bool installed_ = false;
    std::set<uint16_t> pressedKeys_;
    std::set<uint16_t> shortcutKeys_;
    uint32_t lastFlags_ = 0;
};

}  // namespace pelix
