/*
 * Starts the service as a child on a port that was free a moment ago and waits for the line that
 * tells whether it is listening. A failed start is tried again on another port, and the output of
 * the failed attempts goes into the final exception. Later switches of UDP work by signal and
 * answer: the signal goes out, then the matching output line is awaited.
 */
#include "support/rendezvous_process.h"

#include "support/loopback_port.h"

#include <signal.h>

#include <regex>
#include <stdexcept>

namespace pelix {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr int kAttempts = 5;

}  // namespace

RendezvousProcess::RendezvousProcess(Options options) {
#ifndef PELIX_RENDEZVOUS_BIN
    (void)options;
    throw std::runtime_error("this build has no pelix-rendezvous");
#else
    std::string failures;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // The number is no longer held once it is returned, so another process can take it before
        // the child binds it; hence the loop.
        uint16_t port = freeLoopbackPort();
        ChildProcess::Options child;
        child.program = PELIX_RENDEZVOUS_BIN;
        child.args = {"--port", std::to_string(port)};
        if (!options.limitConnects) child.args.push_back("--no-connect-limit");
        if (options.blockUdp) child.args.push_back("--block-udp");
        child.args.insert(child.args.end(), options.extraArgs.begin(), options.extraArgs.end());
        child.echoPrefix = options.echoPrefix;
        auto process = std::make_unique<ChildProcess>(std::move(child));
        // Matching FAILED as well ends the wait at once instead of after the full 20 seconds;
        // group 1 tells the two apart. There is no line at all when the child exits silently or
        // time runs out.
        auto line = process->waitForLine(ChildProcess::Stream::out, std::regex("^(LISTENING|FAILED)"), kStartTimeout);
        if (line && line->groups.at(1) == "LISTENING") {
            port_ = port;
            process_ = std::move(process);
            return;
        }
        // The failed child is destroyed at the end of this pass, so its output is copied now.
        failures += process->transcript();
    }
    throw std::runtime_error("pelix-rendezvous did not start:\n" + failures);
#endif
}

std::string RendezvousProcess::udpServer() const { return "127.0.0.1:" + std::to_string(port_); }

std::string RendezvousProcess::wsUrl() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/pelix-remote/ws"; }

void RendezvousProcess::blockUdp() { toggle(SIGUSR1, "UDP_BLOCKED"); }

void RendezvousProcess::openUdp() { toggle(SIGUSR2, "UDP_OPEN"); }

void RendezvousProcess::toggle(int signal, const char* line) {
    // Counted before the signal, so an answer to an earlier toggle cannot match: with 3 lines
    // captured, the search starts at index 3, the fourth line.
    size_t from = process_->lineCount(ChildProcess::Stream::out);
    if (!process_->signal(signal)) throw std::runtime_error("pelix-rendezvous is not running");
    auto answered = process_->waitForLine(
        ChildProcess::Stream::out, [&](const std::string& text) { return text == line; }, kStartTimeout, from);
    if (!answered) throw std::runtime_error(std::string("pelix-rendezvous did not print ") + line);
}

}  // namespace pelix
