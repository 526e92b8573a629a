#include "core/session/server_link.h"

#include "core/wire/service_messages.h"

#include "core/fakes.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>

namespace pelix {
namespace {

using namespace std::chrono_literals;
constexpr uint32_t kDeviceId = 123456789;

class ServerLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServerLink::Settings s;
        s.udpServer = service_.endpoint();
        s.allowUDP = true;
        s.deviceId = [this] { return deviceId_; };
        s.localCandidates = [this] { return candidates_; };
        link_ = std::make_shared<ServerLink>(queue_, socket_, identity_, std::move(s));
        link_->setClockForTest([this] { return now_; });
        link_->onStatus = [this](ServerLink::Status st) { statuses_.push_back(st.text()); };
        link_->onRegError = [this](uint8_t code) { regErrors_.push_back(code); };
        link_->onMessage = [this](ByteView m) { messages_.emplace_back(m.begin(), m.end()); };
        link_->beginForTest(now_);
    }
    void TearDown() override { queue_.sync([&] { link_.reset(); }); }

    size_t registersSent() {
        size_t n = 0;
        for (auto& d : service_.drain(socket_)) n += !d.empty() && d[0] == ServiceType::REGISTER;
        return n;
    }
    void tickAt(uint64_t t) {
        now_ = t;
        link_->tick(t);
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
