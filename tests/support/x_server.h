#pragma once

#include "support/child_process.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelix {

// A private Xvfb for one test. The server picks a free display number itself and reports it
// through -displayfd, so tests running in parallel never race for a number; it listens on no TCP
// port. The server ends with this object (ChildProcess kills its group).
class XServer {
public:
    // Where the server's System V shared memory lives: with its clients, or in a namespace of its
    // own, where it cannot attach the segments they make (as for a server on another machine).
    enum class Ipc { shared, ownNamespace };

    // `screen` is Xvfb's WIDTHxHEIGHTxDEPTH; `options` go to Xvfb as they are (a key repeat rate,
    // for instance). Throws std::runtime_error, with Xvfb's own output, when the server does not
    // report its display in time. The server does not reset when its last client leaves.
    explicit XServer(const std::string& screen = "1920x1080x24", const std::vector<std::string>& options = {},
                     Ipc ipc = Ipc::shared);

    // ":N", for DISPLAY.
    const std::string& display() const { return display_; }
    ChildProcess& process() { return *process_; }

    // Runs a tool (xdotool, xclip, import, ...) against this display: its standard output lines
    // joined with "\n", or none when it failed or did not end within the time-out.
    std::optional<std::string> run(const std::string& tool, std::vector<std::string> args,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // Runs the tool again every 100 ms until its output satisfies `done`: for states of the X
    // server that nothing announces as a line. The last accepted output, or none at the time-out.
    std::optional<std::string> waitFor(const std::string& tool, const std::vector<std::string>& args,
                                       const std::function<bool(const std::string&)>& done,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    std::unique_ptr<ChildProcess> process_;
    std::string display_;
};

}  // namespace pelix
