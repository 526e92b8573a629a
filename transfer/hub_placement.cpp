// Placement: once every digest matches, a worker writes the received items back and moves them
// out of the staging folder, and the hub answers the sender with the RESULT.
#include "transfer/hub_core.h"

#include "core/support/log.h"

#include <thread>

namespace pelix {

void HubCore::startPlacing(IncomingTransfer& t) {
    // Writing back and placing may take seconds: a worker does it while the queue keeps serving.
    t.placing = true;
    std::weak_ptr<HubCore> weak = weak_from_this();
    std::shared_ptr<IncomingStore> store = t.store;
    std::thread([weak, store, id = t.id] {
        std::vector<std::string> paths;
        std::string error;
        try {
            paths = store->finalize();
        } catch (const std::exception& e) {
            error = e.what();
        }
        auto self = weak.lock();
        if (!self) {
            if (!error.empty()) store->discard();
            return;
        }
        self->post([store, paths = std::move(paths), error, id](HubCore& core) mutable {
            core.placed(id, store, std::move(paths), error);
        });
    }).detach();
}

void HubCore::placed(uint32_t id, const std::shared_ptr<IncomingStore>& store, std::vector<std::string> paths,
                     const std::string& error) {
    IncomingTransfer* t = findIncoming(id);
    if (!t || t->store != store) {
        // Ended meanwhile (cancel, session close): what was placed stays, what was not is removed.
        store->discard();
        return;
    }
    t->placing = false;
    if (!error.empty()) {
        Bytes body = resultBody(id, 5, {}, error);
        remember(id, FileMessage::result, body);
        link_->sendReliable(FileMessage::result, std::move(body));
        endIncoming(*t, makePhase(Phase::failed, error));
        return;
    }
    std::vector<std::string> names;
    for (const auto& p : paths) names.push_back(FileNames::lastComponent(p));
    Bytes body = resultBody(id, 0, names, "");
    remember(id, FileMessage::result, body);
    link_->sendReliable(FileMessage::result, std::move(body));
    t->info.savedURLs = paths;
    std::string joined;
    for (const auto& p : paths) joined += (joined.empty() ? "" : ", ") + p;
    Log::info("Đã nhận đủ «" + t->info.title + "», SHA-256 khớp: " + joined);
    endIncoming(*t, makePhase(Phase::done));
}

}  // namespace pelix
