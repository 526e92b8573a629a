// The environment programs under test run in: what the shell running the suite exports that would
// change them does not reach them, what the test sets does, and a program on a display gets a
// private session bus that ends with it.

#include "support/program_environment.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <regex>

namespace pelix {
namespace {

using namespace std::chrono_literals;
using Stream = ChildProcess::Stream;

// Variables exported in this process for one test, restored afterwards.
class ShellExports {
public:
    ~ShellExports() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// The child's environment as `env` prints it.
std::map<std::string, std::string> environmentOf(ChildProcess::Options options) {
    options.program = "env";
    ChildProcess child(std::move(options));
    EXPECT_EQ(child.waitForExit(10s), 0);
    child.waitForLine(Stream::out, [](const std::string&) { return false; }, 10s);  // to the output's end
    std::map<std::string, std::string> env;
    for (const auto& line : child.lines(Stream::out)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

TEST(ProgramEnvironment, OnlyWhatTheTestSetsChangesTheProgram) {
    struct Case {
        const char* name;
        const char* exported;               // by the shell that runs the suite
        std::optional<std::string> setByTest;
        std::optional<std::string> seen;    // by the program; none: absent
    };
    const Case cases[] = {
        {"QT_QPA_PLATFORM", "offscreen", std::nullopt, std::nullopt},
        {"QT_SCALE_FACTOR", "2", "1", "1"},
        {"PLXR_NO_CAPTURE", "1", std::nullopt, std::nullopt},
        {"PLXR_SERVER", "192.0.2.1:44165", "127.0.0.1:9", "127.0.0.1:9"},
        {"DISPLAY", ":0", std::nullopt, std::nullopt},
        {"WAYLAND_DISPLAY", "wayland-0", std::nullopt, std::nullopt},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus", std::nullopt, std::nullopt},
        {"XDG_CONFIG_HOME", "/home/someone/.config", std::nullopt, std::nullopt},
        {"XDG_RUNTIME_DIR", "/run/user/1000", std::nullopt, std::nullopt},
        {"SESSION_MANAGER", "local/desk:@/tmp/.ICE-unix/1", std::nullopt, std::nullopt},
        {"LANG", "vi_VN.UTF-8", std::nullopt, std::nullopt},
        {"LC_TIME", "vi_VN.UTF-8", std::nullopt, std::nullopt},
        {"LC_ALL", "vi_VN.UTF-8", std::nullopt, "C.UTF-8"},
        {"ASAN_OPTIONS", "detect_leaks=1", std::nullopt, "detect_leaks=1"},
    };
    ShellExports shell;
    ChildProcess::Options options;
    for (const Case& c : cases) {
        shell.set(c.name, c.exported);
        if (c.setByTest) options.env[c.name] = *c.setByTest;
    }
    isolateProgramEnvironment(options);
    EXPECT_TRUE(options.companions.empty()) << "a program without a display needs no bus";
    const auto seen = environmentOf(options);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto it = seen.find(c.name);
        EXPECT_EQ(it == seen.end() ? std::nullopt : std::optional<std::string>(it->second), c.seen);
    }
    EXPECT_TRUE(seen.contains("PATH"));
}

bool accepts(const std::string& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return connected;
}

TEST(ProgramEnvironment, AProgramOnADisplayHasAPrivateBusThatEndsWithIt) {
    if (!onPath("dbus-daemon")) GTEST_SKIP() << "needs dbus-daemon";
    ChildProcess::Options options;
    options.program = "sh";
    options.args = {"-c", "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec sleep 60"};
    options.env = {{"DISPLAY", ":99"}};  // only read from the environment: no server needed
    isolateProgramEnvironment(options);
    std::string socket;
    {
        ChildProcess child(std::move(options));
        auto line = child.waitForLine(Stream::out, std::regex("^unix:path=([^,]+)"), 10s);
        ASSERT_TRUE(line) << child.transcript();
        socket = line->groups[1];
        EXPECT_TRUE(accepts(socket));
    }
    EXPECT_FALSE(accepts(socket));

    // A bus the test gives is the program's, and nothing else is started.
    ChildProcess::Options given;
    given.env = {{"DISPLAY", ":99"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
    isolateProgramEnvironment(given);
    EXPECT_TRUE(given.companions.empty());
    EXPECT_EQ(environmentOf(given)["DBUS_SESSION_BUS_ADDRESS"], "unix:path=/nonexistent/bus");
}

}  // namespace
}  // namespace pelix
