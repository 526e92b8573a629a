/*
 * Lets a file transfer send through a peer session without keeping that session alive. Each call
 * looks the session up afresh through a weak reference, and does nothing or reports none once it
 * is gone. Datagrams are sealed one by one into reused buffers and handed to the engine as a
 * single batch.
 */
#include "core/session/engine.h"
#include "core/session/peer_session.h"
#include "transfer/file_link.h"

#include <mutex>

namespace pelix {

namespace {

class SessionFileLink : public FileLink {
public:
    explicit SessionFileLink(const std::shared_ptr<PeerSession>& session) : session_(session) {}

    bool alive() const override { return !session_.expired(); }

    bool canSeal() const override {
        auto s = session_.lock();
        return s && s->crypto();
    }

    void sendReliable(uint8_t type, Bytes body) override {
        if (auto s = session_.lock()) s->sendReliable(type, std::move(body));
    }

    void sendDatagrams(std::span<const Bytes> plaintexts) override {
        auto s = session_.lock();
        if (!s || !s->crypto()) return;
        std::lock_guard guard(sealedLock_);
        if (sealed_.size() < plaintexts.size()) sealed_.resize(plaintexts.size());
        size_t count = 0;
        // Adds what sealInto returns, so a plaintext that yields 0 leaves its buffer to the next
        // one and the batch has no gap.
        for (const Bytes& p : plaintexts) count += s->crypto()->sealInto(p, sealed_[count]);
        auto path = s->path();
        if (path && count > 0) s->engine().sendPeerBatch(std::span(sealed_.data(), count), *path, s->token, s->role);
    }

    std::optional<PeerPath> path() const override {
        auto s = session_.lock();
        return s ? s->path() : std::nullopt;
    }

private:
    std::weak_ptr<PeerSession> session_;
    // Sealed packets of the last batch, kept so that their storage serves the next one.
    std::mutex sealedLock_;
    std::vector<Bytes> sealed_;
};

}  // namespace

std::shared_ptr<FileLink> makeSessionFileLink(const std::shared_ptr<PeerSession>& session) {
    return std::make_shared<SessionFileLink>(session);
}

}  // namespace pelix
