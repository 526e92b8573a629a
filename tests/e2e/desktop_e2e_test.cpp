// The application among a desktop's services: an interactive host on a private X server and
// private session and system buses whose screen saver, file manager, notifications and logind are
// test doubles; a window-less viewer against the real service.
#include "e2e/desktop_fixture.h"
#include "e2e/program_fixture.h"
#include "update/update_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <regex>

namespace pelix::e2e {
namespace {

using namespace std::chrono_literals;
using Stream = ChildProcess::Stream;

struct Credentials {
    std::string id;
    std::string password;
};

// Makes the profile with a window-less host run and returns its code and password.
Credentials makeProfile(const TestHome& home, const RendezvousProcess& service, const std::string& profile) {
    auto host = startProgram(home, hostOptions(service, profile));
    auto line = expectLine(*host, R"(^ID=([0-9]{9}) PASSWORD=(\S+)$)");
    host->stop();
    return {line.groups.at(1), line.groups.at(2)};
}

TEST(Desktop, InteractiveHostHoldsPowerAndTellsViewersWhenItQuits) {
    if (!onPath("Xvfb") || !onPath("dbus-daemon")) GTEST_SKIP() << "needs Xvfb and dbus-daemon";
    Desktop desktop;
    RendezvousProcess service;
    TestHome home;
    const Credentials host = makeProfile(home, service, "h");
    {
        const auto file = home.profileDir("h") / "config.json";
        auto config = nlohmann::json::parse(readFile(file));
        config["keepAwake"] = true;
        std::ofstream(file) << config.dump();
    }

    ProgramOptions interactive;
    interactive.args = {"--profile", "h"};
    interactive.server = service.udpServer();
    interactive.ws = service.wsUrl();
    interactive.env = desktop.env();
    auto first = startProgram(home, interactive);
    ChildProcess& calls = desktop.services();
    expectLine(calls, R"(^login1\.Inhibit idle:sleep \| Pelix Remote \| Pelix Remote giữ máy thức để luôn điều khiển được \| block$)");
    expectLine(*first, "Máy chủ: online", 30s, 0, Stream::err);

    // A second start of the profile hands over and ends; the first stays registered.
    auto second = startProgram(home, interactive);
    EXPECT_EQ(second->waitForExit(30s), 0) << second->transcript();
    EXPECT_TRUE(first->running());

    ProgramOptions viewerOptions;
    viewerOptions.args = {"--headless", "--profile", "v", "--connect", host.id, "--password", host.password};
    viewerOptions.server = service.udpServer();
    viewerOptions.ws = service.wsUrl();

    // A controlled session keeps the display on until it ends.
    auto viewer = startProgram(home, viewerOptions);
    expectLine(*viewer, "^CONNECTED ");
    auto inhibit = expectLine(calls, R"(^ScreenSaver\.Inhibit Pelix Remote \| Pelix Remote: đang bị điều khiển từ xa -> ([0-9]+)$)");
    EXPECT_EQ(viewer->stop(), 0);
    expectLine(calls, "^ScreenSaver\\.UnInhibit " + inhibit.groups.at(1) + "$");

    // The host quits on SIGTERM and every viewer hears why.
    auto watcher = startProgram(home, viewerOptions);
    expectLine(*watcher, "^CONNECTED ");
    const std::string grouped = groupedId(host.id);
    first->signal(SIGTERM);
    expectLine(*watcher, "^CLOSED Máy " + grouped + " báo: Máy kia đã thoát Pelix Remote$", 10s);
    EXPECT_EQ(first->waitForExit(10s), 0);
    watcher->stop();
}

TEST(Desktop, ScriptedRunWhoseNetworkPortCannotOpenFailsAtOnce) {
    TestHome home;
    ProgramOptions o;
    o.args = {"--headless", "--profile", "x", "--seconds", "30"};
    o.env = {{"LD_PRELOAD", NO_UDP_SOCKET_LIB}};
    auto run = startProgram(home, o);
    expectLine(*run, "^FAILED Không mở được cổng mạng: ");
    EXPECT_EQ(run->waitForExit(10s), 1) << run->transcript();
}

}  // namespace
}  // namespace pelix::e2e

namespace pelix::e2e {
namespace {

using namespace std::chrono_literals;

size_t countLines(const ChildProcess& process, const std::string& pattern, ChildProcess::Stream stream) {
    const std::regex re(pattern);
    size_t n = 0;
    for (const auto& line : process.lines(stream)) n += std::regex_search(line, re) ? 1 : 0;
    return n;
}

struct NotifyCase {
    const char* name;
    bool scripted;    // the host runs with --background
    Notices notices;  // how the notification service is there
};

void PrintTo(const NotifyCase& c, std::ostream* os) { *os << c.name; }

class HostNotifications : public ::testing::TestWithParam<NotifyCase> {};

// A viewer pushes a file whose name is markup into a host that runs from an installed application
// folder.
TEST_P(HostNotifications, FollowAPushIntoABundleHost) {
    const NotifyCase& c = GetParam();
    if (!onPath("Xvfb") || !onPath("dbus-daemon")) GTEST_SKIP() << "needs Xvfb and dbus-daemon";
    Desktop desktop(c.notices);
    RendezvousProcess service;
    TestHome home;
    const Credentials host = makeProfile(home, service, "h");
    const auto installed = home.path() / "apps";
    std::filesystem::create_directories(installed);
    const auto bundle = testing::makeBundle(installed, "1.0.0", PELIX_REMOTE_BIN);
    const auto downloads = home.path() / "Nhận";
    const auto file = home.path() / "<b>a&b<i>.txt";
    std::ofstream(file) << std::string(300'000, 'x');

    ProgramOptions h;
    h.program = bundle / "bin" / "pelix-remote";
    h.args = {"--profile", "h", "--downloads", downloads.string()};
    if (c.scripted) h.args.push_back("--background");
    h.server = service.udpServer();
    h.ws = service.wsUrl();
    h.env = desktop.env();
    // The updater of a bundle run finds no feed here.
    h.env["PLXR_UPDATE_URL"] = "https://127.0.0.1:9/latest.json";
    auto hostRun = startProgram(home, h);
    expectLine(*hostRun, "Máy chủ: online", 30s, 0, ChildProcess::Stream::err);

    ProgramOptions v;
    v.args = {"--headless", "--profile", "v", "--connect", host.id, "--password", host.password,
              "--seconds", "60", "--test-send-file", file.string()};
    v.server = service.udpServer();
    v.ws = service.wsUrl();
    auto viewer = startProgram(home, v);
    expectLine(*viewer, R"(^FILE_END viewer send id=\d+ result=done )", 60s);
    ASSERT_TRUE(std::filesystem::exists(downloads / file.filename()));

    ChildProcess& calls = desktop.services();
    const std::string noticeFor = "Notifications\\.Notify";
    if (!c.scripted && c.notices == Notices::activatable) {
        // Started by the bus at the first notification, which it shows.
        EXPECT_TRUE(desktop.activatedSaid(R"(^Notifications\.Notify [0-9]+ \| Máy [0-9 ]+ đang gửi tệp vào máy này \| )"));
        EXPECT_TRUE(desktop.activatedSaid(R"(^Notifications\.Notify [0-9]+ \| Đã nhận tệp từ máy [0-9 ]+ \| )"));
        EXPECT_EQ(countLines(*hostRun, "chưa cho Pelix Remote hiện thông báo", ChildProcess::Stream::err), 0u);
    } else if (!c.scripted && c.notices == Notices::running) {
        // The start, then the end in its place; the peer's name is escaped for the body's markup.
        auto start = expectLine(calls, "^" + noticeFor + R"( ([0-9]+) \| Máy [0-9 ]+ đang gửi tệp vào máy này \| )"
                                           "«&lt;b&gt;a&amp;b&lt;i&gt;\\.txt» · 300 KB → Tải về › Pelix Remote\\. "
                                           "Dừng được ở biểu tượng Pelix Remote trên khay hệ thống\\. \\| default,Xem$");
        const std::string id = start.groups.at(1);
        expectLine(calls, "^" + noticeFor + " " + id + " \\| Đã nhận tệp từ máy [0-9 ]+ \\| «&lt;b&gt;a&amp;b&lt;i&gt;\\.txt» "
                          "· 300 KB — bấm để xem trong trình quản lý tệp \\(Tải về › Pelix Remote\\)\\. \\| default,Xem$");
        EXPECT_EQ(countLines(calls, "đang gửi tệp vào máy này", ChildProcess::Stream::out), 1u);
        // A click shows the saved file in the file manager.
        desktop.invoke(id, "default");
        expectLine(calls, "^FileManager1\\.ShowItems file://\\S+/Nh%E1%BA%ADn/%3Cb%3Ea&b%3Ci%3E\\.txt$");
        if (HasFailure()) ADD_FAILURE() << "host:\n" << hostRun->transcript();
    } else {
        if (!c.scripted) {
            // Nobody to show them: said once in the log, and the transfer goes on.
            const std::string refused =
                "INFO Người dùng chưa cho Pelix Remote hiện thông báo — chỉ báo trên khay hệ thống";
            expectLine(*hostRun, refused, 10s, 0, ChildProcess::Stream::err);
            EXPECT_EQ(countLines(*hostRun, refused, ChildProcess::Stream::err), 1u);
        }
        EXPECT_EQ(countLines(calls, noticeFor, ChildProcess::Stream::out), 0u) << calls.transcript();
    }
    EXPECT_EQ(viewer->stop(), 0);
    EXPECT_EQ(hostRun->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Runs, HostNotifications,
                         ::testing::Values(NotifyCase{"interactive", false, Notices::running},
                                         NotifyCase{"activatable_service", false, Notices::activatable},
                                         NotifyCase{"without_service", false, Notices::missing},
                                         NotifyCase{"scripted", true, Notices::running}),
                         [](const ::testing::TestParamInfo<NotifyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelix::e2e

namespace pelix::e2e {
namespace {

using namespace std::chrono_literals;

// The file URL of a local path, every byte but unreserved ones and "/" percent-encoded.
std::string fileUrl(const std::filesystem::path& path) {
    std::string url = "file://";
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            url += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            url += hex;
        }
    }
    return url;
}

// What another program on the host's desktop copies: a file list in one of the two formats.
struct CopiedCase {
    const char* mimeType;
    std::string text;  // "%" stands for the folder of the copied items
    std::string announced;
};

// An interactive host announces what is copied on its X display; a viewer fetches it.
TEST(Desktop, HostAnnouncesItsCopiedFilesAndAViewerFetchesThem) {
    if (!onPath("Xvfb") || !onPath("dbus-daemon") || !onPath("xclip")) GTEST_SKIP() << "needs Xvfb, dbus-daemon, xclip";
    Desktop desktop;
    RendezvousProcess service;
    TestHome home;
    const Credentials host = makeProfile(home, service, "h");
    const auto copied = home.path() / "chép";
    std::filesystem::create_directories(copied / "Thư mục");
    std::ofstream(copied / "a b.txt") << std::string(5000, 'a');
    std::ofstream(copied / "Thư mục" / "c.txt") << "c";

    ProgramOptions h;
    h.args = {"--profile", "h"};
    h.server = service.udpServer();
    h.ws = service.wsUrl();
    h.env = desktop.env();
    auto hostRun = startProgram(home, h);
    expectLine(*hostRun, "Máy chủ: online", 30s, 0, ChildProcess::Stream::err);

    const std::string folderUrl = fileUrl(copied);
    const std::vector<CopiedCase> cases = {
        {"text/uri-list", "# chép\r\n%/a%20b.txt\r\n%/Th%C6%B0%20m%E1%BB%A5c\r\nhttps://example.com/x\r\n",
         "2 mục: a b.txt, Thư mục"},
        {"x-special/gnome-copied-files", "copy\n%/a%20b.txt", "1 mục: a b.txt"},
    };
    int run = 0;
    for (const CopiedCase& c : cases) {
        SCOPED_TRACE(c.mimeType);
        const auto downloads = home.path() / ("V" + std::to_string(++run));
        std::string text = c.text;
        for (size_t at; (at = text.find('%' + std::string("/"))) != std::string::npos;) text.replace(at, 1, folderUrl);
        const auto clip = home.path() / "clip.txt";
        std::ofstream(clip) << text;

        ProgramOptions v;
        v.args = {"--headless", "--profile", "v", "--connect", host.id, "--password", host.password,
                  "--seconds", "60", "--test-pull", "--downloads", downloads.string()};
        v.server = service.udpServer();
        v.ws = service.wsUrl();
        auto viewer = startProgram(home, v);
        expectLine(*viewer, "^CONNECTED ");
        // What is copied before the host's session starts is not announced: copy again until the
        // viewer hears of it.
        std::unique_ptr<ChildProcess> owner;
        std::optional<ChildProcess::Line> announced;
        for (int attempt = 0; attempt < 10 && !announced; ++attempt) {
            ChildProcess::Options x;
            x.program = "xclip";
            x.args = {"-quiet", "-selection", "clipboard", "-t", c.mimeType, clip.string()};
            x.env = desktop.env();
            owner = std::make_unique<ChildProcess>(x);
            announced = viewer->waitForLine(ChildProcess::Stream::out, std::regex("^FILE_TEST máy kia đang chép"), 3s);
        }
        ASSERT_TRUE(announced) << viewer->transcript() << hostRun->transcript();
        EXPECT_EQ(announced->text, "FILE_TEST máy kia đang chép " + c.announced);
        expectLine(*viewer, R"(^FILE_END viewer recv id=\d+ result=done )", 60s);
        EXPECT_TRUE(std::filesystem::exists(downloads / "a b.txt"));
        EXPECT_EQ(std::filesystem::exists(downloads / "Thư mục" / "c.txt"), c.announced.starts_with("2"));
        EXPECT_EQ(viewer->waitForExit(30s), 0);
        owner->kill();
    }
    EXPECT_EQ(hostRun->stop(), 0);
}

}  // namespace
}  // namespace pelix::e2e
