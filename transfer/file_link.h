#pragma once

#include "core/session/peer_path.h"
#include "core/support/byte_codec.h"

#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace pelix {

class PeerSession;

// What a transfer hub needs of its session: the reliable channel, sealed datagrams on the current
// path, and the path itself. The session's own link refers to it weakly, so a hub never keeps its
// session alive; tests put two hubs back to back over a fake one. Every call is safe from any
// thread.
class FileLink {
public:
    virtual ~FileLink() = default;
    // Whether the session still exists.
    virtual bool alive() const = 0;
    // Whether datagrams can be sealed (the session exists and has its cipher).
    virtual bool canSeal() const = 0;
    virtual void sendReliable(uint8_t type, Bytes body) = 0;
    // Seals each plaintext and sends them as one batch on the current path; without a path they
    // are lost.
    virtual void sendDatagrams(std::span<const Bytes> plaintexts) = 0;
    // The current path; none before one is chosen or once the session is gone.
    virtual std::optional<PeerPath> path() const = 0;
};

// The link of a real peer session.
std::shared_ptr<FileLink> makeSessionFileLink(const std::shared_ptr<PeerSession>& session);

}  // namespace pelix
