/*
 * Reports whether Caps Lock is on by asking the X server's XKB extension over a connection of its
 * own. The factory connects and negotiates XKB first, because the server refuses other XKB
 * requests until that is done; each later query is then one blocking round trip, with nothing
 * cached.
 */
#include "platform/keyboard_locks.h"

#include <xcb/xcb.h>
// The keyboard extension's header names a member after a C++ keyword.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit

#include <cstdlib>

namespace pelix {
namespace {

class X11KeyboardLocks : public KeyboardLocks {
public:
    explicit X11KeyboardLocks(xcb_connection_t* connection) : connection_(connection, xcb_disconnect) {}

    std::optional<bool> capsLockOn() override {
        xcb_connection_t* c = connection_.get();
        std::unique_ptr<xcb_xkb_get_state_reply_t, decltype(&std::free)> state(
            xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), nullptr), &std::free);
        if (!state) return std::nullopt;
        // Locked modifiers are tested, not effective ones, so a key merely held down does not
        // count. With locks 0x12, masking by 0x02 gives 0x02, so true; with 0x10 it gives 0, so
        // false.
        return (state->lockedMods & XCB_MOD_MASK_LOCK) != 0;
    }

private:
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection_;
};

}  // namespace

std::unique_ptr<KeyboardLocks> KeyboardLocks::open(const char* display) {
    const char* name = display ? display : std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    xcb_connection_t* connection = xcb_connect(name, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    std::unique_ptr<xcb_xkb_use_extension_reply_t, decltype(&std::free)> use(
        xcb_xkb_use_extension_reply(connection,
                                    xcb_xkb_use_extension(connection, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION),
                                    nullptr),
        &std::free);
    if (!use || !use->supported) {
        xcb_disconnect(connection);
        return nullptr;
    }
    // From here the object owns the connection; the exits above had to disconnect by hand.
    return std::make_unique<X11KeyboardLocks>(connection);
}

}  // namespace pelix
