/*
 * Drives an Engine through its connect, routing, session, password and shutdown rules by handing
 * it encoded messages, then checks what it sends, reports and stores. In the fixture without a
 * real service, work runs on the engine queue, the main queue is pumped so that delegate reports
 * land in reports_, and outgoing messages are drained from a loop-back inbox. That order matters:
 * a report is not visible until the main queue has run, and draining uses up what was sent. Time
 * moves only when a test changes now_ or wallMs_. When a rendezvous binary is built in, a second
 * fixture runs two started engines against it, with real clocks and ticks.
 */
#include "core/session/engine.h"

#include "core/crypto/crypto_util.h"
#include "core/session/session_files.h"
#include "core/wire/device_id.h"
#include "core/wire/peer_messages.h"
#include "platform/pumped_main_queue.h"

#ifdef PELIX_RENDEZVOUS_BIN
#include "support/rendezvous_process.h"
#endif

#include "core/fakes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace pelix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One engine that is not started: nothing reaches it but what a test hands it on the engine queue,
// its clocks are the test's, and its sessions tick only when the test ticks them. Its service is an
// LoopbackInbox.
class EngineTest : public ::testing::Test {
protected:
    // The empty function makes make() skip its adjust step, so a test starts with the default
    // options unless it calls make() again.
    void SetUp() override { make({}); }
    void TearDown() override {
        // The engine works on the store, whose files are in dir_, so it ends before the directory
        // is removed.
        engine_.reset();
        fs::remove_all(dir_);
    }

    // Builds the store and engine anew, and may be called again within a test to change options,
    // which are given only at creation. The old engine goes before the old store because it was
    // created on a reference to that store. now_, wallMs_, reports_ and service_ carry over from
    // one engine to the next.
    void make(std::function<void(Options&)> adjust) {
        engine_.reset();
        store_.reset();
        // The process id and test name keep test processes running side by side out of each
        // other's directory; the removal below clears what an earlier run with the same name left.
        dir_ = fs::temp_directory_path() / ("pelix-engine-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        store_ = std::make_unique<ConfigStore>(dir_, std::make_unique<FakeCredentialStore>());
        Options options;
        options.server = service_.endpoint().description();
        options.allowWS = false;
        // Runs after the defaults are set, so a test can override them, as the WebSocket test does
        // with allowWS.
        if (adjust) adjust(options);
        engine_ = Engine::create(options, *store_, main_);
        // Both clocks read the fixture's atomics at each call, so a test moves time by assigning
        // to them, even while the engine queue is reading.
        engine_->setClocksForTest([this] { return now_.load(); }, [this] { return wallMs_.load(); });
        engine_->setManualTicksForTest();
        engine_->setDelegate(reports_);
    }

    // Read from the store rather than the engine, so it still works once the engine has been
    // reset.
    uint32_t ownId() { return store_->config([](AppConfig& c) { return c.deviceId; }); }

    // Plays the service's part: a REGISTERED carrying this machine's own code is handed straight
    // to the server link. Without it connect() is refused as offline and no CONNECT goes out.
    void goOnline() {
        RegisteredMessage m;
        m.deviceId = ownId();
        m.publicEndpoint = {0xCB007101, 40000};  // 203.0.113.1, as the service saw this machine
        onQueue([&] { engine_->server().handle(m.encode(), true); });
    }

    // Runs the engine-queue step, then the delegate reports it caused.
    template <class F>
    void step(F&& f) {
        // onQueue returns once f has run, so the reports f caused are already waiting when the
        // main queue is pumped. Calling only onQueue leaves them undelivered, and a check on
        // reports_ would see the old state.
        onQueue(std::forward<F>(f));
        main_.runDue();
    }

    std::vector<Bytes> sentToService() { return service_.drain(engine_->socket()); }

    // The CONNECT requests sent since the last look.
    std::vector<ConnectMessage> connectsSent() {
        // Draining takes messages of other types too, so a test that wants both CONNECT and, say,
        // INCOMING_ACK must drain once and filter twice.
        std::vector<ConnectMessage> out;
        for (const auto& p : ofType(sentToService(), ServiceType::CONNECT)) out.push_back(ConnectMessage::decode(p));
        return out;
    }

    Bytes introduction(uint8_t type, const RequestNonce& nonce, const SessionToken& token, uint32_t peer = 222333444,
                       PeerCandidates candidates = {}) {
        // INCOMING and PEER_INFO share this layout and differ only in the type byte. The key is
        // that of peerIdentity_, which also signs the HELLO in the routing test, and the default
        // peer number is that HELLO's device id; the two must agree for the session to accept it.
        IntroductionMessage m;
        m.type = type;
        m.nonce = nonce;
        m.token = token;
        m.peerId = peer;
        m.peerPublicKey = peerIdentity_.publicKey();
        m.candidates = std::move(candidates);
        return m.encode();
    }

    SessionToken token(uint8_t seed) {
        // Every byte is the seed, so different seeds give different tokens and the sid is easy to
        // foresee: seed 2 gives 0x02020202.
        SessionToken t{};
        t.fill(seed);
        return t;
    }

    // Connects (online) and returns the nonce of the CONNECT that went out.
    RequestNonce connectTo(uint32_t target, const std::string& password = "pw", bool remember = false) {
        // connect() is called from the test thread and does its work on the engine queue. The
        // empty step after it waits until that work is done; only then are the reports pumped and
        // the CONNECT looked for.
        engine_->connect(target, password, remember);
        onQueue([] {});
        main_.runDue();
        auto sent = connectsSent();
        // Exactly one also means that no earlier CONNECT was left undrained. If none came, an
        // all-zero nonce is returned so the test fails here instead of reading the back of an
        // empty vector.
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? RequestNonce{} : sent.back().nonce;
    }

    LoopbackInbox service_;
    fs::path dir_;
    std::unique_ptr<ConfigStore> store_;
    PumpedMainQueue main_;
    // Declared after the store and the main queue it was created with, so it is destroyed before
    // them even if TearDown did not reset it.
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
    // Microseconds: half a second is 500'000 in the resend test. Starting well above zero keeps a
    // real time apart from the 0 that lockedUntil() gives when there is no lock.
    std::atomic<uint64_t> now_{1000 * kSec};
    // Milliseconds of wall time, the stamp put into CONNECT and HELLO; it is independent of now_,
    // so moving one clock leaves the other still.
    std::atomic<uint64_t> wallMs_{1'800'000'000'000};
    Identity peerIdentity_;
};

// MARK: Service transports

TEST_F(EngineTest, OnlyAValidWebSocketURLOpensTheFallback) {
    struct Case {
        std::string ws;
        bool opens;
    };
    // Each refused row spoils one part of the URL: the port is too large, zero or holds a letter,
    // the host is missing, the path has a blank, or the scheme is missing. The last row needs no
    // listener on port 9, since only the attempt to open is checked, not a connection.
    const std::vector<Case> cases = {
        {"ws://127.0.0.1:99999/pelix-remote/ws", false},  // port out of range
        {"ws://127.0.0.1:0/pelix-remote/ws", false},
        {"ws://127.0.0.1:44x65/pelix-remote/ws", false},
        {"ws://:44165/pelix-remote/ws", false},
        {"ws://127.0.0.1:44165/pelix remote", false},
        {"127.0.0.1:44165", false},
        {"ws://127.0.0.1:9/pelix-remote/ws", true},
    };
    for (const auto& c : cases) {
        make([&](Options& o) {
            // With UDP off, the WebSocket is the only transport left for the link to try.
            o.allowUDP = false;
            o.allowWS = true;
            o.ws = c.ws;
        });
        ::testing::internal::CaptureStderr();
        // The link is begun and ticked by hand because the engine was never started. Both calls
        // run on the engine queue while stderr is captured, so the log holds the attempt by the
        // time it is read.
        onQueue([&] {
            engine_->server().beginForTest(now_);
            engine_->server().tick(now_);
        });
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("Máy chủ: mở WebSocket") != std::string::npos, c.opens) << c.ws << "\n" << log;
    }
}

// MARK: Routing

TEST_F(EngineTest, PeerPacketsAndRelayFramesAreRoutedOnlyWhenWellFormed) {
    LoopbackInbox viewer;
    // Builds a HELLO that the session can accept: it carries the session's token, the introduced
    // peer's id, the time on the engine's own wall clock and a signature by the introduced key.
    // The cases then spoil the packet or its envelope.
    auto hello = [&](const SessionToken& t) {
        HelloPacket h;
        h.token = t;
        h.deviceId = 222333444;
        h.ephemeralKey = KeyAgreement().publicKey();
        h.timeMs = wallMs_;
        h.sign(peerIdentity_);
        return h.encode();
    };
    // Encodes a proper viewer frame and then overwrites byte 17, the role, so that a case can
    // claim another role with all else unchanged. Role 0 is the viewer, 1 the host.
    auto relay = [](const SessionToken& t, uint8_t role, Bytes packet) {
        Bytes frame = RelayFrame::encode(t, RelayRole::viewer, packet);
        frame[17] = role;
        return frame;
    };
    // path is what the session must have learned from the packet; a dropped packet must leave it
    // empty as well as leaving the state alone.
    struct Case {
        const char* name;
        std::function<void(Engine&, const SessionToken&)> deliver;
        bool reachesSession;
        std::optional<PeerPath> path;
    };
    const PeerPath direct = PeerPath::direct(viewer.endpoint());
    const std::vector<Case> cases = {
        {"direct HELLO", [&](Engine& e, const SessionToken& t) { e.onPeerPacket(hello(t), direct); }, true, direct},
        {"control packet of 16 bytes",
         [&](Engine& e, const SessionToken& t) {
             Bytes p = hello(t);
             p.resize(16);
             e.onPeerPacket(p, direct);
         },
         false, std::nullopt},
        {"type 0x46",
         [&](Engine& e, const SessionToken& t) {
             Bytes p = hello(t);
             p[0] = 0x46;
             e.onPeerPacket(p, direct);
         },
         false, std::nullopt},
        {"relay frame from the viewer",
         [&](Engine& e, const SessionToken& t) { e.onServerMessage(relay(t, 0, hello(t))); }, true, PeerPath::relay()},
        {"relay frame claiming the host's role",
         [&](Engine& e, const SessionToken& t) { e.onServerMessage(relay(t, 1, hello(t))); }, false, std::nullopt},
        {"relay frame of another session",
         [&](Engine& e, const SessionToken& t) { e.onServerMessage(relay(token(0x77), 0, hello(t))); }, false,
         std::nullopt},
        {"relay frame of 18 bytes",
         [&](Engine& e, const SessionToken& t) {
             // The role is at index 17, so 18 bytes end right after it and no packet is left
             // inside the frame.
             Bytes f = relay(t, 0, hello(t));
             f.resize(18);
             e.onServerMessage(f);
         },
         false, std::nullopt},
    };
    uint8_t seed = 1;
    for (const auto& c : cases) {
        // A fresh token gives each case its own session in the same engine. All cases use one
        // viewer, so the bound per viewer may close older opening sessions meanwhile; that does no
        // harm, as only the newest is looked at.
        const SessionToken t = token(seed++);
        step([&] {
            // The introduction must come first: it makes the host session that the delivered
            // packet is matched to by token.
            engine_->onServerMessage(introduction(ServiceType::INCOMING, {}, t));
            c.deliver(*engine_, t);
        });
        auto session = onQueue([&] { return engine_->session(t); });
        ASSERT_TRUE(session) << c.name;
        const auto state = onQueue([&] { return session->state(); });
        // State auth is reached only through an accepted HELLO, so it tells a routed packet from a
        // dropped one.
        EXPECT_EQ(state == PeerSession::State::auth, c.reachesSession) << c.name;
        EXPECT_EQ(session->path(), c.path) << c.name;
    }
}

TEST_F(EngineTest, ShortDataPacketsAndThoseOfUnestablishedSessionsAreDropped) {
    const SessionToken t = token(9);
    step([&] { engine_->onServerMessage(introduction(ServiceType::INCOMING, {}, t)); });
    // The four nines after the type are the sid of token(9), so both packets name the session that
    // exists. They are dropped for its state or their length, not for an unknown sid. This one has
    // a single byte after the sid, the short one has none.
    Bytes data{PeerPacketType::DATA, 9, 9, 9, 9, 0};
    Bytes shortData{PeerPacketType::DATA, 9, 9, 9, 9};
    step([&] {
        auto session = engine_->session(t);
        // A failed ASSERT inside a lambda leaves only the lambda; here that is enough, as nothing
        // follows the step.
        ASSERT_TRUE(session);
        const auto before = session->state();
        engine_->onPeerPacket(shortData, PeerPath::relay());
        engine_->onPeerPacket(data, PeerPath::relay());
        engine_->onPeerPacket({}, PeerPath::relay());
        // The opening session goes on as it was: not ended, not moved on, and given no path.
        EXPECT_EQ(engine_->session(t), session);
        EXPECT_EQ(session->state(), before);
        EXPECT_FALSE(session->path());
    });
}

// MARK: Connect request

TEST_F(EngineTest, ConnectIsRefusedAtOnceForThisMachineOrWhileOffline) {
    // Both calls are made offline, yet the first gets the text about this machine's own code: that
    // check comes before the one for the connection.
    engine_->connect(ownId(), "pw", false);
    engine_->connect(123456789, "pw", false);
    onQueue([] {});
    main_.runDue();
    EXPECT_EQ(reports_->failures,
              (std::vector<std::string>{"Đây là mã của chính máy này.",
                                        "Chưa kết nối được máy chủ Pelix Remote. Kiểm tra mạng rồi thử lại."}));
    // A refusal sends nothing and leaves nothing pending, so no later tick can report a second
    // failure for it.
    EXPECT_TRUE(connectsSent().empty());
    EXPECT_FALSE(onQueue([&] { return engine_->connectPending(); }));
}

TEST_F(EngineTest, ConnectIsSignedResentAndGivenUp) {
    goOnline();
    const uint64_t start = now_;
    engine_->connect(123456789, "pw", false);
    onQueue([] {});
    main_.runDue();
    EXPECT_EQ(reports_->progress, std::vector<std::string>{"Đang tìm máy 123 456 789…"});
    // Taken before any tick, so this is the immediate first send, at offset 0 of the table below.
    auto first = connectsSent();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].deviceId, ownId());
    EXPECT_EQ(first[0].target, 123456789u);
    EXPECT_EQ(first[0].timestamp, wallMs_.load());
    EXPECT_TRUE(first[0].verify(engine_->identity().publicKey()));

    struct Tick {
        uint64_t at;
        size_t sent;
    };
    // Resent at the first tick more than 0.5 s after the previous send.
    for (Tick t : {Tick{100'000, 0}, Tick{500'000, 0}, Tick{600'000, 1}, Tick{1'100'000, 0}, Tick{1'200'000, 1},
                   Tick{11'900'000, 1}, Tick{12'000'000, 0}}) {
        now_ = start + t.at;
        step([&] { engine_->tick(now_); });
        auto sent = connectsSent();
        EXPECT_EQ(sent.size(), t.sent) << "at " << t.at;
        // Resends keep the first nonce, so an answer to whichever copy arrived still matches the
        // pending request.
        for (auto& m : sent) EXPECT_EQ(m.nonce, first[0].nonce);
    }
    EXPECT_TRUE(reports_->failures.empty());
    // The limit is passed only beyond 12 s: the last tick of the table, at exactly 12'000'000,
    // left the request pending, and one microsecond more ends it.
    now_ = start + 12'000'001;
    step([&] { engine_->tick(now_); });
    EXPECT_EQ(reports_->failures, std::vector<std::string>{"Máy chủ không trả lời. Kiểm tra mạng rồi thử lại."});
    EXPECT_FALSE(onQueue([&] { return engine_->connectPending(); }));
}

TEST_F(EngineTest, ConnectErrorReportsTheTextOfItsCode) {
    goOnline();
    struct Case {
        uint8_t code;
        std::string text;
    };
    // Codes 1 to 6 have texts of their own; 9 stands for a code without one, which falls back to a
    // general text showing the number.
    const std::vector<Case> cases = {
        {1, "Không có máy nào mang mã 123 456 789."},
        {2, "Máy 123 456 789 đang tắt hoặc chưa mở Pelix Remote."},
        {3, "Thử kết nối quá nhiều lần. Đợi một phút rồi thử lại."},
        {4, "Đây là mã của chính máy này."},
        {5, "Máy này chưa đăng ký xong với máy chủ. Thử lại sau vài giây."},
        {6, "Máy chủ không xác thực được máy này. Kiểm tra đồng hồ máy có đúng giờ không."},
        {9, "Máy chủ từ chối kết nối (mã 9)."},
    };
    for (const auto& c : cases) {
        reports_->failures.clear();
        // Each round needs a new request, because the error that ended the round before also
        // cleared the pending one.
        const RequestNonce nonce = connectTo(123456789);
        ConnectErrorMessage m;
        m.nonce = nonce;
        m.code = c.code;
        Bytes other = m.encode();
        // Byte 0 is the type, so flipping a bit in byte 1 changes the nonce and the error answers
        // some other request.
        other[1] ^= 1;
        Bytes truncated = m.encode();
        // Cuts the end off the message; an error that does not decode whole must not end the
        // request either.
        truncated.resize(17);
        step([&] {
            engine_->onServerMessage(other);
            engine_->onServerMessage(truncated);
        });
        // Had either bad message ended the request, the proper one sent next would find nothing
        // pending to report on.
        EXPECT_TRUE(reports_->failures.empty()) << int(c.code);
        step([&] { engine_->onServerMessage(m.encode()); });
        EXPECT_EQ(reports_->failures, std::vector<std::string>{c.text});
        EXPECT_FALSE(onQueue([&] { return engine_->connectPending(); }));
    }
}

TEST_F(EngineTest, PeerInfoOfThePendingConnectMakesTheViewerSession) {
    make([](Options& o) { o.forceRelay = true; });
    goOnline();
    // The second connect replaces the first as the pending request, so the first nonce becomes
    // stale although no answer to it has come.
    const RequestNonce stale = connectTo(123456789, "old");
    const RequestNonce nonce = connectTo(123456789, "secret", true);
    ASSERT_NE(stale, nonce);

    PeerCandidates candidates;
    candidates.publicEndpoint = IPv4Endpoint{0xCB007102, 5000};
    // An answer with the stale nonce names the same host as the pending request, so only the nonce
    // can tell them apart; it must make no session.
    step([&] { engine_->onServerMessage(introduction(ServiceType::PEER_INFO, stale, token(1), 123456789)); });
    EXPECT_EQ(onQueue([&] { return engine_->sessionCount(); }), 0u);

    reports_->progress.clear();
    step([&] {
        engine_->onServerMessage(introduction(ServiceType::PEER_INFO, nonce, token(2), 123456789, candidates));
        // The first PEER_INFO uses up the pending request. The repeat has the same nonce but
        // another token, and with nothing pending it must not make a second session, hence the
        // count of 1 and a single progress line.
        engine_->onServerMessage(introduction(ServiceType::PEER_INFO, nonce, token(3), 123456789, candidates));
    });
    EXPECT_EQ(onQueue([&] { return engine_->sessionCount(); }), 1u);
    EXPECT_FALSE(onQueue([&] { return engine_->connectPending(); }));
    EXPECT_EQ(reports_->progress, std::vector<std::string>{"Đang mở đường truyền…"});

    auto session = onQueue([&] { return engine_->session(token(2)); });
    ASSERT_TRUE(session);
    EXPECT_EQ(session->role, PeerSession::Role::viewer);
    EXPECT_EQ(session->peerId, 123456789u);
    // token(2) is filled with 0x02, so its four-byte sid is 0x02020202.
    EXPECT_EQ(session->sid, 0x02020202u);
    EXPECT_EQ(session->peerPublicKey, peerIdentity_.publicKey());
    EXPECT_TRUE(onQueue([&] { return session->forceRelay(); }));
    // No candidates were listed and the peer's public endpoint needs no subnet match, so it is the
    // only one to remain.
    EXPECT_EQ(onQueue([&] { return session->candidates(); }), std::vector<IPv4Endpoint>{*candidates.publicEndpoint});
    // No file factory was set, so the session gets the default implementation.
    EXPECT_TRUE(std::dynamic_pointer_cast<DefaultSessionFiles>(session->files));
}

TEST_F(EngineTest, ConnectAgainClosesTheOpenViewerSessionToThatHost) {
    goOnline();
    const RequestNonce nonce = connectTo(123456789);
    step([&] { engine_->onServerMessage(introduction(ServiceType::PEER_INFO, nonce, token(4), 123456789)); });
    // connectTo also checks that a new CONNECT goes out, so closing the old session does not stop
    // the new request.
    connectTo(123456789);
    EXPECT_EQ(reports_->closed, std::vector<std::string>{"Mở lại kết nối"});
    EXPECT_EQ(onQueue([&] { return engine_->sessionCount(); }), 0u);
}

TEST_F(EngineTest, CancelEndsThePendingConnectAndUnfinishedViewerSessions) {
    goOnline();
    const RequestNonce nonce = connectTo(123456789);
    // Sets up one unfinished session of each role. Cancelling must close the viewer one, which
    // this machine's user began, and keep the host one, which another machine asked for.
    step([&] {
        engine_->onServerMessage(introduction(ServiceType::PEER_INFO, nonce, token(5), 123456789));
        engine_->onServerMessage(introduction(ServiceType::INCOMING, {}, token(6)));
    });
    // A different host, so the open viewer session stays and both it and the new pending request
    // are there to be cancelled.
    connectTo(987654321);
    engine_->cancelConnect();
    // An empty step: it waits for the cancel to run on the engine queue, then delivers its
    // reports.
    step([] {});
    EXPECT_FALSE(onQueue([&] { return engine_->connectPending(); }));
    EXPECT_EQ(reports_->closed, std::vector<std::string>{"Đã huỷ"});
    EXPECT_TRUE(onQueue([&] { return engine_->session(token(6)) != nullptr; }));
    // 20 s is beyond the 12 s after which an unanswered request is given up, so a request that had
    // survived the cancel would report a failure on this tick.
    now_ = now_ + 20 * kSec;
    step([&] { engine_->tick(now_); });
    EXPECT_TRUE(reports_->failures.empty());
}

// MARK: Introductions and ends

TEST_F(EngineTest, IncomingIsAcknowledgedEveryTimeAndMakesOneHostSession) {
    RequestNonce nonce{};
    nonce.fill(0x42);
    const Bytes incoming = introduction(ServiceType::INCOMING, nonce, token(7));
    Bytes truncated = incoming;
    // One byte below the least size an introduction can have, so it cannot be decoded and gets no
    // acknowledgement.
    truncated.resize(IntroductionMessage::kMinSize - 1);
    step([&] {
        engine_->onServerMessage(incoming);
        engine_->onServerMessage(incoming);
        engine_->onServerMessage(truncated);
    });
    auto acks = ofType(sentToService(), ServiceType::INCOMING_ACK);
    // The repeat is acknowledged like the first copy, since the first acknowledgement may have
    // been lost, yet it finds the session already there and makes no other.
    ASSERT_EQ(acks.size(), 2u);
    for (auto& a : acks) EXPECT_EQ(IncomingAckMessage::decode(a).nonce, nonce);
    EXPECT_EQ(onQueue([&] { return engine_->sessionCount(); }), 1u);
    auto session = onQueue([&] { return engine_->session(token(7)); });
    EXPECT_EQ(session->role, PeerSession::Role::host);
    EXPECT_FALSE(onQueue([&] { return session->forceRelay(); }));
}

// Opening host sessions are bounded per viewer machine and in all. An introduction over a bound
// closes an older opening session rather than being refused, so that requests that never say
// hello cannot keep a real viewer out: first the sessions of the viewer machine holding the most,
// then the oldest.
TEST_F(EngineTest, OpeningSessionsMakeRoomForNewIntroductions) {
    using Intro = std::pair<uint8_t, uint32_t>;  // token seed, viewer machine
    struct Case {
        std::string name;
        std::vector<Intro> before;
        Intro arriving;
        uint8_t closed;  // token seed of the session that makes room
    };
    constexpr uint32_t kPeer = 300000000;
    std::vector<Intro> distinct, twoOfOne;
    // A full table in which each viewer holds one session, so age alone decides. The loop is bound
    // to the engine's constant and follows it if it changes.
    for (uint8_t i = 0; i < Engine::kMaxOpeningSessions; ++i) distinct.push_back({10 + i, kPeer + i});
    // Leaves two places for viewer 399999999, which fills the table with the seeds 40 and 41. The
    // seeds here must stay below 40 to keep tokens distinct, which holds while the maximum is at
    // most 32.
    for (uint8_t i = 0; size_t{i} + 2 < Engine::kMaxOpeningSessions; ++i) twoOfOne.push_back({10 + i, kPeer + i});
    twoOfOne.push_back({40, 399999999});
    twoOfOne.push_back({41, 399999999});
    // In the first case the third session of one viewer closes its first, far from a full table.
    // In the last, seed 40 is younger than all the single sessions but is closed before them,
    // because its viewer holds two; of those two it is the older.
    const std::vector<Case> cases = {
        {"one viewer's oldest makes room for its newest", {{1, kPeer}, {2, kPeer}}, {3, kPeer}, 1},
        {"a full table closes its oldest", distinct, {50, 388888888}, 10},
        {"a full table closes first from the viewer holding most", twoOfOne, {50, 388888888}, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine gives each case an empty table. reports_ is shared with the engine before
        // it, so its list is cleared as well.
        make({});
        reports_->closed.clear();
        auto arrive = [&](const Intro& intro) {
            now_ += kSec;  // each session a second younger than the one before
            step([&] {
                engine_->onServerMessage(
                    introduction(ServiceType::INCOMING, {}, token(intro.first), intro.second));
            });
        };
        for (const auto& intro : c.before) arrive(intro);
        // The sessions set up beforehand must fit without any closing, or the closing checked
        // below could belong to them.
        EXPECT_TRUE(reports_->closed.empty());
        arrive(c.arriving);
        // The arriving introduction is acknowledged like the rest, and the session count stays
        // what it was because one closed as one came in.
        EXPECT_EQ(ofType(sentToService(), ServiceType::INCOMING_ACK).size(), c.before.size() + 1);
        EXPECT_EQ(onQueue([&] { return engine_->sessionCount(); }), c.before.size());
        EXPECT_TRUE(onQueue([&] { return engine_->session(token(c.arriving.first)) != nullptr; }));
        EXPECT_FALSE(onQueue([&] { return engine_->session(token(c.closed)) != nullptr; }));
        EXPECT_EQ(reports_->closed, std::vector<std::string>{"Nhường chỗ cho lời xin kết nối mới"});
    }
}

TEST_F(EngineTest, SessionEndClosesTheNamedSession) {
    step([&] { engine_->onServerMessage(introduction(ServiceType::INCOMING, {}, token(8))); });
    SessionEndMessage end;
    end.token = token(8);
    end.reason = 200;
    Bytes truncated = end.encode();
    // Cut short, the message still starts with the type and part or all of the right token, but
    // must not close the session.
    truncated.resize(17);
    SessionEndMessage other;
    // Well formed, but for a token no session has; the existing session must stay.
    other.token = token(0x55);
    step([&] {
        engine_->onServerMessage(truncated);
        engine_->onServerMessage(other.encode());
    });
    EXPECT_TRUE(reports_->closed.empty());
    step([&] { engine_->onServerMessage(end.encode()); });
    EXPECT_EQ(reports_->closed, std::vector<std::string>{"Máy chủ đã kết thúc phiên"});
    EXPECT_EQ(onQueue([&] { return engine_->sessionCount(); }), 0u);
}

// MARK: Candidates

TEST(UsableCandidates, FollowTheSubnetLoopbackAndSharedAddressRules) {
    // Dereferences the parse result directly, so each text in the table must be a valid address;
    // port 0 is the default when a text names none.
    const auto ep = [](const char* text) { return *IPv4Endpoint::parse(text, 0); };
    const std::vector<LocalInterface> lan = {{0xC0A80105, 0xFFFFFF00, "eth0"}};  // 192.168.1.5/24
    // publicEndpoint and listed describe the peer, ownPublic this machine. The order of expected
    // matters, since whole vectors are compared.
    struct Case {
        const char* name;
        std::optional<IPv4Endpoint> publicEndpoint;
        std::vector<IPv4Endpoint> listed;
        std::optional<IPv4Endpoint> ownPublic;
        bool loopback;
        std::vector<IPv4Endpoint> expected;
    };
    const std::vector<Case> cases = {
        {"nothing", std::nullopt, {}, std::nullopt, false, {}},
        {"same subnet only, then the public endpoint",
         ep("203.0.113.9:7000"),
         {ep("192.168.1.20:5000"), ep("10.0.0.3:5000")},
         ep("198.51.100.1:1"),
         false,
         {ep("192.168.1.20:5000"), ep("203.0.113.9:7000")}},
        {"shared public address lets every listed candidate in",
         ep("203.0.113.9:7000"),
         {ep("10.0.0.3:5000"), ep("172.16.4.4:6000")},
         ep("203.0.113.9:1234"),
         false,
         {ep("10.0.0.3:5000"), ep("172.16.4.4:6000"), ep("203.0.113.9:7000")}},
        {"loop-back copies first, duplicates once",
         ep("192.168.1.20:5000"),
         {ep("192.168.1.20:5000"), ep("10.0.0.3:5000"), ep("192.168.1.21:5000")},
         std::nullopt,
         true,
         {ep("127.0.0.1:5000"), ep("192.168.1.20:5000"), ep("192.168.1.21:5000")}},
        {"no own public endpoint: nothing is shared", ep("203.0.113.9:7000"), {ep("10.0.0.3:5000")}, std::nullopt,
         false, {ep("203.0.113.9:7000")}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Engine::usableCandidates(c.publicEndpoint, c.listed, lan, c.ownPublic, c.loopback), c.expected)
            << c.name;
    }
}

// MARK: Password proof state

TEST_F(EngineTest, LockOutGrowsFromTheFifthWrongPassword) {
    struct Row {
        int failure;
        double seconds;
    };
    // From the fifth failure the time is 30 s, doubled for each further one: the ninth gives 480.
    // The tenth would give 960 and is capped at 900, where it stays.
    const std::vector<Row> rows = {{1, 0},   {2, 0},   {3, 0},   {4, 0},   {5, 30},  {6, 60},
                                   {7, 120}, {8, 240}, {9, 480}, {10, 900}, {11, 900}, {40, 900}};
    for (const auto& row : rows) EXPECT_EQ(Engine::lockoutSeconds(row.failure), row.seconds) << row.failure;

    onQueue([&] {
        for (int n = 1; n <= 11; ++n) {
            // Moving the clock before each failure shows that the lock counts from the latest one:
            // the fifth falls 35 microseconds after the start and locks until 30 s after that
            // moment.
            now_ = now_ + 7;
            engine_->recordAuthFailure();
            const double expected = Engine::lockoutSeconds(n);
            EXPECT_EQ(engine_->authFailures(), n);
            // 0 means no lock, not a lock that ends at time zero, so it must not have now_ added.
            EXPECT_EQ(engine_->lockedUntil(), expected == 0 ? 0 : now_ + static_cast<uint64_t>(expected * kSec)) << n;
        }
        engine_->clearAuthFailures();
        EXPECT_EQ(engine_->authFailures(), 0);
        EXPECT_EQ(engine_->lockedUntil(), 0u);
        // Counts as a first failure again. Had only the lock been cleared and not the count, this
        // would be the twelfth and lock for 900 s.
        engine_->recordAuthFailure();
        EXPECT_EQ(engine_->lockedUntil(), 0u);
    });
}

TEST_F(EngineTest, RememberedHostsAreMostRecentFirstAndKeepTheirNames) {
    const Bytes key(32, 0xAB);
    onQueue([&] {
        // 21 hosts are one more than the list keeps, so 100000001, the least recent, is dropped.
        for (uint32_t id = 100000001; id <= 100000021; ++id) engine_->rememberHost(id, key, "pw", false);
    });
    engine_->setHostName(100000005, "Văn phòng");
    // Remembering a known host updates its entry and moves it to the front, so the count stays 20.
    // Key and password are replaced, while the name set above is kept, as this call carries none.
    onQueue([&] { engine_->rememberHost(100000005, Bytes(32, 0xCD), "mới", true); });
    auto hosts = store_->config([](AppConfig& c) { return c.knownHosts; });
    ASSERT_EQ(hosts.size(), 20u);
    EXPECT_EQ(hosts.front().id, 100000005u);
    EXPECT_EQ(hosts.front().name, "Văn phòng");
    EXPECT_EQ(hosts.front().password, "mới");
    EXPECT_EQ(hosts.front().publicKey, CryptoUtil::base64Encode(Bytes(32, 0xCD)));
    EXPECT_EQ(hosts[1].id, 100000021u);
    EXPECT_EQ(hosts.back().id, 100000002u);  // the first one fell off
    // Remembered with false, so the password that was passed in is not stored.
    EXPECT_EQ(hosts[1].password, std::nullopt);

    // Passing false for a host whose password is stored erases it, although the same password is
    // given again.
    onQueue([&] { engine_->rememberHost(100000005, Bytes(32, 0xCD), "mới", false); });
    EXPECT_EQ(store_->config([](AppConfig& c) { return c.knownHosts.front().password; }), std::nullopt);
}

TEST_F(EngineTest, PinnedKeyIsTheRememberedKeyWhenItDecodes) {
    store_->config([](AppConfig& c) {
        c.knownHosts = {KnownHost{111111111, CryptoUtil::base64Encode(Bytes(32, 1)), {}, 0, {}},
                        KnownHost{222222222, "not base64!", {}, 0, {}}};
    });
    onQueue([&] {
        // An entry whose key is not Base64 gives the same result as a host that was never
        // remembered: no pinned key.
        EXPECT_EQ(engine_->pinnedKey(111111111), Bytes(32, 1));
        EXPECT_EQ(engine_->pinnedKey(222222222), std::nullopt);
        EXPECT_EQ(engine_->pinnedKey(333333333), std::nullopt);
    });
}

TEST_F(EngineTest, HostPasswordKeyIsDerivedOncePerPasswordAndSalt) {
    const Bytes salt(16, 7);
    store_->config([&](AppConfig& c) {
        c.password = "abc";
        c.passwordSalt = CryptoUtil::base64Encode(salt);
    });
    auto first = onQueue([&] { return engine_->hostPasswordKey(); });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->salt, salt);
    EXPECT_EQ(first->iterations, Engine::kdfIterations);
    EXPECT_EQ(first->key, CryptoUtil::pbkdf2("abc", salt, Engine::kdfIterations));
    // The counter tells a cached key from one derived anew, which comparing keys cannot do, as
    // both would be equal.
    const auto derivations = [&] { return onQueue([&] { return engine_->passwordKeyDerivations(); }); };
    EXPECT_EQ(derivations(), 1u);

    // The same password and salt again: the cached key, no new derivation.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(onQueue([&] { return engine_->hostPasswordKey(); })->key, first->key);
    EXPECT_EQ(derivations(), 1u);

    // One letter differs and the salt does not, so the password must be part of what the cache is
    // matched on.
    store_->config([](AppConfig& c) { c.password = "abd"; });
    auto changed = onQueue([&] { return engine_->hostPasswordKey(); });
    EXPECT_EQ(changed->key, CryptoUtil::pbkdf2("abd", salt, Engine::kdfIterations));
    EXPECT_EQ(derivations(), 2u);

    // Not Base64: sixteen zero bytes. Base64 of another length: no key at all, since no reply
    // could carry that salt.
    store_->config([](AppConfig& c) { c.passwordSalt = "%%%"; });
    EXPECT_EQ(onQueue([&] { return engine_->hostPasswordKey(); })->salt, Bytes(16, 0));
    store_->config([](AppConfig& c) { c.passwordSalt = CryptoUtil::base64Encode(Bytes(15, 1)); });
    // Fifteen bytes are valid Base64 content, so they are not replaced by zeros as unreadable text
    // is; the result is empty and callers must be ready for that.
    EXPECT_FALSE(onQueue([&] { return engine_->hostPasswordKey(); }));
}

// The cached key belongs to one password and one salt: a new salt with the same password must give
// the key of the password under that salt, not the cached key beside the new salt.
TEST_F(EngineTest, ChangedSaltGivesTheKeyOfThePasswordUnderIt) {
    const Bytes first(16, 7), second(16, 8);
    struct Step {
        const char* what;
        std::string saltText;
        Bytes salt;
    };
    // The last step returns to a salt used before, with two others in between, so a cache must
    // give the right key again however much it has kept.
    const std::vector<Step> steps = {
        {"first salt", CryptoUtil::base64Encode(first), first},
        {"another salt", CryptoUtil::base64Encode(second), second},
        {"not Base64: sixteen zero bytes", "%%%", Bytes(16, 0)},
        {"the first salt again", CryptoUtil::base64Encode(first), first},
    };
    store_->config([](AppConfig& c) { c.password = "abc"; });
    Bytes previous;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        store_->config([&](AppConfig& c) { c.passwordSalt = step.saltText; });
        auto key = onQueue([&] { return engine_->hostPasswordKey(); });
        ASSERT_TRUE(key);
        EXPECT_EQ(key->salt, step.salt);
        EXPECT_EQ(key->key, CryptoUtil::pbkdf2("abc", step.salt, Engine::kdfIterations));
        // Neighbouring steps have different salts, so equal keys would mean a stale cache. On the
        // first step previous is still empty and the check holds by itself.
        EXPECT_NE(key->key, previous);
        previous = key->key;
    }
}

// MARK: Ending

// The pacer and the file queues send relayed batches until their sessions are gone, which is while
// the engine ends on its queue: the link they send through stays until the engine's members go.
TEST_F(EngineTest, EndingWhileAnotherThreadSendsRelayedBatches) {
    goOnline();
    // Owns the sending thread. The destructor raises stop before joining, since joining first
    // would wait for ever on a loop that nobody ends.
    struct Sender {
        std::atomic<bool> stop{false};
        std::atomic<size_t> batches{0};
        std::thread thread;
        ~Sender() {
            stop = true;
            thread.join();
        }
    };
    auto sender = std::make_shared<Sender>();
    const SessionToken relayed = token(7);
    // The thread takes plain pointers on purpose: a shared one to the engine would keep it from
    // ending, and one to the Sender would keep its destructor, which stops the loop, from ever
    // running.
    sender->thread = std::thread([engine = engine_.get(), s = sender.get(), relayed] {
        const std::vector<Bytes> batch(4, Bytes(64, 0x50));
        while (!s->stop) {
            engine->sendPeerBatch(batch, PeerPath::relay(), relayed, PeerSession::Role::host);
            ++s->batches;
        }
    });
    // The sender stops, and is joined, as the engine's media factory goes: after the ending on the
    // engine queue, before the link and the socket.
    engine_->setSessionMediaFactory([sender](const std::shared_ptr<PeerSession>&) { return nullptr; });
    while (sender->batches.load() < 100) std::this_thread::yield();
    // The factory's copy is now the last reference, so resetting the engine runs ~Sender. If the
    // test kept its own, the thread would go on calling an engine that is already destroyed.
    sender.reset();
    engine_.reset();

    // Looked for after the engine is gone: the size is one relay header plus a 64-byte packet, and
    // the token shows that the frame came from this sender.
    auto frame = service_.waitFor([&](const Bytes& p) {
        return p.size() == RelayFrame::kHeaderSize + 64 && RelayFrame::decode(p).token == relayed;
    });
    EXPECT_TRUE(frame);
}

// The link answers for a machine code only while the engine lives: a REGISTERED for this machine's
// code that reaches a link left over from an ended engine confirms nothing.
TEST_F(EngineTest, LinkLeftAfterTheEngineHasNoMachineCode) {
    // A reference of the test's own keeps the link alive past the engine.
    auto link = engine_->server().shared_from_this();
    RegisteredMessage m;
    m.deviceId = ownId();
    m.publicEndpoint = {0xCB007101, 40000};
    engine_.reset();
    onQueue([&] {
        // The same message that brings the link online in goOnline(). The machine code in it is
        // still right, so only the missing engine can keep it from being confirmed.
        link->handle(m.encode(), true);
        EXPECT_FALSE(link->status().isOnline());
        EXPECT_FALSE(link->publicEndpoint());
        // Lets go of the test's reference on the engine queue, where the link is used, instead of
        // at the end of the test on another thread.
        link.reset();
    });
}

// MARK: Through the real service

#ifdef PELIX_RENDEZVOUS_BIN
// Two started engines in this process find each other through pelix-rendezvous, punch over
// loop-back, run the whole handshake and become established, or hear the service's refusal.
class ServiceConnectTest : public ::testing::Test {
protected:
    // The engine is declared after the store it works on, so it is destroyed first. online is set
    // by OnlineReports and read by the test through runUntil.
    struct Machine {
        fs::path dir;
        std::unique_ptr<ConfigStore> store;
        std::shared_ptr<Engine> engine;
        std::shared_ptr<Reports> reports = std::make_shared<Reports>();
        bool online = false;
    };
    struct OnlineReports : Reports {
        // A plain pointer into the Machine, to be set before the engine can report; the Machine
        // must outlive its engine's reports.
        bool* online = nullptr;
        void engineServerStatus(Engine&, ServerLink::Status s) override { *online = s.isOnline(); }
    };

    void start(Machine& m, const std::string& name) {
        m.dir = fs::temp_directory_path() / ("pelix-svc-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(m.dir);
        m.store = std::make_unique<ConfigStore>(m.dir, std::make_unique<FakeCredentialStore>());
        Options o;
        o.server = service_.udpServer();
        o.ws = service_.wsUrl();
        // Both engines run on this host, so loop-back copies of the candidates are wanted for the
        // punch to succeed.
        o.loopback = true;
        m.engine = Engine::create(o, *m.store, main_);
        auto reports = std::make_shared<OnlineReports>();
        reports->online = &m.online;
        m.reports = reports;
        // The delegate is in place before start(), so the first change to online cannot be missed.
        m.engine->setDelegate(reports);
        m.engine->start();
    }
    void TearDown() override {
        // Both engines end here, while the service and the main queue they use still exist.
        for (Machine* m : {&host_, &viewer_}) {
            m->engine.reset();
            fs::remove_all(m->dir);
        }
    }

    RendezvousProcess service_;
    PumpedMainQueue main_;
    Machine host_, viewer_;
};

TEST_F(ServiceConnectTest, ViewerAndHostBecomeEstablished) {
    start(host_, "host");
    start(viewer_, "viewer");
    // Status reports arrive through the main queue, so the flags can change only while runUntil
    // pumps it.
    ASSERT_TRUE(main_.runUntil([&] { return host_.online && viewer_.online; }, 20s));
    const uint32_t hostId = host_.store->config([](AppConfig& c) { return c.deviceId; });
    const std::string password = host_.store->config([](AppConfig& c) { return c.password; });

    // Picks a neighbouring code that no machine is expected to have. If the host has 999999999,
    // adding one would need ten digits, so one is subtracted and 999999998 is used.
    viewer_.engine->connect(hostId + 1 == 1'000'000'000 ? hostId - 1 : hostId + 1, password, false);
    ASSERT_TRUE(main_.runUntil([&] { return !viewer_.reports->failures.empty(); }, 20s));
    // rfind with position 0 gives 0 only if the text starts with the phrase; the code after it
    // varies from run to run.
    EXPECT_EQ(viewer_.reports->failures.back().rfind("Không có máy nào mang mã", 0), 0u)
        << viewer_.reports->failures.back();

    // Drops the line of the refused attempt, so that the list below shows the second attempt
    // alone.
    viewer_.reports->progress.clear();
    viewer_.engine->connect(hostId, password, true);
    // Waits for both ends, since viewer and host become established at different moments.
    ASSERT_TRUE(main_.runUntil(
        [&] { return !viewer_.reports->connected.empty() && !host_.reports->started.empty(); }, 30s))
        << (viewer_.reports->failures.empty() ? "" : viewer_.reports->failures.back());
    // The whole sequence in order. The third line says the path is direct, so a connection that
    // fell back to the relay would fail here.
    EXPECT_EQ(viewer_.reports->progress,
              (std::vector<std::string>{"Đang tìm máy " + formatDeviceId(hostId) + "…", "Đang mở đường truyền…",
                                        "Đã nối thẳng, đang xác thực…", "Đang kiểm tra mật khẩu…"}));
    auto hosts = viewer_.store->config([](AppConfig& c) { return c.knownHosts; });
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].id, hostId);
    EXPECT_EQ(hosts[0].password, password);
    // The viewer remembers the key the host really has, which is what pinnedKey() will give for
    // this host next time.
    EXPECT_EQ(hosts[0].publicKey, CryptoUtil::base64Encode(host_.engine->identity().publicKey()));

    // The text given here travels to the other end: the host's report names the viewer's code and
    // quotes it.
    viewer_.engine->closeAll("Thôi");
    ASSERT_TRUE(main_.runUntil([&] { return !host_.reports->closed.empty(); }, 20s));
    EXPECT_EQ(host_.reports->closed.back(),
              "Máy " + formatDeviceId(viewer_.store->config([](AppConfig& c) { return c.deviceId; })) + " báo: Thôi");
}
#endif

}  // namespace
}  // namespace pelix
