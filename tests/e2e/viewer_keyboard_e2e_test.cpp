// The viewer's keyboard typed for real on the host: a viewer window on one X server, a host that
// injects into a key-reading window (xev) on another. A held key repeats at the viewer's rate and
// no faster, a viewer that vanishes with a key down leaves that key typed once and nothing pressed,
// and Caps Lock on the host follows the viewer's keyboard whatever happened to it.
#include "e2e/program_fixture.h"
#include "support/time_scale.h"
#include "support/x_server.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace pelix::e2e {
namespace {

using namespace std::chrono_literals;
using Stream = ChildProcess::Stream;

#if defined(X_INPUT_STATE_BIN)

class ViewerKeyboardE2E : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "xdotool", "xev"}) {
            if (!onPath(tool)) GTEST_SKIP() << tool << " is not installed";
        }
    }

    // The host on a screen of its own, typing into xev's window, which has the focus.
    void startHost() {
        hostX_ = std::make_unique<XServer>("1280x800x24");
        ChildProcess::Options keys;
        keys.program = "xev";
        keys.args = {"-geometry", "600x400+0+0", "-event", "keyboard"};
        keys.env = {{"DISPLAY", hostX_->display()}};
        keys_ = std::make_unique<ChildProcess>(keys);
        auto found = hostX_->waitFor("xdotool", {"search", "--name", "Event Tester"},
                                     [](const std::string& t) { return !t.empty(); });
        ASSERT_TRUE(found);
        ASSERT_TRUE(hostX_->run("xdotool", {"windowfocus", "--sync", found->substr(0, found->find('\n'))}));
        ProgramOptions o = hostOptions(service_, "host");
        o.env["DISPLAY"] = hostX_->display();
        o.env["QT_QPA_PLATFORM"] = "xcb";
        host_ = startProgram(home_, o);
        auto line = expectLine(*host_, R"(^ID=([0-9]{9}) PASSWORD=(\S+)$)");
        ASSERT_EQ(line.groups.size(), 3u);
        hostId_ = line.groups[1];
        hostPassword_ = line.groups[2];
        expectLine(*host_, "^SERVER online", 20s);
    }

    // The viewer's screen, made before the viewer so that its keyboard can be set first; it keeps
    // its state when its last client leaves. Its keys repeat after 250 ms, ten times a second: far
    // from the host's own 660 ms and 25 a second.
    void makeViewerScreen() {
        viewerX_ = std::make_unique<XServer>(
            "1920x1200x24", std::vector<std::string>{"-noreset", "-ardelay", "250", "-arinterval", "100"});
    }

    // The viewer's window, focused; returns its number.
    std::string startViewer() {
        ProgramOptions o;
        o.args = {"--profile", "viewer", "--connect", hostId_, "--password", hostPassword_, "--seconds", "120"};
        o.server = service_.udpServer();
        o.ws = service_.wsUrl();
        o.env = {{"DISPLAY", viewerX_->display()}, {"QT_QPA_PLATFORM", "xcb"}};
        viewer_ = startProgram(home_, o);
        expectLine(*viewer_, "^CONNECTED " + hostId_, 30s);
        auto line = expectLine(*viewer_, R"(^WINDOW ([0-9]+)$)", 30s);
        if (line.groups.size() != 2) return "";
        window_ = line.groups[1];
        focus();
        return window_;
    }

    void focus() { ASSERT_TRUE(viewerX_->run("xdotool", {"windowfocus", "--sync", window_})); }
    void unfocus() {
        auto root = viewerX_->run("xdotool", {"search", "--maxdepth", "0", "--name", ""});
        ASSERT_TRUE(root);
        ASSERT_TRUE(viewerX_->run("xdotool", {"windowfocus", "--sync", root->substr(0, root->find('\n'))}));
    }
    void viewerKeys(std::vector<std::string> args) { ASSERT_TRUE(viewerX_->run("xdotool", std::move(args))); }

    // The letters typed on the host so far, as xev read them (upper case when shifted or locked).
    std::string typed() {
        static const std::regex kKey(R"(keycode \d+ \(keysym 0x[0-9a-f]+, ([A-Za-z])\))");
        std::string letters;
        bool press = false;
        for (const auto& line : keys_->lines(Stream::out)) {
            if (line.rfind("KeyPress event", 0) == 0) press = true;
            if (line.rfind("KeyRelease event", 0) == 0) press = false;
            std::smatch m;
            if (press && std::regex_search(line, m, kKey)) {
                letters += m[1].str();
                press = false;
            }
        }
        return letters;
    }
    // Waits until the host has typed `text` in all, or something else.
    bool hostTyped(const std::string& text) { return waitTyped([&](const std::string& t) { return t == text; }); }
    bool waitTyped(const std::function<bool(const std::string&)>& done) {
        const auto until = std::chrono::steady_clock::now() + scaled(20s);
        while (!done(typed()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        return done(typed());
    }
    // What the host's server holds pressed, as x_input_state prints it.
    std::string hostPressed() { return hostX_->run(X_INPUT_STATE_BIN, {}).value_or("?"); }
    // Waits until the host's server holds nothing pressed: the session's end releases what its
    // viewer held, as its "CLOSED" line is printed, not necessarily before.
    bool hostReleasedAll() {
        return hostX_
            ->waitFor(X_INPUT_STATE_BIN, {}, [](const std::string& s) { return s == "keys= buttons=0"; }, scaled(20s))
            .has_value();
    }

    RendezvousProcess service_;
    TestHome home_;
    std::unique_ptr<XServer> hostX_, viewerX_;
    std::unique_ptr<ChildProcess> keys_, host_, viewer_;
    std::string hostId_, hostPassword_, window_;
};

TEST_F(ViewerKeyboardE2E, AHeldKeyRepeatsAtTheViewersRateAndAVanishedViewerLeavesItTypedOnce) {
    startHost();
    if (HasFatalFailure()) return;
    makeViewerScreen();
    ASSERT_FALSE(startViewer().empty());

    // Held two seconds: the viewer's repeats, about 18, and not the host's own on top (about 33).
    viewerKeys({"keydown", "a"});
    ASSERT_TRUE(hostTyped("a")) << typed();
    const auto down = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    viewerKeys({"keyup", "a"});
    const double heldMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - down).count();
    viewerKeys({"key", "b"});
    ASSERT_TRUE(waitTyped([](const std::string& t) { return t.find('b') != std::string::npos; })) << typed();
    const std::string held = typed();
    const size_t repeats = held.find('b');
    EXPECT_GE(repeats, 5u) << held;
    EXPECT_LE(double(repeats), 2 + heldMs / 100) << held << " in " << heldMs << " ms";

    // Down when the viewer goes without a word: typed once, then released when the host gives up.
    const std::string before = typed();
    viewerKeys({"keydown", "c"});
    ASSERT_TRUE(hostTyped(before + "c")) << typed();
    viewer_->kill();
    expectLine(*host_, "^CLOSED ", 40s);
    EXPECT_TRUE(hostReleasedAll()) << hostPressed() << host_->transcript();
    EXPECT_EQ(typed(), before + "c");
}

TEST_F(ViewerKeyboardE2E, CapsLockOnTheHostFollowsTheViewersKeyboard) {
    startHost();
    if (HasFatalFailure()) return;
    makeViewerScreen();
    // On before the window opens.
    viewerKeys({"key", "Caps_Lock"});
    ASSERT_FALSE(startViewer().empty());
    viewerKeys({"key", "a"});
    EXPECT_TRUE(hostTyped("A")) << typed() << host_->transcript();

    // Still on after the focus went elsewhere and came back.
    unfocus();
    focus();
    viewerKeys({"key", "b"});
    EXPECT_TRUE(hostTyped("AB")) << typed();

    // Switched off in the window.
    viewerKeys({"key", "Caps_Lock"});
    viewerKeys({"key", "c"});
    EXPECT_TRUE(hostTyped("ABc")) << typed();

    // Switched on while another window had the focus.
    unfocus();
    viewerKeys({"key", "Caps_Lock"});
    focus();
    viewerKeys({"key", "d"});
    EXPECT_TRUE(hostTyped("ABcD")) << typed();

    viewer_->stop();
    expectLine(*host_, "^CLOSED ", 40s);
    EXPECT_TRUE(hostReleasedAll()) << hostPressed();
}

#endif

}  // namespace
}  // namespace pelix::e2e
