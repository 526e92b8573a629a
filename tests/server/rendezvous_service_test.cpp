#include "server/rendezvous_service.h"

#include "signed_messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pelix {
namespace {

constexpr uint64_t kSecond = 1'000'000;
constexpr uint64_t kT0 = 1000 * kSecond;  // any start; 0 would mean "never"

IPv4Endpoint ep(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    return IPv4Endpoint{
        static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 | d, port};
}

struct Sent {
    ServiceRoute to;
    Bytes message;
};

// One machine as the service sees it: its key, code, the route its messages arrive by and the
// local candidates it registers.
struct Peer {
    std::shared_ptr<Identity> identity = std::make_shared<Identity>();
    uint32_t id = 0;
    ServiceRoute route;
    std::vector<IPv4Endpoint> candidates;
};

// The service in-process: every message it sends is collected, the wall clock is a variable and
// every time is passed in, so the time rules are checked with tables of times.
class RendezvousServiceTest : public ::testing::Test {
protected:
    RendezvousServiceTest() { makeService(true); }

    void makeService(bool limitConnects) {
        RendezvousService::Settings settings;
        settings.limitConnects = limitConnects;
        settings.wallClockMs = [this] { return wallMs; };
        service = std::make_unique<RendezvousService>(settings, [this](const ServiceRoute& to, Bytes message) {
            sent.push_back({to, std::move(message)});
        });
    }

    static Peer udpPeer(uint32_t id, IPv4Endpoint from) {
        Peer p;
        p.id = id;
        p.route = ServiceRoute::udp(from, kServiceIp);
        p.candidates = {ep(192, 168, 1, static_cast<uint8_t>(id % 200 + 1), from.port)};
        return p;
    }

    static Peer wsPeer(uint32_t id, uint64_t connection) {
        Peer p;
        p.id = id;
        p.route = ServiceRoute::webSocket(connection, ep(10, 9, 9, 9, 40000));
        p.candidates = {ep(10, 1, 1, static_cast<uint8_t>(id % 200 + 1), 5555)};
        return p;
    }

    Bytes registerOf(const Peer& p) { return makeRegister(*p.identity, p.id, wallMs + nextTs++, p.candidates); }

    void registerPeer(const Peer& p, uint64_t now, std::optional<ServiceRoute> via = std::nullopt) {
        service->handle(registerOf(p), via.value_or(p.route), now);
    }

    Bytes connectOf(const Peer& viewer, uint32_t target, uint8_t nonceSeed) {
        return makeConnect(*viewer.identity, viewer.id, target, nonceOf(nonceSeed), wallMs);
    }

    std::vector<Sent> take() { return std::exchange(sent, {}); }

    static std::vector<Bytes> to(const std::vector<Sent>& all, const ServiceRoute& route) {
        std::vector<Bytes> out;
        for (const auto& s : all) {
            if (s.to.sameAs(route)) out.push_back(s.message);
        }
        return out;
    }

    // Introduces viewer to host and returns the token; both must be registered.
    SessionToken introduce(const Peer& viewer, const Peer& host, uint64_t now, uint8_t nonceSeed = 1) {
        service->handle(connectOf(viewer, host.id, nonceSeed), viewer.route, now);
        auto toViewer = to(take(), viewer.route);
        EXPECT_EQ(toViewer.size(), 1u);
        if (toViewer.empty() || toViewer[0][0] != ServiceType::PEER_INFO) return {};
        return IntroductionMessage::decode(toViewer[0]).token;
    }

    static constexpr uint32_t kServiceIp = 0x0A000001;  // 10.0.0.1

    uint64_t wallMs = 1'800'000'000'000;
    uint64_t nextTs = 0;
    std::vector<Sent> sent;
    std::unique_ptr<RendezvousService> service;
};

// Registration

TEST_F(RendezvousServiceTest, RegisteredGoesBackTheWayTheRegisterCame) {
    Peer overUdp = udpPeer(111111111, ep(203, 0, 113, 5, 50000));
    registerPeer(overUdp, kT0);
    auto answers = take();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].to.sameAs(overUdp.route));
    EXPECT_EQ(answers[0].to.localIp, kServiceIp);  // the reply leaves from the address written to
    auto registered = RegisteredMessage::decode(answers[0].message);
    EXPECT_EQ(registered.deviceId, overUdp.id);
    EXPECT_EQ(registered.publicEndpoint, ep(203, 0, 113, 5, 50000));
    EXPECT_TRUE(registered.acceptsBatch());

    Peer overWs = wsPeer(222222222, 7);
    registerPeer(overWs, kT0);
    answers = take();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].to.sameAs(overWs.route));
    registered = RegisteredMessage::decode(answers[0].message);
    EXPECT_EQ(registered.publicEndpoint, IPv4Endpoint{});  // no UDP sender seen
    EXPECT_TRUE(service->isOnline(overUdp.id, kT0));
    EXPECT_TRUE(service->isOnline(overWs.id, kT0));
}

struct RegisterCase {
    std::string name;
    std::function<Bytes(const Peer&, uint64_t wallMs)> build;
    std::optional<uint8_t> rejectCode;  // none: REGISTERED; 0: no answer at all
};

// Cases are named by their label in test names, not by their bytes.
void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.name; }

class RegisterRules : public RendezvousServiceTest, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(RegisterRules, Answer) {
    Peer p = udpPeer(123456789, ep(203, 0, 113, 7, 41000));
    service->handle(GetParam().build(p, wallMs), p.route, kT0);
    auto answers = take();
    auto expected = GetParam().rejectCode;
    if (expected == 0) {
        EXPECT_TRUE(answers.empty());
        EXPECT_EQ(service->machineCount(), 0u);
        return;
    }
    ASSERT_EQ(answers.size(), 1u);
    if (!expected) {
        EXPECT_EQ(answers[0].message[0], ServiceType::REGISTERED);
    } else {
        EXPECT_EQ(answers[0].message, RejectedMessage{*expected}.encode());
        EXPECT_EQ(service->machineCount(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterRules,
    ::testing::Values(
        RegisterCase{"ClockFiveMinutesAhead",
                     [](const Peer& p, uint64_t w) { return makeRegister(*p.identity, p.id, w + 300'000); },
                     std::nullopt},
        RegisterCase{"ClockFiveMinutesBehind",
                     [](const Peer& p, uint64_t w) { return makeRegister(*p.identity, p.id, w - 300'000); },
                     std::nullopt},
        RegisterCase{"ClockTooFarAhead",
                     [](const Peer& p, uint64_t w) { return makeRegister(*p.identity, p.id, w + 300'001); },
                     RejectCode::clockSkew},
        RegisterCase{"ClockTooFarBehind",
                     [](const Peer& p, uint64_t w) { return makeRegister(*p.identity, p.id, w - 300'001); },
                     RejectCode::clockSkew},
        RegisterCase{"BadSignatureIsDropped",
                     [](const Peer& p, uint64_t w) {
                         Bytes b = makeRegister(*p.identity, p.id, w);
                         b.back() ^= 1;
                         return b;
                     },
                     0},
        RegisterCase{"KeyOfAnotherMachineIsDropped",
                     [](const Peer& p, uint64_t w) {
                         // Signed by one key, claiming another: the signature does not match the key sent.
                         Identity other;
                         RegisterMessage m = RegisterMessage::decode(makeRegister(other, p.id, w));
                         m.publicKey = p.identity->publicKey();
                         return m.encode();
                     },
                     0},
        RegisterCase{"SkewedAndUnsignedGetsNothing",
                     [](const Peer& p, uint64_t w) {
                         Bytes b = makeRegister(*p.identity, p.id, w + 3'600'000);
                         b[60] ^= 1;
                         return b;
                     },
                     0},
        RegisterCase{"OtherVersionIsDropped",
                     [](const Peer& p, uint64_t w) {
                         RegisterMessage m = RegisterMessage::decode(makeRegister(*p.identity, p.id, w));
                         m.version = 2;
                         m.sign(*p.identity);
                         return m.encode();
                     },
                     0},
        RegisterCase{"MachineCodeOutOfRangeIsDropped",
                     [](const Peer& p, uint64_t w) { return makeRegister(*p.identity, 99'999'999, w); }, 0},
        RegisterCase{"TruncatedIsDropped",
                     [](const Peer& p, uint64_t w) {
                         Bytes b = makeRegister(*p.identity, p.id, w);
                         b.pop_back();
                         return b;
                     },
                     0}),
    [](const auto& info) { return info.param.name; });

TEST_F(RendezvousServiceTest, MachineCodeStaysWithTheFirstKey) {
    Peer owner = udpPeer(333333333, ep(203, 0, 113, 1, 1000));
    Peer intruder = udpPeer(333333333, ep(198, 51, 100, 9, 2000));
    Peer viewer = wsPeer(444444444, 3);
    registerPeer(owner, kT0);
    registerPeer(viewer, kT0);
    take();

    registerPeer(intruder, kT0 + kSecond);
    auto answers = take();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].to.sameAs(intruder.route));
    EXPECT_EQ(answers[0].message, RejectedMessage{RejectCode::machineCodeTaken}.encode());

    // Introductions still reach the owner, with the owner's key.
    service->handle(connectOf(viewer, owner.id, 1), viewer.route, kT0 + 2 * kSecond);
    auto out = take();
    auto toOwner = to(out, owner.route);
    ASSERT_EQ(toOwner.size(), 1u);
    EXPECT_TRUE(to(out, intruder.route).empty());
    EXPECT_EQ(IntroductionMessage::decode(to(out, viewer.route).at(0)).peerPublicKey, owner.identity->publicKey());
}

TEST_F(RendezvousServiceTest, ReplayedRegisterCannotMoveTheRoute) {
    Peer host = udpPeer(555555555, ep(203, 0, 113, 2, 3000));
    Peer viewer = wsPeer(666666666, 4);
    Bytes captured = registerOf(host);
    service->handle(captured, host.route, kT0);
    registerPeer(viewer, kT0);
    take();

    // The same signed bytes from elsewhere: dropped without an answer.
    ServiceRoute attacker = ServiceRoute::udp(ep(198, 51, 100, 66, 6666), kServiceIp);
    service->handle(captured, attacker, kT0 + kSecond);
    EXPECT_TRUE(take().empty());
    // From the route it already holds: confirmed again.
    service->handle(captured, host.route, kT0 + kSecond);
    EXPECT_EQ(to(take(), host.route).size(), 1u);

    service->handle(connectOf(viewer, host.id, 1), viewer.route, kT0 + 2 * kSecond);
    auto out = take();
    EXPECT_EQ(to(out, host.route).size(), 1u);
    EXPECT_TRUE(to(out, attacker).empty());

    // A newer REGISTER from a new address (the NAT mapping changed) does move it.
    ServiceRoute rebound = ServiceRoute::udp(ep(203, 0, 113, 2, 3001), kServiceIp);
    registerPeer(host, kT0 + 3 * kSecond, rebound);
    take();
    service->handle(connectOf(viewer, host.id, 2), viewer.route, kT0 + 4 * kSecond);
    out = take();
    EXPECT_EQ(to(out, rebound).size(), 1u);
    EXPECT_TRUE(to(out, host.route).empty());

    // The captured REGISTER is now older than the newest: from elsewhere it is still dropped.
    service->handle(captured, attacker, kT0 + 5 * kSecond);
    EXPECT_TRUE(take().empty());
    service->handle(connectOf(viewer, host.id, 3), viewer.route, kT0 + 6 * kSecond);
    out = take();
    EXPECT_EQ(to(out, rebound).size(), 1u);
    EXPECT_TRUE(to(out, attacker).empty());
}

// Introductions

TEST_F(RendezvousServiceTest, ConnectIntroducesBothMachinesWithOneToken) {
    Peer host = udpPeer(700000001, ep(203, 0, 113, 10, 45000));
    Peer viewer = wsPeer(700000002, 11);
    registerPeer(host, kT0);
    registerPeer(viewer, kT0);
    take();

    Bytes connect = connectOf(viewer, host.id, 9);
    service->handle(connect, viewer.route, kT0 + kSecond);
    auto out = take();
    auto toHost = to(out, host.route);
    auto toViewer = to(out, viewer.route);
    ASSERT_EQ(toHost.size(), 1u);
    ASSERT_EQ(toViewer.size(), 1u);
    auto incoming = IntroductionMessage::decode(toHost[0]);
    auto peerInfo = IntroductionMessage::decode(toViewer[0]);
    EXPECT_EQ(incoming.type, ServiceType::INCOMING);
    EXPECT_EQ(peerInfo.type, ServiceType::PEER_INFO);
    EXPECT_EQ(incoming.nonce, nonceOf(9));
    EXPECT_EQ(peerInfo.nonce, nonceOf(9));
    EXPECT_EQ(incoming.token, peerInfo.token);
    EXPECT_NE(incoming.token, SessionToken{});

    EXPECT_EQ(incoming.peerId, viewer.id);
    EXPECT_EQ(incoming.peerPublicKey, viewer.identity->publicKey());
    EXPECT_FALSE(incoming.candidates.publicEndpoint);  // the viewer was only seen over the WebSocket
    EXPECT_EQ(incoming.candidates.listed, viewer.candidates);
    EXPECT_EQ(peerInfo.peerId, host.id);
    EXPECT_EQ(peerInfo.peerPublicKey, host.identity->publicKey());
    EXPECT_EQ(peerInfo.candidates.publicEndpoint, ep(203, 0, 113, 10, 45000));
    EXPECT_EQ(peerInfo.candidates.listed, host.candidates);

    // The resent CONNECT (same nonce) gets the same introduction; the host is not invited twice.
    service->handle(connect, viewer.route, kT0 + kSecond + 500'000);
    out = take();
    EXPECT_EQ(to(out, viewer.route), toViewer);
    EXPECT_TRUE(to(out, host.route).empty());
    EXPECT_EQ(service->sessionCount(), 1u);

    // A new request gets a new session with another token.
    service->handle(connectOf(viewer, host.id, 10), viewer.route, kT0 + 2 * kSecond);
    auto second = to(take(), viewer.route);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(IntroductionMessage::decode(second[0]).token, peerInfo.token);
    EXPECT_EQ(service->sessionCount(), 2u);
}

struct ConnectSetup {
    Peer viewer;
    Peer host;
    bool registerViewer = true;
    bool registerHost = true;
    bool corruptSignature = false;
    int64_t clockOffsetMs = 0;
    std::optional<uint32_t> target;
    std::optional<ServiceRoute> from;
    bool closeHostConnection = false;
};

struct ConnectCase {
    std::string name;
    // Runs before anything is registered; may change what is registered and what is sent.
    std::function<void(ConnectSetup&)> arrange;
    std::optional<uint8_t> code;  // none: no answer at all
};

// Cases are named by their label in test names, not by their bytes.
void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class ConnectErrors : public RendezvousServiceTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectErrors, CodeOnTheAskersRoute) {
    ConnectSetup s;
    s.viewer = udpPeer(800000001, ep(203, 0, 113, 20, 20000));
    s.host = wsPeer(800000002, 21);
    GetParam().arrange(s);
    if (s.registerViewer) registerPeer(s.viewer, kT0);
    if (s.registerHost) registerPeer(s.host, kT0);
    if (s.closeHostConnection) service->connectionClosed(s.host.route.connection);
    take();

    Bytes connect = makeConnect(*s.viewer.identity, s.viewer.id, s.target.value_or(s.host.id), nonceOf(3),
                                wallMs + static_cast<uint64_t>(s.clockOffsetMs));
    if (s.corruptSignature) connect.back() ^= 1;
    ServiceRoute from = s.from.value_or(s.viewer.route);
    service->handle(connect, from, kT0 + kSecond);
    auto out = take();
    EXPECT_TRUE(to(out, s.host.route).empty());
    EXPECT_EQ(service->sessionCount(), 0u);
    if (!GetParam().code) {
        EXPECT_TRUE(out.empty());
        return;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].to.sameAs(from));
    EXPECT_EQ(out[0].message, (ConnectErrorMessage{nonceOf(3), *GetParam().code}.encode()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectErrors,
    ::testing::Values(
        ConnectCase{"UnknownMachine", [](ConnectSetup& s) { s.target = 900000000; }, ConnectErrorCode::unknownMachine},
        ConnectCase{"TargetWithoutRoute", [](ConnectSetup& s) { s.closeHostConnection = true; },
                    ConnectErrorCode::machineOffline},
        ConnectCase{"OwnMachine", [](ConnectSetup& s) { s.target = s.viewer.id; }, ConnectErrorCode::ownMachine},
        ConnectCase{"AskerNotRegistered", [](ConnectSetup& s) { s.registerViewer = false; },
                    ConnectErrorCode::notRegistered},
        ConnectCase{"BadSignatureOnTheAskersRoute", [](ConnectSetup& s) { s.corruptSignature = true; },
                    ConnectErrorCode::notAuthenticated},
        ConnectCase{"BadSignatureFromElsewhereGetsNothing",
                    [](ConnectSetup& s) {
                        s.corruptSignature = true;
                        s.from = ServiceRoute::udp(ep(198, 51, 100, 1, 1), 0);
                    },
                    std::nullopt},
        ConnectCase{"ClockTooFarOff", [](ConnectSetup& s) { s.clockOffsetMs = -300'001; },
                    ConnectErrorCode::notAuthenticated}),
    [](const auto& info) { return info.param.name; });

TEST_F(RendezvousServiceTest, ConnectLimitCountsNewRequestsPerMinute) {
    Peer host = udpPeer(810000001, ep(203, 0, 113, 30, 30000));
    Peer viewer = udpPeer(810000002, ep(203, 0, 113, 31, 31000));
    registerPeer(host, kT0);
    registerPeer(viewer, kT0);
    take();

    auto answerTo = [&](uint8_t nonceSeed, uint64_t now) {
        service->handle(connectOf(viewer, host.id, nonceSeed), viewer.route, now);
        auto out = to(take(), viewer.route);
        return out.empty() ? uint8_t{0} : out[0][0];
    };
    for (uint8_t i = 0; i < ConnectLimiter::kMaxPerWindow; ++i) {
        EXPECT_EQ(answerTo(i, kT0 + i * kSecond), ServiceType::PEER_INFO) << int(i);
    }
    EXPECT_EQ(answerTo(100, kT0 + 20 * kSecond), ServiceType::CONNECT_ERROR);
    EXPECT_EQ(answerTo(5, kT0 + 21 * kSecond), ServiceType::PEER_INFO);  // a resend of a counted request
    // One minute after the first request a new one fits again.
    registerPeer(host, kT0 + 59 * kSecond);
    registerPeer(viewer, kT0 + 59 * kSecond);
    take();
    EXPECT_EQ(answerTo(101, kT0 + 60 * kSecond), ServiceType::PEER_INFO);
    EXPECT_EQ(answerTo(102, kT0 + 60 * kSecond), ServiceType::CONNECT_ERROR);

    makeService(false);
    registerPeer(host, kT0);
    registerPeer(viewer, kT0);
    take();
    for (uint8_t i = 0; i < 30; ++i) EXPECT_EQ(answerTo(i, kT0 + kSecond), ServiceType::PEER_INFO);
}

// INCOMING is resent every 0.5 s until acknowledged, for at most 10 s.

TEST_F(RendezvousServiceTest, IncomingResentUntilGivenUp) {
    Peer host = udpPeer(820000001, ep(203, 0, 113, 40, 40000));
    Peer viewer = wsPeer(820000002, 41);
    registerPeer(host, kT0);
    registerPeer(viewer, kT0);
    take();
    service->handle(connectOf(viewer, host.id, 1), viewer.route, kT0);
    auto first = to(take(), host.route);
    ASSERT_EQ(first.size(), 1u);

    std::vector<uint64_t> resentAt;
    for (uint64_t t = kT0 + 100'000; t <= kT0 + 12 * kSecond; t += 100'000) {
        service->tick(t);
        for (const auto& m : to(take(), host.route)) {
            if (m[0] == ServiceType::INCOMING) {
                EXPECT_EQ(m, first[0]);
                resentAt.push_back(t - kT0);
            }
        }
    }
    ASSERT_EQ(resentAt.size(), 19u);
    EXPECT_EQ(resentAt.front(), 500'000u);
    EXPECT_EQ(resentAt.back(), 9'500'000u);
    for (size_t i = 1; i < resentAt.size(); ++i) EXPECT_EQ(resentAt[i] - resentAt[i - 1], 500'000u);
}

TEST_F(RendezvousServiceTest, IncomingAckFromTheHostStopsTheResends) {
    Peer host = udpPeer(830000001, ep(203, 0, 113, 50, 50000));
    Peer viewer = wsPeer(830000002, 51);
    registerPeer(host, kT0);
    registerPeer(viewer, kT0);
    service->handle(connectOf(viewer, host.id, 4), viewer.route, kT0);
    take();

    auto incomingsUntil = [&](uint64_t from, uint64_t until) {
        size_t n = 0;
        for (uint64_t t = from; t <= until; t += 100'000) {
            service->tick(t);
            for (const auto& m : to(take(), host.route)) n += m[0] == ServiceType::INCOMING;
        }
        return n;
    };
    EXPECT_EQ(incomingsUntil(kT0 + 100'000, kT0 + 2 * kSecond), 4u);
    Bytes ack = IncomingAckMessage{nonceOf(4)}.encode();
    service->handle(ack, viewer.route, kT0 + 2'050'000);  // not from the host: ignored
    service->handle(IncomingAckMessage{nonceOf(5)}.encode(), host.route, kT0 + 2'050'000);  // other nonce
    EXPECT_EQ(incomingsUntil(kT0 + 2'100'000, kT0 + 2'500'000), 1u);
    service->handle(ack, host.route, kT0 + 2'550'000);
    EXPECT_EQ(incomingsUntil(kT0 + 2'600'000, kT0 + 9 * kSecond), 0u);
}

// Relay

struct RelayCase {
    std::string name;
    enum class Sender { viewer, host, third, stranger } sender;
    RelayRole role;
    enum class Delivered { toHost, toViewer, nowhere } delivered;
    uint8_t roleByte = 0xFF;  // used instead of role when not 0xFF
};

// Cases are named by their label in test names, not by their bytes.
void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

class RelayRules : public RendezvousServiceTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(RelayRules, OnlyBetweenMembersFromTheirRoutes) {
    Peer host = udpPeer(840000001, ep(203, 0, 113, 60, 60000));
    Peer viewer = wsPeer(840000002, 61);
    Peer third = udpPeer(840000003, ep(203, 0, 113, 62, 62000));
    for (const Peer* p : {&host, &viewer, &third}) registerPeer(*p, kT0);
    take();
    SessionToken token = introduce(viewer, host, kT0);

    const auto& c = GetParam();
    ServiceRoute from = c.sender == RelayCase::Sender::viewer  ? viewer.route
                        : c.sender == RelayCase::Sender::host  ? host.route
                        : c.sender == RelayCase::Sender::third ? third.route
                                                               : ServiceRoute::udp(ep(198, 51, 100, 7, 7), kServiceIp);
    Bytes frame = RelayFrame::encode(token, c.role, Bytes{0x50, 0, 0, 0, 1, 0xAA, 0xBB});
    if (c.roleByte != 0xFF) frame[17] = c.roleByte;
    service->handle(frame, from, kT0 + kSecond);
    auto out = take();

    if (c.delivered == RelayCase::Delivered::nowhere) {
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(service->counters().relayedFrames, 0u);
        EXPECT_EQ(service->counters().refusedFrames, 1u);
        return;
    }
    const Peer& receiver = c.delivered == RelayCase::Delivered::toHost ? host : viewer;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].to.sameAs(receiver.route));
    EXPECT_EQ(out[0].message, frame);  // byte for byte
    EXPECT_EQ(service->counters().relayedFrames, 1u);
    EXPECT_EQ(service->counters().relayedBytes, frame.size());
}

using S = RelayCase::Sender;
using D = RelayCase::Delivered;
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayRules,
    ::testing::Values(RelayCase{"ViewerToHost", S::viewer, RelayRole::viewer, D::toHost},
                      RelayCase{"HostToViewer", S::host, RelayRole::host, D::toViewer},
                      RelayCase{"ViewerClaimingHostRole", S::viewer, RelayRole::host, D::nowhere},
                      RelayCase{"HostClaimingViewerRole", S::host, RelayRole::viewer, D::nowhere},
                      RelayCase{"RoleByteTwo", S::viewer, RelayRole::viewer, D::nowhere, 2},
                      RelayCase{"ThirdMachineWithTheToken", S::third, RelayRole::viewer, D::nowhere},
                      RelayCase{"UnregisteredAddress", S::stranger, RelayRole::viewer, D::nowhere}),
    [](const auto& info) { return info.param.name; });

TEST_F(RendezvousServiceTest, RelayWithoutSessionEndsItForRegisteredSendersOnly) {
    Peer host = udpPeer(850000001, ep(203, 0, 113, 70, 7000));
    Peer viewer = wsPeer(850000002, 71);
    registerPeer(host, kT0);
    registerPeer(viewer, kT0);
    take();

    SessionToken unknown{};
    unknown[0] = 0x42;
    Bytes frame = RelayFrame::encode(unknown, RelayRole::host, Bytes{0x50});
    service->handle(frame, host.route, kT0);
    auto out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].to.sameAs(host.route));
    EXPECT_EQ(out[0].message, (SessionEndMessage{unknown, SessionEndReason::unknownSession}.encode()));
    service->handle(frame, ServiceRoute::udp(ep(198, 51, 100, 8, 8), 0), kT0);
    EXPECT_TRUE(take().empty());

    // The other member has lost its only route: the sender hears that the session is over.
    SessionToken token = introduce(viewer, host, kT0);
    take();
    service->connectionClosed(viewer.route.connection);
    service->handle(RelayFrame::encode(token, RelayRole::host, Bytes{0x50}), host.route, kT0 + kSecond);
    out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].message, (SessionEndMessage{token, SessionEndReason::peerGone}.encode()));
    EXPECT_EQ(service->counters().relayedFrames, 0u);
}

// BATCH from a client: each record is handled as if it came alone; nested batches are skipped.

TEST_F(RendezvousServiceTest, BatchRecordsAreHandledInOrder) {
    Peer host = udpPeer(860000001, ep(203, 0, 113, 80, 8000));
    Peer viewer = wsPeer(860000002, 81);
    registerPeer(host, kT0);
    take();

    service->handle(Batch::encode({registerOf(viewer), connectOf(viewer, host.id, 1)}), viewer.route, kT0);
    auto out = to(take(), viewer.route);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0][0], ServiceType::REGISTERED);
    EXPECT_EQ(out[1][0], ServiceType::PEER_INFO);

    Peer late = wsPeer(860000003, 82);
    Bytes nested = Batch::encode({Batch::encode({registerOf(late), registerOf(late)}), connectOf(late, host.id, 2)});
    service->handle(nested, late.route, kT0);
    out = to(take(), late.route);
    ASSERT_EQ(out.size(), 1u);  // the nested REGISTERs were skipped, so the CONNECT finds no registration
    EXPECT_EQ(out[0], (ConnectErrorMessage{nonceOf(2), ConnectErrorCode::notRegistered}.encode()));
}

// Over UDP a BATCH is refused whole: clients write them only on the WebSocket, and over UDP one
// forged datagram would carry hundreds of records. On the WebSocket a BATCH carries at most
// kMaxSignedPerBatch signed records; other records are not counted.
TEST_F(RendezvousServiceTest, BatchesAreWebSocketOnlyWithFewSignedRecords) {
    Peer overUdp = udpPeer(861000001, ep(203, 0, 113, 81, 8100));
    service->handle(Batch::encode({registerOf(overUdp), registerOf(overUdp)}), overUdp.route, kT0);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(service->machineCount(), 0u);
    EXPECT_EQ(service->counters().udpBatches, 1u);

    Peer host = udpPeer(861000002, ep(203, 0, 113, 82, 8200));
    registerPeer(host, kT0);
    Peer viewer = wsPeer(861000003, 83);
    registerPeer(viewer, kT0);
    take();
    SessionToken token = introduce(viewer, host, kT0);
    take();

    const size_t extra = 2;
    std::vector<Bytes> records;
    for (size_t i = 0; i < RendezvousService::kMaxSignedPerBatch + extra; ++i) {
        records.push_back(connectOf(viewer, host.id, static_cast<uint8_t>(10 + i)));
        records.push_back(RelayFrame::encode(token, RelayRole::viewer, Bytes{0x50, static_cast<uint8_t>(i)}));
    }
    service->handle(Batch::encode(records), viewer.route, kT0 + kSecond);
    auto out = take();
    EXPECT_EQ(to(out, viewer.route).size(), RendezvousService::kMaxSignedPerBatch);  // PEER_INFO each
    size_t relayed = 0;
    for (const auto& m : to(out, host.route)) relayed += m[0] == ServiceType::RELAY;
    EXPECT_EQ(relayed, RendezvousService::kMaxSignedPerBatch + extra);  // every relay frame
    EXPECT_EQ(service->counters().excessSignedRecords, extra);
}

// A UDP endpoint that one machine holds passes to another machine code only when the same key signs
// for it: a program that changed its code after a refusal. Signed by any other key, the REGISTER is
// dropped and the holder keeps its route.
struct EndpointCase {
    std::string name;
    bool sameKey;
};

void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.name; }

class HeldEndpoint : public RendezvousServiceTest, public ::testing::WithParamInterface<EndpointCase> {};

TEST_P(HeldEndpoint, PassesOnlyToTheSameKey) {
    Peer holder = udpPeer(863000001, ep(203, 0, 113, 84, 8400));
    Peer viewer = wsPeer(863000002, 85);
    registerPeer(holder, kT0);
    registerPeer(viewer, kT0);
    take();

    Peer newcomer = holder;
    newcomer.id = 863000003;
    if (!GetParam().sameKey) newcomer.identity = std::make_shared<Identity>();
    registerPeer(newcomer, kT0 + kSecond);
    auto answers = to(take(), holder.route);

    const bool moves = GetParam().sameKey;
    ASSERT_EQ(answers.size(), moves ? 1u : 0u);
    if (moves) {
        EXPECT_EQ(RegisteredMessage::decode(answers[0]).deviceId, newcomer.id);
    }
    EXPECT_EQ(service->isOnline(newcomer.id, kT0 + kSecond), moves);
    EXPECT_EQ(service->isOnline(holder.id, kT0 + kSecond), !moves);
    EXPECT_EQ(service->counters().heldEndpoints, moves ? 0u : 1u);

    service->handle(connectOf(viewer, holder.id, 1), viewer.route, kT0 + 2 * kSecond);
    auto out = take();
    auto toViewer = to(out, viewer.route);
    ASSERT_EQ(toViewer.size(), 1u);
    if (moves) {
        EXPECT_EQ(toViewer[0], (ConnectErrorMessage{nonceOf(1), ConnectErrorCode::machineOffline}.encode()));
    } else {
        EXPECT_EQ(toViewer[0][0], ServiceType::PEER_INFO);
        EXPECT_EQ(to(out, holder.route).size(), 1u);  // the INCOMING reaches the holder
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldEndpoint,
                         ::testing::Values(EndpointCase{"SameKeyMovesIt", true},
                                           EndpointCase{"OtherKeyIsDropped", false}),
                         [](const auto& info) { return info.param.name; });

// Signature checks are paid from budgets before they are made: one address's forged REGISTERs are
// checked only up to its share, strangers together only up to theirs, and a machine that registers
// again on the route it holds is served from a budget of its own all the while.
TEST_F(RendezvousServiceTest, SignatureChecksArePaidFromBudgets) {
    const SignatureBudget::Limits limits;
    Peer known = udpPeer(864000001, ep(203, 0, 113, 86, 8600));
    registerPeer(known, kT0);
    take();

    auto forgedFrom = [&](IPv4Endpoint from, uint32_t id) {
        Peer p = udpPeer(id, from);
        Bytes b = registerOf(p);
        b.back() ^= 1;
        service->handle(b, p.route, kT0 + kSecond);
    };
    const size_t floodCount = static_cast<size_t>(limits.sourceBurst) + 100;
    for (size_t i = 0; i < floodCount; ++i) {
        forgedFrom(ep(198, 51, 100, 1, static_cast<uint16_t>(1000 + i)), 865000000 + static_cast<uint32_t>(i));
    }
    EXPECT_EQ(service->counters().forgedRegisters, static_cast<uint64_t>(limits.sourceBurst));
    EXPECT_EQ(service->counters().uncheckedRegisters, floodCount - static_cast<uint64_t>(limits.sourceBurst));

    // Another address still has its share; so does a new machine there.
    Peer newcomer = udpPeer(866000001, ep(198, 51, 100, 2, 2000));
    registerPeer(newcomer, kT0 + kSecond);
    EXPECT_EQ(to(take(), newcomer.route).size(), 1u);

    // Thousands of addresses together spend the strangers' budget ...
    const size_t spread = static_cast<size_t>(limits.strangersBurst) + 50;
    for (size_t i = 0; i < spread; ++i) {
        forgedFrom(ep(100, 64, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 3000),
                   867000000 + static_cast<uint32_t>(i));
    }
    EXPECT_GT(service->counters().uncheckedRegisters, floodCount - static_cast<uint64_t>(limits.sourceBurst));
    Peer late = udpPeer(866000002, ep(198, 51, 100, 3, 3000));
    registerPeer(late, kT0 + kSecond);
    EXPECT_TRUE(to(take(), late.route).empty());
    // ... but a known machine on its own route is served from its own budget.
    registerPeer(known, kT0 + kSecond);
    auto answers = to(take(), known.route);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0][0], ServiceType::REGISTERED);
    // A second later the strangers' budget has refilled for the late machine.
    registerPeer(late, kT0 + 2 * kSecond);
    EXPECT_EQ(to(take(), late.route).size(), 1u);
}

// Expiry

TEST_F(RendezvousServiceTest, SilentMachineIsForgottenAfterFortySeconds) {
    Peer host = udpPeer(870000001, ep(203, 0, 113, 90, 9000));
    Peer viewer = wsPeer(870000002, 91);
    registerPeer(host, kT0);
    registerPeer(viewer, kT0 + 30 * kSecond);
    service->tick(kT0 + 40 * kSecond);
    EXPECT_TRUE(service->isOnline(host.id, kT0 + 40 * kSecond));
    service->tick(kT0 + 40 * kSecond + 1);
    EXPECT_EQ(service->machineCount(), 1u);
    take();
    service->handle(connectOf(viewer, host.id, 1), viewer.route, kT0 + 41 * kSecond);
    EXPECT_EQ(to(take(), viewer.route).at(0),
              (ConnectErrorMessage{nonceOf(1), ConnectErrorCode::unknownMachine}.encode()));
    // Once forgotten, the machine code is free for whoever registers it next.
    Peer newcomer = udpPeer(host.id, ep(203, 0, 113, 91, 9100));
    registerPeer(newcomer, kT0 + 42 * kSecond);
    EXPECT_EQ(take().at(0).message[0], ServiceType::REGISTERED);
}

TEST_F(RendezvousServiceTest, IdleSessionIsForgottenAfterSixtySeconds) {
    Peer host = udpPeer(880000001, ep(203, 0, 113, 100, 10000));
    Peer viewer = udpPeer(880000002, ep(203, 0, 113, 101, 10100));
    registerPeer(host, kT0);
    registerPeer(viewer, kT0);
    take();
    SessionToken token = introduce(viewer, host, kT0);
    service->handle(IncomingAckMessage{nonceOf(1)}.encode(), host.route, kT0);

    Bytes frame = RelayFrame::encode(token, RelayRole::viewer, Bytes{0x50, 1});
    for (uint64_t t = kT0 + 10 * kSecond; t <= kT0 + 110 * kSecond; t += 10 * kSecond) {
        registerPeer(host, t);
        registerPeer(viewer, t);
        if (t == kT0 + 50 * kSecond) service->handle(frame, viewer.route, t);  // the last activity
        service->tick(t);
    }
    EXPECT_EQ(service->sessionCount(), 1u);  // exactly 60 s idle
    service->tick(kT0 + 110 * kSecond + 1);
    EXPECT_EQ(service->sessionCount(), 0u);
    take();
    service->handle(frame, viewer.route, kT0 + 111 * kSecond);
    auto out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].message[0], ServiceType::SESSION_END);
}

// Routes: UDP while it answers, the WebSocket otherwise; the test switch turns UDP off entirely.

TEST_F(RendezvousServiceTest, RoutePreferenceAndUdpSwitch) {
    Peer host = udpPeer(890000001, ep(203, 0, 113, 110, 11000));
    ServiceRoute hostWs = ServiceRoute::webSocket(111, ep(203, 0, 113, 110, 50505));
    Peer viewer = wsPeer(890000002, 112);
    registerPeer(host, kT0);
    registerPeer(host, kT0, hostWs);
    registerPeer(viewer, kT0);
    take();

    auto incomingRoute = [&](uint8_t nonce, uint64_t now) -> std::optional<ServiceRoute> {
        service->handle(connectOf(viewer, host.id, nonce), viewer.route, now);
        for (const auto& s : take()) {
            if (s.message[0] == ServiceType::INCOMING) return s.to;
        }
        return std::nullopt;
    };
    auto viaUdp = incomingRoute(1, kT0 + kSecond);
    ASSERT_TRUE(viaUdp);
    EXPECT_TRUE(viaUdp->sameAs(host.route));

    service->setUdpBlocked(true);
    auto viaWs = incomingRoute(2, kT0 + 2 * kSecond);
    ASSERT_TRUE(viaWs);
    EXPECT_TRUE(viaWs->sameAs(hostWs));
    registerPeer(host, kT0 + 2 * kSecond);  // over UDP: not even read
    EXPECT_TRUE(take().empty());

    service->setUdpBlocked(false);
    EXPECT_TRUE(incomingRoute(3, kT0 + 3 * kSecond)->sameAs(host.route));
    // UDP silent for more than 40 s while the WebSocket keeps registering: the WebSocket is used.
    registerPeer(host, kT0 + 30 * kSecond, hostWs);
    registerPeer(viewer, kT0 + 30 * kSecond);
    service->tick(kT0 + 41 * kSecond);
    take();
    EXPECT_TRUE(incomingRoute(4, kT0 + 41 * kSecond)->sameAs(hostWs));
}

// A machine whose UDP has gone silent keeps its registration over the WebSocket, but its UDP
// endpoint is no longer held past 40 s: another machine behind that address and port (a new
// program on the same socket, another user behind the same NAT mapping) is served there.
TEST_F(RendezvousServiceTest, SilentUdpRouteFreesItsEndpointWhileTheWebSocketKeepsTheMachine) {
    Peer host = udpPeer(891000001, ep(203, 0, 113, 120, 12000));
    ServiceRoute hostWs = ServiceRoute::webSocket(121, ep(203, 0, 113, 120, 50606));
    Peer viewer = wsPeer(891000002, 122);
    registerPeer(host, kT0);
    for (uint64_t t = kT0; t <= kT0 + 40 * kSecond; t += 10 * kSecond) {
        registerPeer(host, t, hostWs);
        registerPeer(viewer, t);
        service->tick(t);
    }
    take();

    Peer newcomer = udpPeer(891000003, host.route.remote);  // a key of its own
    // Silent for exactly 40 s, the route still counts and the endpoint stays with the host.
    registerPeer(newcomer, kT0 + 40 * kSecond);
    EXPECT_TRUE(to(take(), newcomer.route).empty());
    EXPECT_EQ(service->counters().heldEndpoints, 1u);

    const uint64_t past = kT0 + 40 * kSecond + 1;
    service->tick(past);
    registerPeer(newcomer, past);
    auto answers = to(take(), newcomer.route);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0][0], ServiceType::REGISTERED);
    EXPECT_EQ(RegisteredMessage::decode(answers[0]).deviceId, newcomer.id);
    EXPECT_EQ(service->counters().heldEndpoints, 1u);

    // The host is still registered and is reached over its WebSocket.
    service->handle(connectOf(viewer, host.id, 1), viewer.route, past);
    auto out = take();
    auto toViewer = to(out, viewer.route);
    ASSERT_EQ(toViewer.size(), 1u);
    EXPECT_EQ(toViewer[0][0], ServiceType::PEER_INFO);
    auto toHost = to(out, hostWs);
    ASSERT_EQ(toHost.size(), 1u);
    EXPECT_EQ(toHost[0][0], ServiceType::INCOMING);
}

}  // namespace
}  // namespace pelix
