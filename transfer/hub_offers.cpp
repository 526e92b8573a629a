// Offer and acceptance: the sender's manifest walk and OFFER, the receiver's checks and ACCEPT,
// and the start of sending once the receiver accepts.
#include "transfer/hub_core.h"

#include "core/support/log.h"
#include "core/wire/device_id.h"

#include <deque>
#include <system_error>
#include <thread>

namespace pelix {

// What the walking threads share. It is held apart from HubWalkers so that it can outlive it when
// a walk is still running at the end.
struct HubWalkers::Threads {
    explicit Threads(size_t limit) : limit(limit) {}
    const size_t limit;
    std::mutex lock;
    // Holds indexes into pools. A pool whose index is missing here is running a walk, which is how
    // the destructor tells whether it would have to wait.
    std::vector<size_t> idle;                       // threads with nothing to do
    std::deque<std::function<void()>> waiting;      // walks for which no thread was free
    bool stopping = false;
    std::vector<std::unique_ptr<WorkerPool>> pools;  // one thread each; touched by post and the end only
};

HubWalkers::HubWalkers(size_t limit) : threads_(std::make_unique<Threads>(limit)) {}

// Ends without waiting for a walk in progress: walks not yet started are dropped, and the running
// ones find stopping set and take nothing more.
HubWalkers::~HubWalkers() {
    std::deque<std::function<void()>> dropped;
    bool walking;
    {
        std::lock_guard guard(threads_->lock);
        threads_->stopping = true;
        // Swapped out under the lock but destroyed after it, since destroying a walk frees
        // whatever it captured.
        dropped.swap(threads_->waiting);
        walking = threads_->idle.size() < threads_->pools.size();
    }
    dropped.clear();
    // With every thread idle, they are joined here at once.
    if (!walking) return;
    // A walk may be stuck for as long as its folder does not answer: a helper waits for it, and
    // only then frees what the threads share.
    try {
        std::thread([threads = std::move(threads_)] { threads->pools.clear(); }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the threads went with the helper that could not start, joined here.
    }
}

// Prefers an idle thread, then starts a new one up to the limit, and only then lets the walk wait.
// Nothing is created until a walk needs it.
void HubWalkers::post(std::function<void()> walk) {
    Threads& threads = *threads_;
    std::lock_guard guard(threads.lock);
    size_t index;
    if (!threads.idle.empty()) {
        index = threads.idle.back();
        threads.idle.pop_back();
    } else if (threads.pools.size() < threads.limit) {
        threads.pools.push_back(std::make_unique<WorkerPool>("plxr.files.walk", 1));
        index = threads.pools.size() - 1;
    } else {
        threads.waiting.push_back(std::move(walk));
        return;
    }
    // The plain reference to threads holds because the shared state is freed only after its pools
    // have been cleared, whether here or in the destructor's helper.
    threads.pools[index]->post([&threads, index, walk = std::move(walk)]() mutable {
        run(threads, index, std::move(walk));
    });
}

// One task on the pool keeps taking waiting walks until none is left, then puts its index back as
// idle. Checking the queue and going idle happen under one lock, so a walk posted meanwhile either
// is seen here or finds this thread idle.
void HubWalkers::run(Threads& threads, size_t index, std::function<void()> walk) {
    while (walk) {
        walk();
        walk = nullptr;  // what the walk held goes outside the lock
        // The guard ends with each turn of the loop, so the next walk runs unlocked.
        std::lock_guard guard(threads.lock);
        if (threads.stopping || threads.waiting.empty()) {
            threads.idle.push_back(index);
        } else {
            walk = std::move(threads.waiting.front());
            threads.waiting.pop_front();
        }
    }
}

// Registers and publishes the transfer first, so that even an immediate refusal shows up as a
// failed transfer, then leaves the manifest to a walker. The work goes on in manifestReady.
void HubCore::startOutgoing(uint32_t id, std::vector<std::string> paths, bool isPull) {
    auto t = std::make_shared<OutgoingTransfer>();
    t->id = id;
    t->isPull = isPull;
    t->phaseSince = now();
    FileTransferInfo& info = t->info;
    info.id = id;
    info.direction = FileTransferInfo::Direction::send;
    info.isPull = isPull;
    info.peerId = config_.peerId;
    if (paths.size() == 1) {
        // A provisional title from the path alone; manifestReady replaces it with the manifest's
        // own.
        info.title = FileNames::sanitize(FileNames::lastComponent(paths.front()), true);
    } else {
        info.title = std::to_string(paths.size()) + " mục";
    }
    info.itemCount = static_cast<int>(paths.size());
    info.phase = makePhase(Phase::preparing);
    info.startedAt = std::chrono::system_clock::now();
    outgoing_.push_back(t);
    publish(*t, true);
    if (ended_) {
        endOutgoing(*t, makePhase(Phase::failed, "Phiên đã kết thúc"));
        return;
    }
    // A pull skips this test, since there the other side did the asking.
    if (!isPull && !peerSupport_()) {
        endOutgoing(*t, makePhase(Phase::failed,
                                  "Máy kia đang chạy bản Pelix Remote cũ, chưa nhận được tệp — hãy cập nhật máy kia."));
        return;
    }
    // The walk may take long on big folders: it runs on a walker and comes back to the queue.
    if (!walkers_) walkers_ = std::make_unique<HubWalkers>(kWalkers);
    // The walk holds the core weakly, so a slow folder does not keep it alive, but holds the
    // transfer itself because it reads walkStopped throughout.
    std::weak_ptr<HubCore> weak = weak_from_this();
    walkers_->post([weak, t, paths = std::move(paths), hook = config_.walkHook] {
        std::optional<OutgoingManifest> manifest;
        std::string error;
        try {
            size_t item = 0;
            // The callback reports walkStopped each time the build calls it, which is how a walk
            // can be told to give up midway.
            manifest = OutgoingManifest::build(paths, [&t, &hook, &item] {
                if (hook) hook(t->id, item++);
                return t->walkStopped.load();
            });
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (auto self = weak.lock()) {
            self->post([t, manifest = std::move(manifest), error](HubCore& core) mutable {
                core.manifestReady(t, std::move(manifest), error);
            });
        }
    });
}

void HubCore::manifestReady(const std::shared_ptr<OutgoingTransfer>& tp, std::optional<OutgoingManifest> manifest,
                            const std::string& error) {
    OutgoingTransfer& t = *tp;
    // The transfer may have ended while the walk ran; its result is then thrown away.
    if (t.phase == OutgoingTransfer::Phase::ended) return;
    if (!manifest) {
        // In a pull the other side is waiting and must be told. A push has not sent its OFFER yet,
        // so there is nothing to cancel there.
        if (t.isPull) sendCancel(t.id, true, error, true);
        endOutgoing(t, makePhase(Phase::failed, error));
        return;
    }
    t.info.title = manifest->title();
    t.info.itemCount = static_cast<int>(manifest->topNames.size());
    t.info.fileCount = static_cast<int>(manifest->files.size());
    t.info.totalBytes = manifest->totalBytes;
    // Rounds up: 2500 bytes give (2500 + 1099) / 1100 = 3 chunks, and 0 bytes give none. The
    // receiver uses the same sum in onOffer, and both must agree for the chunk numbers to match.
    t.chunkCount = static_cast<uint32_t>((manifest->totalBytes + FileMessage::chunkSize - 1) / FileMessage::chunkSize);
    FileOffer offer{t.id, t.isPull, manifest->totalBytes, manifest->entries};
    t.offerData = offer.encode();
    // The limit is on the encoded size, which depends on the names as well as their number, so the
    // offer is encoded before it is judged.
    if (t.offerData.size() > FileMessage::maxOfferBody) {
        std::string text = "Quá nhiều tệp để gửi một lượt (" + std::to_string(manifest->entries.size()) +
                           " mục) — hãy nén thành tệp .zip rồi gửi.";
        if (t.isPull) sendCancel(t.id, true, text, true);
        endOutgoing(t, makePhase(Phase::failed, text));
        return;
    }
    // Moved last, after title, counts and offer have been read from it.
    t.manifest = std::move(manifest);
    t.phase = OutgoingTransfer::Phase::queued;
    t.phaseSince = now();
    t.info.phase = makePhase(Phase::queued);
    publish(t, true);
    ensureTimer();
}

void HubCore::sendOffer(OutgoingTransfer& t, uint64_t now) {
    // Stamped even when the link is down, so an attempt counts whether or not anything was sent.
    t.lastControl = now;
    if (link_->alive()) link_->sendReliable(FileMessage::offer, t.offerData);
}

void HubCore::dropUnasked() {
    // Counts every dropped offer but logs only the first three, so that a peer repeating itself
    // does not fill the log.
    if (++ignoredOffers_ <= 3) {
        Log::warn("Bỏ lời chào hàng tệp không do máy này xin, từ " + formatDeviceId(config_.peerId));
    }
}

void HubCore::answerOffer(uint32_t id, uint8_t verdict, const std::string& text) {
    Bytes body = acceptBody(id, verdict, text);
    // Kept under the id before the body is moved away; onOffer then replays it when the same OFFER
    // comes again.
    remember(id, FileMessage::accept, body);
    link_->sendReliable(FileMessage::accept, std::move(body));
}

// Settles repeats and unwanted offers from the id and flags alone, before the costly decoding.
// What is left is validated, checked for space and given a store, and only then accepted. A host
// takes new offers; the other role takes only the answer to a pull it has on record.
void HubCore::onOffer(const Bytes& body) {
    const uint64_t n = now();
    // The least that can be read here: one byte skipped below, four of id and one of flags.
    if (body.size() < 6) return;
    ByteReader head(ByteView(body).subspan(1));
    const uint32_t id = head.u32();
    const uint8_t flags = head.u8();
    const bool host = config_.role == FileTransferHub::Role::host;
    std::shared_ptr<IncomingTransfer> record;
    if (auto it = incoming_.find(id); it != incoming_.end()) {
        IncomingTransfer& t = *it->second;
        if (t.phase != IncomingTransfer::Phase::awaitingOffer) {
            // A repeated OFFER for a transfer already accepted gets the same ACCEPT again and does
            // not open a second store.
            if (t.acceptData) link_->sendReliable(FileMessage::accept, *t.acceptData);
            return;
        }
        if (!host && !(t.isPull && (flags & 1))) {
            dropUnasked();
            return;
        }
        record = it->second;
    } else {
        if (auto a = answered_.find(id); a != answered_.end()) {
            // The same for an id already refused or finished: its remembered answer is sent again.
            if (a->second.type != kPeerCancelled) link_->sendReliable(a->second.type, a->second.body);
            return;
        }
        if (!host) {
            dropUnasked();
            return;
        }
    }
    if (host && !record) {
        if (flags & 1) return;
        // A host receives one transfer at a time; records that have ended do not count. The
        // refusal is remembered under this id, so a later try needs a new one.
        for (auto& [otherId, other] : incoming_) {
            if (other->phase != IncomingTransfer::Phase::ended) {
                answerOffer(id, 2, "Máy kia đang nhận một lượt khác, thử lại sau.");
                return;
            }
        }
    }
    FileOffer offer;
    try {
        offer = FileOffer::decodeValidated(body);
    } catch (const FileTransferError& e) {
        // A pull on record has to end here too, or it would go on waiting for an offer that cannot
        // be used.
        if (record) endIncoming(*record, makePhase(Phase::failed, e.message()));
        answerOffer(id, 3, e.message());
        return;
    }
    FileTransferInfo info = record ? record->info : FileTransferInfo{};
    if (!record) {
        info.id = id;
        info.direction = FileTransferInfo::Direction::receive;
        info.peerId = config_.peerId;
        info.startedAt = std::chrono::system_clock::now();
    }
    info.phase = makePhase(Phase::waiting);
    int tops = 0;
    int files = 0;
    std::string firstTop;
    for (const FileEntry& e : offer.entries) {
        if (e.parent == FileEntry::kTopLevel) {
            // The first top-level name serves as title only if it stays the only one. A folder
            // with three files inside gives tops = 1 and files = 3, titled with the folder's name.
            if (tops++ == 0) firstTop = e.name;
        }
        if (e.kind == FileEntry::Kind::file) ++files;
    }
    info.title = tops == 1 ? firstTop : std::to_string(tops) + " mục";
    info.itemCount = tops;
    info.fileCount = files;
    info.totalBytes = offer.total;
    if (!record) {
        record = std::make_shared<IncomingTransfer>();
        record->id = id;
        record->phaseSince = n;
    }
    record->info = info;
    // Entered before the space and store checks, so that their failures end a known record through
    // endIncoming.
    incoming_[id] = record;
    IncomingTransfer& t = *record;

    const auto free = config_.freeBytes ? config_.freeBytes(config_.downloads) : IncomingStore::freeBytes(config_.downloads);
    // An offer of 1 GB (1,073,741,824 bytes) needs 1,342,177,280 free. If the free space cannot be
    // told, the offer passes this check.
    if (free && *free < offer.total + 268'435'456) {
        std::string text = "Máy nhận chỉ còn trống " + formatBytes(*free) + ", cần " + formatBytes(offer.total) +
                           " (chừa thêm 256 MB).";
        answerOffer(id, 4, text);
        endIncoming(t, makePhase(Phase::failed, text));
        return;
    }
    try {
        // Creating the store can fail, so it comes before the ACCEPT: the sender is not told to
        // start until there is somewhere to put the chunks.
        t.store = std::make_shared<IncomingStore>(config_.downloads, id, offer.entries);
        if (config_.placeHook) t.store->setPlaceHook([hook = config_.placeHook, id](size_t step) { hook(id, step); });
    } catch (const std::exception& e) {
        answerOffer(id, 5, e.what());
        endIncoming(t, makePhase(Phase::failed, e.what()));
        return;
    }
    t.total = offer.total;
    t.chunkCount = static_cast<uint32_t>((offer.total + FileMessage::chunkSize - 1) / FileMessage::chunkSize);
    // Starts at acceptance, so the time without data has a beginning even before the first chunk.
    t.lastData = n;
    t.phase = IncomingTransfer::Phase::receiving;
    t.phaseSince = n;
    t.info.phase = makePhase(Phase::transferring);
    t.info.startedAt = std::chrono::system_clock::now();
    // Setting this is what lets the branch for repeated offers answer with the ACCEPT.
    t.acceptData = acceptBody(id, 0, "");
    link_->sendReliable(FileMessage::accept, *t.acceptData);
    Log::info("Nhận «" + t.info.title + "» từ " + formatDeviceId(config_.peerId) + ": " + std::to_string(files) +
              " tệp, " + formatBytes(offer.total) + " → " + config_.downloads);
    // With only empty files or folders no chunk will ever reach onData to change the phase, so the
    // wait for DONE begins here.
    if (t.chunkCount == 0) {
        t.phase = IncomingTransfer::Phase::awaitingDone;
        t.phaseSince = n;
        t.info.phase = makePhase(Phase::verifying);
    }
    publish(t, true);
    ensureTimer();
}

void HubCore::onAccept(ByteReader& r) {
    const uint32_t id = r.u32();
    const uint8_t verdict = r.u8();
    const std::string text = decodeText(r, 200);
    OutgoingTransfer* t = findOutgoing(id);
    // Only the first ACCEPT finds the phase at offered; a repeat cannot restart the sending or end
    // it.
    if (!t || t->phase != OutgoingTransfer::Phase::offered) return;
    if (verdict == 0) {
        startSending(*t, now());
    } else {
        endOutgoing(*t, makePhase(Phase::failed, text.empty() ? "Máy kia từ chối nhận." : text));
    }
}

}  // namespace pelix
