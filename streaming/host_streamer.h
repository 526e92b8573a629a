#pragma once

#include "core/session/session_media.h"
#include "core/support/byte_codec.h"
#include "core/support/locked.h"
#include "platform/clipboard.h"
#include "platform/cursor_source.h"
#include "platform/input_backend.h"
#include "platform/main_queue.h"
#include "platform/screen_capture.h"
#include "platform/serial_queue.h"
#include "streaming/bitrate_control.h"
#include "streaming/capture_schedule.h"
#include "streaming/encoded_frame.h"
#include "streaming/encoder_backoff.h"
#include "streaming/input_injector.h"
#include "streaming/pacer.h"
#include "streaming/picture.h"
#include "streaming/screen_scaler.h"
#include "streaming/sent_frames.h"
#include "streaming/video_encoder.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pelix {

class PeerSession;

// What the program gives every host session: the desktop to capture and control, and the main
// thread for the cursor and clipboard. Tests replace the openers with fakes or leave them empty.
struct HostServices {
    MainQueue* main = nullptr;           // null: no cursor and no clipboard
    Clipboard* clipboard = nullptr;      // main thread; null without a desktop
    std::function<std::unique_ptr<ScreenCapture>(std::string& error)> openCapture;
    std::function<std::unique_ptr<InputBackend>()> openInput;
    std::function<std::unique_ptr<CursorSource>()> openCursor;
    EncoderParts encoderParts;  // empty: the real compression sessions and clock
    std::string hostName;
    bool dryRunInput = false;

    // The X display of this process (DISPLAY).
    static HostServices desktop(MainQueue* main, Clipboard* clipboard, bool dryRunInput);
};

// The host side of one established session: captures the screen when it changes (60 a second at
// most on average, XDamage saying when and where), scales and converts the rows each grab changed
// into the scaler's kept NV12 picture, encodes it, frames, seals and keeps the packets and hands
// them to the pacer; re-encodes a still picture twice for sharpness; answers loss reports,
// key-frame requests and receiver feedback; tells the viewer the host's name, picture size and
// whether it may be controlled; sends cursor images and clipboard text and takes the viewer's
// settings, clipboard text and input.
//
// Queues: the session calls it on the engine queue "plxr.net", where input is injected and the
// bit rate is adapted. Capture, encoding and frame sending run on its own queue "plxr.capture"
// (which also watches the display connection, so `stop` ends it); packets leave from the pacer's
// queue "plxr.pacer"; the cursor and clipboard polls run on the main thread. `stopped` and the
// kept capture change together under one lock, so nothing is grabbed, encoded or sent after
// `stop`. Owned by its session through a std::shared_ptr; timers hold it weakly, and it may be
// released on any thread, its own queues included.
class HostStreamer : public SessionMedia, public std::enable_shared_from_this<HostStreamer> {
public:
    static constexpr int kInitialMaxEdge = 2880;
    static constexpr int kNoCaptureWidth = 1280;
    static constexpr int kNoCaptureHeight = 800;
    static constexpr int kSynthWidth = 2880;
    static constexpr int kSynthHeight = 1864;
    static constexpr size_t kMaxClipboardBytes = 2'000'000;

    static std::shared_ptr<HostStreamer> create(const std::shared_ptr<PeerSession>& session, HostServices services);
    ~HostStreamer() override;

    void start() override;
    void stop() override;
    void handleDatagram(uint8_t type, ByteView body) override;
    void handleMessage(uint8_t type, Bytes body) override;

    // Bytes per second the pacer lets out now.
    double pacerRateForTest() const { return pacer_->rate(); }

private:
    HostStreamer(const std::shared_ptr<PeerSession>& session, HostServices services);

    bool stopped() const;
    void closeSession(const std::string& reason);
    void sendHostInfo(int width, int height);

    // Capture queue.
    void startCapture();
    void watchDisplay();
    void handleDisplayEvents();
    void scheduleGrab();
    void grabNow();
    enum class Announce { never, whenChanged, always };
    void applyCaptureSize(Announce announce);
    void refineTick();
    void armSynth();
    void synthTick();
    void encode(const PictureRef& image, uint64_t captureUs, bool refine,
                const std::vector<PictureRows>* changedRows = nullptr);
    void sendFrame(EncodedFrame frame);
    void endCapture();
    void captureFailed(const std::string& error);

    // Engine queue.
    void handleNack(ByteView body);
    void requestKeyframe();
    void handleFeedback(ByteView body);
    void handleInput(ByteView body);
    void setMaxEdge(int edge);

    // Main thread.
    void startMainThreadWork();
    void schedulePoll(MainQueue::Duration every, void (HostStreamer::*poll)());
    void pollCursor();
    void pollClipboard();
    void receiveClipboard(std::string text);

    const std::weak_ptr<PeerSession> session_;
    HostServices services_;
    std::unique_ptr<SerialQueue> captureQueue_;
    std::shared_ptr<Pacer> pacer_;
    SentFrames sent_;

    struct Shared {
        bool stopped = false;
        bool capturing = false;
    };
    Locked<Shared> state_;
    Locked<int> maxEdge_{kInitialMaxEdge};
    Locked<int64_t> currentBitrate_{BitrateControl::kStart};
    std::mutex frameIdLock_;
    uint32_t nextFrameId_ = 1;

    // Engine queue.
    std::unique_ptr<InputInjector> injector_;
    bool canControl_ = false;
    BitrateControl bitrate_;
    uint64_t lastKeyRequest_ = 0;
    uint32_t lastInputSeq_ = 0;

    // Capture queue.
    std::unique_ptr<ScreenCapture> capture_;
    struct EventWatch;
    struct GrabTimer;
    std::unique_ptr<EventWatch> watch_;
    std::unique_ptr<GrabTimer> grabTimer_;
    std::unique_ptr<RepeatingTimer> refineTimer_;
    std::unique_ptr<GrabTimer> synthTimer_;
    std::optional<SynthSchedule> synthSchedule_;
    std::pair<int, int> size_{0, 0};
    bool damaged_ = false;
    bool grabArmed_ = false;
    GrabSchedule grabSchedule_;
    std::unique_ptr<VideoEncoder> encoder_;
    EncoderBackoff backoff_;
    ScreenScaler scaler_;
    PictureRef lastFrame_;
    RefineSchedule refine_;
    int synthN_ = 0;

    // Main thread.
    std::unique_ptr<CursorSource> cursor_;
    size_t lastCursorSig_ = 0;
    int64_t lastClipboardChange_ = 0;
    int64_t ignoreClipboardChange_ = -1;
};

}  // namespace pelix
