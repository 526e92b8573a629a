#pragma once

#include "support/child_process.h"
#include "support/rendezvous_process.h"

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace pelix::e2e {

// A throw-away home folder for program instances, so every test starts from fresh profiles, logs
// and settings. Secrets go to the profile's file store.
class TestHome {
public:
    TestHome();
    ~TestHome();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path profileDir(const std::string& profile) const;
    std::filesystem::path logFile(const std::string& profile) const;

private:
    std::filesystem::path path_;
};

struct ProgramOptions {
    std::filesystem::path program;  // empty: the build's pelix-remote
    std::vector<std::string> args;
    std::string server;  // PLXR_SERVER
    std::string ws;      // PLXR_WS
    std::string echoPrefix;
    std::map<std::string, std::string> env;  // set in the program's environment (DISPLAY included)
    std::vector<std::string> wrapper;         // not empty: run through this command (e.g. strace …)
};

// Starts build/pelix-remote with the given arguments in the home, in an environment of the test's
// own (see isolateProgramEnvironment): on a display it gets a private session bus.
std::unique_ptr<ChildProcess> startProgram(const TestHome& home, const ProgramOptions& options);

// Arguments for a window-less host of a profile against a running service. Without a screen of
// its own it runs with capture switched off ("PLXR_NO_CAPTURE"), so its sessions stay open.
ProgramOptions hostOptions(const RendezvousProcess& service, const std::string& profile,
                           std::vector<std::string> extra = {});

// Waits for a standard-output line matching the pattern; fails the test with the transcript when
// none comes in time (the time-out grows with testTimeScale()).
ChildProcess::Line expectLine(ChildProcess& process, const std::string& pattern,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30), size_t from = 0,
                              ChildProcess::Stream stream = ChildProcess::Stream::out);

std::string readFile(const std::filesystem::path& file);

// A nine-digit machine code as the program shows it: "123 456 789".
std::string groupedId(const std::string& id);

}  // namespace pelix::e2e
