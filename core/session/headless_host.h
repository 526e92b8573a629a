#pragma once

#include "core/config/config_store.h"
#include "core/config/options.h"
#include "core/session/engine.h"
#include "core/session/engine_delegate.h"
#include "platform/main_loop.h"

#include <memory>

namespace pelix {

// The window-less host of "--cli": opens the profile, runs the engine without any window on the
// main loop and prints its events on standard output. Lives on the main thread; must be owned by a
// std::shared_ptr, since the engine holds it weakly as its delegate.
class HeadlessHost : public EngineDelegate, public std::enable_shared_from_this<HeadlessHost> {
public:
    // `files` makes each session's file-transfer hub (core does not know the transfer subsystem).
    HeadlessHost(Options options, MainLoop& loop, Engine::SessionFilesFactory files = {})
        : options_(std::move(options)), loop_(loop), files_(std::move(files)) {}

    // Makes the media side of each established session; set before run().
    void setSessionMediaFactory(SessionMediaFactory factory) { mediaFactory_ = std::move(factory); }

    // Returns only when the main loop ends (a termination signal), or 1 when the engine cannot start.
    int run();

    void engineServerStatus(Engine&, ServerLink::Status status) override;
    void engineHostSessionStarted(Engine&, const std::shared_ptr<PeerSession>& session) override;
    void engineSessionClosed(Engine&, const std::shared_ptr<PeerSession>&, const std::string& reason) override;

private:
    Options options_;
    MainLoop& loop_;
    Engine::SessionFilesFactory files_;
    std::unique_ptr<ConfigStore> store_;
    std::shared_ptr<Engine> engine_;
    SessionMediaFactory mediaFactory_;
};

}  // namespace pelix
