#pragma once

#include "core/session/session_media.h"
#include "core/support/byte_codec.h"
#include "core/support/locked.h"
#include "core/wire/input_event.h"
#include "streaming/frame_assembler.h"
#include "streaming/picture.h"
#include "streaming/viewer_stats.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelix {

class MainQueue;
class PeerSession;
class RepeatingTimer;
class SerialQueue;

// The viewer's side of one established session: reassembles the host's video fragments, decodes
// complete frames on its own queue "plxr.decode" and hands each picture with its timing to
// onImage; every 4 ms sends loss reports, key-frame requests and receiver feedback and resends
// unacknowledged input; numbers the user's input and sends it at once; passes the host's
// information, cursor and clipboard text to callbacks on the main queue; keeps the viewer's
// statistics.
//
// Lives on the engine queue "plxr.net": every field except the decode side, the callbacks and the
// statistics is touched only there. Made by the media factory when the viewer's session becomes
// established and owned by the session (the shell and the window may hold it too). The callbacks
// may be set from the main thread while the client runs; a picture decoded before onImage is set
// is not shown. The client names no UI type: the cursor arrives as PNG bytes, and whoever shows
// it makes the image.
//
// Decoding is in software and bounded: at most kMaxDecodeBacklog frames wait for the decoder;
// beyond that the backlog is dropped and the stream restarts at a key frame. After a frame fails
// to decode, nothing is decoded until the next key frame. The client is never destroyed on its
// own decode queue: whatever would make it so hands the queue to the engine queue.
class ViewerClient : public SessionMedia, public std::enable_shared_from_this<ViewerClient> {
public:
    static constexpr auto kTickInterval = std::chrono::milliseconds(4);
    static constexpr uint64_t kMinRtt = 500;
    static constexpr uint64_t kWaitingKeyInterval = 400'000;
    static constexpr uint64_t kForcedKeyInterval = 100'000;
    static constexpr uint64_t kKeyInterval = 300'000;
    static constexpr uint64_t kMinInputResend = 15'000;
    static constexpr uint64_t kFeedbackInterval = 100'000;
    static constexpr uint64_t kDelayWindow = 10'000'000;
    static constexpr size_t kMaxQueuedInput = 120;
    static constexpr size_t kMaxInputPerBatch = 32;
    static constexpr int kMaxDecodeBacklog = 8;
    // What each fragment counts towards the byte rate besides its chunk.
    static constexpr int kFragmentBytes = 60;

    // The host's cursor: a PNG image, its hot spot and its size in points.
    struct Cursor {
        Bytes png;
        float hotX = 0;
        float hotY = 0;
        float width = 0;
        float height = 0;
    };

    using ImageHandler = std::function<void(const PictureRef&, const FrameTiming&)>;
    using HostInfoHandler = std::function<void(const nlohmann::json&)>;
    using CursorHandler = std::function<void(const Cursor&)>;
    using ClipboardHandler = std::function<void(const std::string&)>;

    // The packet counters of the session's cipher: highest accepted counter and packets opened.
    struct PacketCounts {
        uint64_t highest = 0;
        uint64_t received = 0;
    };
    // What the client needs of its session; every call on the engine queue, except `now`, which
    // any thread may call. A session that is gone answers false, none and 0.
    struct Link {
        std::function<bool()> established;
        std::function<double()> srtt;
        std::function<std::optional<PacketCounts>()> counts;
        // Seals one datagram and sends it on the session's path; false when nothing was sent.
        std::function<bool(ByteView)> send;
        std::function<uint64_t()> now;
    };

    // The client of an established viewer session; `main` must outlive it.
    static std::shared_ptr<ViewerClient> create(const std::shared_ptr<PeerSession>& session, MainQueue& main);
    // A client over any link (tests, tools).
    static std::shared_ptr<ViewerClient> create(Link link, MainQueue& main, std::weak_ptr<PeerSession> session = {});
    ~ViewerClient() override;
    ViewerClient(const ViewerClient&) = delete;
    ViewerClient& operator=(const ViewerClient&) = delete;

    // Set by "PLXR_NO_DECODE" (any value): frames are assembled and timed but never decoded.
    static bool skipDecode();

    // SessionMedia, on the engine queue.
    void start() override;
    void stop() override;
    void handleDatagram(uint8_t type, ByteView body) override;
    void handleMessage(uint8_t type, Bytes body) override;

    // Numbers the event and sends it to the host, resending until acknowledged. Any thread;
    // returns at once.
    void send(InputEvent event);

    // Any thread; a callback that is not set is skipped.
    void setOnImage(ImageHandler handler);
    void setOnHostInfo(HostInfoHandler handler);
    void setOnCursor(CursorHandler handler);
    void setOnClipboardText(ClipboardHandler handler);

    const std::shared_ptr<ViewerStats>& stats() const { return stats_; }
    std::weak_ptr<PeerSession> session() const { return session_; }

    // Engine queue; public so that the rules can be driven with a test clock.
    void tick(uint64_t now);
    void handleFragment(ByteView body, uint64_t now);
    void frameReady(Bytes blob, uint64_t firstAt, uint64_t completeAt);
    void sendKeyRequest(bool force, uint64_t now);
    void sendFeedback(uint64_t now);
    void flushInput(uint64_t now);
    void enqueueInput(InputEvent event, uint64_t now);
    void noteDelay(int64_t delay, uint64_t at);
    // A frame of assembler generation `generation` did not decode.
    void decodeFailed(uint64_t generation, uint64_t now);

    FrameAssembler& assembler() { return assembler_; }
    const std::vector<InputEvent>& unacked() const { return unacked_; }
    int64_t queueDelay() const { return queueDelay_; }
    // The decode queue "plxr.decode" (tests).
    SerialQueue& decodeQueue() { return *decodeQueue_; }

private:
    struct Callbacks;
    struct DecodeSide;
    struct PendingFrame;

    ViewerClient(Link link, MainQueue& main, std::weak_ptr<PeerSession> session);
    bool sendDatagram(ByteView plaintext);
    uint64_t rtt() const;
    // Queues one frame for the decoder, or drops it with the backlog.
    void decode(std::shared_ptr<PendingFrame> frame);

    Link link_;
    MainQueue& main_;
    std::weak_ptr<PeerSession> session_;
    std::shared_ptr<ViewerStats> stats_;
    FrameAssembler assembler_;
    std::shared_ptr<Callbacks> callbacks_;
    std::shared_ptr<DecodeSide> decodeSide_;
    std::unique_ptr<SerialQueue> decodeQueue_;
    std::unique_ptr<RepeatingTimer> timer_;
    bool stopped_ = false;

    uint32_t inputSeq_ = 0;
    std::vector<InputEvent> unacked_;
    uint64_t lastInputFlush_ = 0;
    uint64_t lastKeyReq_ = 0;
    uint64_t lastFeedback_;
    uint64_t fbHighest_ = 0;
    uint64_t fbReceived_ = 0;
    int64_t bytesSinceFeedback_ = 0;
    // The one-way delays of the last 10 s that can still be the smallest: each is smaller than
    // every later one, so the front is the window's minimum.
    struct DelaySample {
        uint64_t at;
        int64_t delay;
    };
    std::deque<DelaySample> delayMinima_;
    int64_t queueDelay_ = 0;
    // Whether the decode backlog was dropped and the stream waits for its key frame.
    bool backlogDropped_ = false;
};

}  // namespace pelix
