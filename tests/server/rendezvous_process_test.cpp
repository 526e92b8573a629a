// pelix-rendezvous as a real process, spoken to over loopback UDP and WebSocket with the codecs.

#include "core/net/web_socket_link.h"
#include "platform/serial_queue.h"
#include "server/rendezvous_service.h"
#include "service_clients.h"
#include "signed_messages.h"
#include "support/child_process.h"
#include "support/loopback_port.h"
#include "support/rendezvous_process.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <poll.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <regex>

namespace pelix {
namespace {

constexpr auto kWait = 10s;
// How long an answer that must not come is waited for. Passing never depends on it being long.
constexpr auto kSilence = 500ms;
const std::string kTarget = "/pelix-remote/ws?batch=1";

struct Machine {
    Identity identity;
    uint32_t id;
    uint64_t lastTs = 0;

    explicit Machine(uint32_t id) : id(id) {}

    Bytes registerMessage(std::vector<IPv4Endpoint> candidates = {}) {
        lastTs = std::max(wallClockMs(), lastTs + 1);
        return makeRegister(identity, id, lastTs, std::move(candidates));
    }
    Bytes connect(uint32_t target, uint8_t nonce) {
        return makeConnect(identity, id, target, nonceOf(nonce), wallClockMs());
    }
};

class RendezvousProcessTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "service output:\n%s", service.process().transcript().c_str());
    }

    RendezvousProcess service;
};

TEST_F(RendezvousProcessTest, RegistrationOverBothTransports) {
    UdpTestClient udp;
    Machine a(123123123);
    udp.send(a.registerMessage({IPv4Endpoint{0x0A000001, 5000}}), service.port());
    auto answer = udp.receiveFrom(kWait);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->second, (IPv4Endpoint{0x7F000001, service.port()}));  // from the address written to
    auto registered = RegisteredMessage::decode(answer->first);
    EXPECT_EQ(registered.deviceId, a.id);
    EXPECT_EQ(registered.publicEndpoint, udp.endpoint());
    EXPECT_TRUE(registered.acceptsBatch());

    WsTestClient ws(service.port(), kTarget);
    Machine b(456456456);
    ws.send(b.registerMessage());
    auto wsAnswer = ws.receiveType(ServiceType::REGISTERED, kWait);
    ASSERT_TRUE(wsAnswer);
    EXPECT_EQ(RegisteredMessage::decode(*wsAnswer).deviceId, b.id);

    // The code registered over UDP is refused to another key, whatever the transport.
    Machine intruder(a.id);
    ws.send(intruder.registerMessage());
    auto refused = ws.receive(kWait);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, RejectedMessage{RejectCode::machineCodeTaken}.encode());

    // A clock more than five minutes off is refused; a broken signature gets no answer at all.
    Machine skewed(789789789);
    ws.send(makeRegister(skewed.identity, skewed.id, wallClockMs() - 6 * 60 * 1000));
    EXPECT_EQ(ws.receive(kWait), RejectedMessage{RejectCode::clockSkew}.encode());
    Bytes forged = skewed.registerMessage();
    forged[50] ^= 1;
    udp.send(forged, service.port());
    EXPECT_FALSE(udp.receive(kSilence));
    EXPECT_TRUE(service.process().waitForLine(ChildProcess::Stream::err, std::regex("REGISTER sai chữ ký"), kWait));
}

TEST_F(RendezvousProcessTest, IntroductionAndRelayBetweenUdpAndWebSocket) {
    UdpTestClient hostSocket;
    WsTestClient viewerWs(service.port(), kTarget);
    Machine host(111000111);
    Machine viewer(222000222);
    hostSocket.send(host.registerMessage({IPv4Endpoint{0xC0A80005, 6000}}), service.port());
    ASSERT_TRUE(hostSocket.receiveType(ServiceType::REGISTERED, kWait));
    viewerWs.send(viewer.registerMessage());
    ASSERT_TRUE(viewerWs.receiveType(ServiceType::REGISTERED, kWait));

    Bytes connect = viewer.connect(host.id, 7);
    viewerWs.send(connect);
    auto peerInfoBytes = viewerWs.receiveType(ServiceType::PEER_INFO, kWait);
    ASSERT_TRUE(peerInfoBytes);
    auto peerInfo = IntroductionMessage::decode(*peerInfoBytes);
    EXPECT_EQ(peerInfo.peerId, host.id);
    EXPECT_EQ(peerInfo.peerPublicKey, host.identity.publicKey());
    EXPECT_EQ(peerInfo.candidates.publicEndpoint, hostSocket.endpoint());
    EXPECT_EQ(peerInfo.candidates.listed, (std::vector<IPv4Endpoint>{{0xC0A80005, 6000}}));

    auto incomingBytes = hostSocket.receiveType(ServiceType::INCOMING, kWait);
    ASSERT_TRUE(incomingBytes);
    auto incoming = IntroductionMessage::decode(*incomingBytes);
    EXPECT_EQ(incoming.token, peerInfo.token);
    EXPECT_EQ(incoming.peerId, viewer.id);
    // Not acknowledged yet: it comes again.
    EXPECT_EQ(hostSocket.receiveType(ServiceType::INCOMING, kWait), incomingBytes);
    hostSocket.send(IncomingAckMessage{incoming.nonce}.encode(), service.port());
    ASSERT_TRUE(service.process().waitForLine(ChildProcess::Stream::err, std::regex("đã nhận lời mời"), kWait));

    // The viewer's resent CONNECT gets the same token.
    viewerWs.send(connect);
    auto again = viewerWs.receiveType(ServiceType::PEER_INFO, kWait);
    ASSERT_TRUE(again);
    EXPECT_EQ(IntroductionMessage::decode(*again).token, peerInfo.token);

    // Viewer to host: three frames in one BATCH arrive as three datagrams, unchanged.
    std::vector<Bytes> toHost;
    for (uint8_t i = 0; i < 3; ++i)
        toHost.push_back(RelayFrame::encode(peerInfo.token, RelayRole::viewer, Bytes{0x50, i, 1, 2, 3}));
    viewerWs.send(Batch::encode(toHost));
    for (const auto& frame : toHost) EXPECT_EQ(hostSocket.receiveType(ServiceType::RELAY, kWait), frame);

    // Host to viewer. A frame with the viewer's role byte from the host's address is not relayed:
    // the first frame the viewer gets is the valid one sent after it.
    hostSocket.send(RelayFrame::encode(peerInfo.token, RelayRole::viewer, Bytes{0x50, 0xEE}), service.port());
    std::vector<Bytes> toViewer;
    for (uint8_t i = 0; i < 20; ++i) {
        toViewer.push_back(RelayFrame::encode(peerInfo.token, RelayRole::host, Bytes(1000, static_cast<uint8_t>(i))));
        hostSocket.send(toViewer.back(), service.port());
    }
    for (const auto& frame : toViewer) EXPECT_EQ(viewerWs.receiveType(ServiceType::RELAY, kWait), frame);

    // Counted as relayed: 23 frames in all, never the refused one (later summaries may still come).
    auto total = service.process().waitForLine(ChildProcess::Stream::err, std::regex("frames=23 .*refused=1"), kWait);
    EXPECT_TRUE(total);
}

TEST_F(RendezvousProcessTest, ConnectErrorsAndUnknownSessions) {
    UdpTestClient socket;
    Machine viewer(333000333);
    socket.send(viewer.connect(444000444, 1), service.port());
    EXPECT_EQ(socket.receive(kWait), (ConnectErrorMessage{nonceOf(1), ConnectErrorCode::notRegistered}.encode()));

    socket.send(viewer.registerMessage(), service.port());
    ASSERT_TRUE(socket.receiveType(ServiceType::REGISTERED, kWait));
    socket.send(viewer.connect(444000444, 2), service.port());
    EXPECT_EQ(socket.receive(kWait), (ConnectErrorMessage{nonceOf(2), ConnectErrorCode::unknownMachine}.encode()));
    socket.send(viewer.connect(viewer.id, 3), service.port());
    EXPECT_EQ(socket.receive(kWait), (ConnectErrorMessage{nonceOf(3), ConnectErrorCode::ownMachine}.encode()));

    SessionToken unknown{};
    unknown.fill(0x5A);
    socket.send(RelayFrame::encode(unknown, RelayRole::viewer, Bytes{0x50}), service.port());
    EXPECT_EQ(socket.receive(kWait), (SessionEndMessage{unknown, SessionEndReason::unknownSession}.encode()));
}

TEST(RendezvousProcess, OnAWildcardBindAnswersFromTheAddressWrittenTo) {
    RendezvousProcess::Options options;
    options.extraArgs = {"--bind", "0.0.0.0"};
    RendezvousProcess service(options);
    UdpTestClient socket;
    Machine unregistered(101000101);
    for (uint32_t ip : {0x7F000001u, 0x7F000002u}) {
        socket.send(unregistered.connect(202000202, 1), service.port(), ip);
        auto answer = socket.receiveFrom(kWait);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->second, (IPv4Endpoint{ip, service.port()}));
        EXPECT_EQ(answer->first, (ConnectErrorMessage{nonceOf(1), ConnectErrorCode::notRegistered}.encode()));
    }
}

TEST(RendezvousProcess, ConnectLimitIsOnUnlessSwitchedOff) {
    RendezvousProcess::Options options;
    options.limitConnects = true;
    RendezvousProcess service(options);
    UdpTestClient socket;
    Machine viewer(555000555);
    socket.send(viewer.registerMessage(), service.port());
    ASSERT_TRUE(socket.receiveType(ServiceType::REGISTERED, kWait));
    for (uint8_t i = 0; i < 10; ++i) {
        socket.send(viewer.connect(666000666, i), service.port());
        EXPECT_EQ(socket.receive(kWait), (ConnectErrorMessage{nonceOf(i), ConnectErrorCode::unknownMachine}.encode()));
    }
    socket.send(viewer.connect(666000666, 10), service.port());
    EXPECT_EQ(socket.receive(kWait), (ConnectErrorMessage{nonceOf(10), ConnectErrorCode::tooManyAttempts}.encode()));
}

TEST(RendezvousProcess, UdpSwitchForcesTheWebSocket) {
    RendezvousProcess::Options options;
    options.blockUdp = true;
    RendezvousProcess service(options);
    UdpTestClient udp;
    Machine m(777000777);

    udp.send(m.registerMessage(), service.port());
    EXPECT_FALSE(udp.receive(kSilence));
    WsTestClient ws(service.port(), kTarget);
    ws.send(m.registerMessage());
    EXPECT_TRUE(ws.receiveType(ServiceType::REGISTERED, kWait));

    service.openUdp();
    udp.send(m.registerMessage(), service.port());
    EXPECT_TRUE(udp.receiveType(ServiceType::REGISTERED, kWait));

    service.blockUdp();
    udp.send(m.registerMessage(), service.port());
    EXPECT_FALSE(udp.receive(kSilence));
}

// Floods of input no registered key vouches for are summed up in the log, not written line by
// line, and a relay frame naming no session is answered each time without being remembered.
// A UDP endpoint passes to another machine code only with the same key: signed by another key, a
// REGISTER from a registered machine's endpoint gets no answer and the machine stays reachable.
TEST_F(RendezvousProcessTest, EndpointPassesToAnotherCodeOnlyWithTheSameKey) {
    UdpTestClient holderSocket, viewerSocket;
    Machine holder(123400001), viewer(123400002);
    holderSocket.send(holder.registerMessage(), service.port());
    ASSERT_TRUE(holderSocket.receiveType(ServiceType::REGISTERED, kWait));
    viewerSocket.send(viewer.registerMessage(), service.port());
    ASSERT_TRUE(viewerSocket.receiveType(ServiceType::REGISTERED, kWait));

    Machine otherKey(123400003);
    holderSocket.send(otherKey.registerMessage(), service.port());
    EXPECT_FALSE(holderSocket.receiveType(ServiceType::REGISTERED, kSilence));
    viewerSocket.send(viewer.connect(holder.id, 1), service.port());
    EXPECT_TRUE(viewerSocket.receiveType(ServiceType::PEER_INFO, kWait));
    EXPECT_TRUE(holderSocket.receiveType(ServiceType::INCOMING, kWait));

    // The same key under a new code: the program there changed its code. The old code is gone.
    Machine sameKey(123400004);
    sameKey.identity = Identity(holder.identity.rawPrivateKey());
    holderSocket.send(sameKey.registerMessage(), service.port());
    auto moved = holderSocket.receiveType(ServiceType::REGISTERED, kWait);
    ASSERT_TRUE(moved);
    EXPECT_EQ(RegisteredMessage::decode(*moved).deviceId, sameKey.id);
    viewerSocket.send(viewer.connect(holder.id, 2), service.port());
    auto refused = viewerSocket.receiveType(ServiceType::CONNECT_ERROR, kWait);
    ASSERT_TRUE(refused);
    EXPECT_EQ(ConnectErrorMessage::decode(*refused).code, ConnectErrorCode::machineOffline);
}

// BATCH frames are taken from WebSockets only.
TEST_F(RendezvousProcessTest, BatchOverUdpIsRefused) {
    UdpTestClient udp;
    Machine m(123500001);
    udp.send(Batch::encode({m.registerMessage(), m.registerMessage()}), service.port());
    EXPECT_FALSE(udp.receive(kSilence));
    EXPECT_TRUE(service.process().waitForLine(ChildProcess::Stream::err, std::regex("BATCH qua UDP=1\\b"), kWait));

    WsTestClient ws(service.port(), kTarget);
    ws.send(Batch::encode({m.registerMessage(), m.registerMessage()}));
    EXPECT_TRUE(ws.receiveType(ServiceType::REGISTERED, kWait));
}

TEST_F(RendezvousProcessTest, FloodsAreCountedNotLoggedPerMessage) {
    constexpr int kCount = 300;
    UdpTestClient sender;
    Machine m(123123123);
    sender.send(m.registerMessage(), service.port());
    ASSERT_TRUE(sender.receiveType(ServiceType::REGISTERED, kWait));

    Bytes forged = m.registerMessage();
    forged[50] ^= 1;
    for (int i = 0; i < kCount; ++i) sender.send(forged, service.port());
    int ends = 0;
    for (int i = 0; i < kCount; ++i) {
        SessionToken token{};
        for (size_t b = 0; b < token.size(); ++b) token[b] = static_cast<uint8_t>(i * 7 + b);
        token[0] = static_cast<uint8_t>(i);
        token[1] = static_cast<uint8_t>(i >> 8);
        sender.send(RelayFrame::encode(token, RelayRole::viewer, Bytes{0x50, 1}), service.port());
        if (sender.receiveType(ServiceType::SESSION_END, kWait)) ++ends;
    }
    EXPECT_EQ(ends, kCount);

    // The forged REGISTERs name a registered machine from its own route: the first are checked on
    // the machine's budget and found forged, the rest dropped unchecked. The summary line is
    // cumulative: wait for the one that counts them all.
    auto& log = service.process();
    const std::regex counts(R"(REGISTER sai chữ ký=(\d+) .*REGISTER bỏ không kiểm=(\d+))");
    auto refusals = log.waitForLine(
        ChildProcess::Stream::err,
        [&](const std::string& line) {
            std::smatch m;
            return std::regex_search(line, m, counts) && std::stoi(m[1]) > 0 &&
                   std::stoi(m[1]) + std::stoi(m[2]) == kCount;
        },
        kWait);
    EXPECT_TRUE(refusals);
    EXPECT_TRUE(log.waitForLine(ChildProcess::Stream::err,
                                std::regex("unknown_token=" + std::to_string(kCount) + "\\b"), kWait));
    std::string transcript = log.transcript();
    size_t lines = 0;
    for (size_t at = 0; (at = transcript.find('\n', at)) != std::string::npos; ++at) ++lines;
    EXPECT_LT(lines, 20u) << "one line per message?";
}

namespace {

// A raw TCP connection to 127.0.0.1 that says nothing.
class SilentTcp {
public:
    explicit SilentTcp(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            throw std::runtime_error("tcp connect");
    }
    ~SilentTcp() { ::close(fd_); }
    SilentTcp(const SilentTcp&) = delete;
    SilentTcp& operator=(const SilentTcp&) = delete;

    // Whether the service closed the connection within the time.
    bool closedWithin(std::chrono::milliseconds timeout) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char byte;
        return ::recv(fd_, &byte, 1, 0) <= 0;
    }

private:
    int fd_ = -1;
};

}  // namespace

// Connections that never register are few per address and short-lived; a registered machine's
// connection outlives them, and a message past the size limit ends the connection that sent it.
TEST_F(RendezvousProcessTest, UnregisteredWebSocketsAreLimitedAndCut) {
    WsTestClient registered(service.port(), kTarget);
    Machine m(321321321);
    registered.send(m.registerMessage());
    ASSERT_TRUE(registered.receiveType(ServiceType::REGISTERED, kWait));

    std::vector<std::unique_ptr<SilentTcp>> silent;
    for (size_t i = 0; i < 16; ++i) silent.push_back(std::make_unique<SilentTcp>(service.port()));
    SilentTcp overLimit(service.port());
    EXPECT_TRUE(overLimit.closedWithin(kWait));
    EXPECT_ANY_THROW({ WsTestClient refused(service.port(), kTarget); });

    // Cut within the registration time-out (10 s) and a margin.
    for (auto& connection : silent) EXPECT_TRUE(connection->closedWithin(20s));
    EXPECT_TRUE(service.process().waitForLine(ChildProcess::Stream::err,
                                              std::regex("đóng vì không đăng ký=16\\b"), kWait));

    // The registered machine's connection passed the same checks and still works.
    registered.send(m.registerMessage());
    EXPECT_TRUE(registered.receiveType(ServiceType::REGISTERED, kWait));

    WsTestClient oversized(service.port(), kTarget);
    oversized.send(Bytes(100 * 1024, ServiceType::REGISTER));
    EXPECT_TRUE(oversized.waitForEnd(kWait));
}

// The connection cap fits the descriptors the process may open: the soft limit is raised as far
// as the hard limit allows, and the cap lowered to what that holds; the figure is said once.
TEST(RendezvousProcess, ConnectionCapFitsTheDescriptorLimit) {
    struct Case {
        std::string name;
        std::string soft, hard;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"soft limit raised to the cap's need", "300", "8192", "Giới hạn mô tả tệp: 4160, nhận tối đa 4096 kết"},
        {"cap lowered under a low hard limit", "300", "300", "Giới hạn mô tả tệp: 300, nhận tối đa 236 kết"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess::Options o;
        o.program = "/bin/sh";
        o.args = {"-c", "ulimit -Sn " + c.soft + " && ulimit -Hn " + c.hard + " && exec \"$0\" --port \"$1\"",
                  PELIX_RENDEZVOUS_BIN, std::to_string(freeLoopbackPort())};
        ChildProcess service(o);
        EXPECT_TRUE(service.waitForLine(ChildProcess::Stream::err, std::regex(c.line), kWait)) << service.transcript();
    }
}

// New machines beyond the first few of an interval are counted into one line, not logged each.
TEST_F(RendezvousProcessTest, NewMachinesPastTheFirstAreCounted) {
    constexpr int kMachines = 30;
    std::vector<std::unique_ptr<UdpTestClient>> sockets;
    for (int i = 0; i < kMachines; ++i) {
        sockets.push_back(std::make_unique<UdpTestClient>());
        Machine m(123600000 + static_cast<uint32_t>(i));
        sockets.back()->send(m.registerMessage(), service.port());
        ASSERT_TRUE(sockets.back()->receiveType(ServiceType::REGISTERED, kWait));
    }
    auto summary = service.process().waitForLine(
        ChildProcess::Stream::err, std::regex(R"(đăng ký mới hoặc thêm đường=(\d+))"), kWait);
    ASSERT_TRUE(summary);
    size_t lined = 0;
    for (const auto& line : service.process().lines(ChildProcess::Stream::err)) {
        lined += line.find("đăng ký qua UDP") != std::string::npos;
    }
    EXPECT_EQ(lined, RendezvousService::kMachineLinesPerInterval);
    EXPECT_EQ(std::stoul(summary->groups[1]), kMachines - RendezvousService::kMachineLinesPerInterval);
}

TEST(RendezvousProcess, StopsCleanlyOnSigterm) {
    RendezvousProcess service;
    WsTestClient ws(service.port(), kTarget);
    Machine m(888000888);
    ws.send(m.registerMessage());
    ASSERT_TRUE(ws.receiveType(ServiceType::REGISTERED, kWait));

    service.process().signal(SIGTERM);
    EXPECT_EQ(service.process().waitForExit(kWait), 0);
    EXPECT_TRUE(service.process().waitForLine(ChildProcess::Stream::out, std::regex("^STOPPED$"), kWait));
    EXPECT_TRUE(ws.waitForEnd(kWait));
}

TEST(RendezvousProcess, StartFailures) {
    ChildProcess badPort(PELIX_RENDEZVOUS_BIN, {"--port", "70000"});
    EXPECT_EQ(badPort.waitForExit(kWait), 2);
    EXPECT_TRUE(badPort.waitForLine(ChildProcess::Stream::err, std::regex("Cổng không hợp lệ"), kWait));

    ChildProcess unknown(PELIX_RENDEZVOUS_BIN, {"--cert", "/nonexistent.pem"});
    EXPECT_EQ(unknown.waitForExit(kWait), 2);  // --cert without --key

    UdpTestClient taken;  // holds a UDP port on 127.0.0.1
    ChildProcess busy(PELIX_RENDEZVOUS_BIN, {"--port", std::to_string(taken.endpoint().port)});
    EXPECT_EQ(busy.waitForExit(kWait), 1);
    EXPECT_TRUE(busy.waitForLine(ChildProcess::Stream::out, std::regex("^FAILED .*UDP"), kWait));
}

// TLS: a self-signed certificate for "localhost", made for the test.

struct TestCertificate {
    std::filesystem::path dir;
    std::filesystem::path cert;
    std::filesystem::path key;

    TestCertificate() {
        dir = std::filesystem::temp_directory_path() / ("pelix-rendezvous-tls-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        cert = dir / "cert.pem";
        key = dir / "key.pem";
        EVP_PKEY* pkey = EVP_EC_gen("P-256");
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, pkey);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        X509_set_issuer_name(x, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost");
        X509_add_ext(x, san, -1);
        X509_EXTENSION_free(san);
        X509_sign(x, pkey, EVP_sha256());
        FILE* f = std::fopen(cert.c_str(), "w");
        PEM_write_X509(f, x);
        std::fclose(f);
        f = std::fopen(key.c_str(), "w");
        PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        X509_free(x);
        EVP_PKEY_free(pkey);
    }
    ~TestCertificate() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

TEST(RendezvousProcess, WebSocketOverTls) {
    TestCertificate certificate;
    RendezvousProcess::Options options;
    options.extraArgs = {"--cert", certificate.cert.string(), "--key", certificate.key.string()};
    RendezvousProcess service(options);
    EXPECT_TRUE(
        service.process().waitForLine(ChildProcess::Stream::out, std::regex("^LISTENING .* udp\\+wss$"), kWait));

    WsTestClient ws(service.port(), kTarget, certificate.cert.string());
    Machine m(999000999);
    ws.send(m.registerMessage());
    auto answer = ws.receiveType(ServiceType::REGISTERED, kWait);
    ASSERT_TRUE(answer);
    EXPECT_EQ(RegisteredMessage::decode(*answer).deviceId, m.id);

    // The same port over plain WebSocket is refused: only TLS is spoken on it.
    EXPECT_ANY_THROW({ WsTestClient plain(service.port(), kTarget); });

    // Stopping, the service closes its TLS connections with the WebSocket closing handshake, which
    // a client reports as the service's close, not as a cut connection.
    SerialQueue queue("test.tls");
    std::promise<std::string> closed;
    std::promise<void> opened;
    WebSocketSettings settings;
    settings.extraCAFile = certificate.cert.string();
    auto link = std::make_shared<WebSocketLink>("wss://localhost:" + std::to_string(service.port()) + kTarget, queue,
                                                settings);
    link->onOpen = [&] { opened.set_value(); };
    link->onClose = [&](const std::string& reason) { closed.set_value(reason); };
    queue.sync([&] { link->start(); });
    ASSERT_EQ(opened.get_future().wait_for(kWait), std::future_status::ready);
    service.process().signal(SIGTERM);
    auto reason = closed.get_future();
    ASSERT_EQ(reason.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(reason.get(), "máy chủ đóng kết nối");
    EXPECT_TRUE(service.process().waitForLine(ChildProcess::Stream::out, std::regex("^STOPPED$"), kWait));
    queue.sync([&] { link.reset(); });
}

}  // namespace
}  // namespace pelix
