// The hub's clipboard files: the host announces what is copied, the viewer pulls it, and the host
// answers a pull with an ordinary outgoing transfer under the viewer's id.
#include "transfer/hub_core.h"

#include "core/support/log.h"
#include "core/wire/device_id.h"

#include <sys/stat.h>

#include <algorithm>

namespace pelix {

namespace {

// Bounds the pull ids remembered for recognising repeats; past it the earliest answered are
// forgotten.
constexpr size_t kMaxServedPulls = 64;

}  // namespace

void HubCore::announceClipboard(std::vector<std::string> paths) {
    if (config_.role != FileTransferHub::Role::host || ended_) return;
    // Counts up for an empty list too, and starts at 1, so the first announcement passes the
    // viewer's check against its initial 0.
    const uint32_t gen = ++clipboardGen_;
    std::vector<std::string> names;
    uint64_t total = 0;
    bool hasFolders = false;
    for (const std::string& path : paths) {
        // Added before the stat, so an unreadable item still has its name in the list and the
        // names match the count.
        names.push_back(FileNames::sanitize(FileNames::lastComponent(path), true));
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) continue;  // unreadable: a file of size 0
        // A folder only sets the flag; its contents are not added up. A folder plus files of 300
        // and 200 bytes gives a total of 500.
        if (S_ISDIR(st.st_mode)) {
            hasFolders = true;
        } else if (st.st_size > 0) {
            total += static_cast<uint64_t>(st.st_size);
        }
    }
    // Taken before the paths are moved into clipboard_.
    const size_t count = paths.size();
    if (paths.empty()) {
        clipboard_.reset();
    } else {
        clipboard_ = Copied{gen, std::move(paths)};
    }
    if (link_->alive()) {
        link_->sendReliable(FileMessage::clipboard, ClipboardMessage::announceBody(gen, count, hasFolders, total, names));
    }
    Log::info("Bộ nhớ tạm có " + std::to_string(count) + " tệp/thư mục, đã báo máy điều khiển");
}

void HubCore::onClipboard(ByteReader& r) {
    if (config_.role != FileTransferHub::Role::viewer) return;
    RemoteClipboardInfo info = ClipboardMessage::decodeAnnounce(r);
    // After generation 5, another 5 or a 4 is dropped and a 6 is taken.
    if (info.generation <= clipboardSeen_) return;  // late or repeated
    clipboardSeen_ = info.generation;
    // Set before the change is posted, so an observer that asks for the newest announcement does
    // not find the previous one.
    lastClipboard_->set(info.count > 0 ? std::optional(info) : std::nullopt);
    postClipboard(info);
}

void HubCore::startPull(uint32_t id, uint32_t generation, int count, std::string title) {
    if (ended_) return;
    for (const auto& [otherId, other] : incoming_) {
        // Ended records do not block, so a failed pull of the same generation can be tried again.
        if (other->isPull && other->phase != IncomingTransfer::Phase::ended && other->pullGeneration == generation) {
            return;  // one pull per generation at a time
        }
    }
    const uint64_t n = now();
    auto t = std::make_shared<IncomingTransfer>();
    t->id = id;
    t->isPull = true;
    t->phase = IncomingTransfer::Phase::awaitingOffer;
    t->phaseSince = n;
    t->pullGeneration = generation;
    FileTransferInfo& info = t->info;
    info.id = id;
    info.direction = FileTransferInfo::Direction::receive;
    info.isPull = true;
    info.peerId = config_.peerId;
    info.title = std::move(title);
    info.itemCount = count;
    info.phase = FileTransferInfo::Phase{FileTransferInfo::Phase::waiting, {}};
    info.startedAt = std::chrono::system_clock::now();
    // Stored before the request goes out, so the offer that answers it finds a record with this
    // id.
    incoming_[id] = t;
    sendPull(*t, n);
    publish(*t, true);
    ensureTimer();
}

void HubCore::sendPull(IncomingTransfer& t, uint64_t now) {
    // Stamped even when the link is down, which keeps the tick's resends spaced. A resend carries
    // the same id, by which the host recognises it.
    t.lastControl = now;
    if (link_->alive()) link_->sendReliable(FileMessage::pull, ClipboardMessage::pullBody(t.pullGeneration, t.id));
}

void HubCore::onPull(ByteReader& r) {
    if (config_.role != FileTransferHub::Role::host) return;
    const ClipboardMessage::Pull pull = ClipboardMessage::decodePull(r);
    if (pull.id == 0) return;
    if (servedPulls_.count(pull.id) || findOutgoing(pull.id)) return;  // a resent PULL
    const uint64_t n = now();
    // Recorded before the outcome is known, so a repeat of a refused pull is ignored as well.
    servedPulls_[pull.id] = n;
    if (servedPulls_.size() > kMaxServedPulls) pruneServedPulls(n);
    while (servedPulls_.size() > kMaxServedPulls) {
        auto oldest = std::min_element(servedPulls_.begin(), servedPulls_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        servedPulls_.erase(oldest);
    }
    // Any record still in outgoing_ refuses the pull, whatever its phase; the pull is not queued
    // behind it.
    if (!outgoing_.empty()) {
        sendCancel(pull.id, true, "Máy kia đang gửi một lượt khác — đợi xong rồi bấm Nhận tệp lại.", true);
        return;
    }
    // A pull of generation 3 after generation 4 was announced is cancelled, so the viewer does not
    // receive files other than those it chose.
    if (clipboard_ && clipboard_->gen == pull.generation) {
        Log::info("Máy " + formatDeviceId(config_.peerId) + " xin lấy " + std::to_string(clipboard_->paths.size()) +
                  " tệp/thư mục đang chép");
        // The paths are copied, so the same announcement can be pulled again under a new id.
        startOutgoing(pull.id, clipboard_->paths, true);
        return;
    }
    sendCancel(pull.id, true,
               "Ở máy kia không còn tệp nào đang chép. Chọn tệp trong trình quản lý tệp ở máy kia, bấm Ctrl+C rồi "
               "thử lại.",
               true);
}

}  // namespace pelix
