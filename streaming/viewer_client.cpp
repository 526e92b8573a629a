/*
 * Runs the viewer's end of a stream: fragments go through the assembler to `frameReady`, then to a
 * decode queue, and pictures leave through the image handler. Loss repair, key-frame requests,
 * feedback and input resends are driven by a periodic tick on the engine queue, which also owns
 * the client's stream state. The decode queue works on `DecodeSide` alone and reports failures by
 * posting back to the engine queue. Epochs discard queued frames after a backlog, and generations
 * discard failures from before a stream restart. `start` must be called on a client already owned
 * by a shared_ptr, because its callbacks hold weak references.
 */
#include "streaming/viewer_client.h"

#include "core/session/engine.h"
#include "core/session/peer_session.h"
#include "core/support/log.h"
#include "core/wire/peer_messages.h"
#include "platform/main_queue.h"
#include "platform/serial_queue.h"
#include "streaming/host_messages.h"
#include "streaming/video_decoder.h"
#include "streaming/video_messages.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

namespace pelix {

// The callbacks, each behind its own lock: set on the main thread, read on the engine, decode or
// main queue.
struct ViewerClient::Callbacks {
    Locked<std::shared_ptr<const ImageHandler>> image;
    Locked<std::shared_ptr<const HostInfoHandler>> hostInfo;
    Locked<std::shared_ptr<const CursorHandler>> cursor;
    Locked<std::shared_ptr<const ClipboardHandler>> clipboard;
};

// Everything the decode queue touches. Queued decodes hold it, never the client, so that the
// client's last reference is never dropped there.
struct ViewerClient::DecodeSide {
    explicit DecodeSide(std::function<uint64_t()> clock) : now(std::move(clock)) {}

    std::function<uint64_t()> now;
    // Decode queue only. Its pictures may be lent: the window shows I420 as it shows NV12.
    VideoDecoder decoder{VideoDecoder::outputFormat(), true};
    // Starts true, so a stream joined midway shows nothing before its first key frame.
    bool needKey = true;
    uint64_t seenEpoch = 0;
    // Shared with the engine queue: frames queued with an older epoch are dropped unseen.
    std::atomic<uint64_t> epoch{0};
    // Decodes queued but not yet begun. Raised when a frame is queued and lowered on the decode
    // queue, hence atomic.
    std::atomic<int> pending{0};
};

// One complete frame on its way to the decoder; the parsed blob views `blob`.
struct ViewerClient::PendingFrame {
    Bytes blob;
    FrameBlob::Fields parsed;
    FrameTiming timing;
    uint64_t generation = 0;
    uint64_t epoch = 0;
};

namespace {

ViewerClient::Link sessionLink(const std::shared_ptr<PeerSession>& session) {
    // Held weakly so the link does not keep the session alive. Once the session is gone the link
    // reports not established, a round trip of 0, no counts and failed sends.
    std::weak_ptr<PeerSession> weak = session;
    ViewerClient::Link link;
    link.established = [weak] {
        auto s = weak.lock();
        return s && s->state() == PeerSession::State::established;
    };
    link.srtt = [weak] {
        auto s = weak.lock();
        return s ? s->srtt() : 0.0;
    };
    link.counts = [weak]() -> std::optional<ViewerClient::PacketCounts> {
        auto s = weak.lock();
        if (!s || !s->crypto()) return std::nullopt;
        const CryptoSession& c = *s->crypto();
        return ViewerClient::PacketCounts{c.replay().highest, c.received()};
    };
    link.send = [weak](ByteView plaintext) {
        auto s = weak.lock();
        return s && s->sendDatagram(plaintext);
    };
    // The clock, not the engine: a decode still running on its own queue when the program ends
    // reads it after the engine is gone.
    link.now = session->engine().monotonicClock();
    return link;
}

template <class Handler>
std::shared_ptr<const Handler> boxed(Handler handler) {
    // An empty handler becomes a null pointer, so callers need a single test. Callers copy the
    // shared pointer before calling, which keeps a handler alive through its run even if it is
    // replaced meanwhile.
    if (!handler) return nullptr;
    return std::make_shared<const Handler>(std::move(handler));
}

}  // namespace

bool ViewerClient::skipDecode() {
    // The environment is read once, at the first call; later changes have no effect.
    static const bool skip = std::getenv("PLXR_NO_DECODE") != nullptr;
    return skip;
}

std::shared_ptr<ViewerClient> ViewerClient::create(const std::shared_ptr<PeerSession>& session, MainQueue& main) {
    return create(sessionLink(session), main, session);
}

std::shared_ptr<ViewerClient> ViewerClient::create(Link link, MainQueue& main, std::weak_ptr<PeerSession> session) {
    return std::shared_ptr<ViewerClient>(new ViewerClient(std::move(link), main, std::move(session)));
}

// `stats_`, `decodeSide_` and `lastFeedback_` are initialised from `link_`, so `link_` has to be
// declared before them. Starting `lastFeedback_` at the present makes the first report cover a
// full interval.
ViewerClient::ViewerClient(Link link, MainQueue& main, std::weak_ptr<PeerSession> session)
    : link_(std::move(link)),
      main_(main),
      session_(std::move(session)),
      stats_(std::make_shared<ViewerStats>(link_.now())),
      callbacks_(std::make_shared<Callbacks>()),
      decodeSide_(std::make_shared<DecodeSide>(link_.now)),
      decodeQueue_(std::make_unique<SerialQueue>("plxr.decode")),
      lastFeedback_(link_.now()) {}

ViewerClient::~ViewerClient() {
    // A queue cannot stop itself, and the tick's timer belongs to the engine queue: whatever would
    // end on the wrong thread ends on the engine queue instead.
    if (decodeQueue_ && decodeQueue_->isCurrent()) {
        // The closure does nothing itself: the queue ends when the capture is destroyed on the
        // engine queue. A shared_ptr, unlike a unique_ptr, keeps the closure copyable.
        Engine::queue().post([queue = std::shared_ptr<SerialQueue>(std::move(decodeQueue_))] {});
    }
    if (timer_ && !Engine::queue().isCurrent()) {
        Engine::queue().post([timer = std::shared_ptr<RepeatingTimer>(std::move(timer_))] {});
    }
}

// MARK: Life cycle

void ViewerClient::start() {
    // The client owns the assembler and the timer, so strong references in their callbacks would
    // form a cycle and the client would never be destroyed. This cannot move to the constructor,
    // where `weak_from_this` is still empty.
    std::weak_ptr<ViewerClient> weak = weak_from_this();
    assembler_.onFrame = [weak](Bytes blob, uint64_t firstAt, uint64_t completeAt) {
        if (auto self = weak.lock()) self->frameReady(std::move(blob), firstAt, completeAt);
    };
    assembler_.onGiveUp = [weak] {
        if (auto self = weak.lock()) self->sendKeyRequest(true, self->link_.now());
    };
    timer_ = std::make_unique<RepeatingTimer>(Engine::queue(), kTickInterval, [weak] {
        if (auto self = weak.lock()) self->tick(self->link_.now());
    });
    timer_->start();
    // Queues one tick right away, on the queue the timer uses.
    Engine::queue().post([weak] {
        if (auto self = weak.lock(); self && !self->stopped_) self->tick(self->link_.now());
    });
}

void ViewerClient::stop() {
    stopped_ = true;
    timer_.reset();
    // The decoder belongs to the decode queue, so it is reset there. The closure holds the decode
    // side, not the client, which may be gone by then.
    decodeQueue_->post([side = decodeSide_] { side->decoder.reset(); });
}

// MARK: Callbacks

void ViewerClient::setOnImage(ImageHandler handler) { callbacks_->image.set(boxed(std::move(handler))); }
void ViewerClient::setOnHostInfo(HostInfoHandler handler) { callbacks_->hostInfo.set(boxed(std::move(handler))); }
void ViewerClient::setOnCursor(CursorHandler handler) { callbacks_->cursor.set(boxed(std::move(handler))); }
void ViewerClient::setOnClipboardText(ClipboardHandler handler) {
    callbacks_->clipboard.set(boxed(std::move(handler)));
}

// MARK: Tick

uint64_t ViewerClient::rtt() const {
    const double srtt = link_.srtt();
    // Written as a negated comparison so that NaN also yields the minimum. The cap below is 3.6e9
    // microseconds, one hour.
    if (!(srtt >= double(kMinRtt))) return kMinRtt;
    // A round trip of hours is no round trip; keep the arithmetic far from overflowing.
    return static_cast<uint64_t>(std::min(srtt, 3.6e9));
}

void ViewerClient::tick(uint64_t now) {
    if (stopped_ || !link_.established()) return;
    const uint64_t r = rtt();

    auto losses = assembler_.checkLoss(now, r);
    if (!losses.empty()) sendDatagram(writeNack(losses));

    // Testing `now > lastKeyReq_` first keeps the unsigned subtraction from wrapping when the
    // stored time is ahead. `sendKeyRequest` then applies its own spacing as well.
    if (assembler_.waitingForKeyframe() && now > lastKeyReq_ && now - lastKeyReq_ > kWaitingKeyInterval) {
        sendKeyRequest(false, now);
    }
    // Input unacknowledged for one and a half round trips is sent again: with a round trip of 100
    // ms that is 150 ms, unless `kMinInputResend` is longer.
    if (!unacked_.empty() && Clock::age(now, lastInputFlush_) > std::max(kMinInputResend, 3 * r / 2)) {
        flushInput(now);
    }
    if (now > lastFeedback_ && now - lastFeedback_ >= kFeedbackInterval) sendFeedback(now);
}

bool ViewerClient::sendDatagram(ByteView plaintext) { return link_.send(plaintext); }

void ViewerClient::sendKeyRequest(bool force, uint64_t now) {
    // `force` selects a different minimum spacing; it does not lift the limit. The time is noted
    // whether or not the send succeeds, so a failed request also uses up its interval.
    if (lastKeyReq_ >= now) return;
    if (now - lastKeyReq_ <= (force ? kForcedKeyInterval : kKeyInterval)) return;
    lastKeyReq_ = now;
    sendDatagram(writeKeyframeRequest());
}

void ViewerClient::sendFeedback(uint64_t now) {
    auto counts = link_.counts();
    // Returns before any baseline moves, so the next tick tries again and the byte count keeps
    // growing over the longer interval.
    if (!counts) return;
    // Both figures are advances since the last report. If the highest packet counter goes from
    // 1,000 to 1,100 and the received count from 990 to 1,065, then 100 were expected, 75 came, 25
    // are lost and the report says 250 per mille. Late arrivals can make `got` exceed `expected`,
    // which counts as no loss.
    const uint64_t expected = counts->highest > fbHighest_ ? counts->highest - fbHighest_ : 0;
    const uint64_t got = counts->received >= fbReceived_ ? counts->received - fbReceived_ : 0;
    // What the resends left unrepaired: a resend carries the packet counter of its first sending,
    // so a fragment lost once and then resent in time counts as arrived. Random loss that resends
    // repair (a lossy radio link or relay) must not starve the picture; congestion shows as
    // queueing delay, which the host follows as well.
    const uint64_t lost = expected > got ? expected - got : 0;
    const double loss = expected > 0 ? double(lost) / double(expected) : 0;
    const double elapsed = now > lastFeedback_ ? double(now - lastFeedback_) / 1'000'000 : 0;
    const int64_t bytes = bytesSinceFeedback_;

    // The baselines move before the send and regardless of its result, so a report that fails to
    // go out is not repeated in the next one.
    fbHighest_ = counts->highest;
    fbReceived_ = counts->received;
    bytesSinceFeedback_ = 0;
    lastFeedback_ = now;
    stats_->setLoss(100 * loss);

    Feedback f;
    // Each value is capped below the limit of its wire type before the cast, because converting an
    // out-of-range floating-point number to an integer is undefined.
    f.lossPerMille = static_cast<uint16_t>(std::min(loss * 1000, 1000.0));
    f.queueDelayMs = static_cast<uint16_t>(std::min<int64_t>(queueDelay_ / 1000, 60'000));
    // 125,000 bytes in 0.2 s give 5,000 kbit/s. The floor of a millisecond avoids dividing by
    // zero.
    f.receiveKbps = static_cast<uint32_t>(std::min(double(bytes) * 8 / std::max(0.001, elapsed) / 1000, 4e9));
    const double srtt = link_.srtt();
    const double roundTrip = std::floor(std::max(double(kMinRtt), std::isnan(srtt) ? 0.0 : srtt));
    f.rttMs = static_cast<uint16_t>(std::min(roundTrip / 1000, 60'000.0));
    sendDatagram(writeFeedback(f));
    Log::debug([&] {
        return "Phản hồi: mất " + std::to_string(lost) + "/" + std::to_string(expected) + " gói (" +
               std::to_string(f.lossPerMille) + "‰), hàng đợi " + std::to_string(f.queueDelayMs) + " ms, nhận " +
               std::to_string(f.receiveKbps) + " kbps";
    });
}

// MARK: Datagrams

void ViewerClient::handleDatagram(uint8_t type, ByteView body) {
    if (stopped_) return;
    try {
        if (type == DatagramType::VIDEO_FRAGMENT) {
            handleFragment(body, link_.now());
        } else if (type == DatagramType::INPUT_ACK) {
            ByteReader r(body);
            const uint32_t acked = r.u32();
            // An acknowledgement is cumulative: 7 removes 5, 6 and 7 and keeps 8. A body too short
            // for the number throws above, before the list is touched.
            std::erase_if(unacked_, [acked](const InputEvent& e) { return e.seq <= acked; });
        }
    } catch (const ProtoError&) {
        // Malformed datagrams are dropped without a reply.
    }
}

void ViewerClient::handleFragment(ByteView body, uint64_t now) {
    const VideoFragment f = VideoFragment::read(body);
    // Counted before the assembler sees the chunk, so duplicates and resends add to the receive
    // rate too: it measures traffic, not useful data.
    const int64_t counted = static_cast<int64_t>(f.chunk.size()) + kFragmentBytes;
    bytesSinceFeedback_ += counted;
    stats_->addBytes(counted);
    assembler_.add(f.frameId, f.index, f.count, f.isKey, f.chunk, now);
}

// MARK: Frames

void ViewerClient::noteDelay(int64_t delay, uint64_t at) {
    // Keeps the smallest delay of the window at the front of a deque whose delays rise towards the
    // back. The clocks of both ends differ by an unknown offset, which cancels when the minimum is
    // subtracted. Delays of 5,000, 7,000 and 6,000 µs give queueing delays of 0, 2,000 and 1,000;
    // the last sample evicts 7,000, which can no longer become the minimum, and 6,000 takes over
    // when 5,000 expires.
    while (!delayMinima_.empty() && at > delayMinima_.front().at && at - delayMinima_.front().at > kDelayWindow) {
        delayMinima_.pop_front();
    }
    int64_t smallest = delay;
    if (!delayMinima_.empty()) smallest = std::min(smallest, delayMinima_.front().delay);
    int64_t above = 0;
    // Delays from far-apart clocks whose difference does not fit are not samples.
    if (__builtin_sub_overflow(delay, smallest, &above)) return;
    while (!delayMinima_.empty() && delayMinima_.back().delay >= delay) delayMinima_.pop_back();
    // Stored after the overflow test above, so a rejected sample never becomes the minimum.
    delayMinima_.push_back({at, delay});
    queueDelay_ = std::max<int64_t>(0, above);
}

void ViewerClient::frameReady(Bytes blob, uint64_t firstAt, uint64_t completeAt) {
    auto frame = std::make_shared<PendingFrame>();
    // Moved into the frame before parsing, so the parsed bitstream views memory that the frame
    // itself keeps alive until the decode is done.
    frame->blob = std::move(blob);
    try {
        frame->parsed = FrameBlob::read(frame->blob);
    } catch (const ProtoError&) {
        return;
    }
    const FrameBlob::Fields& b = frame->parsed;
    constexpr uint64_t kSignedLimit = uint64_t(1) << 63;
    // Below 2^63 both casts keep their value and the difference cannot overflow, though it may be
    // negative. The first fragment's arrival is used, so the time a large frame takes to come in
    // does not pass for queueing.
    if (firstAt < kSignedLimit && b.sendUs < kSignedLimit) {
        noteDelay(static_cast<int64_t>(firstAt) - static_cast<int64_t>(b.sendUs), firstAt);
    }
    // After the delay sample, so feedback keeps working when decoding is turned off.
    if (skipDecode()) return;

    // The 0 is the decode time, filled in on the decode queue.
    frame->timing = {b.captureUs, b.submitUs, b.sendUs, completeAt, 0, b.isRefine(),
                     static_cast<int>(std::min<size_t>(frame->blob.size(), INT32_MAX)), b.width, b.height};
    frame->generation = assembler_.generation();
    decode(std::move(frame));
}

void ViewerClient::decode(std::shared_ptr<PendingFrame> frame) {
    const bool isKey = frame->parsed.isKey();
    const int waiting = decodeSide_->pending.load();
    // A key frame needs no earlier picture, so it ends the dropping that a backlog started.
    if (isKey) backlogDropped_ = false;
    if (waiting >= kMaxDecodeBacklog && !backlogDropped_) {
        Log::warn("Giải mã không theo kịp: bỏ " + std::to_string(waiting) + " khung đang chờ, chờ keyframe");
        // Raising the epoch makes the frames already queued return undecoded. A key frame goes on
        // below under the new epoch; any other frame has just lost its references, so it is
        // dropped too and a key frame is requested.
        ++decodeSide_->epoch;
        if (!isKey) {
            backlogDropped_ = true;
            assembler_.waitForKeyframe();
            sendKeyRequest(true, link_.now());
            return;
        }
    }
    // Frames between the drop and the next key frame refer to pictures that were never decoded.
    if (backlogDropped_) return;

    frame->epoch = decodeSide_->epoch.load();
    ++decodeSide_->pending;
    std::weak_ptr<ViewerClient> weak = weak_from_this();
    decodeQueue_->post([side = decodeSide_, callbacks = callbacks_, frame, weak] {
        // Comes before the early returns, so dropped frames leave the backlog count as well.
        --side->pending;
        if (frame->epoch != side->epoch.load()) return;
        // A new epoch means frames were skipped, so decoding may resume with a key frame only.
        if (frame->epoch != side->seenEpoch) {
            side->seenEpoch = frame->epoch;
            side->needKey = true;
        }
        const FrameBlob::Fields& b = frame->parsed;
        // Nothing decoded against a broken or missing reference is shown.
        if (side->needKey && !b.isKey()) return;
        PictureRef picture = side->decoder.decode(b.bitstream, b.isKey(), b.paramSets, b.codec);
        if (!picture) {
            side->needKey = true;
            // Client state belongs to the engine queue, so the failure is handled there. The
            // generation travels along to tell whether the stream has restarted since.
            Engine::queue().post([weak, generation = frame->generation] {
                if (auto self = weak.lock()) self->decodeFailed(generation, self->link_.now());
            });
            return;
        }
        side->needKey = false;
        FrameTiming timing = frame->timing;
        // Uses the decode side's own clock, so the client need not exist any more. The image
        // handler runs here, on the decode queue, and delays the next decode for as long as it
        // takes.
        timing.decodedUs = side->now();
        if (auto onImage = callbacks->image.get()) (*onImage)(picture, timing);
    });
}

void ViewerClient::decodeFailed(uint64_t generation, uint64_t now) {
    // A failure from before the stream restarted says nothing about the new stream.
    if (stopped_ || generation != assembler_.generation()) return;
    assembler_.waitForKeyframe();
    sendKeyRequest(true, now);
}

// MARK: Input

void ViewerClient::send(InputEvent event) {
    std::weak_ptr<ViewerClient> weak = weak_from_this();
    // Numbers are given out on the engine queue, so events are numbered in the order they were
    // posted.
    Engine::queue().post([weak, event] {
        if (auto self = weak.lock()) self->enqueueInput(event, self->link_.now());
    });
}

void ViewerClient::enqueueInput(InputEvent event, uint64_t now) {
    event.seq = ++inputSeq_;
    unacked_.push_back(event);
    // Over the limit, the oldest mouse moves go first, possibly including the event just added.
    // Other kinds are never dropped, so the list can still exceed the limit. The gaps left in the
    // numbering do no harm, since `readInputBatch` asks just for rising numbers.
    if (unacked_.size() > kMaxQueuedInput) {
        size_t surplus = unacked_.size() - kMaxQueuedInput;
        for (auto it = unacked_.begin(); it != unacked_.end() && surplus > 0;) {
            if (it->kind == InputEvent::Kind::mouseMove) {
                it = unacked_.erase(it);
                --surplus;
            } else {
                ++it;
            }
        }
    }
    flushInput(now);
}

void ViewerClient::flushInput(uint64_t now) {
    if (unacked_.empty()) return;
    // Starts at the oldest unacknowledged event each time, so a flush repeats earlier ones. Events
    // beyond the batch limit wait until acknowledgements shorten the list.
    const size_t n = std::min(unacked_.size(), kMaxInputPerBatch);
    sendDatagram(writeInputBatch(std::span<const InputEvent>(unacked_.data(), n)));
    lastInputFlush_ = now;
}

// MARK: Host messages

void ViewerClient::handleMessage(uint8_t type, Bytes body) {
    if (stopped_) return;
    // The closures below capture the callbacks, not the client, so they can run after it is gone.
    // The handler is looked up on delivery, so one replaced in the meantime is not called.
    auto callbacks = callbacks_;
    switch (type) {
        case MediaMessage::hostInfo: {
            // Parsing with exceptions off yields a discarded value on bad JSON, which is dropped
            // along with anything that is not an object.
            auto info = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
            if (info.is_discarded() || !info.is_object()) return;
            main_.post([callbacks, info = std::move(info)] {
                if (auto handler = callbacks->hostInfo.get()) (*handler)(info);
            });
            return;
        }
        case MediaMessage::cursor: {
            ByteReader r(body);
            Cursor cursor;
            try {
                // Four 32-bit floats sent as their bit patterns, 16 bytes in all; the image takes
                // up the rest of the body. A shorter body drops the whole message.
                cursor.hotX = std::bit_cast<float>(r.u32());
                cursor.hotY = std::bit_cast<float>(r.u32());
                cursor.width = std::bit_cast<float>(r.u32());
                cursor.height = std::bit_cast<float>(r.u32());
            } catch (const ProtoError&) {
                return;
            }
            cursor.png = r.rest();
            main_.post([callbacks, cursor = std::move(cursor)] {
                if (auto handler = callbacks->cursor.get()) (*handler)(cursor);
            });
            return;
        }
        case MediaMessage::clipboardText: {
            main_.post([callbacks, text = decodeUtf8Lossy(body)] {
                if (auto handler = callbacks->clipboard.get()) (*handler)(text);
            });
            return;
        }
        default:
            return;
    }
}

}  // namespace pelix
