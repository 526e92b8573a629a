/*
 * Builds the command line and environment of a program under test, starts it as a child process
 * and reads back what it printed or saved. A TestHome supplies the HOME that the child runs in, so
 * it must outlive the process; its path helpers then find the files written there.
 */
#include "e2e/program_fixture.h"

#include "support/program_environment.h"
#include "support/time_scale.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace pelix::e2e {

namespace fs = std::filesystem;

TestHome::TestHome() {
    std::string name = "pelix-e2e-" + std::to_string(::getpid()) + "-XXXXXX";
    std::string pattern = (fs::temp_directory_path() / name).string();
    // mkdtemp overwrites the X's in the buffer, so it needs a writable named string.
    path_ = ::mkdtemp(pattern.data());
}

TestHome::~TestHome() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

fs::path TestHome::profileDir(const std::string& profile) const {
    return path_ / ".config" / "Pelix Remote" / profile;
}

fs::path TestHome::logFile(const std::string& profile) const {
    return path_ / ".local" / "state" / "Pelix Remote" / (profile + ".log");
}

std::unique_ptr<ChildProcess> startProgram(const TestHome& home, const ProgramOptions& options) {
    ChildProcess::Options child;
#ifdef PELIX_REMOTE_BIN
    child.program = PELIX_REMOTE_BIN;
#endif
    if (!options.program.empty()) child.program = options.program.string();
    child.args = options.args;
    if (!options.wrapper.empty()) {
        // The program goes in front of its own arguments before the wrapper replaces it: wrapper
        // {strace, -f} with program P and args {a} runs strace with {-f, P, a}.
        child.args.insert(child.args.begin(), child.program);
        child.args.insert(child.args.begin(), options.wrapper.begin() + 1, options.wrapper.end());
        child.program = options.wrapper.front();
    }
    child.env = {{"HOME", home.path().string()}, {"PLXR_CREDENTIAL_STORE", "file"}, {"LC_ALL", "C.UTF-8"}};
    if (!options.server.empty()) child.env["PLXR_SERVER"] = options.server;
    if (!options.ws.empty()) child.env["PLXR_WS"] = options.ws;
    // Applied after the defaults, so a test can override any of them, even HOME.
    for (const auto& [name, value] : options.env) child.env[name] = value;
    isolateProgramEnvironment(child);
    child.echoPrefix = options.echoPrefix;
    return std::make_unique<ChildProcess>(std::move(child));
}

ProgramOptions hostOptions(const RendezvousProcess& service, const std::string& profile,
                           std::vector<std::string> extra) {
    ProgramOptions o;
    o.args = {"--cli", "--print-credentials", "--profile", profile};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.server = service.udpServer();
    o.ws = service.wsUrl();
    o.env["PLXR_NO_CAPTURE"] = "1";
    return o;
}

ChildProcess::Line expectLine(ChildProcess& process, const std::string& pattern, std::chrono::milliseconds timeout,
                              size_t from, ChildProcess::Stream stream) {
    auto line = process.waitForLine(stream, std::regex(pattern), scaled(timeout), from);
    if (!line) {
        // A non-fatal failure: the test runs on with an empty Line, so callers check the group
        // count before indexing.
        ADD_FAILURE() << "no line matching " << pattern << "\n" << process.transcript();
        return {};
    }
    return *line;
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    // A file that cannot be opened gives an empty string.
    return s.str();
}

// Needs at least six characters, since substr throws when its start lies past the end.
std::string groupedId(const std::string& id) { return id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6, 3); }

}  // namespace pelix::e2e
