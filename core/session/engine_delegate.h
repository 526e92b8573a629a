#pragma once

#include "core/session/server_link.h"

#include <memory>
#include <string>

namespace pelix {

class Engine;
class PeerSession;

// What the engine reports, always on the main thread, always posted (never called synchronously
// from the engine queue). Every operation does nothing unless overridden.
class EngineDelegate {
public:
    virtual ~EngineDelegate() = default;
    virtual void engineServerStatus(Engine&, ServerLink::Status) {}
    virtual void engineConnectProgress(Engine&, const std::string&) {}
    virtual void engineConnectFailed(Engine&, const std::string&) {}
    virtual void engineViewerConnected(Engine&, const std::shared_ptr<PeerSession>&) {}
    virtual void engineHostSessionStarted(Engine&, const std::shared_ptr<PeerSession>&) {}
    virtual void engineSessionClosed(Engine&, const std::shared_ptr<PeerSession>&, const std::string&) {}
    virtual void engineIdentityChanged(Engine&) {}
};

}  // namespace pelix
