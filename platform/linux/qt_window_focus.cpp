/*
 * Narrows the application's native xcb events down to focus changes of one window and passes them
 * to a callback, true for FocusIn and false for FocusOut.
 */
#include "platform/linux/qt_window_focus.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

namespace pelix {

QtWindowFocus::QtWindowFocus(QWindow* window, std::function<void(bool focused)> changed)
    : window_(window), changed_(std::move(changed)) {
    if (qApp) qApp->installNativeEventFilter(this);
}

QtWindowFocus::~QtWindowFocus() {
    if (qApp) qApp->removeNativeEventFilter(this);
}

bool QtWindowFocus::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    // The QPointer turns null when the window is destroyed, which keeps winId below from being
    // called on a dead window.
    if (eventType != "xcb_generic_event_t" || !window_ || !changed_) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks an event sent by a client through SendEvent; masking it lets such events
    // match too.
    const uint8_t type = event->response_type & 0x7f;
    if (type != XCB_FOCUS_IN && type != XCB_FOCUS_OUT) return false;
    // FocusIn and FocusOut share one layout.
    const auto* focus = reinterpret_cast<const xcb_focus_in_event_t*>(event);
    if (focus->event != static_cast<xcb_window_t>(window_->winId())) return false;
    if (focus->mode == XCB_NOTIFY_MODE_GRAB || focus->mode == XCB_NOTIFY_MODE_UNGRAB) return false;
    // Inferior means that the focus moved between the window and a child of its own.
    if (focus->detail == XCB_NOTIFY_DETAIL_POINTER || focus->detail == XCB_NOTIFY_DETAIL_INFERIOR) return false;
    changed_(type == XCB_FOCUS_IN);
    // Qt still sees the event and keeps its own notion of the active window.
    return false;
}

}  // namespace pelix
