#pragma once

#include "platform/user_notifications.h"

#include <QObject>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace pelix {

// User notifications through org.freedesktop.Notifications on the session bus. Notifications can be
// shown when a service owns that name when permission is asked, or when the bus can start one. Each request goes out as one
// Notify with the "default" action; a later request with the same identifier replaces the shown
// one through its replaces_id (a request made while the first Notify of its identifier is still
// unanswered waits for that answer, so it never shows twice). Bodies are escaped for the
// service's markup (& < >) unless the service says it reads no markup; summaries are plain text by
// the protocol.
//
// Every call is asynchronous, so a slow or absent service never stalls the main thread. A click
// ("default" or any other action of ours) hands the request's reveal list to onActivated. Main
// thread.
class DBusUserNotifications : public QObject, public UserNotifications {
    Q_OBJECT

public:
    DBusUserNotifications();

    void requestPermission(std::function<void(bool granted)> answer) override;
    void add(const Request& request) override;

    // What the protocol's body markup would read as markup in plain text, escaped.
    static std::string escapeBody(const std::string& text);

private slots:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

private:
    struct Shown {
        uint32_t serverId = 0;     // 0 until the first Notify is answered
        bool inFlight = false;     // a Notify of this identifier waits for its answer
        std::optional<Request> next;  // the newest request made meanwhile
        uint64_t order = 0;        // when its last Notify went out
    };
    static constexpr size_t kRemembered = 64;

    void askCapabilities(const std::function<void(bool)>& answer);
    void notify(const Request& request);
    void forgetOldest();

    bool markup_ = true;
    uint64_t order_ = 0;
    std::map<std::string, Shown> shown_;                                 // by identifier
    std::map<uint32_t, std::vector<std::filesystem::path>> revealById_;  // by the service's id
};

}  // namespace pelix
