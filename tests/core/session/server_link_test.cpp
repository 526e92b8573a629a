#include "core/session/server_link.h"

#include "core/wire/service_messages.h"

#include "core/fakes.h"
#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>

namespace pelix {
namespace {

using test::occurrences;
using test::StderrCapture;

using namespace std::chrono_literals;
constexpr uint32_t kDeviceId = 123456789;
constexpr const char* kWsURL = "ws://127.0.0.1:1/ws";

// Stands in for the connection to the service's WebSocket: it connects nowhere, records what the
// link writes, and lets the test report the connection's events on the queue as the real link
// does, nothing once the link has been cancelled or has ended.
class FakeWebSocketLink final : public WebSocketLink {
public:
    FakeWebSocketLink(std::string url, SerialQueue& queue) : WebSocketLink(std::move(url), queue) {}

    void start() override { started = true; }
    void send(Bytes bytes) override {
        std::lock_guard g(lock_);
        sent_.push_back(std::move(bytes));
        changed_.notify_all();
    }
    void ping() override { ++pings; }
    void cancel() override {
        cancelled = true;
        WebSocketLink::cancel();
    }

    // The connection's reports, on the queue.
    void open() {
        if (!finished() && !ended_ && onOpen) onOpen();
    }
    void receive(Bytes message) {
        if (!finished() && !ended_ && onMessage) onMessage(std::move(message));
    }
    void fail(const std::string& reason) {
        if (finished() || std::exchange(ended_, true)) return;
        if (onClose) onClose(reason);
    }

    // Waits until what has been written satisfies `done` (a test fails after 20 s) and returns it.
    std::vector<Bytes> waitForSent(const std::function<bool(const std::vector<Bytes>&)>& done) {
        std::unique_lock g(lock_);
        if (!changed_.wait_for(g, 20s, [&] { return done(sent_); })) ADD_FAILURE() << "the WebSocket writes never came";
        return sent_;
    }

    std::atomic<bool> started{false};
    std::atomic<bool> cancelled{false};
    std::atomic<int> pings{0};

private:
    bool ended_ = false;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Bytes> sent_;
};

class ServerLinkTest : public ::testing::Test {
protected:
    void SetUp() override { makeLink(/*allowUDP=*/true, /*allowWS=*/false); }
    void TearDown() override { queue_.sync([&] { link_.reset(); }); }

    // A link that has just started at now_; its WebSocket links are fakes, kept in webSockets_.
    void makeLink(bool allowUDP, bool allowWS) {
        ServerLink::Settings s;
        s.udpServer = service_.endpoint();
        s.allowUDP = allowUDP;
        if (allowWS) s.wsURL = kWsURL;
        s.allowWS = allowWS;
        s.deviceId = [this] { return deviceId_; };
        s.localCandidates = [this] { return candidates_; };
        link_ = std::make_shared<ServerLink>(queue_, socket_, identity_, std::move(s));
        link_->setClockForTest([this] { return now_; });
        link_->setWebSocketFactoryForTest([this](const std::string& url) {
            auto fake = std::make_shared<FakeWebSocketLink>(url, queue_);
            webSockets_.push_back(fake);
            return fake;
        });
        link_->onStatus = [this](ServerLink::Status st) { statuses_.push_back(st.text()); };
        link_->onRegError = [this](uint8_t code) { regErrors_.push_back(code); };
        link_->onMessage = [this](ByteView m) { messages_.emplace_back(m.begin(), m.end()); };
        webSockets_.clear();
        statuses_.clear();
        link_->beginForTest(now_);
    }
    void relink(bool allowUDP, bool allowWS) {
        TearDown();
        makeLink(allowUDP, allowWS);
    }

    size_t registersSent() {
        size_t n = 0;
        for (auto& d : service_.drain(socket_)) n += !d.empty() && d[0] == ServiceType::REGISTER;
        return n;
    }
    void tickAt(uint64_t t) {
        queue_.sync([&] {
            now_ = t;
            link_->tick(t);
        });
    }
    // Runs `step` on the link's queue with the clock at t.
    void at(uint64_t t, const std::function<void()>& step) {
        queue_.sync([&] {
            now_ = t;
            step();
        });
    }
    std::shared_ptr<FakeWebSocketLink> lastWebSocket() {
        return webSockets_.empty() ? nullptr : webSockets_.back();
    }
    Bytes registered(size_t size, uint8_t flags = 0, uint32_t id = kDeviceId, uint32_t ip = 0x0a000001,
                     uint16_t port = 5000) {
        RegisteredMessage m;
        m.deviceId = id;
        m.publicEndpoint = {ip, port};
        m.flags = flags;
        Bytes full = m.encode();
        full.resize(size);
        return full;
    }

    SerialQueue queue_{"plxr.test"};
    UDPSocket socket_{0};
    LoopbackInbox service_;
    Identity identity_;
    uint64_t now_ = 1000 * kSec;
    uint32_t deviceId_ = kDeviceId;
    std::vector<IPv4Endpoint> candidates_;
    std::shared_ptr<ServerLink> link_;
    std::vector<std::string> statuses_;
    std::vector<uint8_t> regErrors_;
    std::vector<Bytes> messages_;
    std::vector<std::shared_ptr<FakeWebSocketLink>> webSockets_;
};

TEST_F(ServerLinkTest, UdpRegistrationFollowsTheSchedule) {
    const uint64_t start = now_;
    struct Step {
        uint64_t at;
        size_t sent;
    };
    // 1 s apart during the first 10 s, then 10 s apart while unconfirmed.
    for (Step s : {Step{0, 1}, Step{500'000, 0}, Step{1 * kSec, 1}, Step{1'750'000, 0}, Step{2 * kSec, 1},
                   Step{9'750'000, 1}, Step{10'750'000, 0}, Step{19 * kSec, 0}, Step{19'750'000, 1}}) {
        tickAt(start + s.at);
        EXPECT_EQ(registersSent(), s.sent) << "at " << s.at;
    }
    // Confirmed: 15 s apart.
    link_->handle(registered(11), true);
    tickAt(start + 30 * kSec);
    EXPECT_EQ(registersSent(), 0u);
    tickAt(start + 19'750'000 + 15 * kSec);
    EXPECT_EQ(registersSent(), 1u);
    tickAt(start + 35 * kSec);
    EXPECT_EQ(registersSent(), 0u);
    // registerNow: a REGISTER at once even right after the last one.
    link_->registerNow();
    queue_.sync([] {});
    EXPECT_EQ(registersSent(), 1u);
}

TEST_F(ServerLinkTest, StatusMovesFromConnectingToOnlineToOffline) {
    const uint64_t start = now_;
    tickAt(start + 7'999'999);
    EXPECT_TRUE(statuses_.empty());  // the initial connecting is never reported
    tickAt(start + 8 * kSec);
    EXPECT_EQ(statuses_.back(), "offline");
    link_->handle(registered(11), true);
    EXPECT_EQ(statuses_.back(), "online(viaUDP: true)");
    tickAt(start + 8 * kSec + 39 * kSec);
    EXPECT_EQ(statuses_.back(), "online(viaUDP: true)");
    tickAt(start + 8 * kSec + 40 * kSec);
    EXPECT_EQ(statuses_.back(), "offline");
    EXPECT_EQ(statuses_.size(), 3u);
}

TEST_F(ServerLinkTest, RegisteredIsReadByItsLength) {
    struct Case {
        Bytes message;
        bool confirms;
        std::optional<IPv4Endpoint> publicEndpoint;
        const char* what;
    };
    const std::vector<Case> cases = {
        {registered(10), false, std::nullopt, "too short"},
        {registered(11, 0, 987654321), false, std::nullopt, "another machine code"},
        {registered(11), true, IPv4Endpoint{0x0a000001, 5000}, "minimal"},
        {registered(22, 1, kDeviceId, 0, 5000), true, std::nullopt, "address 0"},
        {registered(22, 1, kDeviceId, 0x0a000001, 0), true, std::nullopt, "port 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        link_->handle(c.message, true);
        EXPECT_EQ(link_->status().isOnline(), c.confirms);
        EXPECT_EQ(link_->publicEndpoint(), c.publicEndpoint);
        EXPECT_TRUE(messages_.empty());
        TearDown();
    }
}

TEST_F(ServerLinkTest, RejectedIsReportedWithItsCode) {
    link_->handle(Bytes{ServiceType::REJECTED}, true);
    link_->handle(Bytes{ServiceType::REJECTED, 3, 9}, true);
    EXPECT_EQ(regErrors_, (std::vector<uint8_t>{0, 3}));
    EXPECT_FALSE(link_->status().isOnline());
}

// Anyone can send a datagram that seems to come from the service. "Machine code taken" is passed on
// only while the current code has not been confirmed over the transport it came by, and each code
// at most once per interval; a new code is unconfirmed until the service answers it.
TEST_F(ServerLinkTest, RejectedCodeIsPassedOnOnlyWhileUnconfirmedAndOncePerInterval) {
    const uint64_t interval = ServerLink::kRegErrorIntervalUs;
    const uint64_t t0 = now_;
    const Bytes taken{ServiceType::REJECTED, RejectCode::machineCodeTaken};
    const Bytes skew{ServiceType::REJECTED, RejectCode::clockSkew};
    struct Step {
        std::string what;
        uint64_t at;
        std::function<void()> act;
        std::vector<uint8_t> passedOn;  // all reported so far
    };
    const std::vector<Step> steps = {
        {"unconfirmed: passed on", t0, [&] { link_->handle(taken, true); }, {1}},
        {"again within the interval: held back", t0 + interval - 1, [&] { link_->handle(taken, true); }, {1}},
        {"another code has its own interval", t0 + 1, [&] { link_->handle(skew, true); }, {1, 3}},
        {"after the interval, still unconfirmed: passed on", t0 + interval, [&] { link_->handle(taken, true); },
         {1, 3, 1}},
        {"the service confirms the code over UDP", t0 + interval + 1,
         [&] { link_->handle(registered(11), true); }, {1, 3, 1}},
        {"confirmed over UDP: ignored from UDP", t0 + 3 * interval, [&] { link_->handle(taken, true); }, {1, 3, 1}},
        {"but not yet from a WebSocket", t0 + 3 * interval, [&] { link_->handle(taken, false); }, {1, 3, 1, 1}},
        {"clock skew is still reported once an interval", t0 + 3 * interval, [&] { link_->handle(skew, true); },
         {1, 3, 1, 1, 3}},
        {"the machine code changes", t0 + 3 * interval, [&] { deviceId_ = kDeviceId + 1; }, {1, 3, 1, 1, 3}},
        {"the new code is unconfirmed", t0 + 4 * interval, [&] { link_->handle(taken, true); },
         {1, 3, 1, 1, 3, 1}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        now_ = step.at;
        step.act();
        EXPECT_EQ(regErrors_, step.passedOn);
    }
}

TEST_F(ServerLinkTest, BatchRecordsAreHandledInOrderWithoutNesting) {
    Bytes inner = Batch::encode({Bytes{0x11, 1}, Bytes{0x11, 2}});
    ByteWriter w;
    w.u8(ServiceType::BATCH);
    for (const Bytes& r : {Bytes{0x12, 1}, inner, registered(11), Bytes{0x13, 3}}) {
        w.u16(static_cast<uint16_t>(r.size())).bytes(r);
    }
    w.u16(0).u16(2).bytes(Bytes{0x16, 4});  // a zero length ends the frame
    link_->handle(w.data(), false);
    EXPECT_EQ(messages_, (std::vector<Bytes>{{0x12, 1}, {0x13, 3}}));
    // The REGISTERED came over the WebSocket: no UDP confirmation, no public endpoint.
    EXPECT_FALSE(link_->publicEndpoint());
    EXPECT_NE(link_->route(), ServerLink::Route::udp);

    // A truncated record is dropped with everything after it.
    Bytes truncated{ServiceType::BATCH, 0, 2, 0x11, 9, 0, 5, 0x12};
    messages_.clear();
    link_->handle(truncated, true);
    EXPECT_EQ(messages_, (std::vector<Bytes>{{0x11, 9}}));
    // Type 0x05 is consumed, 0x01 and 0x04 are passed on.
    messages_.clear();
    for (uint8_t t : {0x05, 0x01, 0x04}) link_->handle(Bytes{t}, true);
    EXPECT_EQ(messages_, (std::vector<Bytes>{{0x01}, {0x04}}));
}

TEST_F(ServerLinkTest, RegisterCarriesSixCandidatesAndRisingTimestamps) {
    EXPECT_EQ(link_->makeRegister().size(), 111u);
    for (uint16_t i = 0; i < 7; ++i) candidates_.push_back({0x0a000000u + i, static_cast<uint16_t>(4000 + i)});
    uint64_t last = 0;
    for (int i = 0; i < 5; ++i) {
        Bytes m = link_->makeRegister();
        ASSERT_EQ(m.size(), 147u);
        RegisterMessage r = RegisterMessage::decode(m);
        EXPECT_TRUE(r.verify());
        EXPECT_EQ(r.deviceId, kDeviceId);
        EXPECT_EQ(r.candidates.size(), 6u);
        EXPECT_GT(r.timestamp, last);
        last = r.timestamp;
    }
}

// MARK: The WebSocket side

// UDP gets 1.5 s to answer before a WebSocket is tried; without UDP there is nothing to wait for,
// and while UDP is confirmed no WebSocket is opened at all.
TEST_F(ServerLinkTest, WebSocketIsOpenedOnceUdpHadItsChance) {
    struct Tick {
        uint64_t at;  // after start
        size_t opened;
    };
    struct Case {
        const char* what;
        bool allowUDP;
        bool udpAnsweredAtStart;
        std::vector<Tick> ticks;
    };
    const std::vector<Case> cases = {
        {"UDP silent: the first tick past 1.5 s", true, false,
         {{0, 0}, {1'000'000, 0}, {1'250'000, 0}, {1'500'000, 0}, {1'500'001, 1}, {1'750'000, 1}, {9 * kSec, 1}}},
        {"no UDP: the first tick", false, false, {{0, 1}, {250'000, 1}}},
        {"UDP answered: only once the answer is 40 s old", true, true,
         {{0, 0}, {1'500'001, 0}, {20 * kSec, 0}, {39'999'999, 0}, {40 * kSec, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        relink(c.allowUDP, /*allowWS=*/true);
        const uint64_t start = now_;
        if (c.udpAnsweredAtStart) at(start, [&] { link_->handle(registered(11), true); });
        for (Tick t : c.ticks) {
            tickAt(start + t.at);
            EXPECT_EQ(webSockets_.size(), t.opened) << "at " << t.at;
        }
        ASSERT_EQ(webSockets_.size(), 1u);
        EXPECT_EQ(lastWebSocket()->url(), std::string(kWsURL) + "?batch=1");
        EXPECT_TRUE(lastWebSocket()->started);
    }
}

// After each failed attempt the next waits 1, 2, 4, 8, 16 and then 30 s, although the tick runs
// every 250 ms; a link that opened starts the count again at 1 s.
TEST_F(ServerLinkTest, WebSocketAttemptsBackOffUpToThirtySeconds) {
    relink(/*allowUDP=*/false, /*allowWS=*/true);
    uint64_t t = now_;
    tickAt(t);
    ASSERT_EQ(webSockets_.size(), 1u);
    // Fails the current link at t and checks that the next attempt comes exactly `wait` later.
    auto failAndExpectNextAfter = [&](uint64_t wait) {
        SCOPED_TRACE("wait " + std::to_string(wait / kSec) + " s");
        const size_t attempts = webSockets_.size();
        at(t, [&] { lastWebSocket()->fail("máy chủ từ chối kết nối"); });
        for (uint64_t u = t; u < t + wait; u += 250'000) {
            tickAt(u);
            ASSERT_EQ(webSockets_.size(), attempts) << "an attempt " << (u - t) << " µs after the failure";
        }
        tickAt(t + wait - 1);
        EXPECT_EQ(webSockets_.size(), attempts);
        tickAt(t + wait);
        EXPECT_EQ(webSockets_.size(), attempts + 1);
        t += wait;
    };
    StderrCapture log;
    for (uint64_t wait : {1, 2, 4, 8, 16, 30, 30}) failAndExpectNextAfter(wait * kSec);

    at(t, [&] { lastWebSocket()->open(); });
    t += 5 * kSec;
    failAndExpectNextAfter(1 * kSec);  // dropped after it had opened
    failAndExpectNextAfter(2 * kSec);
    const std::string lines = log.take();
    EXPECT_EQ(occurrences(lines, "WARN Máy chủ: không mở được WebSocket (máy chủ từ chối kết nối)"), 8u) << lines;
    EXPECT_EQ(occurrences(lines, "WARN Máy chủ: WebSocket rớt (máy chủ từ chối kết nối)"), 1u) << lines;
}

// The route and the status follow the WebSocket only once the service has answered over it, and
// fall back as soon as it drops: to connecting within the first 8 s, to offline after.
TEST_F(ServerLinkTest, WebSocketRouteNeedsAnAnswerAndEndsWithTheLink) {
    struct Case {
        const char* what;
        uint64_t dropAt;  // after start
        const char* after;
    };
    for (const Case& c :
         {Case{"dropped within 8 s", 7'999'999, "connecting"}, Case{"dropped later", 8 * kSec, "offline"}}) {
        SCOPED_TRACE(c.what);
        relink(/*allowUDP=*/true, /*allowWS=*/true);
        const uint64_t start = now_;
        tickAt(start + 1'750'000);
        ASSERT_EQ(webSockets_.size(), 1u);
        auto ws = lastWebSocket();

        at(start + 2 * kSec, [&] { ws->open(); });
        tickAt(start + 2'250'000);
        EXPECT_EQ(link_->route(), ServerLink::Route::none) << "open but not answered";
        at(start + 2'250'000, [&] { ws->receive(registered(22, 0, kDeviceId + 1)); });
        EXPECT_EQ(link_->route(), ServerLink::Route::none) << "answered for another machine code";
        EXPECT_TRUE(statuses_.empty());

        at(start + 3 * kSec, [&] { ws->receive(registered(22)); });
        EXPECT_EQ(link_->route(), ServerLink::Route::ws);
        EXPECT_EQ(link_->status(), ServerLink::Status::online(false));
        EXPECT_EQ(link_->publicEndpoint(), std::nullopt) << "only UDP answers tell the public address";
        tickAt(start + 3'250'000);
        EXPECT_EQ(statuses_, std::vector<std::string>{"online(viaUDP: false)"});

        at(start + c.dropAt, [&] { ws->fail("kết nối kết thúc"); });
        EXPECT_EQ(link_->route(), ServerLink::Route::none);
        EXPECT_EQ(statuses_, (std::vector<std::string>{"online(viaUDP: false)", c.after}));

        // The next link counts only once the service answers over it in turn.
        tickAt(start + c.dropAt + 1 * kSec);
        ASSERT_EQ(webSockets_.size(), 2u);
        at(start + c.dropAt + 1 * kSec, [&] { lastWebSocket()->open(); });
        tickAt(start + c.dropAt + 1'250'000);
        EXPECT_EQ(link_->route(), ServerLink::Route::none) << "the next link, open but not answered";
    }
}

// With UDP confirmed, the WebSocket is closed at the first tick after it has been open more than
// 30 s, without a warning or a back-off; without UDP it stays.
TEST_F(ServerLinkTest, WebSocketIsClosedOnceUdpIsStable) {
    for (bool udpAnswers : {true, false}) {
        SCOPED_TRACE(udpAnswers ? "UDP answers" : "UDP silent");
        relink(/*allowUDP=*/true, /*allowWS=*/true);
        const uint64_t start = now_;
        tickAt(start + 1'750'000);
        ASSERT_EQ(webSockets_.size(), 1u);
        auto ws = lastWebSocket();
        const uint64_t opened = start + 2 * kSec;
        at(opened, [&] {
            ws->open();
            ws->receive(registered(22));
        });
        if (udpAnswers) at(opened + 1 * kSec, [&] { link_->handle(registered(11), true); });

        for (uint64_t u = opened + 1 * kSec; u <= opened + 30 * kSec; u += 250'000) tickAt(u);
        EXPECT_FALSE(ws->cancelled) << "open for 30 s";
        StderrCapture log;
        tickAt(opened + 30 * kSec + 1);
        const std::string lines = log.take();
        EXPECT_EQ(ws->cancelled, udpAnswers);
        EXPECT_EQ(occurrences(lines, "INFO Máy chủ: UDP đã ổn định, đóng WebSocket"), udpAnswers ? 1u : 0u) << lines;
        EXPECT_EQ(occurrences(lines, "WARN"), 0u) << lines;
        EXPECT_EQ(link_->route(), udpAnswers ? ServerLink::Route::udp : ServerLink::Route::ws);

        // No new one while UDP stays confirmed.
        tickAt(opened + 35 * kSec);
        EXPECT_EQ(webSockets_.size(), 1u);
        EXPECT_EQ(link_->status(), ServerLink::Status::online(udpAnswers));
        if (!udpAnswers) continue;

        // Once UDP falls silent a new link is opened at once, and it counts only when answered.
        tickAt(opened + 1 * kSec + 40 * kSec);
        ASSERT_EQ(webSockets_.size(), 2u);
        at(opened + 41 * kSec, [&] { lastWebSocket()->open(); });
        tickAt(opened + 41'250'000);
        EXPECT_EQ(link_->route(), ServerLink::Route::none);
        at(opened + 42 * kSec, [&] { lastWebSocket()->receive(registered(22)); });
        EXPECT_EQ(link_->status(), ServerLink::Status::online(false));
    }
}

// An open WebSocket is pinged once 20 s have passed since it opened or was last pinged; one that is
// still connecting is not.
TEST_F(ServerLinkTest, WebSocketIsPingedEveryTwentySeconds) {
    relink(/*allowUDP=*/false, /*allowWS=*/true);
    const uint64_t start = now_;
    tickAt(start);
    ASSERT_EQ(webSockets_.size(), 1u);
    auto ws = lastWebSocket();
    tickAt(start + 500'000);
    EXPECT_EQ(ws->pings, 0) << "still connecting";

    const uint64_t opened = start + 1 * kSec;
    at(opened, [&] { ws->open(); });
    struct Tick {
        uint64_t at;  // after opening
        int pings;
    };
    for (Tick t : {Tick{250'000, 0}, Tick{19'750'000, 0}, Tick{19'999'999, 0}, Tick{20 * kSec, 1},
                   Tick{20'250'000, 1}, Tick{39'999'999, 1}, Tick{40 * kSec, 2}}) {
        tickAt(opened + t.at);
        EXPECT_EQ(ws->pings, t.pings) << "at " << t.at;
    }
}

// What one flush writes to the WebSocket, as "type#index/size", a BATCH as its records in brackets.
std::string describeWritten(const std::vector<Bytes>& written) {
    auto one = [](ByteView m) {
        char text[32];
        std::snprintf(text, sizeof text, "%02X#%u/%zu", static_cast<unsigned>(m[0]),
                      m.size() > 1 ? static_cast<unsigned>(m[1]) : 0u, m.size());
        return std::string(text);
    };
    std::string out;
    for (const Bytes& m : written) {
        if (!out.empty()) out += " ";
        if (m.empty() || m[0] != ServiceType::BATCH) {
            out += m.empty() ? "(empty)" : one(m);
            continue;
        }
        out += "BATCH/" + std::to_string(m.size()) + "[";
        for (ByteView r : Batch::decode(m)) out += (out.back() == '[' ? "" : " ") + one(r);
        out += "]";
    }
    return out;
}

// The link packs what it writes to the WebSocket into BATCH frames only while the last REGISTERED
// carried the flag that allows them.
TEST_F(ServerLinkTest, WebSocketWritesArePackedOnlyWhileTheServiceAllowsIt) {
    relink(/*allowUDP=*/false, /*allowWS=*/true);
    uint64_t t = now_;
    tickAt(t);
    ASSERT_EQ(webSockets_.size(), 1u);
    auto ws = lastWebSocket();
    at(t, [&] { ws->open(); });

    std::vector<Bytes> numbered(3, Bytes(20000, 0x20));
    for (uint8_t i = 0; i < numbered.size(); ++i) numbered[i][1] = i;
    struct Step {
        const char* what;
        Bytes answer;  // the REGISTERED just before
        std::vector<Bytes> sent;
        size_t messages;  // WebSocket messages written for them
        std::string written;
    };
    const std::vector<Step> steps = {
        {"flags 0x01", registered(22, 0x01), numbered, 2, "BATCH/40005[20#0/20000 20#1/20000] 20#2/20000"},
        {"flags 0x01, one message", registered(22, 0x01), {Bytes{0x20, 7}}, 1, "20#7/2"},
        {"flags 0x00", registered(22, 0x00), numbered, 3, "20#0/20000 20#1/20000 20#2/20000"},
        {"no flags byte", registered(11), numbered, 3, "20#0/20000 20#1/20000 20#2/20000"},
        {"flags 0x01 again", registered(22, 0x01), numbered, 2, "BATCH/40005[20#0/20000 20#1/20000] 20#2/20000"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        t += 1 * kSec;
        at(t, [&] { ws->receive(step.answer); });
        ASSERT_EQ(link_->route(), ServerLink::Route::ws);
        const size_t before = ws->waitForSent([](const std::vector<Bytes>&) { return true; }).size();
        link_->sendMany(step.sent);
        auto all = ws->waitForSent([&](const std::vector<Bytes>& w) { return w.size() >= before + step.messages; });
        EXPECT_EQ(describeWritten({all.begin() + before, all.end()}), step.written);
    }
}

// After the machine code changed, registerNow sends a REGISTER for the new code over the open
// WebSocket at once, although the last one left a second earlier; the 15 s schedule restarts from
// it.
TEST_F(ServerLinkTest, RegisterNowRegistersOverTheWebSocketAtOnce) {
    relink(/*allowUDP=*/false, /*allowWS=*/true);
    const uint64_t start = now_;
    tickAt(start);
    ASSERT_EQ(webSockets_.size(), 1u);
    auto ws = lastWebSocket();
    at(start, [&] {
        ws->open();
        ws->receive(registered(22));
    });
    auto registers = [](const std::vector<Bytes>& all) { return ofType(all, ServiceType::REGISTER); };
    ASSERT_EQ(registers(ws->waitForSent([](const std::vector<Bytes>&) { return true; })).size(), 1u);

    const uint64_t changed = start + 1 * kSec;
    queue_.sync([&] {
        now_ = changed;
        deviceId_ = kDeviceId + 1;
    });
    link_->registerNow();
    auto sent = registers(ws->waitForSent([&](const std::vector<Bytes>& all) { return registers(all).size() >= 2; }));
    ASSERT_EQ(sent.size(), 2u);
    const RegisterMessage fresh = RegisterMessage::decode(sent[1]);
    EXPECT_EQ(fresh.deviceId, kDeviceId + 1);
    EXPECT_TRUE(fresh.verify());

    // Whatever a tick sends goes out before a message handed over after it.
    const Bytes marker{0x20, 0xEE};
    long markers = 0;
    auto registersBy = [&](uint64_t t) {
        tickAt(t);
        link_->sendMany({marker});
        ++markers;
        return registers(ws->waitForSent([&](const std::vector<Bytes>& w) {
                   return std::count(w.begin(), w.end(), marker) == markers;
               })).size();
    };
    EXPECT_EQ(registersBy(changed + 15 * kSec - 1), 2u);
    EXPECT_EQ(registersBy(changed + 15 * kSec), 3u);
}

// sendMany takes the current route: UDP alone while UDP is confirmed, the WebSocket alone while it
// carries the registration, and both while neither does.
TEST_F(ServerLinkTest, SendManyTakesTheCurrentRoute) {
    const std::vector<Bytes> packets = {{0x20, 1}, {0x20, 2, 2}};
    auto ofPackets = [](const std::vector<Bytes>& all) { return ofType(all, 0x20); };
    struct Case {
        const char* what;
        bool allowUDP;
        bool wsOpened;
        bool wsAnswered;
        bool udpAnswered;
        ServerLink::Route route;
        bool overUDP;
        bool overWS;
    };
    const std::vector<Case> cases = {
        {"UDP confirmed, WebSocket registered too", true, true, true, true, ServerLink::Route::udp, true, false},
        {"WebSocket registered", true, true, true, false, ServerLink::Route::ws, false, true},
        {"WebSocket still connecting", true, false, false, false, ServerLink::Route::none, true, true},
        {"WebSocket open, not answered", true, true, false, false, ServerLink::Route::none, true, true},
        {"no WebSocket yet", true, false, false, false, ServerLink::Route::none, true, false},
        {"no WebSocket yet, no UDP", false, false, false, false, ServerLink::Route::none, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        relink(c.allowUDP, /*allowWS=*/true);
        const uint64_t start = now_;
        const bool wsWanted = c.wsOpened || c.overWS;
        if (wsWanted) {
            tickAt(start + 1'750'000);
            ASSERT_EQ(webSockets_.size(), 1u);
        }
        auto ws = lastWebSocket();
        const uint64_t opened = start + 2 * kSec;
        at(opened, [&] {
            if (c.wsOpened) ws->open();
            if (c.wsAnswered) ws->receive(registered(22));
            if (c.udpAnswered) link_->handle(registered(11), true);
        });
        ASSERT_EQ(link_->route(), c.route);
        service_.drain(socket_);

        link_->sendMany(packets);

        EXPECT_EQ(ofPackets(service_.drain(socket_)), c.overUDP ? packets : std::vector<Bytes>{});
        if (c.overWS) {
            auto sent = ws->waitForSent([&](const std::vector<Bytes>& all) { return ofPackets(all).size() >= 2; });
            EXPECT_EQ(ofPackets(sent), packets);
        } else if (ws && c.wsOpened) {
            // The next REGISTER on the WebSocket, 15 s after the one sent at opening, goes through the
            // same send queue: whatever sendMany had put there is written before it.
            tickAt(opened + 15 * kSec);
            auto sent = ws->waitForSent([](const std::vector<Bytes>& all) {
                return ofType(all, ServiceType::REGISTER).size() >= 2;
            });
            EXPECT_EQ(ofPackets(sent), std::vector<Bytes>{});
            EXPECT_EQ(sent.size(), 2u);
        } else {
            EXPECT_EQ(ws, nullptr);
        }
    }
}

// The link's last owner may be the flush step on its own WebSocket send queue: the engine lets go
// on its queue while a sender's batch is being written out. The link must then end on that thread
// without joining it.
TEST(ServerLinkTeardown, LastOwnerLettingGoDuringAFlushEndsTheLinkOnTheSendQueue) {
    // A service that accepts the TCP connection and never answers the upgrade: the WebSocket stays
    // connecting, so the link keeps queueing its sends for it.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::address_v4::loopback(), 0});
    const std::string url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ws";
    SerialQueue queue{"plxr.test"};
    UDPSocket socket{0};
    Identity identity;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Set by the link's last member to go: nothing of it runs after that.
        struct Gone {
            std::promise<void> done;
            ~Gone() { done.set_value(); }
        };
        auto gone = std::make_shared<Gone>();
        std::future<void> linkGone = gone->done.get_future();
        ServerLink::Settings s;
        s.wsURL = url;
        s.allowWS = true;
        s.webSocket.connectTimeout = std::chrono::minutes(5);
        s.deviceId = [gone] { return kDeviceId; };
        auto link = std::make_shared<ServerLink>(queue, socket, identity, std::move(s));
        gone.reset();

        std::promise<void> holding, released;
        std::shared_future<void> release = released.get_future().share();
        link->holdFlushForTest([&holding, release] {
            holding.set_value();
            release.wait();
        });
        link->beginForTest(1000 * kSec);
        queue.sync([&] { link->tick(1000 * kSec); });  // opens the WebSocket
        link->sendMany({Bytes{0x20, 1, 2, 3}});
        holding.get_future().wait();  // the flush step holds the link

        std::weak_ptr<ServerLink> weak = link;
        queue.sync([&] { link.reset(); });
        EXPECT_FALSE(weak.expired());
        released.set_value();
        EXPECT_EQ(linkGone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
}

TEST(ServerLinkURL, BatchQueryIsAppended) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (Case c : {Case{"ws://h/p", "ws://h/p?batch=1"}, Case{"wss://h:1/p?a=b", "wss://h:1/p?a=b&batch=1"},
                   Case{"ws://h", "ws://h/?batch=1"}, Case{"ws://h/p?", "ws://h/p?batch=1"},
                   Case{"ws://h/p#f", "ws://h/p?batch=1#f"}, Case{"not a url", "not a url"}}) {
        EXPECT_EQ(ServerLink::withBatchQuery(c.in), c.out) << c.in;
    }
}

TEST(ServerLinkURL, LoggedURLHasNoSecrets) {
    EXPECT_EQ(ServerLink::redactedURL("wss://user:pw@h.example/p?token=abc&batch=1"), "wss://h.example/p");
    EXPECT_EQ(ServerLink::redactedURL("ws://127.0.0.1:44165/pelix-remote/ws?batch=1"),
              "ws://127.0.0.1:44165/pelix-remote/ws");
    EXPECT_EQ(ServerLink::redactedURL("ws://h/p\n2026 INFO forged"), "ws://h/p\\n2026 INFO forged");
}

}  // namespace
}  // namespace pelix
