// A viewer with its window on one X server controls a host that captures another: the window, its
// title and size, the picture on the viewer's screen, mouse and keys on the host (which only logs
// them), the window's own shortcuts, the clipboard both ways, and the host going away. Driven with
// xdotool, xclip and ImageMagick against two Xvfb servers.
#include "e2e/program_fixture.h"
#include "support/program_environment.h"
#include "support/x_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

namespace pelix::e2e {
namespace {

using namespace std::chrono_literals;
using Stream = ChildProcess::Stream;

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Geometry> windowGeometry(const XServer& x, const std::string& window) {
    auto out = x.run("xdotool", {"getwindowgeometry", "--shell", window});
    if (!out) return std::nullopt;
    Geometry g;
    std::stringstream lines(*out);
    std::string line;
    while (std::getline(lines, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        int value = std::atoi(line.c_str() + eq + 1);
        auto key = line.substr(0, eq);
        if (key == "X") g.x = value;
        if (key == "Y") g.y = value;
        if (key == "WIDTH") g.width = value;
        if (key == "HEIGHT") g.height = value;
    }
    return g;
}

class ViewerWindowE2E : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "xdotool", "xclip", "convert", "import", "xprop"}) {
            if (!onPath(tool)) GTEST_SKIP() << tool << " is not installed";
        }
    }

    // The host on its own 1920×1080 screen showing four coloured quadrants, with input only logged.
    void startHost() {
        hostX_ = std::make_unique<XServer>("1920x1080x24");
        const std::string picture = (home_.path() / "quadrants.png").string();
        ASSERT_TRUE(hostX_->run("convert", {"(", "-size", "960x540", "xc:#ff0000", "xc:#00ff00", "+append", ")", "(",
                                            "-size", "960x540", "xc:#0000ff", "xc:#ffff00", "+append", ")", "-append",
                                            picture}));
        // Shown in a window of its own over the whole screen (there is no window manager).
        ChildProcess::Options show;
        show.program = "display";
        show.args = {"-geometry", "+0+0", "-borderwidth", "0", picture};
        show.env = {{"DISPLAY", hostX_->display()}};
        quadrants_ = std::make_unique<ChildProcess>(show);
        const std::string shot = (home_.path() / "host.png").string();
        ASSERT_TRUE(hostX_->waitFor("bash", {"-c", "import -window root " + shot + " && convert " + shot +
                                                       " -format '%[hex:p{1440,810}]' info:"},
                                    [](const std::string& t) { return t.rfind("FFFF00", 0) == 0; }, 60s));
        ProgramOptions o = hostOptions(service_, "host", {"--dry-run-input", "--verbose"});
        o.env.erase("PLXR_NO_CAPTURE");
        o.env["DISPLAY"] = hostX_->display();
        o.env["QT_QPA_PLATFORM"] = "xcb";
        host_ = startProgram(home_, o);
        auto line = expectLine(*host_, R"(^ID=([0-9]{9}) PASSWORD=(\S+)$)");
        ASSERT_EQ(line.groups.size(), 3u);
        hostId_ = line.groups[1];
        hostPassword_ = line.groups[2];
        expectLine(*host_, "^SERVER online", 20s);
    }

    // A scripted viewer with its window on a 2560×1440 screen; returns the window's number. It runs
    // long enough for screenshots that take seconds each on a loaded machine; the tests end it
    // sooner.
    std::string startViewer(int seconds = 120, const std::string& screen = "2560x1440x24") {
        viewerX_ = std::make_unique<XServer>(screen);
        ProgramOptions o;
        o.args = {"--profile", "viewer", "--connect", hostId_, "--password", hostPassword_, "--seconds",
                  std::to_string(seconds), "--verbose"};
        o.server = service_.udpServer();
        o.ws = service_.wsUrl();
        o.env = {{"DISPLAY", viewerX_->display()}, {"QT_QPA_PLATFORM", "xcb"}};
        viewer_ = startProgram(home_, o);
        expectLine(*viewer_, "^CONNECTED " + hostId_, 30s);
        auto line = expectLine(*viewer_, R"(^WINDOW ([0-9]+)$)", 30s);
        if (line.groups.size() != 2) return "";
        EXPECT_NE(line.groups[1], "0");
        return line.groups[1];
    }

    // Waits for a line of the host's log (standard error) after `from`.
    ChildProcess::Line hostLogs(const std::string& pattern, size_t from = 0) {
        return expectLine(*host_, pattern, 20s, from, Stream::err);
    }

    void focus(const std::string& window) { ASSERT_TRUE(viewerX_->run("xdotool", {"windowfocus", "--sync", window})); }
    // Moves the keyboard focus away from every window of the viewer.
    void unfocus() { ASSERT_TRUE(viewerX_->run("xdotool", {"windowfocus", "--sync", rootWindow()})); }
    std::string rootWindow() {
        auto out = viewerX_->run("xdotool", {"search", "--maxdepth", "0", "--name", ""});
        return out ? out->substr(0, out->find('\n')) : "0";
    }

    RendezvousProcess service_;
    TestHome home_;
    std::unique_ptr<XServer> hostX_, viewerX_;
    std::unique_ptr<ChildProcess> quadrants_, host_, viewer_;
    std::string hostId_, hostPassword_;
};

// The colour at a point of a screenshot as "RRGGBB".
std::string pixel(const XServer& x, const std::string& shot, int px, int py) {
    auto out = x.run("convert", {shot, "-format", "%[hex:p{" + std::to_string(px) + "," + std::to_string(py) + "}]",
                                 "info:"});
    return out ? out->substr(0, 6) : "";
}

bool near(const std::string& hex, int r, int g, int b) {
    if (hex.size() != 6) return false;
    int v[3];
    for (int i = 0; i < 3; ++i) v[i] = std::stoi(hex.substr(i * 2, 2), nullptr, 16);
    return std::abs(v[0] - r) < 48 && std::abs(v[1] - g) < 48 && std::abs(v[2] - b) < 48;
}

TEST_F(ViewerWindowE2E, WindowShowsTheHostAndItsInputReachesTheHost) {
    startHost();
    if (HasFatalFailure()) return;
    const std::string window = startViewer();
    ASSERT_FALSE(window.empty());

    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    const std::string suffix = " · " + groupedId(hostId_);
    auto title = viewerX_->waitFor("xdotool", {"getwindowname", window}, [&](const std::string& t) {
        return t.size() > suffix.size() && t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
    ASSERT_TRUE(title) << viewer_->transcript();
    EXPECT_NE(title->find(name), std::string::npos) << *title;

    // Fitted to the 1920×1080 picture: the picture area below the control row.
    std::optional<Geometry> g;
    ASSERT_TRUE(viewerX_->waitFor("xdotool", {"getwindowgeometry", window}, [&](const std::string&) {
        g = windowGeometry(*viewerX_, window);
        return g && g->width == 1920;
    }));
    ASSERT_GE(g->height, 1080);
    ASSERT_LE(g->height, 1080 + 60);
    const int top = g->y + g->height - 1080;
    // Resizing keeps the picture's shape: the window manager is asked for its aspect ratio, with
    // the control row above it as the base size.
    auto hints = viewerX_->run("xprop", {"-id", window, "WM_NORMAL_HINTS"});
    ASSERT_TRUE(hints);
    EXPECT_NE(hints->find("minimum aspect ratio: 1920/1080"), std::string::npos) << *hints;
    EXPECT_NE(hints->find("maximum aspect ratio: 1920/1080"), std::string::npos) << *hints;
    EXPECT_NE(hints->find("base size: 0 by " + std::to_string(g->height - 1080)), std::string::npos) << *hints;

    const std::string shot = (home_.path() / "viewer.png").string();
    auto quadrantsShown = [&] {
        if (!viewerX_->run("import", {"-window", "root", shot})) return false;
        return near(pixel(*viewerX_, shot, g->x + 480, top + 270), 255, 0, 0) &&
               near(pixel(*viewerX_, shot, g->x + 1440, top + 270), 0, 255, 0) &&
               near(pixel(*viewerX_, shot, g->x + 480, top + 810), 0, 0, 255) &&
               near(pixel(*viewerX_, shot, g->x + 1440, top + 810), 255, 255, 0);
    };
    bool shown = false;
    // Bounded by time: a screenshot takes seconds on a loaded machine.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!(shown = quadrantsShown()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(shown) << viewer_->transcript();
    expectLine(*viewer_, R"(^STATS 1920x1080 .* dec=[0-9]+\.[0-9] disp=[0-9]+\.[0-9] )", 20s);

    // A click at the picture's centre.
    ASSERT_TRUE(viewerX_->run("xdotool", {"mousemove", "--sync", std::to_string(g->x + 960), std::to_string(top + 540),
                                          "click", "1"}));
    hostLogs(R"(mouseButton x=0\.5 y=0\.5 .*nhấn=true)");
    focus(window);

    size_t from = host_->lineCount(Stream::err);
    ASSERT_TRUE(viewerX_->run("xdotool", {"key", "a"}));
    from = hostLogs(R"(\bkey x=\S+ y=\S+ phím=0 nhấn=true)", from).index;
    hostLogs(R"(\bkey x=\S+ y=\S+ phím=0 nhấn=false)", from);

    // Ctrl+Q goes to the host; the viewer stays.
    ASSERT_TRUE(viewerX_->run("xdotool", {"key", "ctrl+q"}));
    hostLogs(R"(\bkey .*phím=12 nhấn=true)", from);
    EXPECT_TRUE(viewer_->running());

    // The statistics shortcut stays local: the B typed after it is the next key the host sees.
    from = host_->lineCount(Stream::err);
    ASSERT_TRUE(viewerX_->run("xdotool", {"key", "ctrl+alt+super+s", "b"}));
    auto b = hostLogs(R"(\bkey .*phím=11 nhấn=true)", from);
    auto lines = host_->lines(Stream::err);
    for (size_t i = from; i < b.index && i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].find("phím=1 nhấn=true"), std::string::npos) << lines[i];
    }

    // Shift and A held while the focus goes elsewhere, even if only for a moment: both come up on
    // the host.
    from = host_->lineCount(Stream::err);
    ASSERT_TRUE(viewerX_->run("xdotool", {"keydown", "shift", "keydown", "a"}));
    hostLogs(R"(\bkey .*phím=0 nhấn=true)", from);
    from = host_->lineCount(Stream::err);
    unfocus();
    focus(window);
    hostLogs(R"(\bkey .*phím=0 nhấn=false)", from);
    hostLogs(R"(\bflags .*phím=55 )", from);
    ASSERT_TRUE(viewerX_->run("xdotool", {"keyup", "a", "keyup", "shift"}));

    // Ctrl+Alt+Super+W closes the window, and the host hears why.
    focus(window);
    ASSERT_TRUE(viewerX_->run("xdotool", {"key", "ctrl+alt+super+w"}));
    expectLine(*host_, "^CLOSED .*Máy điều khiển đã ngắt$", 20s);
}

// On a screen smaller than the picture the window opens within the screen, and fitted to the
// picture it stays within the screen with its control row, the picture keeping its shape.
TEST_F(ViewerWindowE2E, OnASmallScreenTheWindowStaysWithinIt) {
    startHost();
    if (HasFatalFailure()) return;
    const std::string window = startViewer(120, "1280x800x24");
    ASSERT_FALSE(window.empty());
    auto opened = windowGeometry(*viewerX_, window);
    ASSERT_TRUE(opened);
    EXPECT_LE(opened->height, 800 - 40);
    EXPECT_LE(opened->width, 1280);
    // Fitted: 97 % of the width for 16:9, the control row above.
    std::optional<Geometry> g;
    ASSERT_TRUE(viewerX_->waitFor("xdotool", {"getwindowgeometry", window}, [&](const std::string&) {
        g = windowGeometry(*viewerX_, window);
        return g && g->width == 1241;
    })) << viewer_->transcript();
    EXPECT_LE(g->height, 800 - 40);
    const int row = g->height - 698;  // 1241 × 1080 / 1920, rounded down
    EXPECT_GT(row, 0);
    EXPECT_LT(row, 60);
}

// The window is left and entered again at once, quicker than Qt reports a window losing
// activation: the X focus alone tells the viewer.
TEST_F(ViewerWindowE2E, ClipboardTextTravelsBothWaysUpToItsLimit) {
    startHost();
    if (HasFatalFailure()) return;
    const std::string window = startViewer();
    ASSERT_FALSE(window.empty());
    expectLine(*viewer_, R"(^STATS )", 20s);

    // The host's text arrives on the viewer's clipboard.
    // xclip keeps serving from the background; the text is set once xclip answers with it.
    auto setClipboard = [](const XServer& x, const std::string& command) {
        auto sum = x.run("bash", {"-c", command + " | md5sum"});
        ASSERT_TRUE(sum);
        ASSERT_TRUE(x.run("bash", {"-c", command + " | xclip -selection clipboard -i -loops 0 >/dev/null 2>&1 &"}));
        ASSERT_TRUE(x.waitFor("bash", {"-c", "xclip -selection clipboard -o | md5sum"},
                              [&](const std::string& t) { return t == *sum; }));
    };
    setClipboard(*hostX_, "printf 'from the host'");
    EXPECT_TRUE(viewerX_->waitFor("xclip", {"-selection", "clipboard", "-o"},
                                  [](const std::string& t) { return t == "from the host"; }, 10s));
    // ... and does not come back when the window is left and entered again.
    size_t from = viewer_->lineCount(Stream::err);
    unfocus();
    focus(window);

    // Local text goes when the window becomes active again.
    setClipboard(*viewerX_, "printf 'from the viewer'");
    unfocus();
    focus(window);
    EXPECT_TRUE(hostX_->waitFor("xclip", {"-selection", "clipboard", "-o"},
                                [](const std::string& t) { return t == "from the viewer"; }, 10s));
    auto sent = expectLine(*viewer_, "Gửi chữ đã chép sang máy kia: 15 byte", 10s, from, Stream::err);
    auto lines = viewer_->lines(Stream::err);
    for (size_t i = from; i < sent.index; ++i) EXPECT_EQ(lines[i].find("Gửi chữ đã chép"), std::string::npos);

    // 2,000,000 bytes go, one more does not.
    setClipboard(*viewerX_, "head -c 2000000 /dev/zero | tr '\\0' x");
    unfocus();
    focus(window);
    EXPECT_TRUE(hostX_->waitFor("bash", {"-c", "xclip -selection clipboard -o | wc -c"},
                                [](const std::string& t) { return t == "2000000"; }, 20s));
    from = viewer_->lineCount(Stream::err);
    setClipboard(*viewerX_, "head -c 2000001 /dev/zero | tr '\\0' y");
    unfocus();
    focus(window);
    expectLine(*viewer_, "Chữ đã chép dài 2000001 byte, quá giới hạn: không gửi", 20s, from, Stream::err);
}

TEST_F(ViewerWindowE2E, HostQuittingEndsTheWindowAndTheRunStillSummarises) {
    startHost();
    if (HasFatalFailure()) return;
    const std::string window = startViewer(14);
    ASSERT_FALSE(window.empty());
    expectLine(*viewer_, R"(^STATS )", 20s);
    host_->stop();
    expectLine(*viewer_, "^CLOSED ", 20s);
    // The window shows the reason, then goes.
    EXPECT_TRUE(viewerX_->run("xdotool", {"getwindowname", window}));
    EXPECT_TRUE(viewerX_->waitFor("bash", {"-c", "xdotool getwindowname " + window + " >/dev/null 2>&1; echo $?"},
                                  [](const std::string& t) { return t != "0"; }, 10s));
    expectLine(*viewer_, "^SUMMARY ", 30s);
}

#if defined(DRAG_FILES_SOURCE_BIN) && defined(CLOSE_WINDOW_BIN)
// Files dragged from another program onto the picture reach the host. Closing the window while a
// big one is on its way asks first, from the window manager's close button or the window's
// shortcut; going ahead ends the session and the host keeps nothing of it.
TEST_F(ViewerWindowE2E, DroppedFilesReachTheHostAndClosingDuringATransferAsksFirst) {
    namespace fs = std::filesystem;
    const fs::path outbox = home_.path() / "outbox";
    const fs::path downloads = home_.path() / "received";
    fs::create_directories(outbox);
    std::ofstream(outbox / "ghi chú.txt") << "xin chào";
    std::ofstream(outbox / "big.bin").close();
    fs::resize_file(outbox / "big.bin", 64 << 20);

    host_ = startProgram(home_, hostOptions(service_, "host", {"--downloads", downloads.string()}));
    auto credentials = expectLine(*host_, R"(^ID=([0-9]{9}) PASSWORD=(\S+)$)");
    ASSERT_EQ(credentials.groups.size(), 3u);
    hostId_ = credentials.groups[1];
    expectLine(*host_, "^SERVER online", 20s);

    viewerX_ = std::make_unique<XServer>("1600x1000x24");
    ProgramOptions o;
    o.args = {"--profile", "viewer", "--connect", hostId_, "--password", credentials.groups[2], "--seconds", "120"};
    o.server = service_.udpServer();
    o.ws = service_.wsUrl();
    // Slow enough that the big file is still on its way when the window is closed.
    o.env = {{"DISPLAY", viewerX_->display()}, {"QT_QPA_PLATFORM", "xcb"}, {"PLXR_FILE_MAX_MBPS", "8"}};
    viewer_ = startProgram(home_, o);
    expectLine(*viewer_, "^CONNECTED " + hostId_, 30s);
    auto shown = expectLine(*viewer_, R"(^WINDOW ([0-9]+)$)", 30s);
    ASSERT_EQ(shown.groups.size(), 2u);
    const std::string window = shown.groups[1];
    // The title names the host once its information (which says it takes files) has arrived.
    const std::string suffix = " · " + groupedId(hostId_);
    ASSERT_TRUE(viewerX_->waitFor("xdotool", {"getwindowname", window}, [&](const std::string& t) {
        return t.size() > suffix.size() && t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0;
    })) << viewer_->transcript();

    ChildProcess::Options sourceOptions;
    sourceOptions.program = DRAG_FILES_SOURCE_BIN;
    sourceOptions.env = {{"DISPLAY", viewerX_->display()}, {"QT_QPA_PLATFORM", "xcb"}};
    isolateProgramEnvironment(sourceOptions);
    // A drag from the source's window to the middle of the picture; whether the window took it.
    // The source stays: the window reads the dragged data from it after the drop.
    std::vector<std::unique_ptr<ChildProcess>> sources;
    auto drag = [&](const fs::path& file) {
        sourceOptions.args = {file.string()};
        ChildProcess& source = *sources.emplace_back(std::make_unique<ChildProcess>(sourceOptions));
        auto ready = expectLine(source, R"(^READY ([0-9]+)$)", 20s);
        if (ready.groups.size() != 2) return false;
        EXPECT_TRUE(viewerX_->run("xdotool", {"mousemove", "--sync", "--window", ready.groups[1], "60", "60",
                                              "mousedown", "1"}));
        expectLine(source, "^DRAGGING$", 20s);
        EXPECT_TRUE(viewerX_->run("xdotool", {"mousemove", "--window", window, "500", "400", "sleep", "0.3",
                                              "mousemove", "--window", window, "520", "410", "sleep", "0.3",
                                              "mousemove", "--window", window, "540", "420", "sleep", "0.3",
                                              "mouseup", "1"}));
        auto end = expectLine(source, "^DRAG_END (copy|none)$", 20s);
        return end.groups.size() == 2 && end.groups[1] == "copy";
    };

    ASSERT_TRUE(drag(outbox / "ghi chú.txt")) << viewer_->transcript();
    expectLine(*host_, R"(^FILE_END host recv id=\d+ result=done )", 30s);
    expectLine(*host_, "^FILE_SAVED host " + (downloads / "ghi chú.txt").string() + "$", 10s);
    std::ifstream received(downloads / "ghi chú.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(received), {}), "xin chào");

    const size_t running = host_->lineCount(Stream::out);
    ASSERT_TRUE(drag(outbox / "big.bin"));
    expectLine(*viewer_, R"(^FILE viewer send id=\d+ phase=transferring )", 30s);
    const std::vector<std::string> findQuestion = {"search", "--name", "Đang truyền tệp"};
    auto questionShown = [](const std::string& t) { return !t.empty(); };

    // The window manager's close button asks; Escape answers "Ở lại" and the transfer goes on.
    ASSERT_TRUE(viewerX_->run(CLOSE_WINDOW_BIN, {window}));
    auto question = viewerX_->waitFor("xdotool", findQuestion, questionShown);
    ASSERT_TRUE(question) << viewer_->transcript();
    ASSERT_TRUE(viewerX_->run("xdotool", {"windowfocus", "--sync", question->substr(0, question->find('\n')), "key",
                                          "Escape"}));
    EXPECT_TRUE(viewerX_->waitFor("bash", {"-c", "xdotool search --name 'Đang truyền tệp' | wc -l"},
                                  [](const std::string& t) { return t == "0"; }));
    EXPECT_TRUE(viewerX_->run("xdotool", {"getwindowname", window}));
    EXPECT_FALSE(host_->waitForLine(Stream::out, std::regex("^FILE_END "), 0ms, running).has_value());

    // The window's own shortcut asks again.
    focus(window);
    ASSERT_TRUE(viewerX_->run("xdotool", {"key", "ctrl+alt+super+w"}));
    question = viewerX_->waitFor("xdotool", findQuestion, questionShown);
    ASSERT_TRUE(question) << viewer_->transcript();
    EXPECT_TRUE(viewerX_->run("xdotool", {"getwindowname", window}));
    EXPECT_FALSE(host_->waitForLine(Stream::out, std::regex("^FILE_END "), 0ms, running).has_value());

    // Return takes the first answer, "Ngắt kết nối": the session ends and the partial file goes.
    const std::string dialog = question->substr(0, question->find('\n'));
    ASSERT_TRUE(viewerX_->run("xdotool", {"windowfocus", "--sync", dialog, "key", "Return"}));
    expectLine(*host_, R"(^FILE_END host recv id=\d+ result=failed )", 30s);
    EXPECT_TRUE(viewerX_->waitFor("bash", {"-c", "xdotool getwindowname " + window + " >/dev/null 2>&1; echo $?"},
                                  [](const std::string& t) { return t != "0"; }, 10s));
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(downloads)) kept.push_back(entry.path().filename().string());
    EXPECT_EQ(kept, std::vector<std::string>{"ghi chú.txt"});
}
#endif

// The host's copied files tint the fetch button of the title row; a click on it brings them over.
TEST_F(ViewerWindowE2E, TheFetchButtonBringsTheHostsCopiedFiles) {
    namespace fs = std::filesystem;
    const fs::path copiedFile = home_.path() / "host-files" / "bảng giá.txt";
    const fs::path downloads = home_.path() / "fetched";
    fs::create_directories(copiedFile.parent_path());
    std::ofstream(copiedFile) << "giá mới";

    ProgramOptions h = hostOptions(service_, "host", {"--test-clipboard-files", copiedFile.string()});
    h.args.front() = "--background";
    host_ = startProgram(home_, h);
    auto credentials = expectLine(*host_, R"(^ID=([0-9]{9}) PASSWORD=(\S+)$)");
    ASSERT_EQ(credentials.groups.size(), 3u);
    hostId_ = credentials.groups[1];
    expectLine(*host_, "^SERVER online", 20s);

    viewerX_ = std::make_unique<XServer>("1600x1000x24");
    ProgramOptions o;
    o.args = {"--profile", "viewer", "--connect", hostId_, "--password", credentials.groups[2], "--seconds", "60",
              "--downloads", downloads.string()};
    o.server = service_.udpServer();
    o.ws = service_.wsUrl();
    o.env = {{"DISPLAY", viewerX_->display()}, {"QT_QPA_PLATFORM", "xcb"}};
    viewer_ = startProgram(home_, o);
    auto shown = expectLine(*viewer_, R"(^WINDOW ([0-9]+)$)", 30s);
    ASSERT_EQ(shown.groups.size(), 2u);
    const std::string window = shown.groups[1];

    // The button is found by its tint: the only light-blue thing in the title row.
    const std::string shot = (home_.path() / "row.png").string();
    auto box = viewerX_->waitFor(
        "bash",
        {"-c", "import -window " + window + " " + shot + " && convert " + shot +
                   " -crop 4000x30+0+0 +repage -fuzz 12% -fill black +opaque '#2e90fa' -format '%@' info: 2>/dev/null"},
        [](const std::string& t) { return t.find('x') != std::string::npos && t.rfind("0x0", 0) != 0; });
    ASSERT_TRUE(box) << viewer_->transcript();
    int w = 0, h2 = 0, x = 0, y = 0;
    ASSERT_EQ(std::sscanf(box->c_str(), "%dx%d+%d+%d", &w, &h2, &x, &y), 4) << *box;
    EXPECT_LT(w, 40) << *box;
    ASSERT_TRUE(viewerX_->run("xdotool", {"mousemove", "--sync", "--window", window, std::to_string(x + w / 2),
                                          std::to_string(y + h2 / 2), "click", "1"}));

    expectLine(*viewer_, R"(^FILE_END viewer recv id=\d+ result=done )", 30s);
    expectLine(*viewer_, "^FILE_SAVED viewer " + (downloads / "bảng giá.txt").string() + "$", 10s);
    std::ifstream fetched(downloads / "bảng giá.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(fetched), {}), "giá mới");
}

}  // namespace
}  // namespace pelix::e2e
