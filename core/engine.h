#pragma once

#include "core/byte_codec.h"
#include "core/config_store.h"
#include "core/engine_delegate.h"
#include "core/identity.h"
#include "core/options.h"
#include "core/peer_path.h"
#include "core/peer_session.h"
#include "core/server_link.h"
#include "core/service_messages.h"
#include "core/udp_socket.h"
#include "platform/main_queue.h"
#include "platform/serial_queue.h"

#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace pelix {

// The network core of both roles. Owns the UDP socket, the rendezvous link, this machine's identity
// and every peer session (by token, and by session id once established). Routes every datagram and
// every service message; sends batches of sealed packets directly or as relay frames; reports to
// one EngineDelegate on the main thread.
//
// All state lives on the process-wide engine queue "plxr.net", except what construction fixes.
// Owned by a std::shared_ptr: every callback it hands out holds it weakly.
class Engine : public std::enable_shared_from_this<Engine> {
public:
    static constexpr uint32_t kdfIterations = 120'000;

    // The engine queue, shared by every engine of the process and by the streaming components.
    static SerialQueue& queue();

    // Throws UDPSocketError when the UDP socket cannot be opened. The store and the main queue must
    // outlive the engine.
    static std::shared_ptr<Engine> create(Options options, ConfigStore& store, MainQueue& main,
                                          WebSocketSettings webSocket = {});
    ~Engine();

    // Set once by the owner before start(); read on the main thread.
    void setDelegate(std::weak_ptr<EngineDelegate> delegate) { delegate_ = std::move(delegate); }

    // Wires the socket and the link and starts them, the 100 ms tick and the host password key.
    void start();

    void closeAll(const std::string& reason);
    void regeneratePassword();
    void setHostName(uint32_t id, const std::string& name);
    // Sends already sealed packets on the path; relayed packets reach the link in one call. Any thread.
    void sendPeerBatch(const std::vector<Bytes>& packets, const PeerPath& path, const SessionToken& token,
                       PeerSession::Role role);

    const Options& options() const { return options_; }
    ConfigStore& store() const { return store_; }
    const Identity& identity() const { return identity_; }
    UDPSocket& socket() const { return *socket_; }
    ServerLink& server() const { return *server_; }

    // On the engine queue.
    void onServerMessage(ByteView message);
    void onPeerPacket(ByteView packet, const PeerPath& via);
    void handleRelay(ByteView frame);
    void onRegError(uint8_t code);
    void tick(uint64_t now);
    void sessionClosed(const std::shared_ptr<PeerSession>& session, const std::string& reason);
    void viewerConnected(const std::shared_ptr<PeerSession>& session);
    void hostStarted(const std::shared_ptr<PeerSession>& session);
    std::vector<IPv4Endpoint> localCandidates() const;
    // The PBKDF2 key of the current host password, cached until the password or salt changes.
    Bytes hostPasswordKey();

    // Session tables, on the engine queue.
    void addSession(const std::shared_ptr<PeerSession>& session);
    void addEstablished(const std::shared_ptr<PeerSession>& session);
    std::shared_ptr<PeerSession> session(const SessionToken& token) const;
    size_t sessionCount() const { return sessions_.size(); }

private:
    Engine(Options options, ConfigStore& store, MainQueue& main, WebSocketSettings webSocket);
    template <class Report>
    void report(Report&& report);

    struct PasswordKey {
        std::string password;
        Bytes salt;
        Bytes key;
    };

    SerialQueue& q_;
    Options options_;
    ConfigStore& store_;
    MainQueue& main_;
    Identity identity_;
    std::unique_ptr<UDPSocket> socket_;
    std::shared_ptr<ServerLink> server_;
    std::weak_ptr<EngineDelegate> delegate_;

    std::map<SessionToken, std::shared_ptr<PeerSession>> sessions_;
    std::unordered_map<uint32_t, std::shared_ptr<PeerSession>> bySid_;
    std::unique_ptr<RepeatingTimer> timer_;
    std::optional<PasswordKey> pwCache_;
};

}  // namespace pelix
