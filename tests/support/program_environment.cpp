/*
 * Decides by name which variables are dropped, and applies that in two ways: to the options of a
 * child about to start, or to this process directly. Both walk environ and take the name in front
 * of the first '='. The child's options may also gain a private bus, which depends on what the
 * test put in options.env.
 */
#include "support/program_environment.h"

#include "support/session_bus.h"

#include <stdlib.h>

#include <algorithm>
#include <string_view>
#include <vector>

extern char** environ;

namespace pelix {
namespace {

constexpr std::string_view kClearedPrefixes[] = {"PLXR_", "QT_", "XDG_", "DBUS_", "LC_"};
constexpr std::string_view kClearedNames[] = {"DISPLAY", "WAYLAND_DISPLAY", "SESSION_MANAGER", "DESKTOP_SESSION",
                                              "LANG", "LANGUAGE"};

// What the shell may export that changes the code under test (see the header).
bool cleared(std::string_view name) {
    // Prefixes catch whole families, so QT_SCALE_FACTOR goes; the other names must match in full,
    // so LANG goes but LANGX stays.
    return std::ranges::any_of(kClearedPrefixes, [&](std::string_view p) { return name.starts_with(p); }) ||
           std::ranges::find(kClearedNames, name) != std::end(kClearedNames);
}

std::string nameOf(const char* entry) {
    std::string_view text(entry);
    return std::string(text.substr(0, text.find('=')));
}

}  // namespace

void isolateProgramEnvironment(ChildProcess::Options& options) {
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string name = nameOf(*entry);
        if (cleared(name) && !options.env.contains(name)) options.unsetEnv.push_back(name);
    }
    options.env.try_emplace("LC_ALL", "C.UTF-8");
    // Only a DISPLAY set by the test counts here: one inherited from the shell is in unsetEnv by
    // now.
    if (options.env.contains("DISPLAY") && !options.env.contains("DBUS_SESSION_BUS_ADDRESS")) {
        auto bus = std::make_shared<SessionBus>();
        options.env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
        options.companions.push_back(std::move(bus));
    }
}

void clearShellEnvironment() {
    // Names are gathered first because unsetenv shifts the entries of environ, and removing during
    // the walk could skip some.
    std::vector<std::string> names;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string name = nameOf(*entry);
        if (cleared(name)) names.push_back(name);
    }
    for (const auto& name : names) ::unsetenv(name.c_str());
    ::setenv("LC_ALL", "C.UTF-8", 1);
}

}  // namespace pelix
