#pragma once

#include "platform/power_assertions.h"

#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace pelix {

// Power assertions over D-Bus: the display through org.freedesktop.ScreenSaver.Inhibit on the
// session bus (a cookie, given back with UnInhibit), idle sleep through logind's
// Inhibit("idle:sleep", …, "block") on the system bus (a file descriptor, held open while the
// assertion lasts). Calls are asynchronous, so a slow or absent service never stalls the main
// thread; a release that comes before the answer gives the inhibition back as soon as it arrives.
//
// The first failure of each kind goes to `warn`; later ones are silent. Main thread.
class DBusPowerAssertions : public PowerAssertions {
public:
    explicit DBusPowerAssertions(std::function<void(const std::string&)> warn);
    ~DBusPowerAssertions() override;

    Id preventDisplaySleep(const std::string& reason) override;
    Id preventIdleSleep(const std::string& reason) override;
    void release(Id id) override;

private:
    struct Held;
    enum class Kind { display, idle };

    void answered(Id id);
    void failed(Kind kind, const std::string& message);
    static void giveBack(Held& held);

    std::function<void(const std::string&)> warn_;
    bool warnedDisplay_ = false;
    bool warnedIdle_ = false;
    Id next_ = 1;
    std::map<Id, std::unique_ptr<Held>> held_;
    QObject context_;  // the answers' receiver: gone with this object, so late answers are dropped
};

}  // namespace pelix
