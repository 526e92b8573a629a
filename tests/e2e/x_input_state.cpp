// Prints what an X server holds pressed now: "keys=" and the keycodes held down (comma-separated,
// empty when none), then " buttons=" and the pointer's button and modifier mask in hexadecimal,
// without the Lock and Num Lock states. Exit code 1 without a display.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 1;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* keymap = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
    auto* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr);
    if (!keymap || !pointer) return 1;
    std::string keys;
    for (int code = 0; code < 256; ++code) {
        if (!(keymap->keys[code / 8] & (1 << (code % 8)))) continue;
        if (!keys.empty()) keys += ",";
        keys += std::to_string(code);
    }
    const unsigned mask = pointer->mask & ~unsigned(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2);
    std::printf("keys=%s buttons=%x\n", keys.c_str(), mask);
    std::free(keymap);
    std::free(pointer);
    xcb_disconnect(c);
    return 0;
}
