#include "platform/linux/qt_main_loop.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <chrono>

namespace pelix {

void QtMainLoop::post(std::function<void()> step) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(step), Qt::QueuedConnection);
}

void QtMainLoop::postAfter(Duration delay, std::function<void()> step) {
    // The timer must be made on the main thread, which has the event loop.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay);
    post([ms, step = std::move(step)]() mutable {
        QTimer::singleShot(ms, QCoreApplication::instance(), std::move(step));
    });
}

int QtMainLoop::run() { return QCoreApplication::exec(); }

void QtMainLoop::quit(int exitCode) {
    post([exitCode] { QCoreApplication::exit(exitCode); });
}

}  // namespace pelix
