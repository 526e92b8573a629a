#include "transfer/file_transfer_hub.h"

#include "core/config/options.h"
#include "core/crypto/crypto_util.h"
#include "core/session/peer_session.h"
#include "platform/paths.h"
#include "transfer/hub_core.h"

namespace pelix {

uint32_t FileTransferHub::randomId() { return CryptoUtil::randomBelow(0xFFFFFFFE) + 1; }

std::string FileTransferHub::defaultDownloads() { return paths::receivedFilesDir().string(); }

std::shared_ptr<FileTransferHub> FileTransferHub::create(std::shared_ptr<FileLink> link, Config config,
                                                         MainQueue& main) {
    auto hub = std::make_shared<FileTransferHub>(std::move(link), std::move(config), main);
    hub->core_->owner = hub;
    return hub;
}

std::shared_ptr<FileTransferHub> FileTransferHub::forSession(const std::shared_ptr<PeerSession>& session,
                                                             const Options& options, MainQueue& main) {
    Config config;
    config.role = session->role == PeerSession::Role::host ? Role::host : Role::viewer;
    config.peerId = session->peerId;
    if (options.downloadsDir) {
        std::string dir = *options.downloadsDir;
        if (dir == "~" || dir.rfind("~/", 0) == 0) dir = paths::home().string() + dir.substr(1);
        config.downloads = dir;
    } else {
        config.downloads = defaultDownloads();
    }
    return create(makeSessionFileLink(session), std::move(config), main);
}

FileTransferHub::FileTransferHub(std::shared_ptr<FileLink> link, Config config, MainQueue& main)
    : config_(std::move(config)),
      lastClipboard_(std::make_shared<Locked<std::optional<RemoteClipboardInfo>>>()),
      q_(std::make_unique<SerialQueue>("plxr.files")) {
    core_ = std::make_shared<HubCore>(std::move(link), config_, main, *q_);
    core_->setClipboardBox(lastClipboard_);
    // The core reads the flag only in steps on the queue, which stops before the hub's members go.
    core_->setPeerSupport([this] { return peerSupport.get(); });
}

// Whatever is unfinished ends here as if the session had closed, so that staging folders are
// discarded and final states posted even when the session goes away right after closing.
//
// The last reference may go in a step of the queue itself: the session link holds its session
// while it sends, and the engine may let go of a closed session just then. That step goes on
// afterwards with the records in its hands, so the core finishes once it has returned; the queue
// runs nothing after it and cannot join itself, so it is retired.
FileTransferHub::~FileTransferHub() {
    if (q_->isCurrent()) {
        core_->finishAfterStep();
        core_->detachQueue();
        SerialQueue::retire(std::move(q_));
        return;
    }
    q_->sync([core = core_] { core->finish(); });
    core_->detachQueue();
    q_.reset();
}

uint32_t FileTransferHub::send(std::vector<std::string> paths) {
    const uint32_t id = randomId();
    core_->post([id, paths = std::move(paths)](HubCore& core) mutable { core.startOutgoing(id, std::move(paths), false); });
    return id;
}

void FileTransferHub::cancel(uint32_t id) {
    core_->post([id](HubCore& core) { core.cancel(id); });
}

void FileTransferHub::announceClipboard(std::vector<std::string> paths) {
    core_->post([paths = std::move(paths)](HubCore& core) mutable { core.announceClipboard(std::move(paths)); });
}

uint32_t FileTransferHub::pull(uint32_t generation, int count, std::string title) {
    const uint32_t id = randomId();
    core_->post([id, generation, count, title = std::move(title)](HubCore& core) mutable {
        core.startPull(id, generation, count, std::move(title));
    });
    return id;
}

void FileTransferHub::handleChannel(uint8_t type, Bytes body, uint64_t receivedAt) {
    core_->enqueueDatagram(type, std::move(body), receivedAt);
}

void FileTransferHub::handleMessage(uint8_t type, Bytes body) {
    core_->post([type, body = std::move(body)](HubCore& core) { core.onMessage(type, body); });
}

void FileTransferHub::sessionClosed(const std::string&) {
    core_->post([](HubCore& core) { core.sessionClosed(); });
}

void FileTransferHub::tickForTest(uint64_t now) {
    q_->sync([core = core_, now] {
        core->tick(now);
        core->afterStep();
    });
}

void FileTransferHub::syncForTest() { q_->sync([] {}); }

void FileTransferHub::postForTest(std::function<void()> step) { q_->post(std::move(step)); }

}  // namespace pelix
