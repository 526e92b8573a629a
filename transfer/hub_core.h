#pragma once

#include "platform/main_queue.h"
#include "platform/serial_queue.h"
#include "transfer/file_link.h"
#include "transfer/file_messages.h"
#include "transfer/file_transfer_hub.h"
#include "transfer/transfer_records.h"

#include <map>
#include <memory>
#include <mutex>
#include <random>

namespace pelix {

// One second on the hub's clock, which counts microseconds.
inline constexpr uint64_t kHubSecond = 1'000'000;

// The threads that walk the items of pushes ("plxr.files.walk"): walks run side by side on up to
// `limit` threads, so that a slow or stuck folder does not hold back a later push. A thread starts
// only when every one started so far is busy, so a hub that walks one push at a time keeps one
// thread; with all of them busy, a walk waits for whichever thread frees first and runs on it.
// Destroying it drops the walks not yet started and does not wait for those under way: a walk
// stuck inside one call (a folder on a network mount that does not answer) must not hold up the
// session's end. While a walk is under way, the threads and what they share go to a helper thread
// that joins them once their walks have returned, so that nothing a walk uses is freed under it.
class HubWalkers {
public:
    explicit HubWalkers(size_t limit);
    ~HubWalkers();
    HubWalkers(const HubWalkers&) = delete;
    HubWalkers& operator=(const HubWalkers&) = delete;

    void post(std::function<void()> walk);

private:
    struct Threads;
    // On thread `index`: the walk, then whatever waits, until nothing does.
    static void run(Threads& threads, size_t index, std::function<void()> walk);

    std::unique_ptr<Threads> threads_;
};

// The state and protocol of one FileTransferHub: its transfer records, the answered-offer cache,
// the 2 ms tick, offer and acceptance, the data plane and completion. Everything here runs on the
// hub's queue, except what is marked otherwise. Queued steps hold the core strongly; the core
// refers to the queue only while the hub lets it (queueLock_), so steps and workers that outlive
// the hub post nothing.
//
// Its definitions are spread over files by concern, each calling only those listed after it:
// hub_core.cpp (batches, dispatch and the tick), hub_clipboard.cpp (clipboard files),
// hub_offers.cpp (offer and acceptance), hub_outgoing.cpp (the sending side of the data plane and
// the RESULT), hub_incoming.cpp (the receiving side and DONE), hub_placement.cpp (writing back
// and placing), hub_records.cpp (the queue, the timer, records, publishing, cancellation and ends)
// and hub_observers.cpp (posting changes to the observers).
class HubCore : public std::enable_shared_from_this<HubCore> {
public:
    HubCore(std::shared_ptr<FileLink> link, FileTransferHub::Config config, MainQueue& main, SerialQueue& q);

    std::weak_ptr<FileTransferHub> owner;

    // Any thread: posts to the hub queue while it exists.
    void post(std::function<void(HubCore&)> step);
    // The hub is going away: nothing is posted from now on. Any thread.
    void detachQueue();
    // The hub is going away: whatever is unfinished ends as if the session had closed, the timer
    // stops and the placer is joined (a placement under way has seen its store discarded or has
    // placed every item). A walk under way is not waited for: it gives up at its next item, on its
    // own thread. Hub queue.
    void finish();
    // The same, for a hub released by a step of its own queue (its session's last owner let go
    // while the step was sending): the step still holds records that finish would end and drop,
    // so finish waits until the step has returned. Hub queue.
    void finishAfterStep() { finishPending_ = true; }
    // Run after each step on the hub queue.
    void afterStep();

    // Datagrams arrive in a batch box so that a burst costs one queue hop. `receivedAt` (0 when
    // unknown) is when the socket read the datagram: round trips and acknowledgement delays are
    // measured from there, so that time spent waiting for this process's own queues is not taken
    // for queueing on the network. Any thread.
    void enqueueDatagram(uint8_t type, Bytes body, uint64_t receivedAt);

    // Hub queue.
    void startOutgoing(uint32_t id, std::vector<std::string> paths, bool isPull);
    void cancel(uint32_t id);
    void onMessage(uint8_t type, const Bytes& body);
    void sessionClosed();
    void tick(uint64_t now);
    void stopTimer();
    void setPeerSupport(std::function<bool()> read) { peerSupport_ = std::move(read); }

    // Clipboard files.
    using ClipboardBox = std::shared_ptr<Locked<std::optional<RemoteClipboardInfo>>>;
    void setClipboardBox(ClipboardBox box) { lastClipboard_ = std::move(box); }
    void announceClipboard(std::vector<std::string> paths);
    void startPull(uint32_t id, uint32_t generation, int count, std::string title);

private:
    using Phase = FileTransferInfo::Phase;

    // A peer's CANCEL for an id this end never heard of: an OFFER that comes later with that id
    // (the messages are not ordered) is dropped. Never sent.
    static constexpr uint8_t kPeerCancelled = 0;

    // Whether `limit` µs have passed since `since`; a stored time in the future never has.
    static bool past(uint64_t now, uint64_t since, uint64_t limit) {
        return since < now && now - since > limit;
    }
    static Phase makePhase(Phase::Kind kind, std::string text = {}) { return Phase{kind, std::move(text)}; }
    // The rest of a message as peer text, cleaned as file names are.
    static std::string decodeText(ByteReader& r, size_t maxChars);

    uint64_t now() const { return clock_(); }
    void ensureTimer();
    void drainInbox();
    void onChannel(uint8_t type, const Bytes& body, uint64_t now);

    // Offer and acceptance.
    void manifestReady(const std::shared_ptr<OutgoingTransfer>& t, std::optional<OutgoingManifest> manifest,
                       const std::string& error);
    void sendOffer(OutgoingTransfer& t, uint64_t now);
    void onOffer(const Bytes& body);
    void onAccept(ByteReader& r);
    void answerOffer(uint32_t id, uint8_t verdict, const std::string& text);
    // Viewer: an offer that none of its pulls asked for is dropped; the first three are logged.
    void dropUnasked();

    // Cancellation, ends, publishing.
    void onCancel(ByteReader& r);
    Bytes sendCancel(uint32_t id, bool weAreSender, const std::string& text, bool error);
    void endOutgoing(OutgoingTransfer& t, Phase phase);
    void endIncoming(IncomingTransfer& t, Phase phase);
    // Ends a receive whose items are all placed: RESULT 0 with their names, remembered and sent.
    void endPlaced(IncomingTransfer& t, std::vector<std::string> paths);
    // A receive being placed whose items are all placed by now ends as done, whatever was about to
    // stop it: its end says what is on disk. Otherwise its store is discarded with whatever was
    // placed so far. True when it ended as done.
    bool endIfPlaced(IncomingTransfer& t);
    void publish(OutgoingTransfer& t, bool force);
    void publish(IncomingTransfer& t, bool force);
    void postInfo(const FileTransferInfo& info);
    void remember(uint32_t id, uint8_t type, Bytes body);
    void prune(uint64_t now);
    OutgoingTransfer* findOutgoing(uint32_t id);
    IncomingTransfer* findIncoming(uint32_t id);

    // Clipboard files.
    void sendPull(IncomingTransfer& t, uint64_t now);
    void onClipboard(ByteReader& r);
    void onPull(ByteReader& r);
    void postClipboard(const RemoteClipboardInfo& info);
    void pruneServedPulls(uint64_t now);

    // Data plane.
    void startSending(OutgoingTransfer& t, uint64_t now);
    void pump(OutgoingTransfer& t, uint64_t now);
    void onAck(ByteReader& r, uint64_t now);
    void onData(IncomingTransfer& t, uint32_t seq, ByteView chunk, uint64_t now);
    void sendAck(IncomingTransfer& t, uint64_t now);
    void sendHeldAcks();
    void failSending(OutgoingTransfer& t, const std::string& text);

    // Completion.
    void finishSending(OutgoingTransfer& t, uint64_t now);
    void onDone(ByteReader& r);
    void startPlacing(IncomingTransfer& t);
    void placed(uint32_t id, const std::shared_ptr<IncomingStore>& store, std::vector<std::string> paths,
                const std::string& error);
    void onResult(ByteReader& r);

    std::shared_ptr<FileLink> link_;
    const FileTransferHub::Config config_;
    MainQueue& main_;
    std::function<uint64_t()> clock_;
    std::function<bool()> peerSupport_;
    // What the timer runs every 2 ms: set by the queue side, so that the timer, which the parts of
    // the protocol start, does not call up into it.
    std::function<void(HubCore&, uint64_t)> tickStep_;

    std::mutex queueLock_;
    SerialQueue* q_;  // guarded by queueLock_; null once the hub is going away

    std::mutex inboxLock_;
    // About 18 MB of file data, 150 ms at the default ceiling.
    static constexpr size_t kInboxLimit = 16384;
    struct Arrived {
        uint8_t type;
        Bytes body;
        uint64_t receivedAt;
    };
    std::vector<Arrived> inbox_;
    std::vector<Arrived> draining_;  // the batch being handled; hub queue
    // While a batch is handled, its acknowledgements wait here (with the arrival their delay runs
    // from) and leave together: one system call for up to kHeldAcks of them.
    static constexpr size_t kHeldAcks = 8;
    bool holdAcks_ = false;
    struct HeldAck {
        FileAck ack;
        uint64_t latestAt;
    };
    std::vector<HeldAck> heldAcks_;
    std::vector<Bytes> ackPackets_;

    std::vector<std::shared_ptr<OutgoingTransfer>> outgoing_;
    std::map<uint32_t, std::shared_ptr<IncomingTransfer>> incoming_;
    struct Answer {
        uint8_t type;
        Bytes body;
        uint64_t at;
    };
    std::map<uint32_t, Answer> answered_;
    std::unique_ptr<RepeatingTimer> timer_;
    uint64_t lastPrune_ = 0;
    bool ended_ = false;
    bool finishPending_ = false;
    // Viewer: offers that none of its pulls asked for.
    int ignoredOffers_ = 0;
    // Workers for what may take long, started on first use: manifest walks, and placing received
    // items (renames that a slow or network volume may hold up).
    static constexpr size_t kWalkers = 3;
    std::unique_ptr<HubWalkers> walkers_;
    std::unique_ptr<SerialQueue> placer_;

    // Host: the generation of the last announcement, the items it named (none after an empty
    // one), and the pulls already answered with when.
    uint32_t clipboardGen_ = 0;
    struct Copied {
        uint32_t gen;
        std::vector<std::string> paths;
    };
    std::optional<Copied> clipboard_;
    std::map<uint32_t, uint64_t> servedPulls_;
    // Viewer: the newest generation taken, and the newest announcement with files.
    uint32_t clipboardSeen_ = 0;
    ClipboardBox lastClipboard_ = std::make_shared<Locked<std::optional<RemoteClipboardInfo>>>();
    // The plaintexts of one batch of a pump, kept between pumps with their storage.
    std::vector<Bytes> sendBatch_;
    std::mt19937_64 lossRandom_{std::random_device{}()};
};

}  // namespace pelix
