/*
 * Picks the media side of a session by its role, from a closure that holds its own copy of the
 * host services; a viewer session without a main queue gets null.
 */
#include "streaming/session_media_factory.h"

#include "core/session/peer_session.h"
#include "streaming/viewer_client.h"

namespace pelix {

SessionMediaFactory makeSessionMediaFactory(HostServices host) {
    return [host = std::move(host)](const std::shared_ptr<PeerSession>& session) -> std::shared_ptr<SessionMedia> {
        switch (session->role) {
            case PeerSession::Role::host: return HostStreamer::create(session, host);
            case PeerSession::Role::viewer: return host.main ? ViewerClient::create(session, *host.main) : nullptr;
        }
        return nullptr;
    };
}

}  // namespace pelix
