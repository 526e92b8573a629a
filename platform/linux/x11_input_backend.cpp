#include "platform/input_backend.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>
// The keyboard extension's header names a member after a C++ keyword.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit

#include <cstdlib>
#include <cstring>
#include <memory>

namespace pelix {
namespace {

template <class T>
std::unique_ptr<T, decltype(&std::free)> owned(T* raw) {
    return {raw, &std::free};
}

// Synthesised input through XTest. Two things make a key on the host behave as the viewer's key:
//
// - The server repeats a key that XTest holds down, as it repeats a physical one: a viewer that
//   vanished with a key down would go on typing until the session times out. While the viewer
//   holds a key, that key's repeat is switched off on the server (core keyboard control, per key)
//   and the viewer's own repeats are injected as release and press; the repeat comes back with the
//   key's release. The switch is the server's, for all its keyboards: the host's own keyboard does
//   not repeat that key either while the viewer holds it, and a process killed while holding a key
//   leaves that key without repeat until the server restarts.
// - Caps Lock is a toggle whose state the server keeps. It is read from the keyboard extension's
//   state reports, which arrive as events on this connection and are read without waiting, so a
//   key event never waits for a round trip to the server. Reports older than this backend's own
//   toggle are skipped: they describe the state before it.
class X11InputBackend : public InputBackend {
public:
    X11InputBackend(xcb_connection_t* connection, xcb_screen_t* screen, KeyTable keys)
        : connection_(connection, xcb_disconnect), root_(screen->root), keys_(std::move(keys)) {
        const xcb_setup_t* setup = xcb_get_setup(connection);
        range_ = {setup->min_keycode, setup->max_keycode};
        bounds_ = DisplayRect{0, 0, screen->width_in_pixels, screen->height_in_pixels};
        const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection, &xcb_test_id);
        canInject_ = xtest && xtest->present;
        auto control = owned(xcb_get_keyboard_control_reply(connection, xcb_get_keyboard_control(connection), nullptr));
        if (control) std::memcpy(repeats_, control->auto_repeats, sizeof repeats_);
        watchLocks();
    }

    ~X11InputBackend() override {
        // A key still without its repeat (the owner did not release it) gets it back.
        for (int code = 0; code < 256; ++code) {
            if (silenced_[code]) setServerRepeat(static_cast<uint8_t>(code), true);
        }
        // Fake input that the server has not run when the connection closes is lost, the last
        // releases of a session among it: one round trip first.
        xcb_connection_t* c = connection_.get();
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }

    bool canInject() const override { return canInject_; }
    std::pair<uint8_t, uint8_t> keycodeRange() const override { return range_; }
    const KeyTable& keys() const override { return keys_; }
    DisplayRect displayBounds() const override { return bounds_; }

    void movePointer(int x, int y) override {
        fake(XCB_MOTION_NOTIFY, 0, static_cast<int16_t>(x), static_cast<int16_t>(y));
    }
    void button(uint8_t xButton, bool down) override {
        fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, xButton, 0, 0);
    }
    void key(uint8_t keycode, bool down) override { fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, 0, 0); }

    void setServerRepeat(uint8_t keycode, bool on) override {
        if (!canInject_) return;
        const bool had = (repeats_[keycode / 8] >> (keycode % 8)) & 1;
        if (!had) return;  // the server never repeated this key: nothing to switch or restore
        if (on != silenced_[keycode]) return;
        silenced_[keycode] = !on;
        const uint32_t values[] = {keycode, on ? uint32_t(XCB_AUTO_REPEAT_MODE_ON) : uint32_t(XCB_AUTO_REPEAT_MODE_OFF)};
        xcb_change_keyboard_control(connection_.get(), XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values);
    }

    std::optional<bool> capsLockOn() override {
        readEvents();
        return capsLock_;
    }

    void toggleCapsLock(uint8_t keycode) override {
        if (!canInject_) return;
        readEvents();
        fake(XCB_KEY_PRESS, keycode, 0, 0);
        xcb_void_cookie_t release = fake(XCB_KEY_RELEASE, keycode, 0, 0);
        // The release is the last request of the toggle: reports made before it are out of date.
        ignoreBefore_ = release.sequence;
        if (capsLock_) capsLock_ = !*capsLock_;
    }

    void flush() override {
        xcb_flush(connection_.get());
        readEvents();
    }

private:
    xcb_void_cookie_t fake(uint8_t type, uint8_t detail, int16_t x, int16_t y) {
        if (!canInject_) return {};
        return xcb_test_fake_input(connection_.get(), type, detail, XCB_CURRENT_TIME,
                                   type == XCB_MOTION_NOTIFY ? root_ : XCB_NONE, x, y, 0);
    }

    // Asks for the keyboard extension's reports of the locked modifiers, and for the state now.
    void watchLocks() {
        xcb_connection_t* c = connection_.get();
        auto use = owned(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION,
                                                                                 XCB_XKB_MINOR_VERSION),
                                                     nullptr));
        const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(c, &xcb_xkb_id);
        if (!use || !use->supported || !xkb || !xkb->present) return;
        xkbEvent_ = xkb->first_event;
        xcb_xkb_select_events(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_EVENT_TYPE_STATE_NOTIFY, 0,
                              XCB_XKB_EVENT_TYPE_STATE_NOTIFY, XCB_XKB_STATE_PART_MODIFIER_LOCK,
                              XCB_XKB_STATE_PART_MODIFIER_LOCK, nullptr);
        auto state = owned(xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), nullptr));
        if (state) capsLock_ = (state->lockedMods & XCB_MOD_MASK_LOCK) != 0;
    }

    // Takes what the server has sent, without waiting. Refusals of unchecked requests arrive as
    // events too; nothing here needs them.
    void readEvents() {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_.get())) {
            auto event = owned(raw);
            if (!xkbEvent_ || (event->response_type & 0x7F) != xkbEvent_) continue;
            auto* notify = reinterpret_cast<xcb_xkb_state_notify_event_t*>(event.get());
            if (notify->xkbType != XCB_XKB_STATE_NOTIFY) continue;
            if (static_cast<int32_t>(event->full_sequence - ignoreBefore_) < 0) continue;
            capsLock_ = (notify->lockedMods & XCB_MOD_MASK_LOCK) != 0;
        }
    }

    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection_;
    xcb_window_t root_;
    KeyTable keys_;
    std::pair<uint8_t, uint8_t> range_{8, 255};
    DisplayRect bounds_;
    bool canInject_ = false;
    uint8_t repeats_[32] = {};  // the server's per-key repeat when the backend opened
    bool silenced_[256] = {};   // keys whose repeat this backend switched off
    uint8_t xkbEvent_ = 0;
    std::optional<bool> capsLock_;
    uint32_t ignoreBefore_ = 0;
};

}  // namespace

std::unique_ptr<InputBackend> InputBackend::open(const char* display) {
    const char* name = display ? display : std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(name, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(connection);
        return nullptr;
    }
    return std::make_unique<X11InputBackend>(connection, it.data, KeyTable::fromServer(name));
}

}  // namespace pelix
