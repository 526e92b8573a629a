#pragma once

#include "core/byte_codec.h"
#include "core/peer_path.h"
#include "core/service_messages.h"

#include <cstdint>
#include <memory>
#include <string>

namespace pelix {

class Engine;

// One end-to-end session between this machine and one peer, as host or viewer. Lives on the engine
// queue. The engine routes the session's control packets (by token) and data packets (by session
// id, once established) to it.
class PeerSession : public std::enable_shared_from_this<PeerSession> {
public:
    enum class Role : uint8_t { viewer = 0, host = 1 };
    enum class State { punching, hello, auth, established, closed };

    PeerSession(Engine& engine, Role role, const SessionToken& token, uint32_t peerId);
    virtual ~PeerSession() = default;

    const Role role;
    const SessionToken token;
    const uint32_t sid;  // bytes 0-3 of the token, big-endian
    const uint32_t peerId;

    State state() const { return state_; }

    // Packet sinks, on the engine queue: a control packet (type 0x40-0x45, at least 17 bytes) and a
    // data packet (type 0x50, at least 6 bytes).
    virtual void handleControl(uint8_t type, ByteView packet, const PeerPath& via);
    virtual void handleData(ByteView packet, const PeerPath& via);

    // Ends the session once; tells the peer when notifyPeer is set. Ends with the engine's
    // sessionClosed. On the engine queue.
    virtual void close(const std::string& reason, bool notifyPeer);

protected:
    Engine& engine_;
    State state_ = State::punching;
};

// The session id of a token: its first four bytes, big-endian.
uint32_t sessionIdOf(const SessionToken& token);

}  // namespace pelix
