/*
 * Fetches the current X11 cursor image through the XFixes extension and converts it to RGBA bytes
 * with straight alpha. open hands its connection to the source, which closes it on destruction;
 * each call of current then waits for one reply from the server.
 */
#include "platform/cursor_source.h"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace pelix {
namespace {

class X11CursorSource : public CursorSource {
public:
    explicit X11CursorSource(xcb_connection_t* connection) : connection_(connection, xcb_disconnect) {}

    std::optional<CursorImage> current() override {
        xcb_connection_t* c = connection_.get();
        std::unique_ptr<xcb_xfixes_get_cursor_image_reply_t, decltype(&std::free)> image(
            xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr), &std::free);
        if (!image || image->width == 0 || image->height == 0) return std::nullopt;
        int count = xcb_xfixes_get_cursor_image_cursor_image_length(image.get());
        // The count is in 32-bit pixels; with fewer than width x height the loop below would read
        // past the reply.
        if (count < image->width * image->height) return std::nullopt;
        const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(image.get());
        CursorImage out;
        out.width = image->width;
        out.height = image->height;
        out.hotX = image->xhot;
        out.hotY = image->yhot;
        out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
        for (int i = 0; i < out.width * out.height; ++i) {
            // ARGB with premultiplied alpha; PNG wants it straight.
            uint32_t p = pixels[i];
            uint32_t a = p >> 24;
            // Undoes the premultiplication, rounding to nearest: v = 64 at a = 128 gives (16320 +
            // 64) / 128 = 128. Alpha 0 would divide by zero, and a v above a would exceed 255
            // without the cap.
            auto straight = [a](uint32_t v) -> uint8_t {
                if (a == 0) return 0;
                return static_cast<uint8_t>(std::min<uint32_t>(255, (v * 255 + a / 2) / a));
            };
            out.rgba[i * 4 + 0] = straight((p >> 16) & 0xFF);
            out.rgba[i * 4 + 1] = straight((p >> 8) & 0xFF);
            out.rgba[i * 4 + 2] = straight(p & 0xFF);
            out.rgba[i * 4 + 3] = static_cast<uint8_t>(a);
        }
        return out;
    }

private:
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection_;
};

}  // namespace

std::unique_ptr<CursorSource> CursorSource::open(const char* display) {
    const char* name = display ? display : std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    xcb_connection_t* connection = xcb_connect(name, nullptr);
    // xcb_connect returns an object even on failure, and that too has to be released with
    // xcb_disconnect.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    // This reply belongs to the connection and must not be freed, unlike the version reply below.
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
    if (!xfixes || !xfixes->present) {
        xcb_disconnect(connection);
        return nullptr;
    }
    // XFixes expects a client to announce its version before other requests; the answer itself is
    // not used.
    std::free(xcb_xfixes_query_version_reply(connection, xcb_xfixes_query_version(connection, 4, 0), nullptr));
    return std::make_unique<X11CursorSource>(connection);
}

}  // namespace pelix
