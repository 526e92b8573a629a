// Window-less hosts against the real rendezvous service: registration over UDP and WebSocket, the
// fall-back and return, offline and recovery, and a taken machine code.
#include "e2e/program_fixture.h"
#include "support/loopback_port.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace pelix::e2e
