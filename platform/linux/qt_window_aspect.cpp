/*
 * Reads the window's WM_NORMAL_HINTS, changes the aspect and base size fields and writes the whole
 * property back.
 */
#include "platform/linux/qt_window_aspect.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace pelix {
namespace {

// WM_NORMAL_HINTS (ICCCM 4.1.2.3): eighteen 32-bit fields.
constexpr int kFields = 18;
constexpr uint32_t kProgramAspect = 1u << 7;
constexpr uint32_t kProgramBaseSize = 1u << 8;
enum Field { kFlags = 0, kMinAspectNum = 11, kMinAspectDen = 12, kMaxAspectNum = 13, kMaxAspectDen = 14,
             kBaseWidth = 15, kBaseHeight = 16 };

}  // namespace

void setWindowAspect(QWindow* window, int width, int height, int baseHeight) {
    // The offscreen platform answers as an X11 application too, without a connection.
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !window || width <= 0 || height <= 0 || baseHeight < 0) return;
    xcb_connection_t* c = x11->connection();
    if (!c) return;
    // winId creates the native window if there is none yet.
    const auto id = static_cast<xcb_window_t>(window->winId());
    // Fields that the property does not supply stay zero, and so do their flag bits if there is no
    // property at all.
    uint32_t hints[kFields] = {};
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> current(
        xcb_get_property_reply(c, xcb_get_property(c, 0, id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, kFields),
                               nullptr),
        &std::free);
    if (current && current->format == 32) {
        // The length is in bytes: a property of 15 fields gives 60 / 4 = 15, and a longer one is
        // cut to the array's size.
        const int n = std::min(kFields, xcb_get_property_value_length(current.get()) / 4);
        std::memcpy(hints, xcb_get_property_value(current.get()), static_cast<size_t>(n) * 4);
    }
    hints[kFlags] |= kProgramAspect | kProgramBaseSize;
    // Equal minimum and maximum pin the ratio. With 1600, 900 and a baseHeight of 40, a window of
    // 1600 x 940 is compared as 1600 : 900.
    hints[kMinAspectNum] = hints[kMaxAspectNum] = static_cast<uint32_t>(width);
    hints[kMinAspectDen] = hints[kMaxAspectDen] = static_cast<uint32_t>(height);
    hints[kBaseWidth] = 0;
    hints[kBaseHeight] = static_cast<uint32_t>(baseHeight);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, kFields,
                        hints);
    // xcb only buffers the request; without the flush it could wait until something else is sent.
    xcb_flush(c);
}

}  // namespace pelix
