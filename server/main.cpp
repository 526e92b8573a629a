// pelix-rendezvous: the rendezvous service of Pelix Remote. See --help.

#include "core/support/log.h"
#include "server/rendezvous_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Flushes because stdout is fully buffered when it is a pipe, and a program waiting for LISTENING
// would not see the line in time.
void printLine(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace pelix;

    RendezvousOptions options;
    try {
        options = RendezvousOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "%s\n\n%s", e.what(), RendezvousOptions::usage().c_str());
        // Exit code 2 means a bad command line; 1 is kept for a server that could not be set up.
        return 2;
    }
    if (options.help) {
        std::fputs(RendezvousOptions::usage().c_str(), stdout);
        return 0;
    }
    Log::verbose = options.verbose;
    // Writing to a connection the peer has closed would otherwise end the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Declared before the server and the signal set so that it is destroyed after them.
    boost::asio::io_context io(1);
    std::unique_ptr<RendezvousServer> server;
    try {
        server = std::make_unique<RendezvousServer>(io, options);
    } catch (const std::exception& e) {
        Log::error(e.what());
        printLine(std::string("FAILED ") + e.what());
        return 1;
    }

    boost::asio::signal_set signals(io, SIGINT, SIGTERM, SIGUSR1);
    signals.add(SIGUSR2);
    // A named std::function lets the handler pass itself to the next wait. SIGUSR1 and SIGUSR2
    // re-arm it; SIGINT and SIGTERM do not, so that it stops holding io.run() open.
    std::function<void(const boost::system::error_code&, int)> onSignal = [&](const boost::system::error_code& ec,
                                                                              int signal) {
        if (ec) return;
        if (signal == SIGUSR1 || signal == SIGUSR2) {
            server->setUdpBlocked(signal == SIGUSR1);
            printLine(signal == SIGUSR1 ? "UDP_BLOCKED" : "UDP_OPEN");
            signals.async_wait(onSignal);
            return;
        }
        Log::info(signal == SIGINT ? "Nhận SIGINT" : "Nhận SIGTERM");
        // Later signals stay caught but unanswered; the closing grace period bounds the wait.
        signals.cancel();
        server->stop();
    };
    signals.async_wait(onSignal);

    server->start();
    printLine(server->listeningLine());
    // Returns once no asynchronous work is left, which is after stop() has closed the listeners
    // and the remaining connections have ended.
    io.run();
    Log::info("Đã dừng");
    printLine("STOPPED");
    return 0;
}
