#pragma once

#include "core/support/byte_codec.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace pelix {

class PeerSession;

// What an established peer session needs of its media side: the host's streamer or the viewer's
// client. The streaming subsystem implements it; core only sees this interface, made by the
// factory the owner installs with Engine::setSessionMediaFactory.
//
// The session makes its media object when it becomes established and calls every method on the
// engine queue "plxr.net". The object may keep queues of its own, but must never be destroyed on
// one of them (the session drops its reference on the engine queue or the main thread).
class SessionMedia {
public:
    virtual ~SessionMedia() = default;

    // The session has just become established. Called once, before any datagram or message.
    virtual void start() = 0;
    // The session is closing; called once, after which nothing else is called. Returns at once:
    // whatever runs on the object's own queues winds down there.
    virtual void stop() = 0;
    // A decrypted datagram whose type is not the session's own nor a file datagram; `body` is
    // what follows the type byte.
    virtual void handleDatagram(uint8_t type, ByteView body) = 0;
    // A reliable message outside the file range (host information, cursor, clipboard text,
    // viewer settings) and its body.
    virtual void handleMessage(uint8_t type, Bytes body) = 0;
};

using SessionMediaFactory = std::function<std::shared_ptr<SessionMedia>(const std::shared_ptr<PeerSession>&)>;

}  // namespace pelix
