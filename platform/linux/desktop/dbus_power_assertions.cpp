/*
 * Keeps the display lit or the machine awake by holding inhibitions that D-Bus services grant.
 * Each request gets an id at once and an entry in held_, while the service's answer arrives later
 * in answered(), which stores the cookie or descriptor. release() gives an answered inhibition
 * back directly; for one still pending it only leaves a mark, and answered() finishes the job. The
 * entry has to outlive the wait, because it is the one place where the answer finds out that its
 * caller has already let go.
 */
#include "platform/linux/desktop/dbus_power_assertions.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>

#include <optional>

namespace pelix {

namespace {

constexpr int kPowerCallTimeoutMs = 5000;
const char* const kApplication = "Pelix Remote";

QDBusMessage screenSaverCall(const char* method) {
    return QDBusMessage::createMethodCall("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                          "org.freedesktop.ScreenSaver", method);
}

}  // namespace

// One request's state. It starts pending; after the answer it holds a cookie or a descriptor
// according to its kind, or neither if the call failed.
struct DBusPowerAssertions::Held {
    Kind kind = Kind::display;
    bool released = false;
    bool pending = true;
    std::optional<uint32_t> cookie;  // display
    QDBusUnixFileDescriptor fd;      // idle sleep: the inhibition lasts while it is open
    std::unique_ptr<QDBusPendingCallWatcher> watcher;
};

DBusPowerAssertions::DBusPowerAssertions(std::function<void(const std::string&)> warn) : warn_(std::move(warn)) {}

DBusPowerAssertions::~DBusPowerAssertions() {
    for (auto& [id, held] : held_) giveBack(*held);
}

PowerAssertions::Id DBusPowerAssertions::preventDisplaySleep(const std::string& reason) {
    QDBusMessage call = screenSaverCall("Inhibit");
    call << QString(kApplication) << QString::fromStdString(reason);
    // Ids come from this counter and not from the service, so the caller has one to release before
    // any answer exists.
    const Id id = next_++;
    auto held = std::make_unique<Held>();
    held->kind = Kind::display;
    held->watcher = std::make_unique<QDBusPendingCallWatcher>(QDBusConnection::sessionBus().asyncCall(call, kPowerCallTimeoutMs));
    // The handler captures the id and not the entry, so answered() can look up whether the entry
    // still exists.
    QObject::connect(held->watcher.get(), &QDBusPendingCallWatcher::finished, &context_, [this, id] { answered(id); });
    held_[id] = std::move(held);
    return id;
}

PowerAssertions::Id DBusPowerAssertions::preventIdleSleep(const std::string& reason) {
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                       "org.freedesktop.login1.Manager", "Inhibit");
    // logind takes these in the order what, who, why, mode.
    call << QString("idle:sleep") << QString(kApplication) << QString::fromStdString(reason) << QString("block");
    const Id id = next_++;
    auto held = std::make_unique<Held>();
    held->kind = Kind::idle;
    held->watcher = std::make_unique<QDBusPendingCallWatcher>(QDBusConnection::systemBus().asyncCall(call, kPowerCallTimeoutMs));
    QObject::connect(held->watcher.get(), &QDBusPendingCallWatcher::finished, &context_, [this, id] { answered(id); });
    held_[id] = std::move(held);
    return id;
}

void DBusPowerAssertions::answered(Id id) {
    auto it = held_.find(id);
    if (it == held_.end()) return;
    Held& held = *it->second;
    held.pending = false;
    // Dropped later: the watcher is still inside its own signal here.
    QDBusPendingCallWatcher* watcher = held.watcher.release();
    watcher->deleteLater();
    if (watcher->isError()) {
        // A failed request keeps its entry, with nothing in it to give back, until the caller
        // releases the id.
        failed(held.kind, watcher->error().message().toStdString());
    } else if (held.kind == Kind::display) {
        QDBusPendingReply<uint32_t> reply = *watcher;
        held.cookie = reply.value();
    } else {
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
        held.fd = reply.value();
    }
    // The caller let go while the call was pending. For example, release(3) before the answer to 3
    // sets the mark, and the cookie is stored above just long enough to be sent back here.
    if (held.released) {
        giveBack(held);
        held_.erase(it);
    }
}

void DBusPowerAssertions::release(Id id) {
    auto it = held_.find(id);
    // An unknown id, or one released before, is ignored.
    if (it == held_.end()) return;
    if (it->second->pending) {
        // There is no cookie or descriptor to return yet, and erasing the entry now would make
        // answered() drop the inhibition's cookie unseen.
        it->second->released = true;
        return;
    }
    giveBack(*it->second);
    held_.erase(it);
}

void DBusPowerAssertions::giveBack(Held& held) {
    if (held.kind == Kind::display && held.cookie) {
        QDBusMessage call = screenSaverCall("UnInhibit");
        call << *held.cookie;
        // NoBlock sends the message without waiting for a reply, so neither release() nor the
        // destructor stalls on the service.
        QDBusConnection::sessionBus().call(call, QDBus::NoBlock);
        // Cleared so that a second pass over the same entry sends no second UnInhibit.
        held.cookie.reset();
    }
    held.fd = QDBusUnixFileDescriptor();  // closes logind's descriptor
}

void DBusPowerAssertions::failed(Kind kind, const std::string& message) {
    // A reference, so setting it below marks the member for this kind and leaves the other kind's
    // first warning available.
    bool& warned = kind == Kind::display ? warnedDisplay_ : warnedIdle_;
    if (warned) return;
    warned = true;
    if (warn_) {
        warn_(std::string(kind == Kind::display ? "Không giữ được màn hình sáng: " : "Không giữ được máy thức: ") +
              message);
    }
}

}  // namespace pelix
