/*
 * Starts a host process and an in-process viewer on one rendezvous service and gathers what the
 * viewer receives. HostSession reads the host's credentials from its standard output and then
 * connects an Engine with them, so startHost must succeed before connect. The session's datagrams
 * and messages go to TestViewerMedia, which files them in the shared Received; there fragments
 * become frames, frames become the newest picture, and waiting tests are woken. ViewerReports
 * brings the engine's status and session back to connect. XClient takes no part in that path: it
 * talks to the display directly.
 */
#pragma once

// What the host-streaming tests run against: an Xvfb of their own, a real `--cli` host on it
// registered with the real pelix-rendezvous, an X client that paints and reads the display, and a
// viewer made of the session core with a media side that reassembles and decodes the video.

#include "core/config/config_store.h"
#include "core/session/engine.h"
#include "core/session/peer_session.h"
#include "core/session/session_media.h"
#include "core/support/clock.h"
#include "platform/pumped_main_queue.h"
#include "streaming/host_messages.h"
#include "streaming/video_decoder.h"
#include "streaming/video_messages.h"
#include "support/child_process.h"
#include "support/program_environment.h"
#include "support/rendezvous_process.h"
#include "support/x_server.h"

#include "core/fakes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <xcb/xcb.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

namespace pelix::hosttest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Stream = ChildProcess::Stream;

// A plain X client for painting windows, focusing them and reading keys and the pointer.
class XClient {
public:
    explicit XClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    }
    ~XClient() { xcb_disconnect(c_); }
    bool ok() const { return !xcb_connection_has_error(c_); }
    xcb_connection_t* connection() { return c_; }

    // A mapped window of one colour (0xRRGGBB) covering the given area.
    xcb_window_t window(int x, int y, int w, int h, uint32_t rgb, bool keys = false) {
        xcb_window_t win = xcb_generate_id(c_);
        // The values must stand in the order of the mask bits, lowest first: back pixel,
        // override-redirect, event mask. Override-redirect is 1 so that a window manager neither
        // moves nor decorates the window.
        uint32_t values[] = {rgb, 1, keys ? uint32_t(XCB_EVENT_MASK_KEY_PRESS) : 0u};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, screen_->root, static_cast<int16_t>(x),
                          static_cast<int16_t>(y), static_cast<uint16_t>(w), static_cast<uint16_t>(h), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c_, win);
        sync();
        return win;
    }
    void recolour(xcb_window_t win, uint32_t rgb) {
        xcb_change_window_attributes(c_, win, XCB_CW_BACK_PIXEL, &rgb);
        // A new back pixel alone repaints nothing, so the window is cleared to show it. Width and
        // height 0 mean up to the far edges, and the first 0 asks for no Expose events.
        xcb_clear_area(c_, 0, win, 0, 0, 0, 0);
        sync();
    }
    // The window must be viewable, or the server refuses the request; window() has already mapped
    // it and waited for the server.
    void focus(xcb_window_t win) {
        xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, win, XCB_CURRENT_TIME);
        sync();
    }
    // Waits until the server has processed every earlier request of this connection. The focus
    // itself is of no interest: requests are handled in order, so a reply to this one proves that
    // those before it are done.
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    // Key presses seen so far: keycode and modifier state.
    std::vector<std::pair<uint8_t, uint16_t>> keyPresses() {
        // Empties the event queue without blocking. Presses are added to presses_ and never
        // removed, so a later call returns the earlier ones again. Each event belongs to the
        // caller and has to be freed.
        while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
            // The top bit marks events sent by another client with SendEvent; masking it off lets
            // those count as well.
            if ((e->response_type & 0x7F) == XCB_KEY_PRESS) {
                auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
                presses_.emplace_back(k->detail, k->state);
            }
            std::free(e);
        }
        return presses_;
    }
    // The pointer's position and its button mask.
    std::tuple<int, int, uint16_t> pointer() {
        auto* r = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr);
        if (!r) return {-1, -1, 0};
        std::tuple<int, int, uint16_t> out{r->root_x, r->root_y, r->mask};
        std::free(r);
        return out;
    }

    // The keycodes the server holds down now.
    std::vector<uint8_t> keysDown() {
        std::vector<uint8_t> down;
        auto* r = xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr);
        if (!r) return down;
        for (int code = 0; code < 256; ++code) {
            // The reply is a bitmap of 256 bits in 32 bytes. Keycode 38, for instance, is bit 6 of
            // byte 4.
            if (r->keys[code / 8] & (1 << (code % 8))) down.push_back(static_cast<uint8_t>(code));
        }
        std::free(r);
        return down;
    }

private:
    xcb_connection_t* c_;
    xcb_screen_t* screen_;
    std::vector<std::pair<uint8_t, uint16_t>> presses_;
};

// Everything the test viewer has received, with waits.
struct Received {
    struct Frame {
        uint32_t id;
        bool key;
        bool refine;
        int width;
        int height;
        uint64_t arrivedUs;
    };
    // Guards all the fields below, the decoder included; changed is signalled under it.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<nlohmann::json> hostInfos;
    std::vector<std::string> clipboard;
    int cursors = 0;
    // In the order in which frames became complete, which need not be the order of their ids.
    std::vector<Frame> frames;
    std::map<uint32_t, int> fragmentDatagrams;  // every VIDEO_FRAGMENT datagram, resends included
    // Chunks by frame id and fragment index. They are kept after the frame is complete, because
    // their number is how a late resend is recognised.
    std::map<uint32_t, std::map<uint16_t, Bytes>> partial;
    std::map<uint32_t, uint16_t> counts;
    PictureRef picture;  // the newest decoded image
    uint32_t inputAck = 0;
    int inputAcks = 0;
    // sample() relies on this format's layout: a luma plane, then one plane of interleaved chroma
    // at half resolution.
    VideoDecoder decoder{PixelFormat::nv12};

    // The predicate runs with the lock held, so it can read the fields directly but must not call
    // sample(), which takes the same lock and would deadlock. Returns the predicate's last result,
    // false if it still fails at the timeout.
    template <class Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock g(lock);
        return changed.wait_for(g, timeout, [&] { return pred(); });
    }

    // Takes a datagram body without its type byte: id, index, count, one flag byte, then the
    // chunk. The frame is put together and decoded here, on the calling thread, once its last
    // missing fragment arrives, and only then are waiters woken.
    void fragment(ByteView body) {
        ByteReader r(body);
        uint32_t id = r.u32();
        uint16_t index = r.u16();
        uint16_t count = r.u16();
        r.u8();
        Bytes chunk = r.rest();
        std::lock_guard g(lock);
        // Counted before the check for completeness, so that resends of a finished frame show up
        // here but are not decoded twice.
        ++fragmentDatagrams[id];
        if (counts.count(id) && partial[id].size() == counts[id]) return;  // already complete
        counts[id] = count;
        partial[id][index] = std::move(chunk);
        if (partial[id].size() != count) return;
        Bytes blob;
        // The map iterates by index, so fragments that came as 2, 0, 1 are still joined as 0, 1,
        // 2.
        for (auto& [i, c] : partial[id]) blob.insert(blob.end(), c.begin(), c.end());
        ByteReader b(blob);
        // The blob's fixed header is 32 bytes: three single bytes, three 64-bit values, width,
        // height and the number of parameter sets. Each set follows with a 16-bit length before
        // it, and the rest is the encoded image.
        b.u8();
        uint8_t flags = b.u8();
        uint8_t codec = b.u8();
        b.u64();
        b.u64();
        b.u64();
        int w = b.u16();
        int h = b.u16();
        int sets = b.u8();
        std::vector<Bytes> paramSets;
        for (int i = 0; i < sets; ++i) paramSets.push_back(*b.bytes(b.u16()));
        Bytes data = b.rest();
        // Recorded before decoding, so a frame counts as received even if it yields no image;
        // picture then keeps the previous one.
        frames.push_back({id, (flags & 1) != 0, (flags & 2) != 0, w, h, Clock::nowUs()});
        if (auto p = decoder.decode(data, flags & 1, paramSets, codec)) picture = p;
        changed.notify_all();
    }

    // Luma and red-difference chroma at a point of the newest image.
    std::pair<int, int> sample(double fx, double fy) {
        std::lock_guard g(lock);
        if (!picture) return {-1, -1};
        // Rounded down to an even pixel, where a chroma pair begins: 0.33 of a width of 1920 is
        // 633, which becomes 632. Its blue difference is then at byte 632 of chroma row y / 2 and
        // its red difference at 633.
        int x = static_cast<int>(fx * picture->width()) & ~1;
        int y = static_cast<int>(fy * picture->height()) & ~1;
        int luma = picture->plane(0)[y * picture->stride(0) + x];
        int cr = picture->plane(1)[(y / 2) * picture->stride(1) + x + 1];
        return {luma, cr};
    }
};

// Holds no state of its own, so every session whose media shares one Received adds to the same
// record.
class TestViewerMedia : public SessionMedia {
public:
    explicit TestViewerMedia(std::shared_ptr<Received> r) : r_(std::move(r)) {}
    void start() override {}
    void stop() override {}
    void handleDatagram(uint8_t type, ByteView body) override {
        if (type == VideoDatagram::fragment) {
            // Called without the lock, because fragment() takes it itself and the mutex is not
            // recursive.
            r_->fragment(body);
        } else if (type == VideoDatagram::inputAck && body.size() >= 4) {
            ByteReader reader(body);
            std::lock_guard g(r_->lock);
            r_->inputAck = reader.u32();
            ++r_->inputAcks;
            r_->changed.notify_all();
        }
    }
    void handleMessage(uint8_t type, Bytes body) override {
        std::lock_guard g(r_->lock);
        if (type == MediaMessage::hostInfo) r_->hostInfos.push_back(nlohmann::json::parse(body));
        if (type == MediaMessage::clipboardText) r_->clipboard.emplace_back(body.begin(), body.end());
        if (type == MediaMessage::cursor) ++r_->cursors;
        r_->changed.notify_all();
    }

private:
    std::shared_ptr<Received> r_;
};

// Keeps a reference to the session even after it has closed; a test sees the closing by its reason
// in closed.
struct ViewerReports : EngineDelegate {
    std::atomic<bool> online{false};
    std::shared_ptr<PeerSession> session;
    std::string closed;
    void engineServerStatus(Engine&, ServerLink::Status s) override { online = s.isOnline(); }
    void engineViewerConnected(Engine&, const std::shared_ptr<PeerSession>& s) override { session = s; }
    void engineSessionClosed(Engine&, const std::shared_ptr<PeerSession>&, const std::string& reason) override {
        closed = reason;
    }
};

// A `--cli` host process and an in-process viewer connected to it.
struct HostSession {
    fs::path home;
    std::unique_ptr<ChildProcess> host;
    std::string id, password;
    PumpedMainQueue main;
    std::unique_ptr<ConfigStore> store;
    std::shared_ptr<Engine> viewer;
    std::shared_ptr<ViewerReports> reports = std::make_shared<ViewerReports>();
    std::shared_ptr<Received> received = std::make_shared<Received>();

    // Starts the host with `env` (DISPLAY and switches) and `args`; returns false with a failure.
    bool startHost(const RendezvousProcess& service, std::map<std::string, std::string> env,
                   std::vector<std::string> args = {}) {
        static int counter = 0;
        // Process id and counter keep apart test programs running side by side and several hosts
        // within one program. Anything left under the same name by an earlier process is deleted
        // first.
        home = fs::temp_directory_path() / ("pelix-host-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        fs::remove_all(home);
        fs::create_directories(home);
        ChildProcess::Options o;
#ifdef PELIX_REMOTE_BIN
        o.program = PELIX_REMOTE_BIN;
#endif
        o.args = {"--cli", "--print-credentials", "--profile", "host", "--verbose"};
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.env = {{"HOME", home.string()},           {"PLXR_CREDENTIAL_STORE", "file"}, {"LC_ALL", "C.UTF-8"},
                 {"PLXR_SERVER", service.udpServer()}, {"PLXR_WS", service.wsUrl()}};
        // Applied after the defaults, so an entry of the caller replaces one of the same name,
        // HOME or PLXR_SERVER included.
        for (auto& [k, v] : env) o.env[k] = v;
        isolateProgramEnvironment(o);
        host = std::make_unique<ChildProcess>(o);
        auto line = host->waitForLine(Stream::out, std::regex(R"(^ID=([0-9]{9}) PASSWORD=(\S+)$)"), 30s);
        if (!line) return false;
        id = line->groups[1];
        password = line->groups[2];
        return host->waitForLine(Stream::out, std::regex("^SERVER online"), 30s).has_value();
    }

    // Connects the in-process viewer; returns its established session or null.
    std::shared_ptr<PeerSession> connect(const RendezvousProcess& service) {
        store = std::make_unique<ConfigStore>(home / "viewer", std::make_unique<FakeCredentialStore>());
        Options o;
        o.server = service.udpServer();
        o.ws = service.wsUrl();
        viewer = Engine::create(o, *store, main);
        // Delegate and media factory are set before start(), so that the first status report has a
        // receiver and the session gets its media.
        viewer->setDelegate(reports);
        // The factory captures the shared Received rather than this object, so media that outlives
        // the HostSession still has somewhere to write.
        auto r = received;
        viewer->setSessionMediaFactory([r](const std::shared_ptr<PeerSession>&) -> std::shared_ptr<SessionMedia> {
            return std::make_shared<TestViewerMedia>(r);
        });
        viewer->start();
        // Running the main queue while waiting lets work posted to it proceed; a plain sleep on
        // this thread would hold it up.
        if (!main.runUntil([&] { return reports->online.load(); }, 30s)) return nullptr;
        viewer->connect(static_cast<uint32_t>(std::stoul(id)), password, false);
        if (!main.runUntil([&] { return reports->session != nullptr; }, 60s)) return nullptr;
        return reports->session;
    }

    // Only valid after connect() has returned a session.
    void sendDatagram(const Bytes& plaintext) { reports->session->sendDatagram(plaintext); }

    // The viewer's side goes first, while the store and queue it was given still exist, then the
    // host, and last the directory the host used as its home. The error code keeps a failed
    // removal from throwing out of the destructor.
    ~HostSession() {
        reports->session.reset();
        viewer.reset();
        if (host) host->stop();
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }
};

}  // namespace pelix::hosttest
