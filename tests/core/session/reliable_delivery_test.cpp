// Reliable messages between two engines whose session runs over a relay that loses a fifth of the
// frames: every message arrives once and whole.
#include "core/config/config_store.h"
#include "core/session/engine.h"
#include "core/session/peer_session.h"
#include "platform/pumped_main_queue.h"
#include "support/rendezvous_process.h"

#include "core/fakes.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace pelix {
namespace {

#ifdef PELIX_RENDEZVOUS_BIN
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs two engines in one process against a local rendezvous service, connects the viewer to the
// host with the host's own id and password, and compares what the host receives with what the
// viewer sent. Delegate callbacks store their results here, and the test polls them by pumping the
// main queue until a condition holds or time runs out. Sessions are established before the receive
// handler is installed, and the handler is installed before anything is sent.
struct MachineReports : EngineDelegate {
    bool online = false;
    std::shared_ptr<PeerSession> established;
    std::string failure;
    void engineServerStatus(Engine&, ServerLink::Status s) override { online = s.isOnline(); }
    void engineViewerConnected(Engine&, const std::shared_ptr<PeerSession>& s) override { established = s; }
    void engineHostSessionStarted(Engine&, const std::shared_ptr<PeerSession>& s) override { established = s; }
    void engineConnectFailed(Engine&, const std::string& text) override { failure = text; }
};

// The engine is created from a reference to the store. Members are destroyed in reverse order, so
// the store must stay declared before the engine to outlive it.
struct Machine {
    fs::path dir;
    std::unique_ptr<ConfigStore> store;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<MachineReports> reports = std::make_shared<MachineReports>();
};

TEST(ReliableDelivery, MessagesArriveOnceAndWholeOverALossyRelay) {
    RendezvousProcess::Options lossy;
    lossy.extraArgs = {"--relay-loss", "0.2"};
    RendezvousProcess service(lossy);
    PumpedMainQueue main;
    Machine host, viewer;
    for (auto [m, name] : {std::pair{&host, "host"}, std::pair{&viewer, "viewer"}}) {
        // The process id and the role keep the two machines, and test runs in parallel, out of
        // each other's directories.
        m->dir = fs::temp_directory_path() / ("pelix-lossy-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(m->dir);
        m->store = std::make_unique<ConfigStore>(m->dir, std::make_unique<FakeCredentialStore>());
        Options o;
        o.server = service.udpServer();
        o.ws = service.wsUrl();
        o.forceRelay = true;
        m->engine = Engine::create(o, *m->store, main);
        m->engine->setDelegate(m->reports);
        m->engine->start();
    }
    ASSERT_TRUE(main.runUntil([&] { return host.reports->online && viewer.reports->online; }, 30s));
    uint32_t hostId = host.store->config([](AppConfig& c) { return c.deviceId; });
    std::string password = host.store->config([](AppConfig& c) { return c.password; });
    viewer.engine->connect(hostId, password, false);
    ASSERT_TRUE(main.runUntil([&] { return host.reports->established && viewer.reports->established; }, 60s))
        << viewer.reports->failure;
    // The loss is applied by the relay, so a direct path would leave the test proving nothing.
    ASSERT_EQ(viewer.reports->established->path(), PeerPath::relay());

    // Message lengths with the type byte: 1, 1,100, 1,101 and about 4.5 MB (4,095 fragments).
    std::vector<Bytes> sent;
    for (size_t payload : {size_t(0), size_t(1099), size_t(1100), size_t(4'504'499)}) {
        Bytes body(payload);
        // The pattern repeats every 256 bytes, which does not divide the 1,100-byte fragment, so
        // swapping neighbouring fragments changes the body.
        for (size_t i = 0; i < payload; ++i) body[i] = static_cast<uint8_t>(i * 131 + payload);
        sent.push_back(std::move(body));
    }
    std::mutex lock;
    std::vector<Bytes> received;
    auto hostSession = host.reports->established;
    // Waiting for the queue ensures the handler is in place before the first send.
    Engine::queue().sync([&] {
        hostSession->onMediaMessage = [&](uint8_t type, Bytes body) {
            if (type != 5) return;
            std::lock_guard g(lock);
            received.push_back(std::move(body));
        };
    });
    for (const auto& body : sent) viewer.reports->established->sendReliable(5, body);

    auto all = [&] {
        std::lock_guard g(lock);
        // Extra messages also end the wait; the exact count is checked later, so a duplicate shows
        // up there and not as a timeout.
        return received.size() >= sent.size();
    };
    ASSERT_TRUE(main.runUntil(all, 120s)) << "received " << received.size() << " of " << sent.size();
    // A little longer: no message may arrive twice.
    main.runFor(2s);
    std::lock_guard g(lock);
    ASSERT_EQ(received.size(), sent.size());
    // Arrival order is not tested. The four lengths differ and were sent in ascending order, so
    // sorting by size lines each message up with its original.
    std::sort(received.begin(), received.end(), [](const Bytes& a, const Bytes& b) { return a.size() < b.size(); });
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(received[i] == sent[i]) << "message " << i;
    // The relay really lost frames on the way.
    EXPECT_TRUE(service.process().waitForLine(ChildProcess::Stream::err, std::regex(R"(dropped=[1-9])"), 10s))
        << service.process().transcript();

    // The handler refers to locals of this test, so it is removed before they go out of scope.
    Engine::queue().sync([&] { hostSession->onMediaMessage = nullptr; });
    hostSession.reset();
    for (Machine* m : {&host, &viewer}) m->reports->established.reset();
    for (Machine* m : {&host, &viewer}) {
        m->engine.reset();
        fs::remove_all(m->dir);
    }
}
#endif

}  // namespace
}  // namespace pelix
