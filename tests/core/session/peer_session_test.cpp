/*
 * Drives a PeerSession through its connection phase with no remote machine: punching, choice of
 * path, HELLO resends, time-outs, closing and clock samples. A test opens a session through the
 * fixture, feeds it built packets or moves its age with tickAt, then reads the session's state,
 * the reported events and the datagrams that reached two loop-back inboxes. Session calls go
 * through onQueue, which runs them on the engine's queue and then runs the main queue's due work,
 * so reports are in by the next line. Time is a number the fixture holds, so a limit can be
 * checked one unit to either side. Table tests share one engine and close a case's session before
 * opening the next.
 */
#include "core/session/peer_session.h"

#include "core/session/engine.h"
#include "core/session/session_files.h"
#include "core/wire/peer_messages.h"
#include "platform/pumped_main_queue.h"

#include "core/fakes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

namespace pelix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr uint32_t kPeerId = 222333444;

// The empty check has to come first, since p[0] on an empty packet is undefined behaviour.
size_t countType(const std::vector<Bytes>& packets, uint8_t type) {
    return std::count_if(packets.begin(), packets.end(), [&](const Bytes& p) { return !p.empty() && p[0] == type; });
}

// Relay frames sent to the service, unwrapped to the peer packets they carry.
std::vector<Bytes> relayed(const std::vector<Bytes>& frames) {
    std::vector<Bytes> out;
    for (const auto& f : frames) {
        // The size test comes before f[0] and before the jump of 18 bytes, which relies on
        // kMinSize being at least 18. Frames of other types are dropped. What is left after the
        // cut begins with the peer packet's own type byte, which is what countType looks at.
        if (f.size() >= RelayFrame::kMinSize && f[0] == ServiceType::RELAY) out.emplace_back(f.begin() + 18, f.end());
    }
    return out;
}

// The parse result is dereferenced unchecked, so text must be a valid address. Use it for literals
// in the test tables, not for input that may fail to parse.
IPv4Endpoint ep(const char* text) { return *IPv4Endpoint::parse(text, 0); }

// One engine that is not started, with the test's clocks and sessions ticked by hand. The
// session's peer and the service are Inboxes.
class PeerSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run side by side out of each
        // other's files.
        dir_ = fs::temp_directory_path() / ("pelix-session-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a run that died before TearDown may have left a directory of
        // the same name.
        fs::remove_all(dir_);
        store_ = std::make_unique<ConfigStore>(dir_, std::make_unique<FakeCredentialStore>());
        Options options;
        // The engine's server is the service_ inbox, so whatever a session sends over the relay
        // can be read back with sentToService().
        options.server = service_.endpoint().description();
        options.allowWS = false;
        engine_ = Engine::create(options, *store_, main_);
        // The first clock reads now_ at the moment of the call, so assigning now_ is enough to
        // move time. The second returns a constant.
        engine_->setClocksForTest([this] { return now_.load(); }, [] { return uint64_t(1'800'000'000'000); });
        engine_->setManualTicksForTest();
        engine_->setDelegate(reports_);
    }
    void TearDown() override {
        // The engine goes first. Its clock captures this fixture and reads now_, and now_ is
        // declared after engine_, so member destruction alone would end now_ before the engine.
        // The engine was also given *store_, whose directory is deleted next.
        engine_.reset();
        fs::remove_all(dir_);
    }

    // Runs f on the engine's queue, waits for it, then runs the main queue's due work on the test
    // thread. Without runDue() the reports a call posts there would still be pending when the test
    // checks them. Capturing by reference is fine in f, because sync returns after f has finished.
    template <class F>
    auto onQueue(F&& f) {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            Engine::queue().sync([&] { f(); });
            main_.runDue();
        } else {
            // The optional gives the result a place to live without requiring R to have a default
            // constructor. It is filled before sync returns, so the dereference below is valid.
            std::optional<R> r;
            Engine::queue().sync([&] { r.emplace(f()); });
            main_.runDue();
            return std::move(*r);
        }
    }

    std::shared_ptr<PeerSession> open(PeerSession::Role role, std::vector<IPv4Endpoint> candidates,
                                      bool forceRelay = false) {
        PeerSession::Setup setup;
        setup.role = role;
        setup.token.fill(0x11);
        setup.peerId = kPeerId;
        setup.peerPublicKey = Bytes(32, 0x22);
        setup.candidates = std::move(candidates);
        setup.forceRelay = forceRelay;
        setup.password = "pw";
        // Ages in tickAt count from this moment. It is taken again at each open because now_ is
        // not reset between table cases: after a case that ended at 1.3 s, the next session starts
        // its age at 0 from there.
        created_ = now_;
        return onQueue([&] {
            auto s = engine_->openSession(std::move(setup));
            s->start();
            return s;
        });
    }

    // Sets the age since open(), not a step from the last tick. Jumping from 100 ms to 2,990 ms
    // gives one tick, not the ones in between. now_ is assigned first so that the engine's clock
    // and the argument of tick agree.
    void tickAt(const std::shared_ptr<PeerSession>& s, uint64_t age) {
        now_ = created_ + age;
        onQueue([&] { s->tick(now_); });
    }

    // Builds a punch or an acknowledgement as the other side would send it, with the session's own
    // token. senderRole is the wire value: 0 for a viewer and 1 for a host, as the packets the
    // sessions send themselves show. To pass as the peer, use 0 towards a host and 1 towards a
    // viewer.
    Bytes punch(const PeerSession& s, bool ack, uint8_t senderRole) {
        PunchPacket p;
        p.ack = ack;
        p.token = s.token;
        p.role = senderRole;
        p.seq = ack ? 0 : 1;
        return p.encode();
    }

    // Draining empties the inbox, so a call returns what arrived since the previous one. The tests
    // that count packets per tick depend on this.
    std::vector<Bytes> sentToPeer() { return peer_.drain(engine_->socket()); }
    std::vector<Bytes> sentToService() { return service_.drain(engine_->socket()); }

    LoopbackInbox service_, peer_;
    fs::path dir_;
    std::unique_ptr<ConfigStore> store_;
    PumpedMainQueue main_;
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
    // Atomic because the test thread writes it while code on the engine's queue reads it through
    // the clock. It starts well above 0, so a session is not created at time zero.
    std::atomic<uint64_t> now_{1000 * kSec};
    uint64_t created_ = 0;
};

// MARK: Punching and path rules

TEST(PrivateAddress, OnlyTheThreePrivateRanges) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"10.0.0.0", true},      {"10.255.255.255", true}, {"9.255.255.255", false},   {"11.0.0.0", false},
        {"172.16.0.0", true},    {"172.31.255.255", true}, {"172.15.255.255", false},  {"172.32.0.0", false},
        {"192.168.0.0", true},   {"192.168.255.255", true}, {"192.167.255.255", false}, {"192.169.0.0", false},
        {"127.0.0.1", false},    {"100.64.0.1", false},    {"169.254.1.1", false},     {"198.51.100.7", false},
    };
    for (const auto& [address, isPrivate] : cases) {
        EXPECT_EQ(isPrivateAddress(ep((std::string(address) + ":1").c_str()).ip), isPrivate) << address;
    }
}

TEST_F(PeerSessionTest, PunchAndAcknowledgementRules) {
    using Role = PeerSession::Role;
    // The state the session is brought to before the packets arrive: no path chosen yet, settled
    // on the relay, or settled on publicA.
    enum class Start { punching, onRelay, onDirect };
    struct Packet {
        bool ack;
        std::string from;  // "peer" for the loop-back peer, else an address
        uint8_t senderRole;
        bool viaRelay = false;
        // A size other than kSize cuts or pads the encoded packet, to check that a wrong length is
        // ignored.
        size_t size = PunchPacket::kSize;
    };
    struct Case {
        const char* name;
        Role role;
        bool forceRelay;
        Start start;
        std::vector<Packet> packets;
        std::optional<std::string> direct;  // expected direct endpoint
        std::optional<std::string> path;    // expected path: "relay", an endpoint, or none
        // Counted from after the start state is reached, so the candidates given to open() are not
        // included.
        size_t candidatesAdded;
    };
    const std::string publicA = "198.51.100.7:1000", publicB = "203.0.113.5:2000", privateC = "192.168.1.9:3000",
                      privateD = "10.0.0.9:3001";
    // Two results are kept apart here: the proven direct endpoint and the path in use. A first
    // endpoint stays unless a private one replaces a public one, so publicA then privateC gives
    // privateC, while the reverse order keeps privateC. The path follows the endpoint when a
    // viewer is on the relay, but a viewer already on publicA stays there even after privateC
    // becomes its direct endpoint. An acknowledgement adds no candidate; an accepted punch from a
    // new address adds one.
    const std::vector<Case> cases = {
        {"punch through the relay", Role::host, false, Start::punching, {{false, "peer", 0, true}}, {}, {}, 0},
        {"punch with the receiver's own role", Role::host, false, Start::punching, {{false, "peer", 1}}, {}, {}, 0},
        {"punch of 19 bytes", Role::host, false, Start::punching, {{false, "peer", 0, false, 19}}, {}, {}, 0},
        {"host takes a punch as its direct endpoint", Role::host, false, Start::punching, {{false, "peer", 0}},
         "peer", {}, 1},
        {"viewer answers a punch but does not take it", Role::viewer, false, Start::punching,
         {{false, "127.0.0.2:4999", 1}}, {}, {}, 1},
        {"host takes an acknowledgement, path untouched", Role::host, false, Start::punching, {{true, publicA, 0}},
         publicA, {}, 0},
        {"private replaces public", Role::viewer, false, Start::punching, {{true, publicA, 1}, {true, privateC, 1}},
         privateC, {}, 0},
        {"public never replaces private", Role::viewer, false, Start::punching,
         {{true, privateC, 1}, {true, publicB, 1}}, privateC, {}, 0},
        {"a second public one does not replace the first", Role::viewer, false, Start::punching,
         {{true, publicA, 1}, {true, publicB, 1}}, publicA, {}, 0},
        {"a second private one does not replace the first", Role::viewer, false, Start::punching,
         {{true, privateC, 1}, {true, privateD, 1}}, privateC, {}, 0},
        {"viewer on the relay moves to the proven endpoint", Role::viewer, false, Start::onRelay,
         {{true, publicA, 1}}, publicA, publicA, 0},
        {"viewer on a direct path keeps it", Role::viewer, false, Start::onDirect, {{true, privateC, 1}}, privateC,
         publicA, 0},
        {"force relay: never direct", Role::viewer, true, Start::onRelay, {{true, publicA, 1}, {true, privateC, 1}},
         {}, "relay", 0},
    };

    for (const auto& c : cases) {
        auto session = open(c.role, c.role == Role::viewer ? std::vector{peer_.endpoint()} : std::vector<IPv4Endpoint>{},
                            c.forceRelay);
        auto endpointOf = [&](const std::string& text) { return text == "peer" ? peer_.endpoint() : ep(text.c_str()); };
        // 1.3 s is past the 1.2 s a viewer waits for an answer, so this tick settles it on the
        // relay. With force relay the first tick does so anyway.
        if (c.start == Start::onRelay) tickAt(session, 1'300 * kMs);
        // The acknowledgement alone proves publicA but sets no path; the tick after it does.
        // Leaving the tick out would test the punching state instead.
        if (c.start == Start::onDirect) {
            onQueue([&] { session->handleControl(PeerPacketType::PUNCH_ACK, punch(*session, true, 1), PeerPath::direct(ep(publicA.c_str()))); });
            tickAt(session, 10 * kMs);
        }
        const size_t before = onQueue([&] { return session->candidates().size(); });
        for (const auto& p : c.packets) {
            Bytes bytes = punch(*session, p.ack, p.senderRole);
            // With the default size this changes nothing. With 19 the type byte at the front
            // survives, so the packet still reaches the punch handling and has to be turned down
            // there.
            bytes.resize(p.size);
            const PeerPath via = p.viaRelay ? PeerPath::relay() : PeerPath::direct(endpointOf(p.from));
            onQueue([&] { session->handleControl(bytes[0], bytes, via); });
        }
        const auto direct = onQueue([&] { return session->directEndpoint(); });
        EXPECT_EQ(direct, c.direct ? std::optional(endpointOf(*c.direct)) : std::nullopt) << c.name;
        // Read with no tick since the last packet, so the move from relay to publicA must happen
        // while the acknowledgement is handled.
        const auto path = session->path();
        // Cases that start in punching must still have no path: packets alone do not choose the
        // first one. The other cases must fill in c.path, because it is dereferenced below.
        if (c.start == Start::punching) {
            EXPECT_FALSE(path) << c.name;
        } else {
            ASSERT_TRUE(path) << c.name;
            EXPECT_EQ(*path, *c.path == "relay" ? PeerPath::relay() : PeerPath::direct(endpointOf(*c.path))) << c.name;
        }
        EXPECT_EQ(onQueue([&] { return session->candidates().size(); }) - before, c.candidatesAdded) << c.name;
        onQueue([&] { session->close("done", false); });
    }
}

TEST_F(PeerSessionTest, PunchIsAnsweredToItsSource) {
    auto session = open(PeerSession::Role::viewer, {});
    // The session has no candidates and is not ticked, so the answer is the one packet the peer
    // can receive. The punch carries seq 1 and the answer must carry 0, which shows that the
    // number is not echoed.
    onQueue([&] {
        session->handleControl(PeerPacketType::PUNCH, punch(*session, false, 1), PeerPath::direct(peer_.endpoint()));
    });
    auto sent = sentToPeer();
    ASSERT_EQ(sent.size(), 1u);
    const PunchPacket ack = PunchPacket::decode(sent[0]);
    EXPECT_TRUE(ack.ack);
    EXPECT_EQ(ack.token, session->token);
    EXPECT_EQ(ack.role, 0);
    EXPECT_EQ(ack.seq, 0);
}

TEST_F(PeerSessionTest, ReflexiveCandidatesAreBounded) {
    auto session = open(PeerSession::Role::host, {});
    onQueue([&] {
        for (uint16_t i = 0; i < 100; ++i) {
            const IPv4Endpoint source{0x7f000002, static_cast<uint16_t>(40'000 + i)};
            session->handleControl(PeerPacketType::PUNCH, punch(*session, false, 0), PeerPath::direct(source));
        }
    });
    EXPECT_EQ(onQueue([&] { return session->candidates().size(); }), PeerSession::kMaxCandidates);
}

TEST_F(PeerSessionTest, PunchBurstsFollowTheSchedule) {
    auto session = open(PeerSession::Role::host, {peer_.endpoint()});
    struct Tick {
        uint64_t age;
        size_t bursts;
    };
    // With one candidate a burst is one packet. Early bursts are 50 ms apart: nothing at 99 ms, 49
    // ms after the last, and one at 100 ms. The long gap before 2,990 ms still gives a single
    // burst, so missed ones are not made up. Later the spacing is 1 s: after 2,990 ms, 3,500 is
    // too early and 3,990 is due, then 4,980 is 990 ms on and too early. At 25 s nothing leaves
    // although the last burst was 5 s before, so punching has ended by then.
    const std::vector<Tick> ticks = {
        {0, 1},           {10 * kMs, 0},  {50 * kMs, 1},  {99 * kMs, 0},    {100 * kMs, 1}, {2'990 * kMs, 1},
        {3'500 * kMs, 0}, {3'990 * kMs, 1}, {4'980 * kMs, 0}, {19'990 * kMs, 1}, {20 * kSec, 0}, {25 * kSec, 0},
    };
    uint16_t expectedSeq = 0;
    for (const auto& t : ticks) {
        tickAt(session, t.age);
        auto sent = sentToPeer();
        ASSERT_EQ(sent.size(), t.bursts) << "at " << t.age;
        for (const auto& p : sent) {
            const PunchPacket punch = PunchPacket::decode(p);
            EXPECT_FALSE(punch.ack);
            EXPECT_EQ(punch.role, 1);
            // Sequence numbers start at 1 and rise by one per packet across the whole schedule, so
            // a pause or a change of spacing must not reset them.
            EXPECT_EQ(punch.seq, ++expectedSeq);
        }
    }
}

TEST_F(PeerSessionTest, ViewerChoosesItsFirstPath) {
    struct Case {
        const char* name;
        bool candidates;
        bool forceRelay;
        bool acknowledged;
        std::vector<uint64_t> ages;  // the path is chosen at the last
        bool direct;
    };
    // The wait is inclusive: at exactly 1.2 s there is no path yet, and one unit later the relay
    // is taken. With nothing to punch, or with force relay, there is no reason to wait and the
    // tick at age 0 decides.
    const std::vector<Case> cases = {
        {"no candidates: relay at once", false, false, false, {0}, false},
        {"force relay: relay at once", true, true, false, {0}, false},
        {"no answer: relay after 1.2 s", true, false, false, {0, 600 * kMs, 1'200 * kMs, 1'200 * kMs + 1}, false},
        {"answered: direct at the next tick", true, false, true, {0, 10 * kMs}, true},
    };
    for (const auto& c : cases) {
        // reports_ is shared by the cases, and the check below compares the whole list, so the
        // lines of the previous case must go.
        reports_->progress.clear();
        auto session = open(PeerSession::Role::viewer, c.candidates ? std::vector{peer_.endpoint()} : std::vector<IPv4Endpoint>{},
                            c.forceRelay);
        for (size_t i = 0; i < c.ages.size(); ++i) {
            // The acknowledgement arrives just before the final tick, at age 10 ms, long before
            // the relay would be chosen. That makes the direct path the result of the answer and
            // not of the time-out.
            if (i + 1 == c.ages.size() && c.acknowledged) {
                onQueue([&] {
                    session->handleControl(PeerPacketType::PUNCH_ACK, punch(*session, true, 1),
                                           PeerPath::direct(peer_.endpoint()));
                });
            }
            tickAt(session, c.ages[i]);
            const bool last = i + 1 == c.ages.size();
            // Checked after each tick, so a path chosen too early fails as well as one chosen too
            // late.
            EXPECT_EQ(session->path().has_value(), last) << c.name << " at " << c.ages[i];
        }
        EXPECT_EQ(onQueue([&] { return session->state(); }), PeerSession::State::hello) << c.name;
        const PeerPath expected = c.direct ? PeerPath::direct(peer_.endpoint()) : PeerPath::relay();
        EXPECT_EQ(session->path(), expected) << c.name;
        EXPECT_EQ(reports_->progress, std::vector<std::string>{c.direct ? "Đã nối thẳng, đang xác thực…"
                                                                        : "Không nối thẳng được, đi qua máy chủ…"})
            << c.name;

        // The HELLO leaves on the chosen path; a force-relay viewer has punched nobody.
        const auto toPeer = sentToPeer();
        const auto toService = relayed(sentToService());
        EXPECT_EQ(countType(c.direct ? toPeer : toService, PeerPacketType::HELLO), 1u) << c.name;
        if (c.forceRelay) {
            EXPECT_EQ(countType(toPeer, PeerPacketType::PUNCH), 0u) << c.name;
        }
        onQueue([&] { session->close("done", false); });
    }
}

// MARK: Time-outs

TEST_F(PeerSessionTest, HostWaitsThirtySecondsForAHello) {
    auto session = open(PeerSession::Role::host, {});
    // The limit is inclusive: a host of exactly 30 s lives on, and the next unit closes it.
    tickAt(session, 30 * kSec);
    EXPECT_TRUE(reports_->closed.empty());
    tickAt(session, 30 * kSec + 1);
    EXPECT_EQ(reports_->closed, std::vector<std::string>{"Máy điều khiển không gửi lời chào"});
    // A closed session must also leave the engine's list, although the test still holds a pointer
    // to it.
    EXPECT_EQ(onQueue([&] { return engine_->sessionCount(); }), 0u);
}

TEST_F(PeerSessionTest, ViewerResendsItsHelloAndGivesUpAfterTwentyFiveSeconds) {
    auto session = open(PeerSession::Role::viewer, {});
    struct Tick {
        uint64_t age;
        size_t hellos;
    };
    // With no candidates the viewer takes the relay at age 0 and sends its first HELLO. The next
    // is due 300 ms after the last one sent: 500 ms is only 200 after the one at 300, while 610 is
    // 310 after it. A long gap gives one HELLO, not several, and at exactly 25 s the viewer is
    // still trying.
    const std::vector<Tick> ticks = {{0, 1},           {290 * kMs, 0}, {300 * kMs, 1},        {500 * kMs, 0},
                                     {610 * kMs, 1},   {24 * kSec, 1}, {25 * kSec, 1},         {25 * kSec + 1, 0}};
    Bytes first;
    for (const auto& t : ticks) {
        tickAt(session, t.age);
        auto hellos = relayed(sentToService());
        if (t.age == 25 * kSec + 1) {
            // The last tick gives up without sending: its 300 ms are not yet over.
            EXPECT_EQ(reports_->failures, std::vector<std::string>{"Máy đích không phản hồi."});
            EXPECT_EQ(reports_->closed, std::vector<std::string>{"Máy đích không phản hồi."});
        } else {
            EXPECT_TRUE(reports_->failures.empty()) << t.age;
        }
        ASSERT_EQ(countType(hellos, PeerPacketType::HELLO), t.hellos) << "at " << t.age;
        // Goes through all relayed packets, not just those counted as HELLO, so anything else sent
        // over the relay in this phase would fail here.
        for (auto& h : hellos) {
            if (first.empty()) first = h;
            EXPECT_EQ(h, first);  // the stored packet, unchanged
        }
    }
}

TEST_F(PeerSessionTest, ScheduledCloseComesBeforeEverythingElse) {
    auto session = open(PeerSession::Role::host, {});
    tickAt(session, 28 * kSec);
    // Scheduled at 28 s, still open at 29.999 s and closed just after 30 s, so the delay is more
    // than 1.999 s and ends about 2 s after the call.
    onQueue([&] { session->scheduleClose("Sai mật khẩu"); });
    tickAt(session, 29'999 * kMs);
    EXPECT_TRUE(reports_->closed.empty());
    // Due now, and the 30 s rule would close the session at this tick too.
    tickAt(session, 30 * kSec + 1);
    EXPECT_EQ(reports_->closed, std::vector<std::string>{"Sai mật khẩu"});
}

TEST_F(PeerSessionTest, CloseHappensOnceAndEndsTheHub) {
    auto session = open(PeerSession::Role::viewer, {});
    tickAt(session, 0);
    // Throws away the HELLO that the tick sent over the relay. Otherwise the check for an empty
    // inbox further down would find it.
    sentToService();
    onQueue([&] {
        // Two closes in one queue task: the first reason is the one reported and the second call
        // must do nothing.
        session->close("Đã huỷ", true);
        session->close("again", true);
    });
    EXPECT_EQ(reports_->closed, std::vector<std::string>{"Đã huỷ"});
    EXPECT_EQ(onQueue([&] { return session->state(); }), PeerSession::State::closed);
    // Without keys no BYE can be sealed, so nothing leaves.
    EXPECT_TRUE(sentToService().empty());
    auto hub = std::dynamic_pointer_cast<DefaultSessionFiles>(session->files);
    ASSERT_TRUE(hub);
    // Waits for the hub's own pending work, since it may not have ended yet when close returns.
    hub->syncForTest();
    EXPECT_TRUE(hub->ended());
    // A closed session ignores packets and ticks.
    onQueue([&] {
        session->handleControl(PeerPacketType::PUNCH_ACK, punch(*session, true, 1), PeerPath::direct(peer_.endpoint()));
        // 60 s ahead is well past the 25 s limit, so a session that still handled ticks would
        // report a second close.
        session->tick(now_ + 60 * kSec);
    });
    EXPECT_FALSE(onQueue([&] { return session->directEndpoint(); }));
    EXPECT_EQ(reports_->closed.size(), 1u);
}

// MARK: Round trip and clock offset

TEST_F(PeerSessionTest, PongSamplesGiveRoundTripAndOffset) {
    struct Pong {
        uint64_t t0, t1, t2, t3;
    };
    // A sample with the given round trip and offset.
    auto sample = [](int64_t rtt, int64_t offset) {
        const uint64_t t0 = 1'000'000'000;
        const uint64_t t1 = t0 + offset + rtt / 2;
        return Pong{t0, t1, t1 + 100, t0 + rtt + 100};
    };
    constexpr uint64_t kHuge = uint64_t(1) << 63;
    struct Case {
        const char* name;
        std::vector<Pong> pongs;
        double srtt;
        int64_t offset;
    };
    // The first row gives 300 - 100 = 200 and (4000 + 3800) / 2 = 3900. Smoothing gives a new
    // sample one eighth: (7 * 200 + 1000) / 8 = 300. The offset division drops the fraction, so
    // -9,999,999 / 2 is -4,999,999. Ignored samples leave both values at 0; in the "sum" row the
    // round trip is 0, but adding 2^63 - 1 twice does not fit a signed 64-bit number.
    const std::vector<Case> cases = {
        {"one sample", {{1000, 5000, 5100, 1300}}, 200, 3900},
        {"smoothing", {sample(200, 0), sample(1000, 0)}, 300, 0},
        {"9,999,999 counts", {{0, 0, 0, 9'999'999}}, 9'999'999, -4'999'999},
        {"10 s does not", {{0, 0, 0, 10'000'000}}, 0, 0},
        {"negative round trip", {{1000, 0, 5000, 2000}}, 0, 0},
        {"a time of 2^63", {{kHuge, 0, 0, kHuge + 5}}, 0, 0},
        {"a sum out of range", {{0, kHuge - 1, kHuge - 1, 0}}, 0, 0},
        {"smallest round trip wins", {sample(500, 10), sample(300, 20), sample(400, 30)}, 0, 20},
        {"the oldest of equal ones wins", {sample(300, 10), sample(300, 20)}, 0, 10},
    };
    for (const auto& c : cases) {
        auto session = open(PeerSession::Role::viewer, {});
        onQueue([&] {
            for (const auto& p : c.pongs) session->onPong(p.t0, p.t1, p.t2, p.t3);
            // In a case with several samples, an srtt of 0 means that it is not checked. With a
            // single sample, 0 is a real expectation: the sample was ignored.
            if (c.srtt != 0 || c.pongs.size() == 1) {
                EXPECT_DOUBLE_EQ(session->srtt(), c.srtt) << c.name;
            }
        });
        EXPECT_EQ(session->clockOffset(), c.offset) << c.name;
        onQueue([&] { session->close("done", false); });
    }
}

TEST_F(PeerSessionTest, OnlyTheLastFortySamplesCount) {
    auto session = open(PeerSession::Role::viewer, {});
    onQueue([&] {
        const uint64_t t0 = 1'000'000;
        session->onPong(t0, t0 + 1'000, t0 + 1'000, t0 + 100);  // rtt 100, offset 950: the best
        // These have offsets 0 to 38, since (100 + i + i - 100) / 2 = i. Together with the first
        // sample they make exactly 40, so the best one is still counted.
        for (int i = 0; i < 39; ++i) session->onPong(t0, t0 + 100 + i, t0 + 100 + i, t0 + 200);  // rtt 200
    });
    EXPECT_EQ(session->clockOffset(), 950);
    // Pushes out the rtt-100 sample. Those left all have rtt 200, so the oldest decides, and that
    // is the one with i = 0.
    onQueue([&] { session->onPong(1'000'000, 1'000'100, 1'000'100, 1'000'200); });  // the 41st
    EXPECT_EQ(session->clockOffset(), 0);  // (100 - 100) / 2 for the oldest of the rtt-200 samples
}

}  // namespace
}  // namespace pelix
