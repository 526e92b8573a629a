#include "support/x_server.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace pelix {

using namespace std::chrono_literals;
using Stream = ChildProcess::Stream;

XServer::XServer(const std::string& screen, const std::vector<std::string>& options, Ipc ipc) {
    // -noreset: a server resets when its last client leaves, and a connection made meanwhile fails;
    // tests run one tool after another.
    std::vector<std::string> args{"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    args.insert(args.end(), options.begin(), options.end());
    if (ipc == Ipc::ownNamespace) {
        // A user namespace lets an ordinary user make the IPC one; unshare runs Xvfb in place.
        args.insert(args.begin(), {"--user", "--map-root-user", "--ipc", "Xvfb"});
        process_ = std::make_unique<ChildProcess>("unshare", std::move(args));
    } else {
        process_ = std::make_unique<ChildProcess>("Xvfb", std::move(args));
    }
    // Starting takes well under a second; a loaded machine running many servers at once is slower.
    auto line = process_->waitForLine(Stream::out, std::regex("^[0-9]+$"), 30s);
    if (!line) throw std::runtime_error("Xvfb reported no display:\n" + process_->transcript());
    display_ = ":" + line->text;
}

std::optional<std::string> XServer::run(const std::string& tool, std::vector<std::string> args,
                                        std::chrono::milliseconds timeout) const {
    ChildProcess::Options o;
    o.program = tool;
    o.args = std::move(args);
    o.env = {{"DISPLAY", display_}};
    ChildProcess child(o);
    const auto until = std::chrono::steady_clock::now() + timeout;
    auto code = child.waitForExit(timeout);
    if (!code || *code != 0) return std::nullopt;
    // The exit can be seen before the last output has been read from the pipe: wait for its end
    // (a wait for a line that never matches returns once the stream has ended).
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    child.waitForLine(Stream::out, [](const std::string&) { return false; }, std::max(left, 1000ms));
    std::string out;
    for (const auto& line : child.lines(Stream::out)) out += (out.empty() ? "" : "\n") + line;
    return out;
}

std::optional<std::string> XServer::waitFor(const std::string& tool, const std::vector<std::string>& args,
                                            const std::function<bool(const std::string&)>& done,
                                            std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        auto out = run(tool, args);
        if (out && done(*out)) return out;
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

}  // namespace pelix
