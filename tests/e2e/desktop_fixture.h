#pragma once

#include "support/child_process.h"
#include "support/x_server.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pelix::e2e {

// How the notification service is there: running from the start, missing, or started by the bus
// at the first call to its name.
enum class Notices { running, missing, activatable };

// A private X server and two private buses with the desktop doubles on them. An activatable
// notification service writes its lines to `activatedLog()`.
class Desktop {
public:
    explicit Desktop(Notices notices = Notices::running);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // The notification service reports a click on notification `id`.
    void invoke(const std::string& id, const std::string& action);
    // The doubles send the answers they hold back (those of replacing Notify calls).
    void answerHeld();

    std::map<std::string, std::string> env() const;
    ChildProcess& services() { return *services_; }
    std::string activatedLog() const { return folder_ + "/activated.log"; }

    // Waits (bounded) for a line of the activated notification service matching the pattern.
    bool activatedSaid(const std::string& pattern) const;

private:
    static std::string bus(std::unique_ptr<ChildProcess>& daemon, std::vector<std::string> args);
    void command(const std::string& line);

    XServer x_;
    std::unique_ptr<ChildProcess> session_, system_, services_;
    std::string sessionBus_, systemBus_;
    std::string folder_;
    int commands_ = -1;
};

}  // namespace pelix::e2e
