#pragma once

#include "support/child_process.h"

#include <filesystem>
#include <memory>
#include <string>

namespace pelix {

// A private D-Bus session bus: a dbus-daemon child listening in a folder of its own, with no
// service folders, so nothing starts on it but what the test starts (no accessibility bus, no
// settings daemon). The daemon is killed and its folder removed with this object; a test process
// that dies takes the daemon with it (see ChildProcess).
class SessionBus {
public:
    // Throws std::runtime_error, with the daemon's output, when it reports no address in time.
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // For DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }

private:
    std::filesystem::path folder_;
    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
};

}  // namespace pelix
