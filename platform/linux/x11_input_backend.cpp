#include "platform/input_backend.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>

namespace pelix {
namespace {

class X11InputBackend : public InputBackend {
public:
    X11InputBackend(xcb_connection_t* connection, xcb_screen_t* screen, KeyTable keys)
        : connection_(connection, xcb_disconnect), root_(screen->root), keys_(std::move(keys)) {
        const xcb_setup_t* setup = xcb_get_setup(connection);
        range_ = {setup->min_keycode, setup->max_keycode};
        const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection, &xcb_test_id);
        canInject_ = xtest && xtest->present;
    }

    bool canInject() const override { return canInject_; }
    std::pair<uint8_t, uint8_t> keycodeRange() const override { return range_; }
    const KeyTable& keys() const override { return keys_; }

    void movePointer(int x, int y) override {
        fake(XCB_MOTION_NOTIFY, 0, static_cast<int16_t>(x), static_cast<int16_t>(y));
    }
    void button(uint8_t xButton, bool down) override {
        fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, xButton, 0, 0);
    }
    void key(uint8_t keycode, bool down) override { fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, 0, 0); }

    std::optional<bool> capsLockOn() override {
        auto state = query();
        if (!state) return std::nullopt;
        return (state->mask & XCB_MOD_MASK_LOCK) != 0;
    }

    std::optional<std::pair<int, int>> pointer() override {
        auto state = query();
        if (!state) return std::nullopt;
        return std::pair<int, int>{state->root_x, state->root_y};
    }

    void flush() override {
        xcb_flush(connection_.get());
        // Refusals of unchecked requests queue up as events; nothing here needs them.
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_.get())) std::free(event);
    }

private:
    void fake(uint8_t type, uint8_t detail, int16_t x, int16_t y) {
        if (!canInject_) return;
        xcb_test_fake_input(connection_.get(), type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? root_ : XCB_NONE,
                            x, y, 0);
    }

    std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> query() {
        xcb_connection_t* c = connection_.get();
        return {xcb_query_pointer_reply(c, xcb_query_pointer(c, root_), nullptr), &std::free};
    }

    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection_;
    xcb_window_t root_;
    KeyTable keys_;
    std::pair<uint8_t, uint8_t> range_{8, 255};
    bool canInject_ = false;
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
