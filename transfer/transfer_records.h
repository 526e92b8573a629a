#pragma once

#include "core/session/peer_path.h"
#include "transfer/file_transfer_info.h"
#include "transfer/incoming_store.h"
#include "transfer/outgoing_manifest.h"
#include "transfer/rate_controller.h"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace pelix {

struct SpeedSample {
    uint64_t t;
    uint64_t b;
};

// One sending transfer of a hub: a push, or the host's answer to a pull. Lives on the hub queue.
struct OutgoingTransfer {
    enum class Phase { preparing, queued, offered, sending, finishing, ended };
    static constexpr size_t kRing = 8192;

    uint32_t id = 0;
    bool isPull = false;
    FileTransferInfo info;
    Phase phase = Phase::preparing;
    uint64_t phaseSince = 0;
    Bytes offerData;
    Bytes doneData;
    std::optional<OutgoingManifest> manifest;
    // Set when the transfer ends: a walk of its items still under way gives up. Read by the walk.
    std::atomic<bool> walkStopped{false};
    std::unique_ptr<SourceReader> reader;
    uint32_t chunkCount = 0;
    uint64_t lastControl = 0;
    // Finishing: when the receiver last said it has every chunk and is still placing.
    uint64_t heardAt = 0;

    // Send window: a ring indexed by the low 13 bits of the sequence.
    uint32_t base = 0;
    uint32_t next = 0;
    std::vector<uint32_t> seqOf;
    std::vector<uint64_t> sentAt;
    std::vector<uint8_t> acked;
    std::vector<uint8_t> retx;
    std::vector<uint8_t> lostMark;
    std::vector<Bytes> payload;
    // Buffers of acknowledged chunks, refilled by the next chunks read, so that a window turning
    // over at full rate does not grow and shrink the heap on every acknowledgement.
    std::vector<Bytes> spare;
    struct Sent {
        uint32_t seq;
        uint64_t at;
    };
    std::vector<Sent> sendLog;
    size_t logHead = 0;
    std::vector<uint32_t> lostQueue;
    size_t lostHead = 0;
    uint64_t deliveredAt = 0;
    uint64_t lastProgress = 0;
    uint64_t lastRto = 0;
    int backoff = 0;
    uint32_t rttValidFrom = 0;
    uint64_t ackedBytes = 0;
    RateController cc{true, 256'000};
    double tokens = 0;
    uint64_t lastPump = 0;
    std::vector<SpeedSample> samples;
    uint64_t lastPublish = 0;
    std::optional<FileTransferInfo::Phase> publishedPhase;
    int retransmits = 0;
    int timeouts = 0;
    uint64_t lastDebug = 0;

    static size_t slot(uint32_t seq) { return seq & (kRing - 1); }
    void startWindow(std::optional<PeerPath> path, uint64_t now);
    void releaseWindow();
    bool markAcked(uint32_t seq);
    void markLost(uint32_t seq);
    std::optional<uint32_t> popLost();
    // Returns how many packets were declared lost.
    int detectLosses();
};

// One receiving transfer: a push on the host, or the viewer's pull. Lives on the hub queue.
struct IncomingTransfer {
    enum class Phase { awaitingOffer, receiving, awaitingDone, ended };

    uint32_t id = 0;
    bool isPull = false;
    FileTransferInfo info;
    Phase phase = Phase::awaitingOffer;
    uint64_t phaseSince = 0;
    std::shared_ptr<IncomingStore> store;
    uint32_t chunkCount = 0;
    uint64_t total = 0;
    uint32_t cum = 0;
    int64_t highest = -1;
    std::map<uint32_t, Bytes> ooo;
    struct Range {
        uint32_t start;
        uint32_t end;
    };
    std::vector<Range> ranges;
    uint32_t latest = 0;
    uint64_t latestAt = 0;
    int unacked = 0;
    uint64_t firstUnackedAt = 0;
    uint64_t lastData = 0;
    uint64_t lastControl = 0;
    uint32_t pullGeneration = 0;
    std::optional<Bytes> acceptData;
    std::vector<SpeedSample> samples;
    uint64_t lastPublish = 0;
    std::optional<FileTransferInfo::Phase> publishedPhase;
    // The placer is moving the items into place; a repeated DONE is answered with an
    // acknowledgement of every chunk, so that the sender keeps waiting.
    bool placing = false;

    void insertRange(uint32_t seq);
    void trimRanges();
};

}  // namespace pelix
