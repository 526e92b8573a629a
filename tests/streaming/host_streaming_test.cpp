// A real `--cli` host on an Xvfb of its own streams to a viewer made of the session core: capture
// size and host information, a painted colour decoded, frames while something moves and exactly
// two refinements of a still screen, the answers to loss reports, key-frame requests and feedback,
// the viewer's longest edge, input on the display, the clipboard both ways, and the host without a
// screen.
#include "host_fixture.h"

#include "core/wire/input_event.h"
#include "platform/key_table.h"
#include "support/time_scale.h"
#include "support/x_output.h"

#include <fstream>
#include <thread>

namespace pelix::hosttest {
namespace {

#if defined(PELIX_RENDEZVOUS_BIN) && defined(PELIX_REMOTE_BIN)

Bytes inputBatch(const std::vector<InputEvent>& events) {
    ByteWriter w;
    w.u8(VideoDatagram::inputBatch).u8(static_cast<uint8_t>(events.size()));
    for (const InputEvent& e : events) e.write(w);
    return w.take();
}

// Sends a batch as the viewer does, again every half second until the host acknowledges its last
// event: a datagram lost on a loaded machine is resent, and the host applies each event once.
bool sendInput(HostSession& s, const std::vector<InputEvent>& events) {
    const uint32_t last = events.back().seq;
    Received& r = *s.received;
    for (int attempt = 0; attempt < 40; ++attempt) {
        s.sendDatagram(inputBatch(events));
        if (r.waitFor([&] { return r.inputAck >= last; }, 500ms)) return true;
    }
    return false;
}

InputEvent event(uint32_t seq, InputEvent::Kind kind) {
    InputEvent e;
    e.seq = seq;
    e.kind = kind;
    return e;
}

InputEvent mouseMove(uint32_t seq, float x, float y) {
    InputEvent e = event(seq, InputEvent::Kind::mouseMove);
    e.x = x;
    e.y = y;
    return e;
}

InputEvent keyEvent(uint32_t seq, uint16_t code, bool down, uint32_t flags,
                    InputEvent::Kind kind = InputEvent::Kind::key) {
    InputEvent e = event(seq, kind);
    e.keyCode = code;
    e.down = down;
    e.flags = flags;
    return e;
}

size_t countFrames(Received& r, const std::function<bool(const Received::Frame&)>& match, size_t from = 0) {
    std::lock_guard g(r.lock);
    size_t n = 0;
    for (size_t i = from; i < r.frames.size(); ++i) n += match(r.frames[i]) ? 1 : 0;
    return n;
}

TEST(HostStreaming, StreamsTheScreenAndAnswersTheViewer) {
    XServer x;
    RendezvousProcess service;
    HostSession s;
    ASSERT_TRUE(s.startHost(service, {{"DISPLAY", x.display()}})) << s.host->transcript();
    ASSERT_TRUE(s.connect(service));
    Received& r = *s.received;

    EXPECT_TRUE(s.host->waitForLine(Stream::err, std::regex("INFO Bắt đầu quay màn hình 1920x1080$"), 30s));
    EXPECT_TRUE(s.host->waitForLine(Stream::err, std::regex(R"(INFO Gửi keyframe #1: \d+ KB, \d+ gói$)"), 30s));
    ASSERT_TRUE(r.waitFor([&] { return !r.hostInfos.empty(); }));
    {
        std::lock_guard g(r.lock);
        const auto& info = r.hostInfos.front();
        EXPECT_EQ(info["width"], 1920);
        EXPECT_EQ(info["height"], 1080);
        EXPECT_EQ(info["canControl"], true);
        EXPECT_EQ(info["features"], nlohmann::json::array({"files"}));
        EXPECT_TRUE(info["name"].is_string() && !info["name"].get<std::string>().empty());
    }

    // The pointer's image arrives once; an unchanged image is not sent again (checked at the end).
    EXPECT_TRUE(r.waitFor([&] { return r.cursors >= 1; }));

    // A red screen comes back red (BT.709 video range: Y about 63, Cr about 240).
    XClient painter(x.display());
    ASSERT_TRUE(painter.ok());
    xcb_window_t win = painter.window(0, 0, 1920, 1080, 0xFF0000);
    ASSERT_TRUE(r.waitFor([&] {
        if (!r.picture) return false;
        int x0 = r.picture->width() / 2 & ~1, y0 = r.picture->height() / 2 & ~1;
        int luma = r.picture->plane(0)[y0 * r.picture->stride(0) + x0];
        int cr = r.picture->plane(1)[(y0 / 2) * r.picture->stride(1) + x0 + 1];
        return std::abs(luma - 63) < 8 && std::abs(cr - 240) < 10;
    })) << "centre sample " << r.sample(0.5, 0.5).first << "," << r.sample(0.5, 0.5).second;

    // Still: exactly two refinements of the last picture, then nothing.
    auto twoRefinements = [&] {
        size_t n = r.frames.size();
        return n >= 3 && r.frames[n - 1].refine && r.frames[n - 2].refine && !r.frames[n - 3].refine;
    };
    ASSERT_TRUE(r.waitFor(twoRefinements, 10s));
    size_t settled = countFrames(r, [](auto&) { return true; });
    std::this_thread::sleep_for(1500ms);  // long past when a third one could come
    EXPECT_EQ(countFrames(r, [](auto&) { return true; }), settled);

    // Something moving keeps frames coming, for as long as it moves (a slow build encodes fewer
    // frames a second).
    auto changes = [&] { return countFrames(r, [](auto& f) { return !f.refine; }); };
    const size_t before = changes();
    const auto movingUntil = std::chrono::steady_clock::now() + scaled(20s);
    for (int i = 0; changes() < before + 20 && std::chrono::steady_clock::now() < movingUntil; ++i) {
        painter.recolour(win, i % 2 ? 0x00FF00 : 0x0000FF);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(changes(), before + 20);

    // A loss report for a whole kept frame sends all its fragments again, at once; one index sends
    // one. (The viewer's replay window drops copies it already has, so the host's count is read.)
    std::this_thread::sleep_for(300ms);
    uint32_t frameId;
    int fragments;
    {
        std::lock_guard g(r.lock);
        frameId = r.frames.back().id;
        fragments = r.fragmentDatagrams[frameId];
    }
    s.sendDatagram(writeNack({{frameId, true, {}}}));
    EXPECT_TRUE(s.host->waitForLine(Stream::err, std::regex("DBG +Gửi lại " + std::to_string(fragments) + " gói$"), 10s));
    size_t mark = s.host->lineCount(Stream::err);
    s.sendDatagram(writeNack({{frameId, false, {0, 0}}}));
    EXPECT_TRUE(s.host->waitForLine(Stream::err, std::regex("DBG +Gửi lại 1 gói$"), 10s, mark));

    // A key-frame request gives a key frame marked refine; requests within 250 ms of the one
    // honoured give nothing more, however many come.
    auto refinedKeys = [&] { return countFrames(r, [](auto& f) { return f.key && f.refine; }); };
    size_t keysBefore = refinedKeys();
    for (int i = 0; i < 4; ++i) s.sendDatagram(Bytes{VideoDatagram::keyframeRequest});
    EXPECT_TRUE(r.waitFor([&] {
        size_t n = 0;
        for (auto& f : r.frames) n += f.key && f.refine ? 1 : 0;
        return n > keysBefore;
    }));
    // One more, past the 250 ms: its key frame comes after any that the burst could have made.
    std::this_thread::sleep_for(300ms);
    s.sendDatagram(Bytes{VideoDatagram::keyframeRequest});
    EXPECT_TRUE(r.waitFor([&] {
        size_t n = 0;
        for (auto& f : r.frames) n += f.key && f.refine ? 1 : 0;
        return n >= keysBefore + 2;
    }));
    EXPECT_EQ(refinedKeys(), keysBefore + 2);

    // A report of 10 % loss cuts the bit rate by a fifth.
    s.sendDatagram(Bytes{VideoDatagram::feedback, 0, 100, 0, 0, 0, 0, 0x3E, 0x80, 0, 20});
    EXPECT_TRUE(s.host->waitForLine(Stream::err, std::regex("Bitrate → 12800 kbps"), 10s)) << s.host->transcript();

    // The viewer's longest edge: the capture shrinks and the host says so.
    s.reports->session->sendReliable(MediaMessage::viewerSettings, toBytes(R"({"maxLongEdge": 1000})"));
    EXPECT_TRUE(s.host->waitForLine(Stream::err, std::regex("INFO Đổi độ phân giải quay: 1000x562$"), 10s));
    EXPECT_TRUE(r.waitFor([&] {
        return !r.hostInfos.empty() && r.hostInfos.back()["width"] == 1000 && r.hostInfos.back()["height"] == 562;
    }));
    painter.recolour(win, 0xFFFFFF);
    EXPECT_TRUE(r.waitFor([&] { return !r.frames.empty() && r.frames.back().width == 1000; }));

    // Every new longest edge is answered with the host information, also when the picture keeps
    // its size (1001 gives 1000×562 too); the same edge again is not.
    size_t infos;
    {
        std::lock_guard g(r.lock);
        infos = r.hostInfos.size();
    }
    for (const char* edge : {"1001", "1001", "1000"}) {
        s.reports->session->sendReliable(MediaMessage::viewerSettings,
                                         toBytes(std::string(R"({"maxLongEdge": )") + edge + "}"));
    }
    EXPECT_TRUE(r.waitFor([&] { return r.hostInfos.size() >= infos + 2; }));
    // The message after them: nothing more came in between.
    s.reports->session->sendReliable(MediaMessage::viewerSettings, toBytes(R"({"maxLongEdge": 1920})"));
    EXPECT_TRUE(r.waitFor([&] { return !r.hostInfos.empty() && r.hostInfos.back()["width"] == 1920; }));
    std::lock_guard g(r.lock);
    EXPECT_EQ(r.hostInfos.size(), infos + 3);
    EXPECT_EQ(r.hostInfos[infos]["width"], 1000);
    EXPECT_EQ(r.hostInfos[infos + 1]["width"], 1000);
    EXPECT_EQ(r.cursors, 1);
}

// With an output smaller than the root window, changes elsewhere on the root send nothing; a
// change on the output still comes.
TEST(HostStreaming, OnlyChangesOnTheCapturedOutputAreSent) {
    XServer x;
    XClient painter(x.display());
    ASSERT_TRUE(painter.ok());
    ASSERT_TRUE(setXOutput(painter.connection(), 0, 0, 1280, 720));
    RendezvousProcess service;
    HostSession s;
    ASSERT_TRUE(s.startHost(service, {{"DISPLAY", x.display()}})) << s.host->transcript();
    ASSERT_TRUE(s.connect(service));
    Received& r = *s.received;
    EXPECT_TRUE(s.host->waitForLine(Stream::err, std::regex("INFO Bắt đầu quay màn hình 1280x720$"), 30s));

    xcb_window_t inside = painter.window(0, 0, 1280, 720, 0xFF0000);
    xcb_window_t outside = painter.window(1280, 0, 640, 1080, 0x00FF00);
    auto lumaNear = [&](int expected) {
        if (!r.picture) return false;
        return std::abs(r.picture->plane(0)[360 * r.picture->stride(0) + 640] - expected) < 8;
    };
    ASSERT_TRUE(r.waitFor([&] { return lumaNear(63); }));
    // Settled: the two refinements of the red picture.
    ASSERT_TRUE(r.waitFor([&] {
        size_t n = r.frames.size();
        return n >= 3 && r.frames[n - 1].refine && r.frames[n - 2].refine && !r.frames[n - 3].refine;
    }, 10s));
    const size_t settled = countFrames(r, [](auto&) { return true; });

    for (uint32_t colour : {0x0000FFu, 0xFFFFFFu, 0x000000u, 0x00FF00u}) {
        painter.recolour(outside, colour);
        std::this_thread::sleep_for(20ms);
    }
    // Long past when a grab of theirs would have sent a frame.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(countFrames(r, [](auto&) { return true; }, settled), 0u);
    painter.recolour(inside, 0x0000FF);
    EXPECT_TRUE(r.waitFor([&] { return lumaNear(32); }));
}

TEST(HostStreaming, InputReachesTheDisplayAndNothingStaysPressed) {
    XServer x;
    RendezvousProcess service;
    HostSession s;
    ASSERT_TRUE(s.startHost(service, {{"DISPLAY", x.display()}}));
    ASSERT_TRUE(s.connect(service));
    Received& r = *s.received;
    ASSERT_TRUE(r.waitFor([&] { return !r.hostInfos.empty(); }));

    XClient client(x.display());
    xcb_window_t win = client.window(0, 0, 1920, 1080, 0x808080, true);
    client.focus(win);

    ASSERT_TRUE(sendInput(s, {mouseMove(1, 0.25f, 0.75f)}));
    // The acknowledgement leaves once the host has sent the request, not once the X server has
    // carried it out: wait for the pointer to arrive.
    auto where = x.waitFor("xdotool", {"getmouselocation"}, [](const std::string& w) {
        return w.rfind("x:479 y:809", 0) == 0 || w.rfind("x:480 y:809", 0) == 0;
    });
    EXPECT_TRUE(where) << x.run("xdotool", {"getmouselocation"}).value_or("");

    // Key code 0 is the A key: "a", then with Shift held "A".
    KeyTable keys = KeyTable::fromServer(x.display().c_str());
    ASSERT_TRUE(keys.keycode(0));
    ASSERT_TRUE(sendInput(s, {keyEvent(2, 0, true, 0x100), keyEvent(3, 0, false, 0x100),
                              keyEvent(4, 56, false, 0x20102, InputEvent::Kind::flags), keyEvent(5, 0, true, 0x20102),
                              keyEvent(6, 0, false, 0x20102), keyEvent(7, 56, false, 0x100, InputEvent::Kind::flags)}));
    std::vector<std::pair<uint8_t, uint16_t>> letters;
    for (int i = 0; i < 500 && letters.size() < 2; ++i) {
        letters.clear();
        for (auto [code, state] : client.keyPresses()) {
            if (code == *keys.keycode(0)) letters.emplace_back(code, state);
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(letters.size(), 2u) << "keycode " << int(*keys.keycode(0)) << ", presses " << client.keyPresses().size()
                                  << "\n" << s.host->transcript();
    EXPECT_EQ(letters[0].second & XCB_MOD_MASK_SHIFT, 0);  // "a"
    EXPECT_NE(letters[1].second & XCB_MOD_MASK_SHIFT, 0);  // "A"

    // A viewer that vanishes in the middle of a drag, holding Shift and A, leaves one A typed (the
    // server does not repeat a key the viewer holds) and nothing pressed once the host gives up.
    InputEvent press = event(8, InputEvent::Kind::mouseButton);
    press.x = 0.5f;
    press.y = 0.5f;
    press.down = true;
    ASSERT_TRUE(sendInput(s, {press, mouseMove(9, 0.6f, 0.6f), keyEvent(10, 56, false, 0x20102, InputEvent::Kind::flags),
                              keyEvent(11, 0, true, 0x20102)}));
    auto heldDown = [&] {
        auto [px, py, mask] = client.pointer();
        return (mask & XCB_BUTTON_MASK_1) && (mask & XCB_MOD_MASK_SHIFT);
    };
    bool pressed = false;
    for (int i = 0; i < 500 && !(pressed = heldDown()); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(pressed);
    s.reports->session.reset();
    s.viewer.reset();  // no goodbye: the host notices the silence
    ASSERT_TRUE(s.host->waitForLine(Stream::out, std::regex("^CLOSED "), 40s)) << s.host->transcript();
    // Lock and Num Lock are states, not keys held.
    const uint16_t locks = XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2;
    auto released = [&] { return (std::get<2>(client.pointer()) & ~locks) == 0 && client.keysDown().empty(); };
    bool free = false;
    for (int i = 0; i < 500 && !(free = released()); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(free) << "pointer mask " << std::get<2>(client.pointer()) << ", keys held "
                      << client.keysDown().size();
    size_t typed = 0;
    for (auto [code, state] : client.keyPresses()) typed += code == *keys.keycode(0) ? 1 : 0;
    EXPECT_EQ(typed, 3u) << "a, A, and the A held when the viewer went";
}

TEST(HostStreaming, DryRunInputOnlyLogs) {
    XServer x;
    RendezvousProcess service;
    HostSession s;
    ASSERT_TRUE(s.startHost(service, {{"DISPLAY", x.display()}}, {"--dry-run-input"}));
    ASSERT_TRUE(s.connect(service));
    XClient client(x.display());
    auto [x0, y0, mask0] = client.pointer();
    ASSERT_TRUE(sendInput(s, {mouseMove(1, 0.25f, 0.75f), keyEvent(2, 12, true, 0)}));
    EXPECT_TRUE(s.host->waitForLine(Stream::err,
                                    std::regex(R"(INFO \[thử, không tiêm\] mouseMove x=0.25 y=0.75 phím=0 nhấn=false$)"),
                                    10s));
    // Typed keys are logged only as debug lines, which this verbose host shows on standard error.
    EXPECT_TRUE(s.host->waitForLine(Stream::err, std::regex(R"(DBG +\[thử, không tiêm\] key x=0.0 y=0.0 phím=12)"), 10s))
        << s.host->transcript();
    auto [x1, y1, mask1] = client.pointer();
    EXPECT_EQ(std::make_pair(x0, y0), std::make_pair(x1, y1));
}

// Text goes each way once: the host's copy to the viewer, the viewer's text onto the host's
// clipboard and not back. What tells a copy is the clipboard's change, not its text: when the
// host's user copies the viewer's text, or the text just sent, again, that copy goes to the viewer.
TEST(HostStreaming, ClipboardTextTravelsOnceEachWay) {
    XServer x;
    RendezvousProcess service;
    HostSession s;
    ASSERT_TRUE(s.startHost(service, {{"DISPLAY", x.display()}}));
    ASSERT_TRUE(s.connect(service));
    Received& r = *s.received;
    // The pointer's image comes from the host's main-thread watches, started after the clipboard
    // watch has noted what the clipboard held: a copy after it is a change.
    ASSERT_TRUE(r.waitFor([&] { return r.cursors >= 1; })) << s.host->transcript();

    // xclip serves each copy until the next one takes the clipboard over.
    std::vector<std::unique_ptr<ChildProcess>> owners;
    auto copy = [&](const std::string& text) {
        fs::path file = s.home / ("copied-" + std::to_string(owners.size()) + ".txt");
        std::ofstream(file) << text;
        ChildProcess::Options o;
        o.program = "xclip";
        o.args = {"-selection", "clipboard", "-i", file.string()};
        o.env = {{"DISPLAY", x.display()}};
        owners.push_back(std::make_unique<ChildProcess>(o));
    };
    auto received = [&] {
        std::lock_guard g(r.lock);
        return r.clipboard;
    };
    copy("chép từ máy chủ");
    ASSERT_TRUE(r.waitFor([&] { return !r.clipboard.empty(); }));
    EXPECT_FALSE(r.waitFor([&] { return r.clipboard.size() > 1; }, 1500ms)) << "sent twice";
    EXPECT_EQ(received(), std::vector<std::string>{"chép từ máy chủ"});

    s.reports->session->sendReliable(MediaMessage::clipboardText, toBytes("dán từ máy xem"));
    std::string pasted;
    for (int i = 0; i < 100 && pasted != "dán từ máy xem"; ++i) {
        pasted = x.run("xclip", {"-selection", "clipboard", "-o"}).value_or("");
        if (pasted != "dán từ máy xem") std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(pasted, "dán từ máy xem");
    // Three polls: the text is not sent back.
    EXPECT_FALSE(r.waitFor([&] { return r.clipboard.size() > 1; }, 1500ms)) << "sent back";

    copy("dán từ máy xem");
    EXPECT_TRUE(r.waitFor([&] { return r.clipboard.size() > 1; }, scaled(10s))) << "the same text copied again";
    copy("chép lần nữa");
    EXPECT_TRUE(r.waitFor([&] { return r.clipboard.back() == "chép lần nữa"; }, scaled(10s)));
    copy("chép lần nữa");
    EXPECT_TRUE(r.waitFor([&] { return r.clipboard.size() > 3; }, scaled(10s))) << "the text just sent, copied again";
    EXPECT_EQ(received(),
              (std::vector<std::string>{"chép từ máy chủ", "dán từ máy xem", "chép lần nữa", "chép lần nữa"}));
}

// The host sends clipboard text of up to 2,000,000 UTF-8 bytes; one byte more is not sent.
TEST(HostStreaming, HostClipboardTextGoesUpToTwoMillionBytes) {
    XServer x;
    RendezvousProcess service;
    HostSession s;
    ASSERT_TRUE(s.startHost(service, {{"DISPLAY", x.display()}, {"QT_QPA_PLATFORM", "xcb"}}));
    ASSERT_TRUE(s.connect(service));
    Received& r = *s.received;
    // xclip keeps serving each text from the background until the next one takes over.
    std::vector<std::unique_ptr<ChildProcess>> owners;
    auto copy = [&](const std::string& command) {
        ChildProcess::Options o;
        o.program = "bash";
        o.args = {"-c", command + " | xclip -selection clipboard -i"};
        o.env = {{"DISPLAY", x.display()}};
        owners.push_back(std::make_unique<ChildProcess>(o));
    };
    // Copied again until it arrives: the host's first look at the clipboard may come after a copy.
    for (int i = 0; i < 20 && !r.waitFor([&] { return !r.clipboard.empty(); }, 1s); ++i) copy("printf ready");
    ASSERT_FALSE(r.clipboard.empty());
    copy("head -c 2000001 /dev/zero | tr '\\0' y");
    std::this_thread::sleep_for(1500ms);  // three looks of the host's clipboard watch
    copy("head -c 2000000 /dev/zero | tr '\\0' x");
    ASSERT_TRUE(r.waitFor([&] { return r.clipboard.back().size() == 2'000'000; }, 30s));
    std::lock_guard g(r.lock);
    // Sizes, not the texts: a failure must not print megabytes.
    for (size_t i = 0; i + 1 < r.clipboard.size(); ++i) {
        EXPECT_TRUE(r.clipboard[i] == "ready") << "text " << i << " of " << r.clipboard[i].size() << " bytes";
    }
    EXPECT_TRUE(r.clipboard.back() == std::string(2'000'000, 'x'));
}

struct UncapturableCase {
    const char* name;
    bool display;  // a display whose server cannot attach the host's shared memory, or none at all
    const char* why;
};
void PrintTo(const UncapturableCase& c, std::ostream* out) { *out << c.name; }

class HostWithoutCapture : public testing::TestWithParam<UncapturableCase> {};

// A screen that cannot be captured is known while the capture starts, and told as the missing
// permission.
TEST_P(HostWithoutCapture, TheSessionClosesAndTheHostStaysOnline) {
    std::optional<XServer> x;
    std::map<std::string, std::string> env;
    if (GetParam().display) {
        x.emplace("640x480x24", std::vector<std::string>{}, XServer::Ipc::ownNamespace);
        env["DISPLAY"] = x->display();
    }
    RendezvousProcess service;
    HostSession s;
    ASSERT_TRUE(s.startHost(service, env));
    ASSERT_TRUE(s.connect(service));
    ASSERT_TRUE(s.main.runUntil([&] { return !s.reports->closed.empty(); }, 30s));
    EXPECT_NE(s.reports->closed.find("Máy đích chưa cho phép ghi màn hình (Cài đặt › Quyền riêng tư › Ghi màn hình)"), std::string::npos)
        << s.host->transcript();
    EXPECT_TRUE(
        s.host->waitForLine(Stream::err, std::regex(std::string("LOI +Không quay được màn hình: ") + GetParam().why), 10s));
    EXPECT_TRUE(s.host->running());
    // Still registered: a second connect reaches it.
    s.reports->session.reset();
    s.reports->closed.clear();
    s.viewer->connect(static_cast<uint32_t>(std::stoul(s.id)), s.password, false);
    EXPECT_TRUE(s.main.runUntil([&] { return s.reports->session != nullptr; }, 60s)) << s.host->transcript();
}

INSTANTIATE_TEST_SUITE_P(HostStreaming, HostWithoutCapture,
                         testing::Values(UncapturableCase{"noDisplay", false, "không có màn hình X"},
                                         UncapturableCase{"attachRefused", true,
                                                          "màn hình X không gắn được bộ nhớ dùng chung"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without capture the picture is gone, but the host's cursor still travels.
TEST(HostStreaming, CaptureSwitchedOffKeepsTheSessionAt1280x800) {
    XServer x;
    RendezvousProcess service;
    HostSession s;
    ASSERT_TRUE(s.startHost(service, {{"DISPLAY", x.display()}, {"PLXR_NO_CAPTURE", "1"}}));
    ASSERT_TRUE(s.connect(service));
    Received& r = *s.received;
    ASSERT_TRUE(r.waitFor([&] { return !r.hostInfos.empty(); }));
    EXPECT_TRUE(s.host->waitForLine(Stream::err, std::regex("Kiểm thử: không quay màn hình \\(PLXR_NO_CAPTURE\\)"), 5s));
    EXPECT_TRUE(r.waitFor([&] { return r.cursors >= 1; })) << s.host->transcript();
    std::lock_guard g(r.lock);
    EXPECT_EQ(r.hostInfos[0]["width"], 1280);
    EXPECT_EQ(r.hostInfos[0]["height"], 800);
    EXPECT_TRUE(s.reports->closed.empty());
    EXPECT_TRUE(r.frames.empty());
}

// The synthetic source replaces the screen: while the real screen keeps changing, every frame is
// a synthetic one, and the host information still gives the real size.
TEST(HostStreaming, SyntheticSourceSendsItsOwnSize) {
    XServer x;
    RendezvousProcess service;
    HostSession s;
    ASSERT_TRUE(s.startHost(service, {{"DISPLAY", x.display()}, {"PLXR_SYNTH", "1"}}));
    ASSERT_TRUE(s.connect(service));
    Received& r = *s.received;
    XClient painter(x.display());
    ASSERT_TRUE(painter.ok());
    xcb_window_t win = painter.window(0, 0, 1920, 1080, 0xFF0000);
    auto synthetic = [&] { return countFrames(r, [](auto& f) { return f.width == 2880 && f.height == 1864; }); };
    // The screen keeps changing until 60 synthetic frames are in, however slowly they come.
    const auto deadline = std::chrono::steady_clock::now() + scaled(30s);
    for (int i = 0; synthetic() < 60 && std::chrono::steady_clock::now() < deadline; ++i) {
        painter.recolour(win, i % 2 ? 0x00FF00 : 0x0000FF);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(r.waitFor([&] { return !r.hostInfos.empty(); }));
    {
        // The host is still sending: every frame so far is judged at one moment.
        std::lock_guard g(r.lock);
        EXPECT_GE(r.frames.size(), 60u);
        size_t real = 0;
        for (const auto& f : r.frames) real += f.width != 2880 || f.height != 1864;
        EXPECT_EQ(real, 0u) << "of " << r.frames.size() << " frames";
        EXPECT_EQ(r.hostInfos.front()["width"], 1920);
    }
    // One encoder, for the one size.
    size_t encoders = 0;
    for (const auto& line : s.host->lines(Stream::err)) encoders += line.find("INFO Bộ mã hoá ") != std::string::npos;
    EXPECT_EQ(encoders, 1u) << s.host->transcript();
}

TEST(HostStreaming, HeadlessViewerWithMaxEdgeShrinksTheCapture) {
    XServer x;
    RendezvousProcess service;
    HostSession s;
    ASSERT_TRUE(s.startHost(service, {{"DISPLAY", x.display()}}));
    ChildProcess::Options o;
    o.program = PELIX_REMOTE_BIN;
    o.args = {"--headless", "--profile", "viewer", "--connect", s.id, "--password", s.password, "--seconds", "30",
              "--max-edge", "1000"};
    o.env = {{"HOME", s.home.string()}, {"PLXR_CREDENTIAL_STORE", "file"}, {"LC_ALL", "C.UTF-8"},
             {"PLXR_SERVER", service.udpServer()}, {"PLXR_WS", service.wsUrl()}};
    isolateProgramEnvironment(o);
    ChildProcess viewer(o);
    EXPECT_TRUE(s.host->waitForLine(Stream::err,
                                    std::regex("INFO (Bắt đầu quay màn hình|Đổi độ phân giải quay:) 1000x562$"), 60s))
        << s.host->transcript() << viewer.transcript();
}

#endif

}  // namespace
}  // namespace pelix::hosttest
