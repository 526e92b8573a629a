/*
 * Runs a host session as a chain of steps handed between queues. A display event or a timer leads
 * to a grab, the scaled picture goes to the encoder, and encoded frames are cut, sealed, stored
 * for resending and given to the pacer. Viewer messages arrive on the engine queue and reach
 * capture state through posts to the capture queue, while cursor and clipboard work is posted to
 * the main queue. Posted work can run after `stop`, so the steps test `stopped` or a cleared
 * pointer before they act. `start` needs the object to be owned by a shared_ptr already.
 */
#include "streaming/host_streamer.h"

#include "core/session/engine.h"
#include "core/session/peer_session.h"
#include "core/support/clock.h"
#include "core/support/log.h"
#include "core/support/version.h"
#include "core/wire/input_event.h"
#include "core/wire/peer_messages.h"
#include "platform/host_name.h"
#include "streaming/host_messages.h"
#include "streaming/png_writer.h"
#include "streaming/video_messages.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace pelix {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The header only declares this type and GrabTimer, which keeps Boost.Asio types out of its
// members. The streamer's destructor has to stay in this file, where unique_ptr sees both types in
// full.
struct HostStreamer::EventWatch : asio::posix::stream_descriptor {
    using asio::posix::stream_descriptor::stream_descriptor;
};

struct HostStreamer::GrabTimer : asio::steady_timer {
    using asio::steady_timer::steady_timer;
};

namespace {

// The reason given when the session closes because no capture could be opened; the opener's own
// error goes to the log only.
const char* const kNoPermission = "Máy đích chưa cho phép ghi màn hình (Cài đặt › Quyền riêng tư › Ghi màn hình)";

// Only presence counts: a variable set to "0" or to nothing still switches its option on.
bool envPresent(const char* name) { return std::getenv(name) != nullptr; }

// "PLXR_SYNTH": a synthetic picture replaces the screen, read once.
bool synthetic() {
    static const bool synth = envPresent("PLXR_SYNTH");
    return synth;
}

std::string sizeText(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

}  // namespace

HostServices HostServices::desktop(MainQueue* main, Clipboard* clipboard, bool dryRunInput) {
    HostServices s;
    s.main = main;
    s.clipboard = clipboard;
    // The openers are stored, not called, so that each desktop connection is opened later on the
    // queue that uses it: capture in startCapture, the cursor in startMainThreadWork, input in the
    // constructor.
    s.openCapture = [](std::string& error) { return ScreenCapture::open(nullptr, error); };
    s.openInput = [] { return InputBackend::open(nullptr); };
    s.openCursor = [] { return CursorSource::open(nullptr); };
    s.hostName = computerName();
    s.dryRunInput = dryRunInput;
    return s;
}

std::shared_ptr<HostStreamer> HostStreamer::create(const std::shared_ptr<PeerSession>& session,
                                                   HostServices services) {
    // The constructor is private, which rules out std::make_shared.
    return std::shared_ptr<HostStreamer>(new HostStreamer(session, std::move(services)));
}

HostStreamer::HostStreamer(const std::shared_ptr<PeerSession>& session, HostServices services)
    : session_(session),
      services_(std::move(services)),
      captureQueue_(std::make_unique<SerialQueue>("plxr.capture")),
      pacer_(Pacer::create()) {
    // Without an opener the injector gets a null backend. What canInject answers here is kept for
    // the whole session and is what every host info message reports, so the capture queue can read
    // canControl_ without a lock.
    injector_ = std::make_unique<InputInjector>(services_.openInput ? services_.openInput() : nullptr,
                                                services_.dryRunInput);
    canControl_ = injector_->canInject();
    pacer_->setRate(BitrateControl::pacerRate(bitrate_.bitrate()));
}

HostStreamer::~HostStreamer() {
    // Asio objects go before the queue that runs them; a queue is never joined from its own thread.
    if (!captureQueue_->isCurrent()) captureQueue_->stop();
    // Releasing the descriptor before destroying the watch leaves it open, because it belongs to
    // the capture's display connection; destroying the watch alone would close it under its owner.
    refineTimer_.reset();
    synthTimer_.reset();
    grabTimer_.reset();
    if (watch_) watch_->release();
    watch_.reset();
    SerialQueue::retire(std::move(captureQueue_));
}

bool HostStreamer::stopped() const {
    return state_.withLock([](const Shared& s) { return s.stopped; });
}

void HostStreamer::closeSession(const std::string& reason) {
    // Called from the capture queue, while the session is closed on the engine queue. The weak
    // pointer lets a session that has gone in the meantime be skipped.
    std::weak_ptr<PeerSession> weak = session_;
    Engine::queue().post([weak, reason] {
        if (auto session = weak.lock()) session->close(reason, true);
    });
}

void HostStreamer::sendHostInfo(int width, int height) {
    auto session = session_.lock();
    if (!session) return;
    HostInfo info{services_.hostName, width, height, appVersion(), canControl_};
    session->sendReliable(MediaMessage::hostInfo, info.toJson());
}

// MARK: Start and stop (engine queue)

void HostStreamer::start() {
    auto self = shared_from_this();
    std::weak_ptr<HostStreamer> weak = self;
    // The strong reference keeps the streamer alive until the capture has been started or refused.
    // The timers set up in the next post hold it weakly, or they would keep it alive for good.
    captureQueue_->post([self] { self->startCapture(); });
    captureQueue_->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->refineTimer_ = std::make_unique<RepeatingTimer>(*self->captureQueue_, 50ms, [weak] {
            if (auto s = weak.lock()) s->refineTick();
        });
        self->refineTimer_->start();
        if (synthetic()) {
            self->synthTimer_ = std::make_unique<GrabTimer>(self->captureQueue_->context());
            // The first synthetic image is scheduled from 200'000 µs, 0.2 s, after this point.
            self->synthSchedule_.emplace(Clock::nowUs() + 200'000);
            self->armSynth();
        }
    });
    if (services_.main) services_.main->post([self] { self->startMainThreadWork(); });
}

void HostStreamer::stop() {
    // Test and set happen under one lock, so of several calls only the first goes on to the
    // teardown.
    bool first = state_.withLock([](Shared& s) {
        if (s.stopped) return false;
        s.stopped = true;
        return true;
    });
    if (!first) return;
    auto self = shared_from_this();
    // Each resource is dropped on the queue that uses it: capture and encoder on the capture
    // queue, the cursor on the main queue. The strong references keep the streamer alive until
    // those steps have run.
    captureQueue_->post([self] { self->endCapture(); });
    injector_->releaseAll();
    if (services_.main) services_.main->post([self] { self->cursor_.reset(); });
}

// MARK: Capture (capture queue)

void HostStreamer::startCapture() {
    if (envPresent("PLXR_NO_CAPTURE")) {
        Log::info("Kiểm thử: không quay màn hình (PLXR_NO_CAPTURE)");
        // The viewer still needs a picture size, so it is told the fixed 1280x800 although no
        // picture comes from the screen.
        sendHostInfo(kNoCaptureWidth, kNoCaptureHeight);
        return;
    }
    // This text stands when there is no opener to replace it with an error of its own.
    std::string error = "không có màn hình";
    std::unique_ptr<ScreenCapture> capture = services_.openCapture ? services_.openCapture(error) : nullptr;
    if (!capture) {
        Log::error("Không quay được màn hình: " + error);
        closeSession(kNoPermission);
        return;
    }
    // Keeping the capture and testing `stopped` are one step: a stop from now on ends this capture.
    bool keep = state_.withLock([](Shared& s) {
        if (s.stopped) return false;
        s.capturing = true;
        return true;
    });
    // A capture refused here is still held by the local pointer, so it closes on return and the
    // members stay untouched.
    if (!keep) return;
    capture_ = std::move(capture);
    grabTimer_ = std::make_unique<GrabTimer>(captureQueue_->context());
    // Must come after capture_ is set, whose bounds it reads. `never` makes it return before the
    // announcement and the grab, which follow below in their own order once size_ is known.
    applyCaptureSize(Announce::never);
    Log::info("Bắt đầu quay màn hình " + sizeText(size_.first, size_.second));
    sendHostInfo(size_.first, size_.second);
    watch_ = std::make_unique<EventWatch>(captureQueue_->context(), capture_->eventFd());
    watchDisplay();
    // Counts the whole screen as changed, so the first picture goes out even if nothing on the
    // display moves.
    damaged_ = true;
    scheduleGrab();
}

// The picture size from the display and the viewer's longest edge, told to the viewer (and logged)
// as `announce` says. The injector follows the display's bounds.
void HostStreamer::applyCaptureSize(Announce announce) {
    DisplayRect bounds = capture_->bounds();
    std::weak_ptr<HostStreamer> weak = weak_from_this();
    // The injector is used on the engine queue, so the new bounds travel there by value.
    Engine::queue().post([weak, bounds] {
        if (auto self = weak.lock()) self->injector_->setBounds(bounds);
    });
    auto size = captureSize(bounds.width, bounds.height, maxEdge_.get());
    const bool changed = size != size_;
    size_ = size;
    // With `always` and an unchanged size the viewer is told again but no grab follows. With a new
    // size the kept picture no longer fits, so the code below asks for a grab even on a still
    // screen.
    if (announce == Announce::never || (announce == Announce::whenChanged && !changed)) return;
    Log::info("Đổi độ phân giải quay: " + sizeText(size.first, size.second));
    sendHostInfo(size.first, size.second);
    if (!changed) return;
    damaged_ = true;
    scheduleGrab();
}

void HostStreamer::watchDisplay() {
    if (!watch_) return;
    std::weak_ptr<HostStreamer> weak = weak_from_this();
    // The wait is for one readiness event and reads nothing; processEvents does the reading. It is
    // armed again after each round. A release cancels it with an error, which ends the chain, and
    // after captureFailed the null watch_ does the same.
    watch_->async_wait(asio::posix::stream_descriptor::wait_read, [weak](const boost::system::error_code& error) {
        if (error) return;
        if (auto self = weak.lock()) {
            self->handleDisplayEvents();
            self->watchDisplay();
        }
    });
}

void HostStreamer::handleDisplayEvents() {
    if (!capture_ || stopped()) return;
    ScreenCapture::Events events = capture_->processEvents();
    // A lost connection is handled first and ends the round, since captureFailed destroys capture_
    // and the steps below need it.
    if (events.lost) {
        captureFailed("mất kết nối với màn hình X");
        return;
    }
    // The size is settled before damage is looked at, so the grab that follows is scaled to the
    // new size.
    if (events.displayChanged) applyCaptureSize(Announce::whenChanged);
    if (events.damaged) {
        damaged_ = true;
        scheduleGrab();
    }
}

void HostStreamer::captureFailed(const std::string& error) {
    if (stopped()) return;
    Log::error("Quay màn hình dừng: " + error);
    closeSession("Máy đích dừng quay màn hình: " + error);
    // The watch goes before the capture, whose descriptor it waits on. With capture_ empty,
    // scheduleGrab and grabNow do nothing from here on.
    if (watch_) watch_->release();
    watch_.reset();
    capture_.reset();
}

// 60 grabs a second on average: a change that comes before its step waits for it.
// The synthetic source replaces the screen: nothing is grabbed while it runs.
void HostStreamer::scheduleGrab() {
    // One armed timer serves all the damage reported until it fires: ten changes before the due
    // time lead to one grab.
    if (grabArmed_ || !capture_ || synthetic()) return;
    grabArmed_ = true;
    uint64_t now = Clock::nowUs();
    std::weak_ptr<HostStreamer> weak = weak_from_this();
    grabTimer_->expires_after(std::chrono::microseconds(grabSchedule_.dueAt(now) - now));
    grabTimer_->async_wait([weak](const boost::system::error_code& error) {
        if (error) return;
        if (auto self = weak.lock()) self->grabNow();
    });
}

void HostStreamer::grabNow() {
    // Cleared before the early return, or a grab skipped here would block scheduleGrab from arming
    // the timer again.
    grabArmed_ = false;
    if (!capture_ || !damaged_ || stopped()) return;
    // Cleared before the grab, not after it, so that damage noticed from here on sets it again and
    // leads to another grab.
    damaged_ = false;
    // The time before the grab travels with the picture as its capture time, so the time spent
    // grabbing and scaling counts as part of its age.
    uint64_t grabAt = Clock::nowUs();
    grabSchedule_.grabbed(grabAt);
    GrabbedImage image;
    std::string error;
    if (!capture_->grab(image, error)) {
        // The display may have changed before its notice was read (a root that shrank makes the
        // grab fail): read the bounds again and try once more.
        if (capture_->refreshBounds()) applyCaptureSize(Announce::whenChanged);
        if (!capture_->grab(image, error)) {
            captureFailed(error);
            return;
        }
    }
    // Nothing changed in the captured area: nothing new to send, and the still picture's
    // refinement goes on as it was.
    if (image.whole || !image.changed.empty()) {
        uint64_t now = Clock::nowUs();
        // The scaler updates its picture in place only while nobody else holds it.
        lastFrame_.reset();
        auto picture = scaler_.update(image, size_.first, size_.second);
        if (picture) {
            lastFrame_ = picture;
            refine_.newImage(now);
            // Every update is submitted, so its rows are what changed since the last submission.
            encode(picture, grabAt, false, &scaler_.updatedRows());
        }
    }
    // Events that arrived while the grab's reply was awaited sit in the connection's queue, where
    // the descriptor no longer shows them.
    handleDisplayEvents();
}

void HostStreamer::refineTick() {
    if (!lastFrame_ || stopped()) return;
    uint64_t now = Clock::nowUs();
    // The timer calls every 50 ms, but refine_ decides whether a pass is due. The same picture is
    // encoded again with the refine flag and without changed rows.
    if (refine_.tick(now)) encode(lastFrame_, now, true);
}

// The synthetic images keep to their schedule however long each takes to make and encode.
void HostStreamer::armSynth() {
    const uint64_t now = Clock::nowUs();
    synthTimer_->expires_after(std::chrono::microseconds(synthSchedule_->dueAt(now) - now));
    std::weak_ptr<HostStreamer> weak = weak_from_this();
    synthTimer_->async_wait([weak](const boost::system::error_code& error) {
        auto self = weak.lock();
        if (error || !self || self->stopped()) return;
        self->synthTick();
        // Told the time after encoding, so the schedule can take into account how long the image
        // took before the next wait is computed.
        self->synthSchedule_->ticked(Clock::nowUs());
        self->armSynth();
    });
}

void HostStreamer::synthTick() {
    // These images never become lastFrame_, so refineTick has nothing to refine while the
    // synthetic source runs.
    auto picture = scaler_.take(kSynthWidth, kSynthHeight);
    if (!picture) return;
    ++synthN_;
    for (int i = 0; i < kSynthHeight; ++i) {
        // Each row gets one grey level that moves with the image number: in image 1 row 0 is 12,
        // row 10 is 82 and row 35 is 257 % 256 = 1; in image 2 row 0 is 24. Rows are addressed by
        // stride, which may be larger than the width.
        std::memset(picture->plane(0) + static_cast<size_t>(i) * picture->stride(0), (12 * synthN_ + 7 * i) % 256,
                    kSynthWidth);
    }
    for (int i = 0; i < picture->planeRows(1); ++i) {
        // 128 is the neutral chroma value, so the picture stays grey.
        std::memset(picture->plane(1) + static_cast<size_t>(i) * picture->stride(1), 128, picture->rowBytes(1));
    }
    encode(picture, Clock::nowUs(), false);
}

void HostStreamer::encode(const PictureRef& image, uint64_t captureUs, bool refine,
                          const std::vector<PictureRows>* changedRows) {
    if (stopped()) return;
    // An encoder is bound to one picture size. While the size stays the same it is reused; a new
    // size ends its session and leads to a new encoder below.
    if (encoder_ && encoder_->width() == image->width() && encoder_->height() == image->height()) {
        encoder_->encode(*image, captureUs, refine, changedRows);
        return;
    }
    if (encoder_) {
        encoder_->endSession();
        encoder_.reset();
    }
    // Both values are read before create, which is given the back-off and may change it. Read
    // afterwards, the first failure of a series could not be told from a later one.
    int failuresBefore = backoff_.failures();
    bool mayTry = backoff_.mayTry(Clock::nowUs());
    encoder_ = VideoEncoder::create(image->width(), image->height(), currentBitrate_.get(), 60,
                                    EncoderEnvironment::process(), VideoEncoder::defaultAttempts(), &backoff_,
                                    services_.encoderParts);
    if (!encoder_) {
        // Retries of a failing series wait for the back-off and log once.
        if (mayTry && failuresBefore == 0) {
            Log::error("Không tạo được bộ mã hoá " + sizeText(image->width(), image->height()));
        }
        return;
    }
    // The encoder delivers synchronously inside encode, on this queue, while this streamer lives.
    encoder_->setOnEncoded([this](EncodedFrame frame) { sendFrame(std::move(frame)); });
    // The changed rows are left out here: they describe a difference from an earlier picture, and
    // a new encoder has none.
    encoder_->encode(*image, captureUs, refine);
}

void HostStreamer::sendFrame(EncodedFrame frame) {
    if (stopped()) return;
    auto session = session_.lock();
    if (!session || !session->crypto()) return;
    uint32_t frameId;
    {
        std::lock_guard guard(frameIdLock_);
        // The number is used up even if the frame is dropped below, so ids can skip but are not
        // given to two frames in a row.
        frameId = nextFrameId_++;
    }
    Bytes blob = FrameBlob::build(frame, Clock::nowUs());
    const std::optional<size_t> fragments = FrameBlob::fragmentsToSend(blob.size());
    if (!fragments) return;
    const size_t count = *fragments;
    auto packets = std::make_shared<std::vector<Bytes>>();
    packets->reserve(count);
    for (size_t i = 0; i < count; ++i) {
        auto sealed = session->crypto()->seal(FrameBlob::fragment(frameId, blob, static_cast<uint16_t>(i), frame.isKey));
        // One packet that cannot be sealed drops the whole frame before anything is stored or
        // sent, so no partial frame leaves.
        if (!sealed) return;
        packets->push_back(std::move(*sealed));
    }
    // Stored before pacing starts, so a loss report for the first packets can be answered while
    // the last ones still wait. Store and pacer share one packet list instead of copying it.
    sent_.store(frameId, packets);
    std::weak_ptr<PeerSession> weakSession = session;
    // The path is looked up for each batch, so packets still waiting follow a path that changes in
    // the middle of a frame. The session is held weakly, and batches left after it has gone are
    // discarded.
    pacer_->send(packets, [weakSession](const std::vector<Bytes>& batch) {
        auto s = weakSession.lock();
        if (!s) return;
        auto path = s->path();
        if (!path) return;
        s->engine().sendPeerBatch(batch, *path, s->token, s->role);
    });
    if (frame.isKey) {
        Log::info("Gửi keyframe #" + std::to_string(frameId) + ": " + std::to_string(blob.size() / 1024) + " KB, " +
                  std::to_string(count) + " gói");
    }
}

void HostStreamer::endCapture() {
    refineTimer_.reset();
    // Cancelling makes a waiting handler return on its error. One that had already expired still
    // runs, and then finds `stopped` set.
    if (synthTimer_) synthTimer_->cancel();
    if (grabTimer_) grabTimer_->cancel();
    if (watch_) {
        // As in the destructor, the descriptor is handed back first, so that the capture closes
        // its own connection.
        watch_->release();
        watch_.reset();
    }
    capture_.reset();
    if (encoder_) encoder_->endSession();
    encoder_.reset();
    lastFrame_.reset();
}

// MARK: Viewer datagrams and messages (engine queue)

void HostStreamer::handleDatagram(uint8_t type, ByteView body) {
    switch (type) {
        case VideoDatagram::nack: handleNack(body); break;
        case VideoDatagram::keyframeRequest: requestKeyframe(); break;
        case VideoDatagram::feedback: handleFeedback(body); break;
        case VideoDatagram::inputBatch: handleInput(body); break;
        default: break;
    }
}

void HostStreamer::handleNack(ByteView body) {
    // Resent packets skip the pacer's queue and go straight to the engine, so their bytes are
    // taken from a budget the pacer grants.
    Resends resends = collectResends(readNack(body), sent_, [this](size_t bytes) {
        return pacer_->takeResendBudget(bytes);
    });
    // Asked for before the empty check, because a report may need a key frame and still have no
    // packet to resend.
    if (resends.keyFrameNeeded) requestKeyframe();
    if (resends.packets.empty()) return;
    auto session = session_.lock();
    if (!session) return;
    if (auto path = session->path()) {
        session->engine().sendPeerBatch(resends.packets, *path, session->token, session->role);
    }
    Log::debug([&] { return "Gửi lại " + std::to_string(resends.packets.size()) + " gói"; });
}

void HostStreamer::requestKeyframe() {
    uint64_t now = Clock::nowUs();
    // At most one request in 250 ms gets through: after one at 1'000'000 µs, 1'250'000 is still
    // ignored and 1'250'001 passes. The first test keeps the unsigned subtraction from wrapping.
    if (lastKeyRequest_ >= now || now - lastKeyRequest_ <= 250'000) return;
    lastKeyRequest_ = now;
    std::weak_ptr<HostStreamer> weak = weak_from_this();
    captureQueue_->post([weak] {
        auto self = weak.lock();
        if (!self || !self->encoder_) return;
        self->encoder_->requestKeyFrame();
        // On a still screen no grab would come to carry the key frame, so the last picture is
        // encoded again at once.
        if (self->lastFrame_) self->encode(self->lastFrame_, Clock::nowUs(), true);
    });
}

void HostStreamer::handleFeedback(ByteView body) {
    auto feedback = readFeedback(body);
    if (!feedback) return;
    auto changed = bitrate_.onFeedback(feedback->lossPerMille, feedback->queueDelayMs, Clock::nowUs());
    if (!changed) return;
    int64_t rate = *changed;
    // Stored before the post, so an encoder created in between starts at the new rate. One that
    // already exists is told on its own queue.
    currentBitrate_.set(rate);
    pacer_->setRate(BitrateControl::pacerRate(rate));
    std::weak_ptr<HostStreamer> weak = weak_from_this();
    captureQueue_->post([weak, rate] {
        auto self = weak.lock();
        if (self && self->encoder_) self->encoder_->applyBitrate(rate);
    });
    Log::debug([&] {
        return "Bitrate → " + std::to_string(rate / 1000) + " kbps (mất " + std::to_string(feedback->lossPerMille) +
               "‰, hàng đợi " + std::to_string(feedback->queueDelayMs) + " ms)";
    });
}

void HostStreamer::handleInput(ByteView body) {
    // A batch that is refused gets no acknowledgement.
    if (!readInputBatch(body, lastInputSeq_, [this](const InputEvent& event) { injector_->apply(event); })) return;
    if (auto session = session_.lock()) session->sendDatagram(writeInputAck(lastInputSeq_));
}

void HostStreamer::handleMessage(uint8_t type, Bytes body) {
    if (type == MediaMessage::viewerSettings) {
        ViewerSettings settings = ViewerSettings::read(body);
        if (settings.maxLongEdge) setMaxEdge(*settings.maxLongEdge);
        // Only the limit changes here; pacer and encoder follow when handleFeedback next gets a
        // changed rate.
        if (settings.maxBitrateKbps) bitrate_.setMaxKbps(*settings.maxBitrateKbps);
    } else if (type == MediaMessage::clipboardText) {
        if (!services_.main || !services_.clipboard) return;
        auto self = shared_from_this();
        // Decoding is done here and the text is moved into the task, which hands it to the
        // clipboard on the main thread.
        services_.main->post([self, text = decodeUtf8Lossy(body)]() mutable { self->receiveClipboard(std::move(text)); });
    }
}

void HostStreamer::setMaxEdge(int edge) {
    // A repeated edge stops here, so it causes neither a new host info message nor a grab.
    if (maxEdge_.get() == edge) return;
    maxEdge_.set(edge);
    // Also right after a capture start that has not finished: it reads the new edge, or this step,
    // queued behind it, applies it.
    std::weak_ptr<HostStreamer> weak = weak_from_this();
    captureQueue_->post([weak] {
        auto self = weak.lock();
        if (self && self->capture_ && !self->stopped()) self->applyCaptureSize(Announce::always);
    });
}

// MARK: Cursor and clipboard (main thread)

void HostStreamer::startMainThreadWork() {
    if (stopped()) return;
    // Takes the present count as the starting point, so text copied before the session is not sent
    // to the viewer.
    if (services_.clipboard) lastClipboardChange_ = services_.clipboard->changeCount();
    if (services_.openCursor) cursor_ = services_.openCursor();
    if (cursor_) schedulePoll(std::chrono::microseconds(33'333), &HostStreamer::pollCursor);
    if (services_.clipboard) schedulePoll(500ms, &HostStreamer::pollClipboard);
}

// A poll that repeats on the main queue until the streamer stops or goes away.
void HostStreamer::schedulePoll(MainQueue::Duration every, void (HostStreamer::*poll)()) {
    std::weak_ptr<HostStreamer> weak = weak_from_this();
    // The next wait begins after the poll has returned, so a slow poll delays the following one
    // instead of piling up behind it.
    services_.main->postAfter(every, [weak, every, poll] {
        auto self = weak.lock();
        if (!self || self->stopped()) return;
        (self.get()->*poll)();
        self->schedulePoll(every, poll);
    });
}

void HostStreamer::pollCursor() {
    if (!cursor_) return;
    auto image = cursor_->current();
    if (!image) return;
    size_t sig = std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(image->rgba.data()), image->rgba.size()));
    for (int v : {image->hotX * 8, image->hotY * 8, image->width, image->height}) {
        // Multiplying before each xor makes the order count, so 16x32 and 32x16 with the same
        // bytes normally get different signatures. The hot spot is included because it can move
        // while the image stays the same.
        sig = sig * 1'000'003 ^ std::hash<int>{}(v);
    }
    if (sig == lastCursorSig_) return;
    // Remembered before encoding, so an image that cannot be encoded is not tried again at every
    // poll, only after the cursor changes.
    lastCursorSig_ = sig;
    auto png = encodePng(image->rgba.data(), image->width, image->height);
    if (!png) return;
    if (auto session = session_.lock()) {
        session->sendReliable(MediaMessage::cursor,
                              writeCursor(static_cast<float>(image->hotX), static_cast<float>(image->hotY),
                                          static_cast<float>(image->width), static_cast<float>(image->height), *png));
    }
}

void HostStreamer::pollClipboard() {
    Clipboard* clipboard = services_.clipboard;
    int64_t change = clipboard->changeCount();
    if (change == lastClipboardChange_) return;
    // Noted before the checks below, so empty or oversized text is looked at once per change. Text
    // of exactly 2'000'000 bytes is still sent.
    lastClipboardChange_ = change;
    if (change == ignoreClipboardChange_) return;
    auto text = clipboard->text();
    if (!text) return;
    if (text->empty() || text->size() > kMaxClipboardBytes) return;
    if (auto session = session_.lock()) session->sendReliable(MediaMessage::clipboardText, toBytes(*text));
}

void HostStreamer::receiveClipboard(std::string text) {
    if (stopped()) return;
    services_.clipboard->setText(text);
    // Read after setText so that it covers the streamer's own write. If that moves the count from
    // 7 to 8, both fields become 8, the next poll sees no change, and the viewer's text is not
    // sent back to it.
    ignoreClipboardChange_ = services_.clipboard->changeCount();
    lastClipboardChange_ = ignoreClipboardChange_;
}

}  // namespace pelix
