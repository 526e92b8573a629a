#include "core/engine.h"
#include "core/peer_session.h"
#include "transfer/file_link.h"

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

    void sendDatagrams(const std::vector<Bytes>& plaintexts) override {
        auto s = session_.lock();
        if (!s || !s->crypto()) return;
        std::vector<Bytes> sealed;
        sealed.reserve(plaintexts.size());
        for (const Bytes& p : plaintexts) {
            if (auto packet = s->crypto()->seal(p)) sealed.push_back(std::move(*packet));
        }
        auto path = s->path();
        if (path && !sealed.empty()) s->engine().sendPeerBatch(sealed, *path, s->token, s->role);
    }

    std::optional<PeerPath> path() const override {
        auto s = session_.lock();
        return s ? s->path() : std::nullopt;
    }

private:
    std::weak_ptr<PeerSession> session_;
};

}  // namespace

std::shared_ptr<FileLink> makeSessionFileLink(const std::shared_ptr<PeerSession>& session) {
    return std::make_shared<SessionFileLink>(session);
}

}  // namespace pelix
