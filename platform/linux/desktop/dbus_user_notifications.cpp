#include "platform/linux/desktop/dbus_user_notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include <memory>

namespace pelix {

namespace {

constexpr int kNotificationTimeoutMs = 5000;
const char* const kService = "org.freedesktop.Notifications";
const char* const kPath = "/org/freedesktop/Notifications";

QDBusMessage notificationsCall(const char* method) {
    return QDBusMessage::createMethodCall(kService, kPath, kService, method);
}

// Runs `done` with the finished watcher on the main thread, then lets the watcher go.
template <typename Done>
void whenAnswered(QObject* context, const QDBusMessage& call, Done done) {
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, kNotificationTimeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [watcher, done] {
        watcher->deleteLater();
        done(*watcher);
    });
}

}  // namespace

DBusUserNotifications::DBusUserNotifications() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.connect(kService, kPath, kService, "ActionInvoked", this, SLOT(actionInvoked(uint, QString)));
    bus.connect(kService, kPath, kService, "NotificationClosed", this, SLOT(notificationClosed(uint, uint)));
}

std::string DBusUserNotifications::escapeBody(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

void DBusUserNotifications::requestPermission(std::function<void(bool)> answer) {
    QDBusMessage owner = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "NameHasOwner");
    owner << QString(kService);
    whenAnswered(this, owner, [this, answer](QDBusPendingCallWatcher& watcher) {
        QDBusPendingReply<bool> reply = watcher;
        if (reply.isError() || !reply.value()) {
            answer(false);
            return;
        }
        // Whether the service reads body markup decides the escaping; without an answer it is
        // assumed, as most services do.
        whenAnswered(this, notificationsCall("GetCapabilities"), [this, answer](QDBusPendingCallWatcher& caps) {
            QDBusPendingReply<QStringList> list = caps;
            if (!list.isError()) markup_ = list.value().contains("body-markup");
            answer(true);
        });
    });
}

void DBusUserNotifications::add(const Request& request) {
    Shown& shown = shown_[request.identifier];
    if (shown.inFlight) {
        shown.next = request;
        return;
    }
    notify(request);
}

void DBusUserNotifications::notify(const Request& request) {
    Shown& shown = shown_[request.identifier];
    shown.inFlight = true;
    const std::string body = markup_ ? escapeBody(request.body) : request.body;
    QDBusMessage call = notificationsCall("Notify");
    call << QString("Pelix Remote") << uint(shown.serverId) << QString() << QString::fromStdString(request.title)
         << QString::fromStdString(body) << QStringList{"default", "Xem"} << QVariantMap() << int(-1);
    const std::string identifier = request.identifier;
    const auto reveal = request.reveal;
    whenAnswered(this, call, [this, identifier, reveal](QDBusPendingCallWatcher& watcher) {
        Shown& shown = shown_[identifier];
        shown.inFlight = false;
        QDBusPendingReply<uint> reply = watcher;
        if (!reply.isError()) {
            if (shown.serverId != 0 && shown.serverId != reply.value()) revealById_.erase(shown.serverId);
            shown.serverId = reply.value();
            revealById_[shown.serverId] = reveal;
        }
        if (shown.next) {
            Request next = std::move(*shown.next);
            shown.next.reset();
            notify(next);
        }
    });
}

void DBusUserNotifications::actionInvoked(uint id, const QString&) {
    auto it = revealById_.find(id);
    if (it == revealById_.end() || !onActivated) return;
    onActivated(it->second);
}

void DBusUserNotifications::notificationClosed(uint id, uint) {
    // A closed notification is not replaced any more: its identifier shows a new one next time.
    revealById_.erase(id);
    for (auto& [identifier, shown] : shown_) {
        if (shown.serverId == id && !shown.inFlight) shown.serverId = 0;
    }
}

}  // namespace pelix
