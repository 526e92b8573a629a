/*
 * Builds a closed-off desktop for one test and takes it down again. The constructor starts the
 * session and system buses first, since the doubles get both addresses through their environment,
 * and it waits for the doubles' READY line before it returns. A test then hands `env()` to the
 * program it starts and steers the doubles with text lines through a FIFO. A notification service
 * started by the bus is not a child of this object, so it is followed, and stopped, through its
 * log file.
 */
#include "e2e/desktop_fixture.h"

#include "e2e/program_fixture.h"
#include "support/time_scale.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace pelix::e2e {

using namespace std::chrono_literals;

Desktop::Desktop(Notices notices) : x_("800x600x24") {
    // The doubles read their commands from a FIFO that this object holds open.
    char folder[] = "/tmp/pelix-desktop-XXXXXX";
    folder_ = ::mkdtemp(folder);
    std::vector<std::string> sessionArgs = {"--session"};
    if (notices == Notices::activatable) {
        const std::string services = folder_ + "/services";
        std::filesystem::create_directories(services);
        std::ofstream(services + "/org.freedesktop.Notifications.service")
            << "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/sh -c 'exec " << FAKE_DESKTOP_SERVICES_BIN
            << " --only-notifications >> " << activatedLog() << " 2>&1'\n";
        std::ofstream(folder_ + "/session.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
               "<servicedir>" << services << "</servicedir>"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        sessionArgs = {"--config-file=" + folder_ + "/session.conf"};
    }
    sessionBus_ = bus(session_, sessionArgs);
    systemBus_ = bus(system_, {"--session"});
    const std::string fifo = folder_ + "/commands";
    ::mkfifo(fifo.c_str(), 0600);
    // Opened for both directions so that neither this open nor the shell's `<` waits for a peer,
    // and so that the doubles meet no end of input while this descriptor lives.
    commands_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ChildProcess::Options o;
    o.program = "sh";
    // The binary lands in `$0` and the arguments added later in `$@`; `exec` then replaces the
    // shell, so the child process is the doubles themselves.
    o.args = {"-c", "exec \"$0\" \"$@\" < \"" + fifo + "\"", FAKE_DESKTOP_SERVICES_BIN};
    if (notices != Notices::running) o.args.push_back("--no-notifications");
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", sessionBus_}, {"DBUS_SYSTEM_BUS_ADDRESS", systemBus_}};
    services_ = std::make_unique<ChildProcess>(o);
    expectLine(*services_, "^READY$");
}

Desktop::~Desktop() {
    // The service the bus started ends with the test.
    std::ifstream log(activatedLog());
    for (std::string line; std::getline(log, line);) {
        // `READY 4711` gives process 4711. If the service was not activated there is no log and
        // the loop does not run.
        if (line.rfind("READY ", 0) == 0) ::kill(std::stoi(line.substr(6)), SIGTERM);
    }
    services_.reset();
    if (commands_ >= 0) ::close(commands_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void Desktop::command(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(commands_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void Desktop::invoke(const std::string& id, const std::string& action) {
    command("invoke " + id + " " + action);
    // The echo comes after the signal was sent. The same input line also releases held Notify
    // answers, after the click.
    expectLine(*services_, "^invoked " + id + " " + action + "$");
}

// The word is not parsed: a line that is no `invoke` just releases the held answers.
void Desktop::answerHeld() { command("answer"); }

std::map<std::string, std::string> Desktop::env() const {
    return {{"DISPLAY", x_.display()},
            {"DBUS_SESSION_BUS_ADDRESS", sessionBus_},
            {"DBUS_SYSTEM_BUS_ADDRESS", systemBus_},
            {"QT_QPA_PLATFORM", "xcb"}};
}

// Rereads the whole log every 100 ms, so a line written before the call counts too.
bool Desktop::activatedSaid(const std::string& pattern) const {
    const std::regex re(pattern);
    const auto until = std::chrono::steady_clock::now() + scaled(30s);
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream log(activatedLog());
        for (std::string line; std::getline(log, line);) {
            if (std::regex_search(line, re)) return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::string Desktop::bus(std::unique_ptr<ChildProcess>& daemon, std::vector<std::string> args) {
    args.insert(args.end(), {"--nofork", "--print-address=1"});
    daemon = std::make_unique<ChildProcess>("dbus-daemon", args);
    return expectLine(*daemon, "^unix:").text;
}

}  // namespace pelix::e2e
