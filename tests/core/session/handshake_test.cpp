#include "core/crypto/crypto_util.h"
#include "core/session/engine.h"
#include "core/session/peer_session.h"
#include "core/session/session_files.h"
#include "core/wire/device_id.h"
#include "core/wire/peer_messages.h"
#include "platform/pumped_main_queue.h"

#include "core/fakes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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
using State = PeerSession::State;
using Role = PeerSession::Role;

// A relay frame carrying a peer packet of the type.
bool relays(const Bytes& frame, uint8_t type) {
    return frame.size() > RelayFrame::kHeaderSize && frame[0] == ServiceType::RELAY && frame[RelayFrame::kHeaderSize] == type;
}

// A hub that records what its session hands it.
struct RecordingFiles : SessionFiles {
    void handleChannel(uint8_t type, Bytes body, uint64_t = 0) override {
        std::lock_guard g(lock);
        channel.emplace_back(type, std::move(body));
    }
    void handleMessage(uint8_t type, Bytes body) override {
        std::lock_guard g(lock);
        messages.emplace_back(type, std::move(body));
    }
    void sessionClosed(const std::string& reason) override {
        std::lock_guard g(lock);
        closed.push_back(reason);
    }
    std::mutex lock;
    std::vector<std::pair<uint8_t, Bytes>> channel, messages;
    std::vector<std::string> closed;
};

// Started engines in this process, each on its own loop-back socket, with the test's clocks; their
// sessions tick only when the test ticks them. Sessions are made directly, as the service's
// introductions would make them, so both halves of the handshake run for real over loop-back.
class HandshakeTest : public ::testing::Test {
protected:
    struct Machine {
        fs::path dir;
        std::unique_ptr<ConfigStore> store;
        std::shared_ptr<Engine> engine;
        std::shared_ptr<Reports> reports = std::make_shared<Reports>();
        std::shared_ptr<RecordingFiles> files;  // the hub of the newest session
        uint32_t id = 0;
        IPv4Endpoint endpoint;
        Bytes publicKey() const { return engine->identity().publicKey(); }
    };

    struct Pair {
        std::shared_ptr<PeerSession> host, viewer;
    };

    void TearDown() override {
        for (auto& m : machines_) m->engine.reset();
        for (auto& m : machines_) fs::remove_all(m->dir);
    }

    Machine& machine(const std::string& name) {
        auto m = std::make_unique<Machine>();
        m->dir = fs::temp_directory_path() / ("pelix-hs-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                                              name + std::to_string(machines_.size()));
        fs::remove_all(m->dir);
        m->store = std::make_unique<ConfigStore>(m->dir, std::make_unique<FakeCredentialStore>());
        Options options;
        options.server = service_.endpoint().description();
        options.allowWS = false;
        m->engine = Engine::create(options, *m->store, main_);
        m->engine->setClocksForTest([this] { return now_.load(); }, [this] { return wallMs_.load(); });
        m->engine->setManualTicksForTest();
        m->engine->setDelegate(m->reports);
        Machine* raw = m.get();
        m->engine->setSessionFilesFactory([raw](const std::shared_ptr<PeerSession>&) {
            raw->files = std::make_shared<RecordingFiles>();
            return raw->files;
        });
        m->engine->start();
        m->id = m->store->config([](AppConfig& c) { return c.deviceId; });
        m->endpoint = {kLoopback, m->engine->socket().port()};
        machines_.push_back(std::move(m));
        return *machines_.back();
    }

    std::string passwordOf(Machine& m) { return m.store->config([](AppConfig& c) { return c.password; }); }

    static SessionToken newToken() {
        SessionToken t{};
        const Bytes r = CryptoUtil::random(t.size());
        std::copy(r.begin(), r.end(), t.begin());
        return t;
    }

    std::shared_ptr<PeerSession> open(Machine& m, Role role, const SessionToken& token, Machine* peer, uint32_t peerId,
                                      Bytes peerKey, std::vector<IPv4Endpoint> candidates,
                                      std::optional<std::string> password = std::nullopt, bool remember = false) {
        PeerSession::Setup s;
        s.role = role;
        s.token = token;
        s.peerId = peer ? peer->id : peerId;
        s.peerPublicKey = peer ? peer->publicKey() : std::move(peerKey);
        s.candidates = std::move(candidates);
        s.password = std::move(password);
        s.rememberPassword = remember;
        return onQueue([&] {
            auto session = m.engine->openSession(std::move(s));
            session->start();
            return session;
        });
    }

    Pair pair(Machine& host, Machine& viewer, const std::string& password, bool remember = false) {
        const SessionToken token = newToken();
        Pair p;
        p.host = open(host, Role::host, token, &viewer, 0, {}, {viewer.endpoint});
        p.viewer = open(viewer, Role::viewer, token, &host, 0, {}, {host.endpoint}, password, remember);
        return p;
    }

    // Ticks the sessions that are still on their way and runs the delegate reports until `done`.
    // The clock stands still: over loop-back the first punch burst is answered, so nothing needs
    // time to pass, and a slow derivation on a loaded machine never meets a time-out. Established
    // sessions are left alone, so no keep-alive is on its way when a test begins.
    bool drive(const std::vector<std::shared_ptr<PeerSession>>& sessions, const std::function<bool()>& done,
               std::chrono::seconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            onQueue([&] {
                for (auto& s : sessions) {
                    if (s->state() != State::established) s->tick(now_);
                }
            });
            main_.runDue();
            if (done()) {
                // What the last steps reported is delivered before the test looks.
                onQueue([] {});
                main_.runDue();
                return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    static State stateOf(const std::shared_ptr<PeerSession>& s) {
        return onQueue([&] { return s->state(); });
    }

    bool establish(const Pair& p) {
        return drive({p.host, p.viewer}, [&] {
            return (stateOf(p.host) == State::established && stateOf(p.viewer) == State::established) ||
                   stateOf(p.viewer) == State::closed;
        });
    }

    // Ticks until the viewer's password derivation has finished and its AUTH is out (or it closed).
    bool untilViewerAnswered(const std::shared_ptr<PeerSession>& viewer) {
        return drive({viewer}, [&] {
            const State s = stateOf(viewer);
            return s == State::auth || s == State::closed;
        });
    }

    // Hands a peer packet to an engine as if it had arrived by `via`.
    static void deliver(Machine& m, const Bytes& packet, const PeerPath& via) {
        onQueue([&] { m.engine->onPeerPacket(packet, via); });
    }

    Bytes hello(const SessionToken& token, const Identity& identity, uint32_t id, ByteView eph, uint64_t timeMs) {
        HelloPacket h;
        h.token = token;
        h.deviceId = id;
        h.ephemeralKey = Bytes(eph.begin(), eph.end());
        h.timeMs = timeMs;
        h.sign(identity);
        return h.encode();
    }

    LoopbackInbox service_;
    PumpedMainQueue main_;
    std::vector<std::unique_ptr<Machine>> machines_;
    std::atomic<uint64_t> now_{1000 * kSec};
    std::atomic<uint64_t> wallMs_{1'800'000'000'000};
};

// MARK: Both halves

TEST_F(HandshakeTest, RightPasswordEstablishesBothSidesWithTheSameKeys) {
    Machine& host = machine("host");
    Machine& viewer = machine("viewer");
    auto p = pair(host, viewer, passwordOf(host), true);
    ASSERT_TRUE(establish(p)) << (viewer.reports->failures.empty() ? "" : viewer.reports->failures.back());
    ASSERT_EQ(stateOf(p.viewer), State::established) << viewer.reports->failures.back();

    onQueue([&] {
        ASSERT_TRUE(p.host->keys() && p.viewer->keys());
        EXPECT_EQ(p.host->keys()->v2h, p.viewer->keys()->v2h);
        EXPECT_EQ(p.host->keys()->h2v, p.viewer->keys()->h2v);
        EXPECT_EQ(p.host->keys()->transcript, p.viewer->keys()->transcript);
        EXPECT_TRUE(p.host->crypto() && p.viewer->crypto());
        EXPECT_EQ(host.engine->establishedSession(p.host->sid), p.host);
    });
    EXPECT_EQ(p.host->path(), PeerPath::direct(viewer.endpoint));
    EXPECT_EQ(p.viewer->path(), PeerPath::direct(host.endpoint));
    EXPECT_EQ(viewer.reports->progress,
              (std::vector<std::string>{"Đã nối thẳng, đang xác thực…", "Đang kiểm tra mật khẩu…"}));
    ASSERT_TRUE(main_.runUntil([&] { return !viewer.reports->connected.empty() && !host.reports->started.empty(); }, 10s));
    EXPECT_EQ(viewer.reports->connected.front(), p.viewer);
    EXPECT_EQ(host.reports->started.front(), p.host);

    const auto hosts = viewer.store->config([](AppConfig& c) { return c.knownHosts; });
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].id, host.id);
    EXPECT_EQ(hosts[0].publicKey, CryptoUtil::base64Encode(host.publicKey()));
    EXPECT_EQ(hosts[0].password, passwordOf(host));
}

TEST_F(HandshakeTest, WrongPasswordIsRefusedAndCounted) {
    Machine& host = machine("host");
    Machine& viewer = machine("viewer");
    auto p = pair(host, viewer, "wrong");
    ASSERT_TRUE(establish(p));
    EXPECT_EQ(viewer.reports->failures, std::vector<std::string>{"Sai mật khẩu."});
    EXPECT_EQ(viewer.reports->closed, std::vector<std::string>{"Sai mật khẩu."});
    EXPECT_TRUE(viewer.store->config([](AppConfig& c) { return c.knownHosts.empty(); }));
    EXPECT_EQ(onQueue([&] { return host.engine->authFailures(); }), 1);
    EXPECT_EQ(p.host->crypto(), nullptr);

    // The host's session lives 2 s more, then closes by itself.
    const uint64_t closeAt = onQueue([&] { return p.host->closeAt(); });
    ASSERT_NE(closeAt, 0u);
    now_ = closeAt - 1;
    onQueue([&] { p.host->tick(now_); });
    main_.runDue();
    EXPECT_TRUE(host.reports->closed.empty());
    now_ = closeAt;
    onQueue([&] { p.host->tick(now_); });
    main_.runDue();
    EXPECT_EQ(host.reports->closed, std::vector<std::string>{"Sai mật khẩu"});
}

TEST_F(HandshakeTest, LockOutIsAnnouncedInWholeSecondsRoundedUp) {
    Machine& host = machine("host");
    Machine& viewer = machine("viewer");
    struct Case {
        uint64_t left;
        std::string text;
    };
    const std::vector<Case> cases = {
        {29'400 * kMs, "Máy đích tạm khoá vì nhập sai mật khẩu nhiều lần. Thử lại sau 30 giây."},
        {200 * kMs, "Máy đích tạm khoá vì nhập sai mật khẩu nhiều lần. Thử lại sau 1 giây."},
    };
    for (const auto& c : cases) {
        viewer.reports->failures.clear();
        onQueue([&] {
            host.engine->clearAuthFailures();
            for (int i = 0; i < 5; ++i) host.engine->recordAuthFailure();
        });
        now_ = onQueue([&] { return host.engine->lockedUntil(); }) - c.left;
        auto p = pair(host, viewer, passwordOf(host));
        ASSERT_TRUE(establish(p));
        EXPECT_EQ(viewer.reports->failures, std::vector<std::string>{c.text});
        EXPECT_EQ(onQueue([&] { return host.engine->authFailures(); }), 5);  // not counted during a lock-out
        EXPECT_EQ(onQueue([&] { return p.host->closeAt(); }), now_ + 2 * kSec);
    }

    // Once it has ended, the right password goes through and clears the count.
    now_ = onQueue([&] { return host.engine->lockedUntil(); });
    auto p = pair(host, viewer, passwordOf(host));
    ASSERT_TRUE(establish(p));
    EXPECT_EQ(stateOf(p.viewer), State::established);
    EXPECT_EQ(onQueue([&] { return host.engine->authFailures(); }), 0);
    EXPECT_EQ(onQueue([&] { return host.engine->lockedUntil(); }), 0u);
}

TEST_F(HandshakeTest, OneControllerAtATime) {
    Machine& host = machine("host");
    Machine& first = machine("first");
    Machine& second = machine("second");
    auto a = pair(host, first, passwordOf(host));
    ASSERT_TRUE(establish(a));
    onQueue([&] { host.engine->recordAuthFailure(); });

    auto b = pair(host, second, passwordOf(host));
    ASSERT_TRUE(establish(b));
    EXPECT_EQ(second.reports->failures, std::vector<std::string>{"Máy đích đang được người khác điều khiển."});
    EXPECT_EQ(onQueue([&] { return host.engine->authFailures(); }), 1);  // neither raised nor reset
    EXPECT_EQ(stateOf(a.host), State::established);
}

TEST_F(HandshakeTest, RepeatedAuthGetsTheSameResultAndNoNewCipher) {
    Machine& host = machine("host");
    Machine& viewer = machine("viewer");
    auto p = pair(host, viewer, passwordOf(host));
    ASSERT_TRUE(establish(p));
    CryptoSession* cipher = p.host->crypto();
    const SessionKeys keys = *onQueue([&] { return p.host->keys(); });

    LoopbackInbox other;
    p.host->setPath(PeerPath::direct(other.endpoint()));
    AuthPacket auth;
    auth.token = p.host->token;
    auth.proof = CryptoUtil::hmacSha256(keys.authV, keys.transcript);
    deliver(host, auth.encode(), PeerPath::relay());
    const auto results = ofType(other.drain(host.engine->socket()), PeerPacketType::AUTH_RESULT);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], AuthResultPacket::success(p.host->token, CryptoUtil::hmacSha256(keys.authH, keys.transcript)));
    EXPECT_EQ(p.host->crypto(), cipher);
    EXPECT_EQ(p.host->path(), PeerPath::direct(other.endpoint()));  // a repeated AUTH moves nothing
}

TEST_F(HandshakeTest, ChangedHostKeyStopsBeforeAnyPasswordWork) {
    Machine& host = machine("host");
    Machine& viewer = machine("viewer");
    viewer.store->config([&](AppConfig& c) {
        c.knownHosts.push_back(KnownHost{host.id, CryptoUtil::base64Encode(Identity().publicKey()), {}, 0, {}});
    });
    auto p = pair(host, viewer, passwordOf(host));
    ASSERT_TRUE(establish(p));
    EXPECT_EQ(viewer.reports->failures,
              std::vector<std::string>{"Khoá nhận dạng của máy " + formatDeviceId(host.id) +
                                       " đã đổi so với lần trước — có thể bị giả mạo, đã dừng."});
    EXPECT_FALSE(onQueue([&] { return p.viewer->keys().has_value(); }));
    EXPECT_EQ(std::count(viewer.reports->progress.begin(), viewer.reports->progress.end(), "Đang kiểm tra mật khẩu…"),
              0);
}

// A reliable message is taken only while the session is established: one given before is dropped,
// not kept for the ticks that follow, and one given after the close never goes out, although the
// closed session still holds its cipher and its path.
TEST_F(HandshakeTest, ReliableMessagesFlowOnlyOnceEstablished) {
    Machine& host = machine("host");
    Machine& viewer = machine("viewer");
    auto p = pair(host, viewer, passwordOf(host));
    std::shared_ptr<RecordingFiles> hostFiles = host.files;
    p.viewer->sendReliable(16, {1});  // before establishment
    ASSERT_TRUE(establish(p));
    ASSERT_EQ(stateOf(p.viewer), State::established);
    // Far past any retransmission time-out: a fragment kept from before would go out at this tick,
    // ahead of the messages below.
    now_ += kSec;
    onQueue([&] { p.viewer->tick(now_); });

    const Bytes big(3000, 0x5A);  // three fragments
    p.viewer->sendReliable(17, big);
    p.viewer->sendReliable(5, {9});  // not a file message: the media side's
    // Both sends have run on the engine queue, so every fragment of them has gone to the host before
    // the path moves below: the first message may reach the host before the second is taken.
    onQueue([] {});
    auto received = [&] {
        std::lock_guard g(hostFiles->lock);
        return hostFiles->messages;
    };
    ASSERT_TRUE(main_.runUntil([&] { return !received().empty(); }, 20s)) << "no file message reached the host";
    EXPECT_EQ(received(), (std::vector<std::pair<uint8_t, Bytes>>{{17, big}}));

    // The user disconnects; what the session would send goes where its path leads.
    LoopbackInbox out;
    p.viewer->setPath(PeerPath::direct(out.endpoint()));
    onQueue([&] { p.viewer->close("Đã ngắt kết nối", false); });
    ASSERT_NE(p.viewer->crypto(), nullptr);
    p.viewer->sendReliable(17, {2});
    p.viewer->sendReliable(5, {3});  // a late clipboard text
    onQueue([] {});
    EXPECT_TRUE(out.drain(viewer.engine->socket()).empty());
}

// MARK: The host's checks of a HELLO

class HostHelloTest : public HandshakeTest {
public:
    void SetUp() override {
        host_ = &machine("host");
        freshSession();
    }
    void freshSession() {
        token_ = newToken();
        session_ = open(*host_, Role::host, token_, nullptr, kViewerId, viewerIdentity_.publicKey(), {});
    }
    Bytes validHello(uint64_t timeMs) { return hello(token_, viewerIdentity_, kViewerId, viewerEph_.publicKey(), timeMs); }

    static constexpr uint32_t kViewerId = 123456789;
    Machine* host_ = nullptr;
    SessionToken token_{};
    std::shared_ptr<PeerSession> session_;
    Identity viewerIdentity_;
    KeyAgreement viewerEph_;
};

TEST_F(HostHelloTest, OnlyAHelloThatPassesItsChecksIsAnswered) {
    const uint64_t wall = wallMs_;
    const Identity stranger;
    struct Case {
        const char* name;
        std::function<Bytes()> packet;  // made for the session of the case
        bool answered;
    };
    const std::vector<Case> cases = {
        {"299,999 ms ahead", [&] { return validHello(wall + 299'999); }, true},
        {"299,999 ms behind", [&] { return validHello(wall - 299'999); }, true},
        {"300,000 ms ahead", [&] { return validHello(wall + 300'000); }, false},
        {"300,000 ms behind", [&] { return validHello(wall - 300'000); }, false},
        {"a time near 2^64", [&] { return validHello(~uint64_t(0) - 5); }, false},
        {"another machine code",
         [&] { return hello(token_, viewerIdentity_, kViewerId + 1, viewerEph_.publicKey(), wall); }, false},
        {"signed by a key the service did not announce",
         [&] { return hello(token_, stranger, kViewerId, viewerEph_.publicKey(), wall); }, false},
        {"a byte too many",
         [&] {
             Bytes b = validHello(wall);
             b.push_back(0);
             return b;
         },
         false},
    };
    for (const auto& c : cases) {
        LoopbackInbox viewer;
        deliver(*host_, c.packet(), PeerPath::direct(viewer.endpoint()));
        const auto replies = ofType(viewer.drain(host_->engine->socket()), PeerPacketType::HELLO_REPLY);
        EXPECT_EQ(replies.size(), c.answered ? 1u : 0u) << c.name;
        EXPECT_EQ(stateOf(session_), c.answered ? State::auth : State::punching) << c.name;
        // Only a HELLO that passed its checks moves the path.
        EXPECT_EQ(session_->path().has_value(), c.answered) << c.name;
        if (!c.answered) continue;
        const HelloReplyPacket reply = HelloReplyPacket::decode(replies[0]);
        EXPECT_EQ(reply.deviceId, host_->id);
        EXPECT_EQ(reply.iterations, Engine::kdfIterations);
        EXPECT_TRUE(HelloReplyPacket::verify(replies[0], reply, viewerEph_.publicKey()));
        freshSession();
    }
}

TEST_F(HostHelloTest, RepeatedHelloIsAnsweredAlikeAndTheReplyFollowsItsPath) {
    LoopbackInbox first, second;
    const Bytes packet = validHello(wallMs_);
    deliver(*host_, packet, PeerPath::direct(first.endpoint()));
    const SessionKeys keys = *onQueue([&] { return session_->keys(); });
    deliver(*host_, packet, PeerPath::direct(first.endpoint()));
    deliver(*host_, packet, PeerPath::direct(second.endpoint()));
    const auto atFirst = ofType(first.drain(host_->engine->socket()), PeerPacketType::HELLO_REPLY);
    const auto atSecond = ofType(second.drain(host_->engine->socket()), PeerPacketType::HELLO_REPLY);
    ASSERT_EQ(atFirst.size(), 2u);
    ASSERT_EQ(atSecond.size(), 1u);
    EXPECT_EQ(atFirst[0], atFirst[1]);
    EXPECT_EQ(atFirst[0], atSecond[0]);
    EXPECT_EQ(session_->path(), PeerPath::direct(second.endpoint()));

    // Another ephemeral key once one has been answered, validly signed and from another path: no
    // answer, the path stays where the answered key last came from, and the first keys stay.
    const Bytes other = hello(token_, viewerIdentity_, kViewerId, KeyAgreement().publicKey(), wallMs_);
    deliver(*host_, other, PeerPath::direct(first.endpoint()));
    EXPECT_TRUE(ofType(first.drain(host_->engine->socket()), PeerPacketType::HELLO_REPLY).empty());
    EXPECT_EQ(session_->path(), PeerPath::direct(second.endpoint()));
    EXPECT_EQ(stateOf(session_), State::auth);
    EXPECT_EQ(onQueue([&] { return session_->keys()->v2h; }), keys.v2h);
}

// The host password key is derived when the engine starts and again only when the password or its
// salt changes: a stream of viewers saying hello costs no derivation each.
TEST_F(HostHelloTest, GreetingsUseTheCachedPasswordKey) {
    const auto derivations = [&] { return onQueue([&] { return host_->engine->passwordKeyDerivations(); }); };
    ASSERT_EQ(derivations(), 1u) << "the engine's start derives the key of the stored password";
    struct Step {
        const char* what;
        std::function<void()> change;
        uint64_t derivations;
    };
    const std::vector<Step> steps = {
        {"the stored password and salt", [] {}, 1},
        {"the password changed in the settings",
         [&] { host_->store->config([](AppConfig& c) { c.password = "mật khẩu mới"; }); }, 2},
        {"a new password and salt", [&] { host_->engine->regeneratePassword(); }, 3},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        for (int viewer = 0; viewer < 4; ++viewer) {
            freshSession();
            LoopbackInbox inbox;
            const Bytes packet = validHello(wallMs_);
            deliver(*host_, packet, PeerPath::direct(inbox.endpoint()));
            deliver(*host_, packet, PeerPath::direct(inbox.endpoint()));  // a resend
            ASSERT_EQ(ofType(inbox.drain(host_->engine->socket()), PeerPacketType::HELLO_REPLY).size(), 2u);
        }
        EXPECT_EQ(derivations(), step.derivations);
    }
}

// Only an AUTH whose proof verifies moves the host's path; a refused one is answered where the
// session already sends, and nothing goes where the refused AUTH came from.
TEST_F(HostHelloTest, OnlyAProvenAuthMovesThePath) {
    struct Case {
        const char* name;
        bool rightProof;
        bool lockedOut;
        bool moves;
    };
    const Case cases[] = {
        {"wrong proof", false, false, false},
        {"right proof during a lock-out", true, true, false},
        {"right proof", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onQueue([&] {
            host_->engine->clearAuthFailures();
            for (int i = 0; c.lockedOut && i < 5; ++i) host_->engine->recordAuthFailure();
        });
        LoopbackInbox viewer, elsewhere;
        deliver(*host_, validHello(wallMs_), PeerPath::direct(viewer.endpoint()));
        ASSERT_EQ(stateOf(session_), State::auth);
        const SessionKeys keys = *onQueue([&] { return session_->keys(); });

        AuthPacket auth;
        auth.token = token_;
        auth.proof = c.rightProof ? CryptoUtil::hmacSha256(keys.authV, keys.transcript) : Bytes(32, 1);
        deliver(*host_, auth.encode(), PeerPath::direct(elsewhere.endpoint()));
        EXPECT_EQ(stateOf(session_), c.moves ? State::established : State::auth);
        EXPECT_EQ(session_->path(), PeerPath::direct((c.moves ? elsewhere : viewer).endpoint()));

        // A success once where the AUTH came from, or a refusal twice on the path it had.
        const auto atViewer = ofType(viewer.drain(host_->engine->socket()), PeerPacketType::AUTH_RESULT);
        const auto atElsewhere = ofType(elsewhere.drain(host_->engine->socket()), PeerPacketType::AUTH_RESULT);
        EXPECT_EQ(atViewer.size(), c.moves ? 0u : 2u);
        EXPECT_EQ(atElsewhere.size(), c.moves ? 1u : 0u);
        freshSession();
    }
    onQueue([&] { host_->engine->clearAuthFailures(); });
}

// A refused viewer's session waits 2 s for its close. AUTHs that arrive meanwhile (a resend still on
// its way after a typo, or a quick second try) are not examined: not counted as another wrong
// password, not answered, and the close is not put off.
TEST_F(HostHelloTest, AuthAfterARefusalIsIgnoredUntilTheClose) {
    struct Case {
        const char* name;
        bool rightProof;
    };
    const Case cases[] = {
        {"the wrong proof again", false},
        {"the right proof", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onQueue([&] { host_->engine->clearAuthFailures(); });
        host_->reports->closed.clear();
        LoopbackInbox viewer;
        deliver(*host_, validHello(wallMs_), PeerPath::direct(viewer.endpoint()));
        ASSERT_EQ(stateOf(session_), State::auth);
        const SessionKeys keys = *onQueue([&] { return session_->keys(); });

        AuthPacket auth;
        auth.token = token_;
        auth.proof = Bytes(32, 1);
        deliver(*host_, auth.encode(), PeerPath::direct(viewer.endpoint()));
        const uint64_t closeAt = onQueue([&] { return session_->closeAt(); });
        ASSERT_EQ(closeAt, now_ + 2 * kSec);
        ASSERT_EQ(ofType(viewer.drain(host_->engine->socket()), PeerPacketType::AUTH_RESULT).size(), 2u);

        now_ += kSec;
        if (c.rightProof) auth.proof = CryptoUtil::hmacSha256(keys.authV, keys.transcript);
        deliver(*host_, auth.encode(), PeerPath::direct(viewer.endpoint()));
        EXPECT_EQ(onQueue([&] { return host_->engine->authFailures(); }), 1);
        EXPECT_EQ(onQueue([&] { return session_->closeAt(); }), closeAt);
        EXPECT_EQ(stateOf(session_), State::auth);
        EXPECT_EQ(session_->crypto(), nullptr);
        EXPECT_TRUE(ofType(viewer.drain(host_->engine->socket()), PeerPacketType::AUTH_RESULT).empty());

        now_ = closeAt;
        onQueue([&] { session_->tick(now_); });
        main_.runDue();
        EXPECT_EQ(host_->reports->closed, std::vector<std::string>{"Sai mật khẩu"});
        freshSession();
    }
    onQueue([&] { host_->engine->clearAuthFailures(); });
}

TEST_F(HostHelloTest, UnusableKeysEndTheSessionWithoutAReply) {
    struct Case {
        const char* name;
        std::function<void(HostHelloTest&)> prepare;
        Bytes ephemeral;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"low-order ephemeral key", [](HostHelloTest&) {}, Bytes(32, 0), "Máy điều khiển gửi lời chào sai giao thức"},
        {"stored salt of 15 bytes",
         [](HostHelloTest& t) {
             t.host_->store->config([](AppConfig& c) { c.passwordSalt = CryptoUtil::base64Encode(Bytes(15, 3)); });
         },
         viewerEph_.publicKey(), "Máy này chưa sẵn sàng nhận kết nối"},
    };
    for (const auto& c : cases) {
        host_->reports->closed.clear();
        c.prepare(*this);
        LoopbackInbox viewer;
        deliver(*host_, hello(token_, viewerIdentity_, kViewerId, c.ephemeral, wallMs_), PeerPath::direct(viewer.endpoint()));
        main_.runDue();
        EXPECT_TRUE(ofType(viewer.drain(host_->engine->socket()), PeerPacketType::HELLO_REPLY).empty()) << c.name;
        EXPECT_EQ(host_->reports->closed, std::vector<std::string>{c.reason}) << c.name;
        freshSession();
    }
}

// MARK: The viewer's checks of a HELLO_REPLY and an AUTH_RESULT

class ViewerReplyTest : public HandshakeTest {
public:
    void SetUp() override {
        viewer_ = &machine("viewer");
        startSession();
    }
    // A viewer session without candidates: it takes the relay at once and its HELLO reaches the
    // service LoopbackInbox inside a relay frame.
    void startSession() {
        token_ = newToken();
        session_ = open(*viewer_, Role::viewer, token_, nullptr, kHostId, hostIdentity_.publicKey(), {}, "pw");
        onQueue([&] { session_->tick(now_); });
        const auto frame = service_.waitFor([&](const Bytes& f) {
            return relays(f, PeerPacketType::HELLO) &&
                   std::equal(token_.begin(), token_.end(), f.begin() + RelayFrame::kHeaderSize + 1);
        });
        ASSERT_TRUE(frame);
        viewerEph_ = HelloPacket::decode(ByteView(*frame).subspan(RelayFrame::kHeaderSize)).ephemeralKey;
        main_.runDue();
        viewer_->reports->failures.clear();
        viewer_->reports->progress.clear();
    }
    Bytes reply(uint32_t iterations, uint32_t id = kHostId, std::optional<Bytes> hostEph = std::nullopt,
                bool signOverViewerKey = true) {
        HelloReplyPacket r;
        r.token = token_;
        r.deviceId = id;
        r.ephemeralKey = hostEph.value_or(hostEph_.publicKey());
        r.salt = Bytes(16, 9);
        r.iterations = iterations;
        r.sign(hostIdentity_, signOverViewerKey ? viewerEph_ : Bytes{});
        return r.encode();
    }
    void take(const Bytes& packet) {
        onQueue([&] { session_->handleControl(packet[0], packet, PeerPath::relay()); });
        main_.runDue();
    }

    static constexpr uint32_t kHostId = 987654321;
    Machine* viewer_ = nullptr;
    SessionToken token_{};
    std::shared_ptr<PeerSession> session_;
    Identity hostIdentity_;
    KeyAgreement hostEph_;
    Bytes viewerEph_;
};

TEST_F(ViewerReplyTest, ReplyChecks) {
    const std::string protocol = "Máy đích trả lời sai giao thức.";
    struct Case {
        const char* name;
        std::function<Bytes(ViewerReplyTest&)> packet;
        std::optional<std::string> failure;  // none: the derivation runs, or (dropped) nothing happens
        bool derives;
    };
    const std::vector<Case> cases = {
        {"49,999 iterations", [](ViewerReplyTest& t) { return t.reply(49'999); }, protocol, false},
        {"5,000,001 iterations", [](ViewerReplyTest& t) { return t.reply(5'000'001); }, protocol, false},
        {"another machine code", [](ViewerReplyTest& t) { return t.reply(50'000, kHostId + 1); }, protocol, false},
        {"low-order ephemeral key", [](ViewerReplyTest& t) { return t.reply(50'000, kHostId, Bytes(32, 0)); }, protocol,
         false},
        {"signed without the viewer's key",
         [](ViewerReplyTest& t) { return t.reply(50'000, kHostId, std::nullopt, false); }, std::nullopt, false},
        {"another session's token",
         [](ViewerReplyTest& t) {
             Bytes b = t.reply(50'000);
             b[5] ^= 1;
             return b;
         },
         std::nullopt, false},
        {"50,000 iterations", [](ViewerReplyTest& t) { return t.reply(50'000); }, std::nullopt, true},
        {"5,000,000 iterations", [](ViewerReplyTest& t) { return t.reply(5'000'000); }, std::nullopt, true},
    };
    for (const auto& c : cases) {
        take(c.packet(*this));
        if (c.failure) {
            EXPECT_EQ(viewer_->reports->failures, std::vector<std::string>{*c.failure}) << c.name;
            EXPECT_EQ(stateOf(session_), State::closed) << c.name;
        } else if (c.derives) {
            EXPECT_EQ(viewer_->reports->progress, std::vector<std::string>{"Đang kiểm tra mật khẩu…"}) << c.name;
            ASSERT_TRUE(untilViewerAnswered(session_)) << c.name;
            EXPECT_EQ(stateOf(session_), State::auth) << c.name;
            const auto auth = service_.waitFor([](const Bytes& f) { return relays(f, PeerPacketType::AUTH); });
            ASSERT_TRUE(auth);
            EXPECT_EQ(AuthPacket::decode(ByteView(*auth).subspan(RelayFrame::kHeaderSize)).token, token_);
        } else {
            EXPECT_TRUE(viewer_->reports->failures.empty()) << c.name;
            EXPECT_TRUE(viewer_->reports->progress.empty()) << c.name;
            EXPECT_EQ(stateOf(session_), State::hello) << c.name;
        }
        onQueue([&] { session_->close("next", false); });
        startSession();
    }
}

TEST_F(ViewerReplyTest, ClosedDuringTheDerivationSendsNoAuth) {
    onQueue([&] {
        const Bytes packet = reply(50'000);
        session_->handleControl(packet[0], packet, PeerPath::relay());
        session_->close("Đã huỷ", false);
    });
    // The derivation finishes meanwhile; once its result is back on the engine queue, look.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!onQueue([&] { return session_->kdfFinished(); })) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the password derivation never came back";
        std::this_thread::sleep_for(2ms);
    }
    for (const auto& frame : service_.drain(viewer_->engine->socket())) EXPECT_FALSE(relays(frame, PeerPacketType::AUTH));
    EXPECT_FALSE(onQueue([&] { return session_->keys().has_value(); }));
}

TEST_F(ViewerReplyTest, AuthResultOutcomes) {
    struct Case {
        const char* name;
        std::function<Bytes(const SessionKeys&, const SessionToken&)> packet;
        std::optional<std::string> failure;
    };
    const std::vector<Case> cases = {
        {"proof under another password",
         [](const SessionKeys&, const SessionToken& t) { return AuthResultPacket::success(t, Bytes(32, 1)); },
         "Máy đích không chứng minh được nó biết mật khẩu — đã dừng."},
        {"success without its proof",
         [](const SessionKeys& k, const SessionToken& t) {
             Bytes b = AuthResultPacket::success(t, CryptoUtil::hmacSha256(k.authH, k.transcript));
             b.resize(49);
             return b;
         },
         "Máy đích không chứng minh được nó biết mật khẩu — đã dừng."},
        {"not ready",
         [](const SessionKeys&, const SessionToken& t) { return AuthResultPacket::refusal(t, AuthFail::notReady, 0); },
         "Máy đích chưa sẵn sàng."},
        {"refusal without a code",
         [](const SessionKeys&, const SessionToken& t) {
             Bytes b = AuthResultPacket::refusal(t, AuthFail::busy, 0);
             b.resize(18);
             return b;
         },
         "Máy đích từ chối kết nối."},
        {"the host's proof",
         [](const SessionKeys& k, const SessionToken& t) {
             return AuthResultPacket::success(t, CryptoUtil::hmacSha256(k.authH, k.transcript));
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        take(reply(50'000));
        ASSERT_TRUE(untilViewerAnswered(session_)) << c.name;
        viewer_->reports->failures.clear();
        const SessionKeys keys = *onQueue([&] { return session_->keys(); });
        take(c.packet(keys, token_));
        if (c.failure) {
            EXPECT_EQ(viewer_->reports->failures, std::vector<std::string>{*c.failure}) << c.name;
            EXPECT_EQ(stateOf(session_), State::closed) << c.name;
            EXPECT_EQ(session_->crypto(), nullptr) << c.name;
        } else {
            EXPECT_EQ(stateOf(session_), State::established) << c.name;
            EXPECT_NE(session_->crypto(), nullptr);
            EXPECT_EQ(viewer_->store->config([](AppConfig& c) { return c.knownHosts.front().id; }), kHostId);
        }
        onQueue([&] { session_->close("next", false); });
        startSession();
    }
}

// MARK: The established data plane

class DataPlaneTest : public HandshakeTest {
protected:
    void SetUp() override {
        host_ = &machine("host");
        viewer_ = &machine("viewer");
        pair_ = pair(*host_, *viewer_, passwordOf(*host_));
        ASSERT_TRUE(establish(pair_));
        ASSERT_EQ(stateOf(pair_.viewer), State::established);
    }
    // A datagram sealed by the viewer, as the host would receive it.
    Bytes fromViewer(const Bytes& plaintext) { return *pair_.viewer->crypto()->seal(plaintext); }

    Machine* host_ = nullptr;
    Machine* viewer_ = nullptr;
    Pair pair_;
};

TEST_F(DataPlaneTest, PingIsAnsweredOnlyWhenWhole) {
    LoopbackInbox there;
    Bytes shortPing = SessionDatagrams::ping(0x1122334455667788);
    shortPing.pop_back();
    deliver(*host_, fromViewer(shortPing), PeerPath::direct(there.endpoint()));
    EXPECT_TRUE(there.drain(host_->engine->socket()).empty());

    deliver(*host_, fromViewer(SessionDatagrams::ping(0x1122334455667788)), PeerPath::direct(there.endpoint()));
    const auto sent = there.drain(host_->engine->socket());
    ASSERT_EQ(sent.size(), 1u);
    const auto opened = onQueue([&] { return pair_.viewer->crypto()->open(sent[0]); });
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->plaintext.size(), SessionDatagrams::kPongSize);
    ByteReader r(opened->plaintext);
    EXPECT_EQ(r.u8(), DatagramType::PONG);
    EXPECT_EQ(r.u64(), 0x1122334455667788u);
    EXPECT_EQ(r.u64(), now_.load());
}

// The viewer keeps its session alive with a PING stamped with its clock at the first tick once
// established and then whenever 250 ms have passed since the last one; the host never pings.
TEST_F(DataPlaneTest, ViewerPingsEveryQuarterSecondAndTheHostNever) {
    LoopbackInbox viewerOut, hostOut;
    pair_.viewer->setPath(PeerPath::direct(viewerOut.endpoint()));
    pair_.host->setPath(PeerPath::direct(hostOut.endpoint()));
    // The datagram types in what one side sent, opened by the other.
    auto types = [&](LoopbackInbox& inbox, Machine& from, const std::shared_ptr<PeerSession>& reader,
                     std::vector<uint64_t>* pingTimes) {
        std::vector<uint8_t> out;
        for (const Bytes& packet : inbox.drain(from.engine->socket())) {
            auto opened = onQueue([&] { return reader->crypto()->open(packet); });
            if (!opened || opened->plaintext.empty()) continue;
            out.push_back(opened->plaintext[0]);
            if (out.back() == DatagramType::PING && pingTimes) {
                ByteReader r(opened->plaintext);
                r.u8();
                pingTimes->push_back(r.u64());
            }
        }
        return out;
    };
    const struct {
        uint64_t at;  // after the first tick
        bool ping;
    } ticks[] = {
        {0, true},
        {10 * kMs, false},
        {249'999, false},
        {250'000, true},
        {260 * kMs, false},
        {700 * kMs, true},   // late: one PING, no catching up
        {710 * kMs, false},
        {940 * kMs, false},  // 240 ms after the late one
        {950 * kMs, true},
        {900 * kMs, false},  // a clock that went back
        {1200 * kMs, true},
    };
    const uint64_t start = now_.load();
    for (const auto& t : ticks) {
        SCOPED_TRACE(t.at);
        now_ = start + t.at;
        onQueue([&] {
            pair_.viewer->tick(now_);
            pair_.host->tick(now_);
        });
        std::vector<uint64_t> times;
        types(viewerOut, *viewer_, pair_.host, &times);
        EXPECT_EQ(times, t.ping ? std::vector<uint64_t>{now_.load()} : std::vector<uint64_t>{});
        const auto fromHost = types(hostOut, *host_, pair_.viewer, nullptr);
        EXPECT_EQ(std::count(fromHost.begin(), fromHost.end(), DatagramType::PING), 0);
    }
    EXPECT_EQ(stateOf(pair_.viewer), State::established);
    EXPECT_EQ(stateOf(pair_.host), State::established);
}

TEST_F(DataPlaneTest, HostFollowsTheViewersNewestPacketOnly) {
    LoopbackInbox there;
    const Bytes ignored{DatagramType::INPUT_ACK};  // no meaning to a host
    const Bytes p1 = fromViewer(ignored), p2 = fromViewer(ignored), p3 = fromViewer(ignored);

    now_ += 5 * kSec;
    deliver(*host_, p2, PeerPath::relay());
    EXPECT_EQ(pair_.host->path(), PeerPath::relay());
    EXPECT_EQ(onQueue([&] { return pair_.host->lastReceived(); }), now_.load());

    now_ += 1 * kSec;
    deliver(*host_, p1, PeerPath::direct(there.endpoint()));  // late: opens, moves nothing
    EXPECT_EQ(pair_.host->path(), PeerPath::relay());
    EXPECT_EQ(onQueue([&] { return pair_.host->lastReceived(); }), now_.load());

    now_ += 1 * kSec;
    Bytes forged = p3;
    forged.back() ^= 1;
    deliver(*host_, forged, PeerPath::direct(there.endpoint()));  // a bad tag
    deliver(*host_, p2, PeerPath::direct(there.endpoint()));      // a replay
    EXPECT_EQ(pair_.host->path(), PeerPath::relay());
    EXPECT_EQ(onQueue([&] { return pair_.host->lastReceived(); }), now_.load() - kSec);

    deliver(*host_, p3, PeerPath::direct(there.endpoint()));
    EXPECT_EQ(pair_.host->path(), PeerPath::direct(there.endpoint()));

    // The viewer never follows.
    const Bytes toViewer = *pair_.host->crypto()->seal(ignored);
    deliver(*viewer_, toViewer, PeerPath::relay());
    EXPECT_EQ(pair_.viewer->path(), PeerPath::direct(host_->endpoint));
}

// Once established, the HELLO that went by in clear opens nothing: a replay of it, whatever source
// it claims, neither moves the host's path nor draws a packet there, so what the host sends next
// still goes to the viewer. A late copy from where the session already sends gets the reply there.
TEST_F(DataPlaneTest, ReplayedHelloMovesNothingOnceEstablished) {
    const Bytes hello = *onQueue([&] { return pair_.viewer->helloPacket(); });
    LoopbackInbox current, elsewhere;
    pair_.host->setPath(PeerPath::direct(current.endpoint()));  // where the viewer is now
    struct Case {
        const char* name;
        PeerPath via;
        bool answered;
    };
    const Case cases[] = {
        {"from another address", PeerPath::direct(elsewhere.endpoint()), false},
        {"through the service", PeerPath::relay(), false},
        {"from where the session sends", PeerPath::direct(current.endpoint()), true},
    };
    const Bytes plaintext{DatagramType::INPUT_ACK};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 3; ++i) deliver(*host_, hello, c.via);
        EXPECT_EQ(pair_.host->path(), PeerPath::direct(current.endpoint()));
        ASSERT_TRUE(pair_.host->sendDatagram(plaintext));  // as the media side sends, on the path

        const auto atCurrent = current.drain(host_->engine->socket());
        EXPECT_EQ(ofType(atCurrent, PeerPacketType::HELLO_REPLY).size(), c.answered ? 3u : 0u);
        const bool datagramArrived = std::any_of(atCurrent.begin(), atCurrent.end(), [&](const Bytes& p) {
            const auto opened = onQueue([&] { return pair_.viewer->crypto()->open(p); });
            return opened && opened->plaintext == plaintext;
        });
        EXPECT_TRUE(datagramArrived);
        EXPECT_TRUE(elsewhere.drain(host_->engine->socket()).empty());
        for (const auto& frame : service_.drain(host_->engine->socket())) {
            EXPECT_NE(frame[0], ServiceType::RELAY);
        }
    }
}

// The session resends an unacknowledged reliable fragment after the larger of 40 ms and one and a
// half of its smoothed round trips: over a 300 ms path after 450 ms, not every 40 ms.
TEST_F(DataPlaneTest, ReliableResendWaitsForOneAndAHalfRoundTrips) {
    const uint64_t start = now_.load();
    onQueue([&] { pair_.viewer->onPong(start, start + 150 * kMs, start + 150 * kMs, start + 300 * kMs); });
    ASSERT_EQ(pair_.viewer->srtt(), 300'000.0);

    LoopbackInbox out;
    pair_.viewer->setPath(PeerPath::direct(out.endpoint()));
    // The reliable fragments among what the viewer sent since the last look, opened by the host.
    auto fragmentsSent = [&] {
        onQueue([] {});
        size_t n = 0;
        for (const Bytes& packet : out.drain(viewer_->engine->socket())) {
            const auto opened = onQueue([&] { return pair_.host->crypto()->open(packet); });
            if (opened && !opened->plaintext.empty() && opened->plaintext[0] == DatagramType::RELIABLE_DATA) ++n;
        }
        return n;
    };
    pair_.viewer->sendReliable(5, {1});
    ASSERT_EQ(fragmentsSent(), 1u);

    const struct {
        uint64_t at;  // after the first transmission
        size_t resent;
    } ticks[] = {
        {40 * kMs, 0}, {300 * kMs, 0}, {449'999, 0}, {450 * kMs, 1}, {899'999, 0}, {900 * kMs, 1},
    };
    for (const auto& t : ticks) {
        SCOPED_TRACE(t.at);
        now_ = start + t.at;
        onQueue([&] { pair_.viewer->tick(now_); });
        EXPECT_EQ(fragmentsSent(), t.resent);
    }
}

TEST_F(DataPlaneTest, SilenceOfMoreThanFifteenSecondsCloses) {
    const uint64_t last = onQueue([&] { return pair_.host->lastReceived(); });
    now_ = last + 15 * kSec;
    onQueue([&] { pair_.host->tick(now_); });
    EXPECT_EQ(stateOf(pair_.host), State::established);
    now_ = last + 15 * kSec + 1;
    onQueue([&] { pair_.host->tick(now_); });
    main_.runDue();
    EXPECT_EQ(host_->reports->closed, std::vector<std::string>{"Mất kết nối với máy " + formatDeviceId(viewer_->id)});
}

TEST_F(DataPlaneTest, ByeEndsThePeersSessionWithItsWords) {
    deliver(*host_, fromViewer({DatagramType::BYE}), PeerPath::direct(viewer_->endpoint));
    main_.runDue();
    EXPECT_EQ(host_->reports->closed,
              std::vector<std::string>{"Máy " + formatDeviceId(viewer_->id) + " đã ngắt kết nối"});
    // The hub hears of the close last, with the same reason.
    EXPECT_EQ(host_->files->closed, host_->reports->closed);

    // A real close tells the other side, which closes with the text it was sent.
    SetUp();
    onQueue([&] { pair_.host->close("Máy kia đã thoát Pelix Remote", true); });
    ASSERT_TRUE(main_.runUntil([&] { return !viewer_->reports->closed.empty(); }, 20s));
    EXPECT_EQ(viewer_->reports->closed.back(),
              "Máy " + formatDeviceId(host_->id) + " báo: Máy kia đã thoát Pelix Remote");
}

TEST_F(DataPlaneTest, FileDatagramsReachTheHub) {
    deliver(*host_, fromViewer({DatagramType::FILE_DATA, 1, 2, 3}), PeerPath::direct(viewer_->endpoint));
    deliver(*host_, fromViewer({DatagramType::FILE_ACK}), PeerPath::direct(viewer_->endpoint));
    std::lock_guard g(host_->files->lock);
    ASSERT_EQ(host_->files->channel.size(), 2u);
    EXPECT_EQ(host_->files->channel[0], std::make_pair(DatagramType::FILE_DATA, Bytes{1, 2, 3}));
    EXPECT_EQ(host_->files->channel[1], std::make_pair(DatagramType::FILE_ACK, Bytes{}));
}

}  // namespace
}  // namespace pelix
