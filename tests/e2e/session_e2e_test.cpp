// Two program instances connect through the real rendezvous service: direct and relayed paths,
// password refusals and the lock-out, one controller at a time, a vanished viewer and a changed
// host key.
#include "e2e/program_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <fstream>
#include <thread>

namespace pelix::e2e {
namespace {

using namespace std::chrono_literals;
using Stream = ChildProcess::Stream;

struct Host {
    std::unique_ptr<ChildProcess> process;
    std::string id;
    std::string password;
};

Host startHost(const TestHome& home, const RendezvousProcess& service, const std::string& profile,
               std::vector<std::string> extra = {}) {
    Host h;
    h.process = startProgram(home, hostOptions(service, profile, std::move(extra)));
    auto line = expectLine(*h.process, R"(^ID=([0-9]{9}) PASSWORD=(\S+)$)");
    if (line.groups.size() == 3) {
        h.id = line.groups[1];
        h.password = line.groups[2];
    }
    expectLine(*h.process, R"(^SERVER online)", 20s);
    return h;
}

std::unique_ptr<ChildProcess> startViewer(const TestHome& home, const RendezvousProcess& service,
                                          const std::string& profile, const std::string& target,
                                          const std::string& password, std::vector<std::string> extra = {}) {
    ProgramOptions o;
    o.args = {"--headless", "--profile", profile, "--connect", target, "--password", password, "--seconds", "60"};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.server = service.udpServer();
    o.ws = service.wsUrl();
    return startProgram(home, o);
}

std::string machineCodeOf(const TestHome& home, const std::string& profile) {
    auto config = nlohmann::json::parse(readFile(home.profileDir(profile) / "config.json"));
    return std::to_string(config["deviceId"].get<uint32_t>());
}

TEST(Session, ViewerConnectsDirectlyWithTheRightPassword) {
    RendezvousProcess service;
    TestHome home;
    Host host = startHost(home, service, "host");
    auto viewer = startViewer(home, service, "viewer", host.id, host.password);
    expectLine(*viewer, "^CONNECTED " + host.id + R"( trực tiếp \d+\.\d+\.\d+\.\d+:\d+$)", 30s);
    expectLine(*host.process, "^HOST_SESSION " + machineCodeOf(home, "viewer") + "$", 30s);
}

TEST(Session, ForcedRelayStaysOnTheService) {
    RendezvousProcess service;
    TestHome home;
    Host host = startHost(home, service, "host");
    auto viewer = startViewer(home, service, "viewer", host.id, host.password, {"--force-relay"});
    expectLine(*viewer, "^CONNECTED " + host.id + " qua máy chủ$", 30s);
    expectLine(*host.process, "^HOST_SESSION ", 30s);
    expectLine(service.process(), "bắt đầu chuyển tiếp từ", 30s, 0, Stream::err);
    // The viewer keeps the relay for the whole session even though a direct path exists.
    EXPECT_FALSE(viewer->waitForLine(Stream::err, std::regex("Chuyển từ máy chủ sang đường trực tiếp|Chọn đường: trực tiếp"), 3s));
}

// "--no-udp" keeps the service off UDP; the peers may still punch a direct path between them, so
// the relay is forced to make the session's packets travel over the WebSocket.
TEST(Session, WithoutUdpTheRelayRunsOverTheWebSocket) {
    RendezvousProcess service;
    TestHome home;
    Host host = startHost(home, service, "host", {"--no-udp"});
    auto viewer = startViewer(home, service, "viewer", host.id, host.password, {"--no-udp", "--force-relay"});
    expectLine(*viewer, R"(^SERVER online\(viaUDP: false\)$)", 30s);
    expectLine(*viewer, "^CONNECTED " + host.id + " qua máy chủ$", 30s);
    expectLine(*host.process, "^HOST_SESSION ", 30s);
    expectLine(service.process(), "bắt đầu chuyển tiếp từ", 30s, 0, Stream::err);
    EXPECT_FALSE(service.process().waitForLine(Stream::err, std::regex("đăng ký qua UDP"), 1s));
}

TEST(Session, WrongPasswordsAreRefusedAndLockTheHostOut) {
    RendezvousProcess service;
    TestHome home;
    Host host = startHost(home, service, "host");
    const std::string wrong = host.password == "aaaaaaaa" ? "bbbbbbbb" : "aaaaaaaa";

    for (int attempt = 1; attempt <= 5; ++attempt) {
        SCOPED_TRACE(attempt);
        size_t from = host.process->lineCount(Stream::out);
        auto viewer = startViewer(home, service, "viewer", host.id, wrong);
        expectLine(*viewer, R"(^FAILED Sai mật khẩu\.$)", 30s);
        EXPECT_EQ(viewer->waitForExit(10s), 2);
        expectLine(*host.process, "^CLOSED Sai mật khẩu$", 30s, from);
    }

    // Locked: even the right password is refused, with the time left.
    auto locked = startViewer(home, service, "viewer", host.id, host.password);
    auto refusal = expectLine(
        *locked, R"(^FAILED Máy đích tạm khoá vì nhập sai mật khẩu nhiều lần\. Thử lại sau (\d+) giây\.$)", 30s);
    EXPECT_EQ(locked->waitForExit(10s), 2);
    ASSERT_EQ(refusal.groups.size(), 2u);
    int left = std::stoi(refusal.groups[1]);
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 30);

    // After the lock-out the right password connects. Wait out the lock on the host's own word.
    std::this_thread::sleep_for(std::chrono::seconds(left + 1));
    auto viewer = startViewer(home, service, "viewer", host.id, host.password);
    expectLine(*viewer, "^CONNECTED " + host.id + " ", 30s);
}

TEST(Session, OneControllerAtATime) {
    RendezvousProcess service;
    TestHome home;
    Host host = startHost(home, service, "host");
    auto first = startViewer(home, service, "first", host.id, host.password);
    expectLine(*first, "^CONNECTED " + host.id + " ", 30s);

    auto second = startViewer(home, service, "second", host.id, host.password);
    expectLine(*second, R"(^FAILED Máy đích đang được người khác điều khiển\.$)", 30s);
    EXPECT_EQ(second->waitForExit(10s), 2);
    // The first session goes on.
    EXPECT_FALSE(first->waitForLine(Stream::out, std::regex("^CLOSED"), 1s));
}

TEST(Session, HostClosesTheSessionOfAVanishedViewer) {
    RendezvousProcess service;
    TestHome home;
    Host host = startHost(home, service, "host");
    auto viewer = startViewer(home, service, "viewer", host.id, host.password);
    expectLine(*viewer, "^CONNECTED ", 30s);
    expectLine(*host.process, "^HOST_SESSION ", 30s);
    size_t from = host.process->lineCount(Stream::out);
    viewer->kill();
    // Silence ends the session after 15 s.
    expectLine(*host.process, "^CLOSED ", 40s, from);
}

TEST(Session, ViewerRefusesAHostWhosePinnedKeyChanged) {
    TestHome home;
    std::string hostId;
    std::string password;
    {
        RendezvousProcess service;
        Host host = startHost(home, service, "host");
        hostId = host.id;
        password = host.password;
        auto viewer = startViewer(home, service, "viewer", host.id, host.password);
        expectLine(*viewer, "^CONNECTED ", 30s);
    }
    // The host loses its identity key but keeps its machine code; a fresh service takes the new key.
    auto secrets = nlohmann::json::parse(readFile(home.profileDir("host") / "credentials.json"));
    secrets.erase("identity");
    std::ofstream(home.profileDir("host") / "credentials.json") << secrets.dump();

    RendezvousProcess service;
    Host host = startHost(home, service, "host");
    ASSERT_EQ(host.id, hostId);
    auto viewer = startViewer(home, service, "viewer", host.id, host.password);
    expectLine(*viewer, "^FAILED Khoá nhận dạng của máy .* đã đổi so với lần trước — có thể bị giả mạo, đã dừng\\.$",
               30s);
    EXPECT_EQ(viewer->waitForExit(10s), 2);
}

}  // namespace
}  // namespace pelix::e2e
