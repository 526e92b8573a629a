/*
 * Runs the engine without a window: run() opens the log and the store, creates the engine and
 * blocks in the main loop, while the delegate callbacks, posted to that same thread, each print
 * one line led by a fixed word such as SERVER or CLOSED.
 */
#include "core/session/headless_host.h"

#include "core/support/log.h"
#include "core/support/output_lines.h"
#include "platform/paths.h"

#include <string>

namespace pelix {

int HeadlessHost::run() {
    Log::verbose = options_.verbose;
    // The log comes first so that what the store reports while opening reaches the file too.
    Log::setup(paths::logDir() / (options_.profile + ".log"));
    store_ = std::make_unique<ConfigStore>(options_.profile);

    try {
        engine_ = Engine::create(options_, *store_, loop_);
    } catch (const std::exception& e) {
        printLine(std::string("FAILED ") + e.what());
        return 1;
    }
    // The delegate and both factories are in place before start(), so that the first status report
    // and the first session already find them.
    engine_->setDelegate(weak_from_this());
    if (mediaFactory_) engine_->setSessionMediaFactory(mediaFactory_);
    if (files_) engine_->setSessionFilesFactory(files_);
    engine_->start();

    if (options_.printCredentials) {
        printLine(credentialsLine(*store_));
    }
    int code = loop_.run();
    engine_.reset();
    return code;
}

void HeadlessHost::engineServerStatus(Engine&, ServerLink::Status status) { printLine("SERVER " + status.text()); }

void HeadlessHost::engineHostSessionStarted(Engine&, const std::shared_ptr<PeerSession>& session) {
    printLine("HOST_SESSION " + std::to_string(session->peerId));
}

void HeadlessHost::engineSessionClosed(Engine&, const std::shared_ptr<PeerSession>&, const std::string& reason) {
    printLine("CLOSED " + reason);
}

}  // namespace pelix
