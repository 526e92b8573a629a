#pragma once

// Waiting on Qt's event loop in the viewer's widget tests, which run no loop of their own.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>

#include <chrono>
#include <functional>

namespace pelix {

// Runs Qt's events, the deletions asked for by deleteLater included, until `done` holds; false when
// it still does not after `limit`.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count()) return false;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

}  // namespace pelix
