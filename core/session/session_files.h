#pragma once

#include "core/support/byte_codec.h"
#include "core/support/locked.h"

#include <cstdint>
#include <memory>
#include <string>

namespace pelix {

class PeerSession;
class SerialQueue;

// What a peer session needs of its file-transfer hub. The session owns exactly one, made by its
// builder before anything else can see the session, and calls it on the engine queue; every call
// returns at once and the hub does its work later on its own serial queue "plxr.files".
//
// The transfer subsystem implements it (FileTransferHub); until that is plugged into the engine,
// sessions get DefaultSessionFiles.
class SessionFiles {
public:
    virtual ~SessionFiles() = default;

    // A decrypted file datagram (FILE_DATA 48 or FILE_ACK 49): its type, the bytes after it, and
    // when the socket received it (Clock microseconds; 0 when unknown, e.g. relayed over TCP).
    virtual void handleChannel(uint8_t type, Bytes body, uint64_t receivedAt = 0) = 0;
    // A reliable message of type 16 to 22 and its body.
    virtual void handleMessage(uint8_t type, Bytes body) = 0;
    // The session has closed with this reason; called once, as the session's last step. Unfinished
    // transfers fail and everything that arrives afterwards is ignored.
    virtual void sessionClosed(const std::string& reason) = 0;

    // Whether the peer's host information listed "files"; written by the viewer window.
    Locked<bool> peerSupport{false};
};

// The hub a session gets while no transfer subsystem is plugged in: it keeps the session's role and
// peer, owns its queue "plxr.files", hops every call onto it and ignores everything there, and
// everything at all after sessionClosed. It never sends, stores or times anything.
//
// Must not be destroyed on its own queue (it never holds itself there, so it is not).
class DefaultSessionFiles : public SessionFiles {
public:
    explicit DefaultSessionFiles(const PeerSession& session);
    ~DefaultSessionFiles() override;

    void handleChannel(uint8_t type, Bytes body, uint64_t receivedAt = 0) override;
    void handleMessage(uint8_t type, Bytes body) override;
    void sessionClosed(const std::string& reason) override;

    bool hostRole() const { return hostRole_; }
    uint32_t peerId() const { return peerId_; }
    // Whether sessionClosed has been handled on the hub's queue (tests).
    bool ended() const;
    // Runs a step on the hub's queue and waits for it (tests).
    void syncForTest();

private:
    const bool hostRole_;
    const uint32_t peerId_;
    // Written on the hub's queue; boxed so that queued steps never refer to the hub itself.
    std::shared_ptr<Locked<bool>> ended_;
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace pelix
