/*
 * Gives a session its base behaviour: the id comes from the token, both packet handlers ignore
 * their input, and close() takes effect once and tells the engine.
 */
#include "core/peer_session.h"

#include "core/engine.h"

namespace pelix {

uint32_t sessionIdOf(const SessionToken& token) {
    return (uint32_t(token[0]) << 24) | (uint32_t(token[1]) << 16) | (uint32_t(token[2]) << 8) | token[3];
}

PeerSession::PeerSession(Engine& engine, Role r, const SessionToken& t, uint32_t peer)
    : role(r), token(t), sid(sessionIdOf(t)), peerId(peer), engine_(engine) {}

void PeerSession::handleControl(uint8_t, ByteView, const PeerPath&) {}

void PeerSession::handleData(ByteView, const PeerPath&) {}

void PeerSession::close(const std::string& reason, bool) {
    if (state_ == State::closed) return;
    // Changed before the engine is told, so a nested close() returns at once.
    state_ = State::closed;
    engine_.sessionClosed(shared_from_this(), reason);
}

}  // namespace pelix
