#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QWindow>

#include <functional>

namespace pelix {

// Reports the X input focus arriving at and leaving one top-level window, read from the X
// server's own FocusIn and FocusOut events. Qt reports a window losing activation only once the
// focus has stayed away for 400 ms, so a window that is left and entered again quickly never
// becomes active again in Qt's eyes: keys held as it was left stay down and text copied meanwhile
// is never noticed. Focus moves caused by keyboard grabs (menus, popups) and focus that only
// follows the pointer are not reported.
//
// A native event filter of the application on the main thread, from construction to destruction;
// needs a QGuiApplication on the xcb platform (elsewhere it reports nothing).
class QtWindowFocus : public QAbstractNativeEventFilter {
public:
    QtWindowFocus(QWindow* window, std::function<void(bool focused)> changed);
    ~QtWindowFocus() override;
    QtWindowFocus(const QtWindowFocus&) = delete;
    QtWindowFocus& operator=(const QtWindowFocus&) = delete;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    QPointer<QWindow> window_;
    std::function<void(bool)> changed_;
};

}  // namespace pelix
