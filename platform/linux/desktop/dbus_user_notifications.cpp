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
    // A service that runs now, or one that the bus starts at the first call (many desktops start
    // their notification daemon only then).
    QDBusMessage owner = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "NameHasOwner");
    owner << QString(kService);
    whenAnswered(this, owner, [this, answer](QDBusPendingCallWatcher& watcher) {
        QDBusPendingReply<bool> reply = watcher;
        if (!reply.isError() && reply.value()) {
            askCapabilities(answer);
            return;
        }
        QDBusMessage activatable = QDBusMessage::createMethodCall(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames");
        whenAnswered(this, activatable, [this, answer](QDBusPendingCallWatcher& names) {
            QDBusPendingReply<QStringList> list = names;
            if (list.isError() || !list.value().contains(kService)) {
                answer(false);
                return;
            }
            askCapabilities(answer);
        });
    });
}

// Whether the service reads body markup decides the escaping; without an answer it is assumed, as
// most services do. The call starts a service that is not running yet.
void DBusUserNotifications::askCapabilities(const std::function<void(bool)>& answer) {
    whenAnswered(this, notificationsCall("GetCapabilities"), [this, answer](QDBusPendingCallWatcher& caps) {
        QDBusPendingReply<QStringList> list = caps;
        if (!list.isError()) markup_ = list.value().contains("body-markup");
        answer(true);
    });
}

void DBusUserNotifications::add(const Request& request) {
    Shown& shown = shown_[request.identifier];
    if (shown.inFlight) {
        shown.next = request;
        return;
    }
    notify(request);
    forgetOldest();
}

// Every transfer has its own identifier: beyond a screenful the oldest shown ones are no longer
// replaced in place, and nothing grows for the life of the process.
void DBusUserNotifications::forgetOldest() {
    while (shown_.size() > kRemembered) {
        auto oldest = shown_.end();
        for (auto it = shown_.begin(); it != shown_.end(); ++it) {
            if (it->second.inFlight) continue;
            if (oldest == shown_.end() || it->second.order < oldest->second.order) oldest = it;
        }
        if (oldest == shown_.end()) return;
        revealById_.erase(oldest->second.serverId);
        shown_.erase(oldest);
    }
}

void DBusUserNotifications::notify(const Request& request) {
    Shown& shown = shown_[request.identifier];
    shown.inFlight = true;
    shown.order = ++order_;
    const std::string body = markup_ ? escapeBody(request.body) : request.body;
    QDBusMessage call = notificationsCall("Notify");
    call << QString("Pelix Remote") << uint(shown.serverId) << QString() << QString::fromStdString(request.title)
         << QString::fromStdString(body) << QStringList{"default", "Xem"} << QVariantMap() << int(-1);
    const std::string identifier = request.identifier;
    const auto reveal = request.reveal;
    // A replacement keeps its notification's id, and the service may show it before its answer
    // comes back: a click in between shows what the new one says.
    if (shown.serverId != 0) revealById_[shown.serverId] = reveal;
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
    std::erase_if(shown_, [id](const auto& entry) { return entry.second.serverId == id && !entry.second.inFlight; });
}

}  // namespace pelix
