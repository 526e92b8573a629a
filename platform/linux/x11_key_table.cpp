/*
 * Builds a key table from the keymap of the X server's core keyboard, looking each key name up
 * through xkbcommon. The connection, context and keymap live only for the one call, and a failure
 * at any step before the lookup returns an empty-initialised table.
 */
#include "platform/key_table.h"

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <string>

namespace pelix {

KeyTable KeyTable::fromServer(const char* display) {
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(xcb_connect(display, nullptr),
                                                                            xcb_disconnect);
    // xcb_connect reports failure through this check, not by a null pointer, and even a failed
    // connection must be released.
    if (xcb_connection_has_error(connection.get())) return {};
    if (!xkb_x11_setup_xkb_extension(connection.get(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
        return {};
    }
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS),
                                                                       xkb_context_unref);
    if (!context) return {};
    int32_t device = xkb_x11_get_core_keyboard_device_id(connection.get());
    if (device < 0) return {};
    std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
        xkb_x11_keymap_new_from_device(context.get(), connection.get(), device, XKB_KEYMAP_COMPILE_NO_FLAGS),
        xkb_keymap_unref);
    if (!keymap) return {};
    // The lookup borrows the local `keymap`, so it must not be called after this function returns.
    return build([&](std::string_view name) -> uint32_t {
        // Aliases ("LWIN" for "LMTA" and the like) resolve to the real key.
        xkb_keycode_t code = xkb_keymap_key_by_name(keymap.get(), std::string(name).c_str());
        // X keycodes start at 8, so 0 cannot collide with a real key.
        return code == XKB_KEYCODE_INVALID ? 0 : code;
    });
}

}  // namespace pelix
