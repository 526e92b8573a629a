#include "transfer/file_transfer_hub.h"

#include "core/crypto/crypto_util.h"

#include "platform/pumped_main_queue.h"
#include "transfer/file_messages.h"

#include "hub_test_support.h"
#include "support/time_scale.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>
#include <map>
#include <limits>
#include <mutex>
#include <random>
#include <set>

namespace pelix {
namespace {

using test::FakeLink;
using test::names;
using test::pattern;
using test::TempFolder;

struct Faults {
    double datagramLoss = 0;
    bool reorder = false;
    // Reliable messages of this type are held back until released (0: none).
    uint8_t holdType = 0;
    bool dropReliable = false;
    std::function<void(FakeLink::Packet&)> tamper;
};

// Two hubs back to back (viewer sends, host receives) with one injected clock stepped by 2 ms.
class HubPair {
public:
    explicit HubPair(const std::string& downloads, const std::function<void(Faults&)>& configure = {},
                     const std::function<void(FileTransferHub::Config&)>& hostConfig = {},
                     const std::function<void(FileTransferHub::Config&)>& viewerConfig = {}) {
        if (configure) configure(faults_);
        auto clock = [this] { return now_.load(); };
        viewerLink_ = std::make_shared<FakeLink>();
        hostLink_ = std::make_shared<FakeLink>();
        FileTransferHub::Config viewerSide{FileTransferHub::Role::viewer, 111, "", clock, true, {}, {}, {}};
        if (viewerConfig) viewerConfig(viewerSide);
        viewer = FileTransferHub::create(viewerLink_, viewerSide, main_);
        FileTransferHub::Config hostSide{FileTransferHub::Role::host, 222, downloads, clock, true, {}, {}, {}};
        if (hostConfig) hostConfig(hostSide);
        host = FileTransferHub::create(hostLink_, hostSide, main_);
        viewer->peerSupport.set(true);
        token_ = FileTransferHub::addObserver([this](const FileTransferHub::Change& c) {
            auto& list = c.role == FileTransferHub::Role::host ? hostInfos : viewerInfos;
            list.push_back(c.info);
        });
    }
    // The hubs post their last states to the main queue as they go, so they go first.
    ~HubPair() {
        viewer.reset();
        host.reset();
        FileTransferHub::removeObserver(token_);
    }

    // One 2 ms step: deliver what each side sent, then tick both hubs.
    void step(uint64_t us = 2000) {
        now_ += us;
        if (host) {
            deliver(*viewerLink_, *host);
        } else {
            viewerLink_->take();
        }
        deliver(*hostLink_, *viewer);
        viewer->tickForTest(now_);
        if (host) host->tickForTest(now_);
        main_.runDue();
    }

    // Steps until both sides posted a final state for the id (or the simulated limit passes).
    bool runUntilFinal(uint32_t id, uint64_t limitUs = 400'000'000, uint64_t stepUs = 2000) {
        const uint64_t until = now_ + limitUs;
        while (now_ < until) {
            step(stepUs);
            if (finalFor(viewerInfos, id) && finalFor(hostInfos, id)) return true;
            if (finalFor(viewerInfos, id) && hostInfos.empty() && now_ > until - limitUs + 5'000'000) {
                // The host never heard of it.
                return true;
            }
        }
        return false;
    }

    static const FileTransferInfo* finalFor(const std::vector<FileTransferInfo>& infos, uint32_t id) {
        for (auto it = infos.rbegin(); it != infos.rend(); ++it) {
            if (it->id == id && it->phase.isFinal()) return &*it;
        }
        return nullptr;
    }

    void releaseHeld() {
        for (auto& p : held_) heldOut_.push_back(std::move(p));
        held_.clear();
    }

    // Runs what the hubs have posted to the main queue.
    void runPosted() { main_.runDue(); }
    uint64_t now() const { return now_; }
    void advance(uint64_t us) { now_ += us; }
    // Runs what the hubs posted to the main queue until `done` holds (a few seconds at most).
    bool pumpUntil(const std::function<bool()>& done) { return main_.runUntil(done, std::chrono::seconds(20)); }

    std::shared_ptr<FileTransferHub> viewer;
    std::shared_ptr<FileTransferHub> host;
    std::vector<FileTransferInfo> viewerInfos;
    std::vector<FileTransferInfo> hostInfos;
    std::shared_ptr<FakeLink> viewerLink_;
    std::shared_ptr<FakeLink> hostLink_;

private:
    void deliver(FakeLink& from, FileTransferHub& to) {
        auto packets = from.take();
        if (&to == host.get()) {
            for (auto& p : heldOut_) packets.push_back(std::move(p));
            heldOut_.clear();
        }
        if (faults_.reorder) std::shuffle(packets.begin(), packets.end(), random_);
        for (auto& p : packets) {
            if (p.reliable) {
                if (faults_.dropReliable) continue;
                if (faults_.holdType && p.type == faults_.holdType && &to == host.get()) {
                    held_.push_back(std::move(p));
                    continue;
                }
                to.handleMessage(p.type, std::move(p.body));
            } else {
                if (faults_.datagramLoss > 0 && std::uniform_real_distribution<>(0, 1)(random_) < faults_.datagramLoss) {
                    continue;
                }
                if (faults_.tamper) faults_.tamper(p);
                to.handleChannel(p.type, std::move(p.body));
            }
        }
    }

    Faults faults_;
    PumpedMainQueue main_;
    std::atomic<uint64_t> now_{1'000'000};
    std::mt19937 random_{7};
    std::vector<FakeLink::Packet> held_;
    std::vector<FakeLink::Packet> heldOut_;
    uint64_t token_ = 0;
};

struct Fixture {
    TempFolder tmp;
    std::string src = tmp / "src";
    std::string in = tmp / "in";
    Fixture() {
        TempFolder::write(std::filesystem::path(src) / "Album/a.bin", pattern(300'000, 'a'));
        TempFolder::write(std::filesystem::path(src) / "Album/sub/b.bin", pattern(1101, 'b'));
        TempFolder::write(std::filesystem::path(src) / "Album/empty.txt", "");
        std::filesystem::create_directories(std::filesystem::path(src) / "Album/nothing");
        TempFolder::write(std::filesystem::path(src) / "x.txt", pattern(5000, 'x'));
    }
};

TEST(FileTransferHub, PushesOverALossyReorderingLink) {
    struct Case {
        const char* label;
        double loss;
        bool reorder;
    };
    const Case cases[] = {{"clean", 0, false}, {"lossy and reordered", 0.1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Fixture f;
        HubPair pair(f.in, [&](Faults& x) {
            x.datagramLoss = c.loss;
            x.reorder = c.reorder;
        });
        uint32_t id = pair.viewer->send({f.src + "/Album", f.src + "/x.txt"});
        ASSERT_TRUE(pair.runUntilFinal(id));
        const auto* sent = HubPair::finalFor(pair.viewerInfos, id);
        const auto* got = HubPair::finalFor(pair.hostInfos, id);
        ASSERT_EQ(sent->phase.kind, FileTransferInfo::Phase::done) << sent->phase.text;
        ASSERT_EQ(got->phase.kind, FileTransferInfo::Phase::done) << got->phase.text;
        EXPECT_EQ(sent->remoteNames, (std::vector<std::string>{"Album", "x.txt"}));
        EXPECT_EQ(got->savedURLs, (std::vector<std::string>{f.in + "/Album", f.in + "/x.txt"}));
        EXPECT_EQ(got->totalBytes, 306'101u);
        EXPECT_EQ(got->doneBytes, 306'101u);
        EXPECT_EQ(TempFolder::read(f.in + "/Album/a.bin"), pattern(300'000, 'a'));
        EXPECT_EQ(TempFolder::read(f.in + "/Album/sub/b.bin"), pattern(1101, 'b'));
        EXPECT_EQ(names(f.in), (std::vector<std::string>{"Album", "x.txt"}));
        EXPECT_EQ(names(f.in + "/Album"), (std::vector<std::string>{"a.bin", "empty.txt", "nothing", "sub"}));
    }
}

TEST(FileTransferHub, ACorruptedChunkFailsVerificationAndLeavesNothing) {
    Fixture f;
    bool corrupted = false;
    HubPair pair(f.in, [&](Faults& x) {
        x.tamper = [&](FakeLink::Packet& p) {
            if (p.type == FileMessage::data && !corrupted && p.body.size() > 100) {
                p.body[50] ^= 1;
                corrupted = true;
            }
        };
    });
    uint32_t id = pair.viewer->send({f.src + "/x.txt"});
    ASSERT_TRUE(pair.runUntilFinal(id));
    const std::string text = "«x.txt» bị lỗi trên đường truyền (SHA-256 không khớp) — đã xoá, hãy gửi lại.";
    EXPECT_EQ(HubPair::finalFor(pair.viewerInfos, id)->phase, (FileTransferInfo::Phase{FileTransferInfo::Phase::failed, text}));
    EXPECT_EQ(HubPair::finalFor(pair.hostInfos, id)->phase, (FileTransferInfo::Phase{FileTransferInfo::Phase::failed, text}));
    EXPECT_TRUE(names(f.in).empty());
}

// Messages are not ordered: a CANCEL that overtakes its OFFER is remembered and the OFFER dropped.
TEST(FileTransferHub, CancelBeforeOfferDropsTheLateOffer) {
    Fixture f;
    HubPair pair(f.in, [](Faults& x) { x.holdType = FileMessage::offer; });
    uint32_t id = pair.viewer->send({f.src + "/x.txt"});
    while (pair.viewerInfos.empty() || pair.viewerInfos.back().phase.kind != FileTransferInfo::Phase::waiting) pair.step();
    pair.viewer->cancel(id);
    for (int i = 0; i < 10; ++i) pair.step();
    pair.releaseHeld();
    for (int i = 0; i < 3000; ++i) pair.step();
    EXPECT_EQ(HubPair::finalFor(pair.viewerInfos, id)->phase.kind, FileTransferInfo::Phase::cancelled);
    EXPECT_TRUE(pair.hostInfos.empty());
    EXPECT_TRUE(names(f.in).empty());
}

TEST(FileTransferHub, TimeOuts) {
    {
        SCOPED_TRACE("offer never answered");
        Fixture f;
        HubPair pair(f.in, [](Faults& x) { x.dropReliable = true; });
        uint32_t id = pair.viewer->send({f.src + "/x.txt"});
        ASSERT_TRUE(pair.runUntilFinal(id, 130'000'000, 50'000));
        EXPECT_EQ(HubPair::finalFor(pair.viewerInfos, id)->phase.text, "Máy kia không trả lời.");
    }
    {
        SCOPED_TRACE("data stops");
        Fixture f;
        HubPair pair(f.in, [](Faults& x) { x.datagramLoss = 1.0; });
        uint32_t id = pair.viewer->send({f.src + "/x.txt"});
        ASSERT_TRUE(pair.runUntilFinal(id, 130'000'000, 20'000));
        // Whichever end gives up first tells the other.
        const std::string senderText = HubPair::finalFor(pair.viewerInfos, id)->phase.text;
        EXPECT_TRUE(senderText == "Mạng không thông quá 60 giây." ||
                    senderText == "Máy nhận không thấy dữ liệu trong 60 giây")
            << senderText;
        EXPECT_EQ(HubPair::finalFor(pair.hostInfos, id)->phase.text,
                  "Máy kia ngừng gửi giữa chừng — đã xoá phần nhận dở.");
        EXPECT_TRUE(names(f.in).empty());
    }
}

TEST(FileTransferHub, CancelsAndClose) {
    struct Case {
        const char* label;
        int who;  // 0 sender cancels, 1 receiver cancels, 2 receiver's session closes, 3 receiver destroyed
        FileTransferInfo::Phase::Kind senderEnd;
        std::string senderText;
        std::string receiverText;
    };
    const Case cases[] = {
        {"sender", 0, FileTransferInfo::Phase::cancelled, "Đã huỷ", "Bên gửi đã huỷ"},
        {"receiver", 1, FileTransferInfo::Phase::cancelled, "Bên nhận đã dừng nhận", "Đã dừng nhận"},
        {"closed", 2, FileTransferInfo::Phase::failed, "", "Mất kết nối trước khi nhận xong — đã xoá phần nhận dở"},
        {"destroyed", 3, FileTransferInfo::Phase::failed, "", "Mất kết nối trước khi nhận xong — đã xoá phần nhận dở"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Fixture f;
        TempFolder::write(std::filesystem::path(f.src) / "big.bin", pattern(3'000'000, 'q'));
        HubPair pair(f.in);
        uint32_t id = pair.viewer->send({f.src + "/big.bin"});
        while (pair.hostInfos.empty() || pair.hostInfos.back().doneBytes == 0) pair.step();
        EXPECT_EQ(names(f.in).size(), 1u);  // the staging folder
        if (c.who == 0) pair.viewer->cancel(id);
        if (c.who == 1) pair.host->cancel(id);
        if (c.who == 2) pair.host->sessionClosed("x");
        if (c.who == 3) {
            pair.hostLink_->up = false;
            pair.host.reset();
        }
        for (int i = 0; i < 200; ++i) pair.step();
        const auto* got = HubPair::finalFor(pair.hostInfos, id);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->phase.text, c.receiverText);
        if (!c.senderText.empty()) {
            ASSERT_TRUE(HubPair::finalFor(pair.viewerInfos, id));
            EXPECT_EQ(HubPair::finalFor(pair.viewerInfos, id)->phase,
                      (FileTransferInfo::Phase{c.senderEnd, c.senderText}));
        }
        EXPECT_TRUE(names(f.in).empty());
    }
}

TEST(FileTransferHub, PushWithoutPeerSupportOrAfterCloseFailsAtOnce) {
    Fixture f;
    HubPair pair(f.in);
    pair.viewer->peerSupport.set(false);
    uint32_t a = pair.viewer->send({f.src + "/x.txt"});
    pair.viewer->syncForTest();
    pair.viewer->peerSupport.set(true);
    pair.viewer->sessionClosed("x");
    uint32_t b = pair.viewer->send({f.src + "/x.txt"});
    for (int i = 0; i < 5; ++i) pair.step();
    EXPECT_EQ(HubPair::finalFor(pair.viewerInfos, a)->phase.text,
              "Máy kia đang chạy bản Pelix Remote cũ, chưa nhận được tệp — hãy cập nhật máy kia.");
    EXPECT_EQ(HubPair::finalFor(pair.viewerInfos, b)->phase.text, "Phiên đã kết thúc");
}

// Holds a hub's worker at one step until the test lets it go: the receiver's placing before the
// rename of item `at` (after the last rename when `at` is the item count), or the sender's walk of
// the push with id `at`, which may be named once the push has started.
class StepGate {
public:
    StepGate() = default;
    explicit StepGate(size_t at) : at_(at) {}
    ~StepGate() { release(); }
    // Steps wait at the gate while nothing is named; the one named is held, the others go on.
    void holdAt(std::optional<size_t> at) {
        std::lock_guard guard(lock_);
        at_ = at;
        changed_.notify_all();
    }
    void hook(size_t step) {
        std::unique_lock guard(lock_);
        ++arrivals_;
        changed_.wait(guard, [&] { return at_ || released_; });
        if (step != at_) return;
        reached_ = true;
        changed_.notify_all();
        changed_.wait(guard, [&] { return released_; });
    }
    bool reached() {
        std::lock_guard guard(lock_);
        return reached_;
    }
    // How many steps have come to the gate, held or let through.
    size_t arrivals() {
        std::lock_guard guard(lock_);
        return arrivals_;
    }
    void release() {
        std::lock_guard guard(lock_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::optional<size_t> at_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool released_ = false;
    size_t arrivals_ = 0;
};

// Steps the pair until the receiver's worker reached the gate (bounded in real time).
bool stepUntilReached(HubPair& pair, StepGate& gate) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!gate.reached()) {
        if (std::chrono::steady_clock::now() > until) return false;
        pair.step();
    }
    return true;
}

// A viewer's hub whose walks stop at their first item at `gate`.
std::function<void(FileTransferHub::Config&)> holdAtFirstItem(const std::shared_ptr<StepGate>& gate) {
    return [gate](FileTransferHub::Config& c) {
        c.walkHook = [gate](uint32_t id, size_t item) {
            if (item == 0) gate->hook(id);
        };
    };
}

// Waits, a limited time, until the test holds the only reference to what it shared with the walks
// of its hubs through their hooks. Once the hubs are gone that means every walk that held it has
// returned: the hub's end does not wait for a walk under way.
template <class T>
bool walksReturned(const std::shared_ptr<T>& shared) {
    const auto until = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(20));
    while (shared.use_count() > 1) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Four folders of many files and a file: five items to place.
struct ManyItems {
    TempFolder tmp;
    std::string src = tmp / "src";
    std::string in = tmp / "in";
    std::vector<std::string> items;
    ManyItems() {
        for (const char* folder : {"A", "B", "C", "D"}) {
            for (int i = 0; i < 40; ++i) {
                TempFolder::write(std::filesystem::path(src) / folder / ("sub" + std::to_string(i % 3)) /
                                      ("f" + std::to_string(i)),
                                  pattern(100 + i, folder[0]));
            }
            items.push_back(src + "/" + folder);
        }
        TempFolder::write(std::filesystem::path(src) / "x.txt", pattern(5000, 'x'));
        items.push_back(src + "/x.txt");
    }
    // Whether the received folder holds exactly the items, whole.
    bool allPlaced() const {
        if (names(in) != std::vector<std::string>{"A", "B", "C", "D", "x.txt"}) return false;
        for (const char* folder : {"A", "B", "C", "D"}) {
            for (int i = 0; i < 40; ++i) {
                auto rel = std::filesystem::path(folder) / ("sub" + std::to_string(i % 3)) / ("f" + std::to_string(i));
                if (TempFolder::read(std::filesystem::path(in) / rel) != pattern(100 + i, folder[0])) return false;
            }
        }
        return TempFolder::read(in + "/x.txt") == pattern(5000, 'x');
    }
};

// Whatever stops a receive while its items are being placed, the end it reports is what is on
// disk: before the last rename everything goes (also what was placed already), after it
// everything stays and the transfer is done.
TEST(FileTransferHub, StoppedDuringPlacementLeavesAllOrNothing) {
    enum class Stop { receiverCancels, senderCancels, sessionCloses, hubDestroyed };
    const struct {
        const char* label;
        Stop stop;
    } stops[] = {{"receiver cancels", Stop::receiverCancels},
                 {"sender cancels", Stop::senderCancels},
                 {"session closes", Stop::sessionCloses},
                 {"hub destroyed", Stop::hubDestroyed}};
    for (const auto& stop : stops) {
        for (size_t at : {0, 2, 5}) {
            SCOPED_TRACE(std::string(stop.label) + " at step " + std::to_string(at));
            ManyItems f;
            StepGate gate(at);
            HubPair pair(f.in, {}, [&](FileTransferHub::Config& c) {
                c.placeHook = [&](uint32_t, size_t step) { gate.hook(step); };
            });
            const uint32_t id = pair.viewer->send(f.items);
            ASSERT_TRUE(stepUntilReached(pair, gate));
            std::thread destroyer;
            switch (stop.stop) {
            case Stop::receiverCancels: pair.host->cancel(id); break;
            case Stop::senderCancels:
                pair.viewer->cancel(id);
                pair.step();
                pair.step();
                break;
            case Stop::sessionCloses: pair.host->sessionClosed("x"); break;
            case Stop::hubDestroyed:
                pair.hostLink_->up = false;
                destroyer = std::thread([host = std::move(pair.host)]() mutable { host.reset(); });
                break;
            }
            // The end is settled on disk before it is posted, while the worker still waits.
            ASSERT_TRUE(pair.pumpUntil([&] { return HubPair::finalFor(pair.hostInfos, id) != nullptr; }));
            const FileTransferInfo got = *HubPair::finalFor(pair.hostInfos, id);
            const bool placed = f.allPlaced();
            const bool empty = names(f.in).empty();
            gate.release();
            if (destroyer.joinable()) destroyer.join();
            for (int i = 0; i < 50; ++i) pair.step();
            EXPECT_EQ(got.phase.kind == FileTransferInfo::Phase::done, at == 5) << got.phase.text;
            if (got.phase.kind == FileTransferInfo::Phase::done) {
                EXPECT_TRUE(placed);
                EXPECT_EQ(got.savedURLs.size(), 5u);
            } else {
                EXPECT_TRUE(empty) << names(f.in).size();
            }
            // Nothing changes once the worker has gone on.
            EXPECT_EQ(f.allPlaced(), placed);
            EXPECT_EQ(names(f.in).empty(), empty);
            if (stop.stop == Stop::receiverCancels) {
                const auto* sent = HubPair::finalFor(pair.viewerInfos, id);
                ASSERT_TRUE(sent);
                EXPECT_EQ(sent->phase.kind, got.phase.kind) << sent->phase.text;
            }
        }
    }
}

// A placement that takes longer than the sender's 90 s wait for the RESULT: the receiver says at
// every repeated DONE that it is still at work, and both ends end done.
TEST(FileTransferHub, ASlowPlacementEndsTheSameAtBothEnds) {
    ManyItems f;
    StepGate gate(1);
    HubPair pair(f.in, {}, [&](FileTransferHub::Config& c) {
        c.placeHook = [&](uint32_t, size_t step) { gate.hook(step); };
    });
    const uint32_t id = pair.viewer->send(f.items);
    ASSERT_TRUE(stepUntilReached(pair, gate));
    for (int i = 0; i < 2000; ++i) pair.step(50'000);  // 100 s
    EXPECT_FALSE(HubPair::finalFor(pair.viewerInfos, id));
    gate.release();
    ASSERT_TRUE(pair.runUntilFinal(id));
    EXPECT_EQ(HubPair::finalFor(pair.viewerInfos, id)->phase.kind, FileTransferInfo::Phase::done)
        << HubPair::finalFor(pair.viewerInfos, id)->phase.text;
    EXPECT_EQ(HubPair::finalFor(pair.hostInfos, id)->phase.kind, FileTransferInfo::Phase::done);
    EXPECT_TRUE(f.allPlaced());
}

TEST(FileTransferHub, ASecondPushWaitsQueuedForTheFirst) {
    Fixture f;
    TempFolder::write(std::filesystem::path(f.src) / "big.bin", pattern(2'000'000, 'q'));
    HubPair pair(f.in);
    const uint32_t first = pair.viewer->send({f.src + "/big.bin"});
    // Its list made first: a push whose items are still being walked holds back no later one.
    ASSERT_TRUE(pair.pumpUntil([&] {
        return std::any_of(pair.viewerInfos.begin(), pair.viewerInfos.end(), [&](const FileTransferInfo& info) {
            return info.id == first && info.phase.kind != FileTransferInfo::Phase::preparing;
        });
    }));
    const uint32_t second = pair.viewer->send({f.src + "/x.txt"});
    ASSERT_TRUE(pair.runUntilFinal(second));
    std::vector<FileTransferInfo::Phase::Kind> seen;
    size_t firstEnded = 0, secondOffered = 0;
    for (size_t i = 0; i < pair.viewerInfos.size(); ++i) {
        const auto& info = pair.viewerInfos[i];
        if (info.id == first && info.phase.isFinal()) firstEnded = i;
        if (info.id == second && info.phase.kind == FileTransferInfo::Phase::waiting && !secondOffered) secondOffered = i;
        if (info.id == second && (seen.empty() || seen.back() != info.phase.kind)) seen.push_back(info.phase.kind);
    }
    using K = FileTransferInfo::Phase::Kind;
    EXPECT_EQ(seen, (std::vector<K>{K::preparing, K::queued, K::waiting, K::transferring, K::verifying, K::done}));
    EXPECT_LT(firstEnded, secondOffered);
    const auto* firstFinal = HubPair::finalFor(pair.viewerInfos, first);
    ASSERT_TRUE(firstFinal) << "the second push ended before the first";
    EXPECT_EQ(firstFinal->phase.kind, K::done);
}

// A push whose items are still being walked (a slow or stuck folder) holds back no later push;
// cancelled meanwhile, it ends once, and what its walk finds afterwards goes nowhere.
TEST(FileTransferHub, AWalkUnderWayHoldsBackNoLaterPush) {
    Fixture f;
    auto gate = std::make_shared<StepGate>();
    HubPair pair(f.in, {}, {}, holdAtFirstItem(gate));
    // Whatever fails, the walk is let go.
    const std::shared_ptr<void> letGo(nullptr, [&gate](void*) { gate->release(); });
    const uint32_t stuck = pair.viewer->send({f.src + "/Album"});
    gate->holdAt(stuck);
    const uint32_t later = pair.viewer->send({f.src + "/x.txt"});
    auto lastPhase = [&](uint32_t id) {
        std::optional<FileTransferInfo::Phase::Kind> kind;
        for (const auto& info : pair.viewerInfos) {
            if (info.id == id) kind = info.phase.kind;
        }
        return kind;
    };
    ASSERT_TRUE(pair.pumpUntil([&] { return lastPhase(later) == FileTransferInfo::Phase::queued; }));
    ASSERT_TRUE(pair.runUntilFinal(later));
    EXPECT_EQ(lastPhase(later), FileTransferInfo::Phase::done);
    EXPECT_EQ(TempFolder::read(f.in + "/x.txt"), pattern(5000, 'x'));
    EXPECT_TRUE(gate->reached());
    EXPECT_EQ(lastPhase(stuck), FileTransferInfo::Phase::preparing);

    pair.viewer->cancel(stuck);
    pair.step();
    gate->release();
    pair.viewer.reset();
    pair.runPosted();
    EXPECT_TRUE(walksReturned(gate));
    std::vector<FileTransferInfo::Phase> stuckPhases;
    for (const auto& info : pair.viewerInfos) {
        if (info.id == stuck) stuckPhases.push_back(info.phase);
    }
    using K = FileTransferInfo::Phase::Kind;
    EXPECT_EQ(stuckPhases, (std::vector<FileTransferInfo::Phase>{{K::preparing, ""}, {K::cancelled, "Đã huỷ"}}));
    EXPECT_FALSE(HubPair::finalFor(pair.hostInfos, stuck));
}

// A session that closes while the walk of a push is stuck inside one call (a folder on a network
// mount that does not answer) lets go of its hub at once, also when another walker has finished its
// walk and is idle, or when the stuck walk runs on a walker that an earlier walk freed. The walk,
// released later, gives up on its own thread and touches nothing that the hub's end freed (the
// sanitizer build).
TEST(FileTransferHub, ClosingDoesNotWaitForAStuckWalk) {
    struct Case {
        const char* label;
        std::vector<std::string> pushes;
        size_t stuck;  // the push whose walk stays stuck; the others are sent whole
        bool inTurn;   // the pushes before the stuck one are sent whole before it is sent
    };
    const Case cases[] = {
        {"the only walk", {"Album"}, 0, false},
        {"the first walker stuck, the second idle", {"Album", "x.txt"}, 0, false},
        {"the first walker idle, the second stuck", {"x.txt", "Album"}, 1, false},
        {"stuck on the walker that an earlier walk freed", {"x.txt", "Album"}, 1, true},
    };
    constexpr size_t kNoPush = std::numeric_limits<size_t>::max();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Fixture f;
        auto gate = std::make_shared<StepGate>();
        HubPair pair(f.in, {}, {}, holdAtFirstItem(gate));
        const std::shared_ptr<void> letGo(nullptr, [&gate](void*) { gate->release(); });
        std::vector<uint32_t> ids;
        // Sends pushes up to `end` and waits until their walks have come to the gate, where each
        // waits until it learns which one stays: by then each of them has taken a walker.
        auto sendUpTo = [&](size_t end) {
            while (ids.size() < end) ids.push_back(pair.viewer->send({f.src + "/" + c.pushes[ids.size()]}));
            return pair.pumpUntil([&] { return gate->arrivals() == end; });
        };
        auto sentWhole = [&](uint32_t id) {
            return pair.runUntilFinal(id) &&
                   HubPair::finalFor(pair.viewerInfos, id)->phase.kind == FileTransferInfo::Phase::done;
        };
        if (c.inTurn) {
            ASSERT_TRUE(sendUpTo(c.stuck));
            gate->holdAt(kNoPush);
            for (const uint32_t id : ids) ASSERT_TRUE(sentWhole(id));
            gate->holdAt(std::nullopt);
        }
        ASSERT_TRUE(sendUpTo(c.pushes.size()));
        gate->holdAt(ids[c.stuck]);
        ASSERT_TRUE(pair.pumpUntil([&] { return gate->reached(); }));
        for (size_t i = 0; i < ids.size(); ++i) {
            if (i != c.stuck) {
                ASSERT_TRUE(sentWhole(ids[i])) << c.pushes[i];
            }
        }
        // The engine's part in a close: the hub hears of it, then the session goes and its hub with
        // it. On a thread of its own, so that an end that waits for the walk shows as a time-out.
        pair.viewer->sessionClosed("BYE");
        auto closing = std::async(std::launch::async, [hub = std::move(pair.viewer)]() mutable { hub.reset(); });
        const bool closed = closing.wait_for(scaled(std::chrono::seconds(10))) == std::future_status::ready;
        gate->release();
        closing.wait();
        EXPECT_TRUE(closed) << "the hub's end waited for a walk stuck in its folder";
        pair.runPosted();
        const FileTransferInfo* end = HubPair::finalFor(pair.viewerInfos, ids[c.stuck]);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->phase,
                  (FileTransferInfo::Phase{FileTransferInfo::Phase::failed, "Mất kết nối trước khi gửi xong"}));
        EXPECT_TRUE(walksReturned(gate)) << "the released walk did not return";
    }
}

// Pushes walked one after another share one walker thread, however many there are.
TEST(FileTransferHub, PushesOneAfterAnotherAreWalkedOnOneThread) {
    Fixture f;
    std::mutex lock;
    std::set<std::thread::id> walkers;
    HubPair pair(f.in, {}, {}, [&](FileTransferHub::Config& c) {
        c.walkHook = [&](uint32_t, size_t item) {
            std::lock_guard guard(lock);
            if (item == 0) walkers.insert(std::this_thread::get_id());
        };
    });
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const uint32_t id = pair.viewer->send({f.src + "/x.txt"});
        ASSERT_TRUE(pair.runUntilFinal(id));
        EXPECT_EQ(HubPair::finalFor(pair.viewerInfos, id)->phase.kind, FileTransferInfo::Phase::done);
    }
    std::lock_guard guard(lock);
    EXPECT_EQ(walkers.size(), 1u);
}

// Three pushes whose walks are stuck take every walker; a fourth push waits for whichever of them
// frees first, is walked on that walker's thread and sent as soon as it does.
TEST(FileTransferHub, AFurtherWalkWaitsForTheFirstWalkerToFree) {
    Fixture f;
    struct Walks {
        std::mutex lock;
        std::condition_variable changed;
        int arrived = 0;
        std::thread::id threadOf[4];
        bool released[3] = {false, false, false};
        bool releaseAll = false;
    };
    auto walks = std::make_shared<Walks>();
    HubPair pair(f.in, {}, {}, [walks](FileTransferHub::Config& c) {
        c.walkHook = [walks](uint32_t, size_t item) {
            if (item != 0) return;
            std::unique_lock guard(walks->lock);
            const int mine = walks->arrived++;
            if (mine < 4) walks->threadOf[mine] = std::this_thread::get_id();
            walks->changed.notify_all();
            if (mine >= 3) return;
            walks->changed.wait(guard, [&] { return walks->released[mine] || walks->releaseAll; });
        };
    });
    const std::shared_ptr<void> letGo(nullptr, [&walks](void*) {
        std::lock_guard guard(walks->lock);
        walks->releaseAll = true;
        walks->changed.notify_all();
    });
    std::vector<uint32_t> stuck;
    for (int i = 0; i < 3; ++i) stuck.push_back(pair.viewer->send({f.src + "/Album"}));
    {
        std::unique_lock guard(walks->lock);
        ASSERT_TRUE(walks->changed.wait_for(guard, scaled(std::chrono::seconds(20)), [&] { return walks->arrived == 3; }));
    }
    const uint32_t later = pair.viewer->send({f.src + "/x.txt"});
    pair.step();
    {
        std::lock_guard guard(walks->lock);
        EXPECT_EQ(walks->arrived, 3);
        walks->released[2] = true;  // the last to arrive; the others stay stuck
        walks->changed.notify_all();
    }
    ASSERT_TRUE(pair.runUntilFinal(later));
    EXPECT_EQ(HubPair::finalFor(pair.viewerInfos, later)->phase.kind, FileTransferInfo::Phase::done);
    EXPECT_EQ(TempFolder::read(f.in + "/x.txt"), pattern(5000, 'x'));
    std::lock_guard guard(walks->lock);
    ASSERT_EQ(walks->arrived, 4);
    EXPECT_EQ(walks->threadOf[3], walks->threadOf[2]) << "the further walk did not wait for the walker that freed";
}

// A push that is cancelled or whose session closes while its items are being walked: the walk gives
// up at the item it had come to instead of going through the rest of a big folder.
TEST(FileTransferHub, AStoppedPushGivesUpItsWalk) {
    struct Case {
        const char* label;
        std::function<void(FileTransferHub&, uint32_t id)> stop;
        FileTransferInfo::Phase::Kind end;
    };
    const Case cases[] = {
        {"cancelled", [](FileTransferHub& hub, uint32_t id) { hub.cancel(id); }, FileTransferInfo::Phase::cancelled},
        {"session closed", [](FileTransferHub& hub, uint32_t) { hub.sessionClosed("closed"); },
         FileTransferInfo::Phase::failed},
    };
    // Five folders of 40 files: some 200 items past the one the walk is held at.
    TempFolder tmp;
    for (int folder = 0; folder < 5; ++folder) {
        for (int i = 0; i < 40; ++i) {
            TempFolder::write(tmp.path() / "Big" / ("s" + std::to_string(folder)) / ("f" + std::to_string(i)), "x");
        }
    }
    constexpr size_t kHeldAt = 10;
    struct Walk {
        StepGate gate{kHeldAt};
        std::atomic<size_t> lastItem{0};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto walk = std::make_shared<Walk>();
        HubPair pair(tmp / "in", {}, {}, [walk](FileTransferHub::Config& config) {
            config.walkHook = [walk](uint32_t, size_t item) {
                walk->lastItem = item;
                walk->gate.hook(item);
            };
        });
        const std::shared_ptr<void> letGo(nullptr, [&walk](void*) { walk->gate.release(); });
        const uint32_t id = pair.viewer->send({tmp / "Big"});
        ASSERT_TRUE(pair.pumpUntil([&] { return walk->gate.reached(); }));
        c.stop(*pair.viewer, id);
        ASSERT_TRUE(pair.pumpUntil([&] { return HubPair::finalFor(pair.viewerInfos, id) != nullptr; }));
        EXPECT_EQ(HubPair::finalFor(pair.viewerInfos, id)->phase.kind, c.end);
        walk->gate.release();
        pair.viewer.reset();
        ASSERT_TRUE(walksReturned(walk));
        EXPECT_EQ(walk->lastItem.load(), kHeldAt);
    }
}

// The speed that both ends post while data flows is in bytes per second of the hub's clock: the
// cards' speed and time left read it so. The flow here is shorter than the estimate's 3 s window,
// so the last estimate covers it all.
TEST(FileTransferHub, TheSpeedIsInBytesPerSecond) {
    Fixture f;
    TempFolder::write(std::filesystem::path(f.src) / "big.bin", pattern(8'000'000, 'q'));
    HubPair pair(f.in);
    std::map<FileTransferHub::Role, std::vector<std::pair<uint64_t, FileTransferInfo>>> posts;
    const uint64_t token = FileTransferHub::addObserver([&](const FileTransferHub::Change& c) {
        if (c.info.phase.kind == FileTransferInfo::Phase::transferring) posts[c.role].emplace_back(pair.now(), c.info);
    });
    const uint32_t id = pair.viewer->send({f.src + "/big.bin"});
    ASSERT_TRUE(pair.runUntilFinal(id));
    FileTransferHub::removeObserver(token);
    for (auto role : {FileTransferHub::Role::viewer, FileTransferHub::Role::host}) {
        SCOPED_TRACE(role == FileTransferHub::Role::viewer ? "sender" : "receiver");
        const auto& side = posts[role];
        ASSERT_GE(side.size(), 2u);
        const auto& [firstAt, first] = side.front();
        const auto& [lastAt, last] = side.back();
        ASSERT_LT(lastAt - firstAt, 3'000'000u);
        const double average = double(last.doneBytes - first.doneBytes) / (double(lastAt - firstAt) / 1e6);
        EXPECT_GT(average, 100'000.0);
        EXPECT_NEAR(last.bytesPerSecond, average, average / 4);
    }
}

// Progress is posted at most every 250 ms while the phase stays; a phase change is posted at once.
TEST(FileTransferHub, ProgressIsPostedAtMostFourTimesASecond) {
    Fixture f;
    TempFolder::write(std::filesystem::path(f.src) / "big.bin", pattern(8'000'000, 'q'));
    HubPair pair(f.in, [](Faults& x) { x.datagramLoss = 0.02; });
    std::vector<std::pair<uint64_t, FileTransferInfo>> posts;
    const uint64_t token = FileTransferHub::addObserver([&](const FileTransferHub::Change& c) {
        if (c.role == FileTransferHub::Role::viewer) posts.emplace_back(pair.now(), c.info);
    });
    const uint32_t id = pair.viewer->send({f.src + "/big.bin"});
    ASSERT_TRUE(pair.runUntilFinal(id));
    FileTransferHub::removeObserver(token);
    int transferring = 0;
    for (size_t i = 1; i < posts.size(); ++i) {
        const auto& [at, info] = posts[i];
        const auto& [before, previous] = posts[i - 1];
        if (info.phase == previous.phase) {
            EXPECT_GE(at - before, 250'000u) << i;
            transferring += info.phase.kind == FileTransferInfo::Phase::transferring;
        }
    }
    EXPECT_GE(transferring, 2);
}

}  // namespace
}  // namespace pelix
