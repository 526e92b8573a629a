// Placement: once every digest matches, the placer moves the received items out of the staging
// folder (each file is already on disk), and the hub answers the sender with the RESULT.
#include "transfer/hub_core.h"

namespace pelix {

void HubCore::startPlacing(IncomingTransfer& t) {
    // Placing may take a while on a slow or network volume: the placer does it while the queue
    // keeps serving. A cancel or close meanwhile goes through endIfPlaced.
    t.placing = true;
    if (!placer_) placer_ = std::make_unique<SerialQueue>("plxr.files.place");
    std::weak_ptr<HubCore> weak = weak_from_this();
    std::shared_ptr<IncomingStore> store = t.store;
    placer_->post([weak, store, id = t.id] {
        std::vector<std::string> paths;
        std::string error;
        try {
            paths = store->finalize();
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (auto self = weak.lock()) {
            self->post([store, paths = std::move(paths), error, id](HubCore& core) mutable {
                core.placed(id, store, std::move(paths), error);
            });
        }
    });
}

void HubCore::placed(uint32_t id, const std::shared_ptr<IncomingStore>& store, std::vector<std::string> paths,
                     const std::string& error) {
    IncomingTransfer* t = findIncoming(id);
    // Ended meanwhile: whatever ended it settled the store (endIfPlaced).
    if (!t || t->store != store) return;
    t->placing = false;
    if (!error.empty()) {
        Bytes body = resultBody(id, 5, {}, error);
        remember(id, FileMessage::result, body);
        link_->sendReliable(FileMessage::result, std::move(body));
        endIncoming(*t, makePhase(Phase::failed, error));
        return;
    }
    endPlaced(*t, std::move(paths));
}

}  // namespace pelix
