/*
 * Runs a dbus-daemon on a socket in a fresh temporary folder and takes the address from the first
 * output line that starts with "unix:". Construction returns only once that line has arrived, so
 * address() is ready to hand to other programs.
 */
#include "support/session_bus.h"

#include <stdlib.h>

#include <regex>
#include <stdexcept>

namespace pelix {

SessionBus::SessionBus() {
    std::string folder = (std::filesystem::temp_directory_path() / "pelix-bus-XXXXXX").string();
    // mkdtemp replaces the X's in place, so folder holds the real path only after this call.
    if (!::mkdtemp(folder.data())) throw std::runtime_error("no folder for a session bus");
    folder_ = folder;
    try {
        ChildProcess::Options o;
        o.program = "dbus-daemon";
        // The address on the command line takes the place of the configuration's.
        o.args = {"--config-file=" PELIX_SESSION_BUS_CONFIG, "--nofork", "--nopidfile", "--print-address=1",
                  "--address=unix:dir=" + folder};
        daemon_ = std::make_unique<ChildProcess>(o);
        auto line = daemon_->waitForLine(ChildProcess::Stream::out, std::regex("^unix:"), std::chrono::seconds(30));
        if (!line) throw std::runtime_error("dbus-daemon reported no address:\n" + daemon_->transcript());
        address_ = line->text;
    } catch (...) {
        // A throwing constructor runs no destructor, so the same cleanup is done here: first the
        // daemon, then the folder its socket is in.
        daemon_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        throw;
    }
}

SessionBus::~SessionBus() {
    daemon_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

}  // namespace pelix
