// Window-less hosts against the real rendezvous service: registration over UDP and WebSocket, the
// fall-back and return, offline and recovery, a taken machine code, refusals that did not come from
// the service, and a burst of connect requests that never say hello.
#include "e2e/program_fixture.h"
#include "server/service_clients.h"
#include "server/signed_messages.h"
#include "support/loopback_port.h"
#include "support/time_scale.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace pelix::e2e {
namespace {

using namespace std::chrono_literals;
using Stream = ChildProcess::Stream;

std::string idOf(ChildProcess& host) {
    auto line = expectLine(host, R"(^ID=([0-9]{9}) )");
    return line.groups.size() > 1 ? line.groups[1] : "";
}

TEST(Rendezvous, TwoHostsRegisterOverUdp) {
    RendezvousProcess service;
    TestHome home;
    auto a = startProgram(home, hostOptions(service, "a"));
    auto b = startProgram(home, hostOptions(service, "b"));
    for (auto* host : {a.get(), b.get()}) {
        std::string id = idOf(*host);
        // The credentials come before any status line.
        EXPECT_EQ(host->lines(Stream::out).front().rfind("ID=", 0), 0u);
        expectLine(*host, R"(^SERVER online\(viaUDP: true\)$)", 20s);
        expectLine(service.process(), "Máy " + groupedId(id) + " đăng ký qua UDP", 20s, 0, Stream::err);
    }
}

TEST(Rendezvous, WithoutUdpTheHostRegistersOverWebSocket) {
    RendezvousProcess service;
    TestHome home;
    auto host = startProgram(home, hostOptions(service, "w", {"--no-udp"}));
    std::string id = idOf(*host);
    expectLine(*host, R"(^SERVER online\(viaUDP: false\)$)", 20s);
    expectLine(service.process(), "Máy " + groupedId(id) + " đăng ký qua WebSocket", 20s, 0, Stream::err);
}

TEST(Rendezvous, BlockedUdpFallsBackToWebSocketAndReturns) {
    RendezvousProcess::Options o;
    o.blockUdp = true;
    RendezvousProcess service(o);
    TestHome home;
    auto host = startProgram(home, hostOptions(service, "f"));
    expectLine(*host, R"(^SERVER online\(viaUDP: false\)$)", 20s);
    // The WebSocket opens only after UDP has had its 1.5 s.
    expectLine(*host, "Máy chủ: mở WebSocket", 5s, 0, Stream::err);

    size_t from = host->lineCount(Stream::out);
    service.openUdp();
    // Unconfirmed UDP registers every 10 s after the first 10 s.
    expectLine(*host, R"(^SERVER online\(viaUDP: true\)$)", 40s, from);
}

TEST(Rendezvous, OfflineWithoutServiceThenOnlineWhenItStarts) {
    TestHome home;
    // Held until the service starts on it, so that no other test's service answers meanwhile.
    ReservedLoopbackPort reserved;
    const uint16_t port = reserved.port();
    ProgramOptions o;
    o.args = {"--cli", "--print-credentials", "--profile", "o"};
    o.server = "127.0.0.1:" + std::to_string(port);
    o.ws = "ws://127.0.0.1:" + std::to_string(port) + "/pelix-remote/ws";
    auto host = startProgram(home, o);
    idOf(*host);
    expectLine(*host, "^SERVER offline$", 30s);

    ChildProcess::Options svc;
#ifdef PELIX_RENDEZVOUS_BIN
    svc.program = PELIX_RENDEZVOUS_BIN;
#endif
    svc.args = {"--port", std::to_string(port), "--no-connect-limit"};
    reserved.release();
    ChildProcess service(svc);
    expectLine(service, "^LISTENING ", 20s);
    expectLine(*host, R"(^SERVER online\(viaUDP: (true|false)\)$)", 40s);
}

TEST(Rendezvous, TakenMachineCodeIsReplaced) {
    RendezvousProcess service;
    TestHome home;
    auto first = startProgram(home, hostOptions(service, "first"));
    std::string taken = idOf(*first);
    expectLine(*first, R"(^SERVER online\(viaUDP: true\)$)", 20s);

    // A second profile with the same machine code but its own identity key.
    namespace fs = std::filesystem;
    fs::create_directories(home.profileDir("second"));
    fs::copy_file(home.profileDir("first") / "config.json", home.profileDir("second") / "config.json");
    auto second = startProgram(home, hostOptions(service, "second"));
    EXPECT_EQ(idOf(*second), taken);
    auto changed = expectLine(*second, "Mã máy đã có máy khác dùng, đổi sang ([0-9 ]{11})", 20s, 0, Stream::err);
    expectLine(*second, R"(^SERVER online\(viaUDP: true\)$)", 20s);
    ASSERT_GT(changed.groups.size(), 1u);
    std::string fresh = changed.groups[1];
    fresh.erase(std::remove(fresh.begin(), fresh.end(), ' '), fresh.end());
    EXPECT_NE(fresh, taken);
    auto saved = nlohmann::json::parse(readFile(home.profileDir("second") / "config.json"));
    EXPECT_EQ(std::to_string(saved["deviceId"].get<uint32_t>()), fresh);
    expectLine(service.process(), "Máy " + groupedId(fresh) + " đăng ký qua UDP", 20s, 0, Stream::err);
    // The first host keeps its code.
    EXPECT_FALSE(first->waitForLine(Stream::err, std::regex("Mã máy đã có máy khác dùng"), 1s));
}

// A service of the test's own, so that it can answer with refusals: a clock-skew refusal gives its
// error line; "machine code taken" is acted on while the code is unconfirmed, and once the service
// has confirmed the new code the same refusal, whoever sent it, changes nothing.
TEST(Rendezvous, RefusalsAreActedOnOnlyWhileTheCodeIsUnconfirmed) {
    UdpTestClient fakeService;
    TestHome home;
    ProgramOptions o;
    o.args = {"--cli", "--print-credentials", "--profile", "r", "--no-ws"};
    o.server = fakeService.endpoint().description();
    o.env["PLXR_NO_CAPTURE"] = "1";
    auto host = startProgram(home, o);
    idOf(*host);

    // The next REGISTER, and where it came from.
    auto nextRegister = [&]() -> std::optional<std::pair<RegisterMessage, IPv4Endpoint>> {
        const auto deadline = std::chrono::steady_clock::now() + scaled(20s);
        while (std::chrono::steady_clock::now() < deadline) {
            auto d = fakeService.receiveFrom(1s);
            if (d && !d->first.empty() && d->first[0] == ServiceType::REGISTER) {
                return std::make_pair(RegisterMessage::decode(d->first), d->second);
            }
        }
        return std::nullopt;
    };
    auto first = nextRegister();
    ASSERT_TRUE(first);
    const IPv4Endpoint program = first->second;
    fakeService.send(RejectedMessage{RejectCode::clockSkew}.encode(), program.port, program.ip);
    expectLine(*host, "LOI +Đồng hồ máy này lệch quá 5 phút so với máy chủ", 20s, 0, Stream::err);

    fakeService.send(RejectedMessage{RejectCode::machineCodeTaken}.encode(), program.port, program.ip);
    auto changed = expectLine(*host, "Mã máy đã có máy khác dùng, đổi sang ([0-9 ]{11})", 20s, 0, Stream::err);
    ASSERT_GT(changed.groups.size(), 1u);
    std::string fresh = changed.groups[1];
    fresh.erase(std::remove(fresh.begin(), fresh.end(), ' '), fresh.end());

    // The service confirms the new code.
    std::optional<std::pair<RegisterMessage, IPv4Endpoint>> next;
    while ((next = nextRegister()) && std::to_string(next->first.deviceId) != fresh) {
    }
    ASSERT_TRUE(next);
    RegisteredMessage answer;
    answer.deviceId = next->first.deviceId;
    answer.publicEndpoint = program;
    fakeService.send(answer.encode(), program.port, program.ip);
    expectLine(*host, R"(^SERVER online\(viaUDP: true\)$)", 20s);

    // Refused again well after the interval: the confirmed code stays.
    const size_t from = host->lineCount(Stream::err);
    for (int i = 0; i < 50; ++i) {
        fakeService.send(RejectedMessage{RejectCode::machineCodeTaken}.encode(), program.port, program.ip);
    }
    EXPECT_FALSE(host->waitForLine(Stream::err, std::regex("Mã máy đã có máy khác dùng"), 1s, from));
    auto saved = nlohmann::json::parse(readFile(home.profileDir("r") / "config.json"));
    EXPECT_EQ(std::to_string(saved["deviceId"].get<uint32_t>()), fresh);
    // Fifty refusals make at most two lines: one logged, the rest counted.
    size_t refusalLines = 0;
    for (const auto& line : host->lines(Stream::err)) refusalLines += line.find("từ chối đăng ký") != std::string::npos;
    EXPECT_LE(refusalLines, 4u);
}

// Connect requests from fresh machine codes that never say hello fill the host's table of opening
// sessions; a real viewer's request makes room by closing the oldest of them, and gets through.
TEST(Rendezvous, ViewerGetsThroughABurstOfRequestsThatNeverSayHello) {
    RendezvousProcess service;
    TestHome home;
    auto host = startProgram(home, hostOptions(service, "host"));
    auto credentials = expectLine(*host, R"(^ID=([0-9]{9}) PASSWORD=(\S+)$)");
    ASSERT_EQ(credentials.groups.size(), 3u);
    const uint32_t hostId = static_cast<uint32_t>(std::stoul(credentials.groups[1]));
    expectLine(*host, R"(^SERVER online)", 20s);

    constexpr int kBurst = 12;
    std::vector<std::unique_ptr<UdpTestClient>> strangers;
    for (int i = 0; i < kBurst; ++i) {
        auto stranger = std::make_unique<UdpTestClient>();
        Identity key;
        const uint32_t code = 320000000 + static_cast<uint32_t>(i);
        stranger->send(makeRegister(key, code, wallClockMs()), service.port());
        ASSERT_TRUE(stranger->receiveType(ServiceType::REGISTERED, scaled(10s)));
        stranger->send(makeConnect(key, code, hostId, nonceOf(static_cast<uint8_t>(i)), wallClockMs()),
                       service.port());
        ASSERT_TRUE(stranger->receiveType(ServiceType::PEER_INFO, scaled(10s)));
        strangers.push_back(std::move(stranger));
    }
    expectLine(*host, "^CLOSED Nhường chỗ cho lời xin kết nối mới$", 20s);

    ProgramOptions o;
    o.args = {"--headless", "--profile", "viewer", "--connect", credentials.groups[1], "--password",
              credentials.groups[2], "--seconds", "60"};
    o.server = service.udpServer();
    o.ws = service.wsUrl();
    auto viewer = startProgram(home, o);
    expectLine(*viewer, "^CONNECTED " + credentials.groups[1] + " ", 30s);
    expectLine(*host, "^HOST_SESSION ", 30s);
}

}  // namespace
}  // namespace pelix::e2e
