#include "transfer/file_transfer_hub.h"

#include "platform/pumped_main_queue.h"
#include "transfer/file_messages.h"

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>

namespace pelix {
namespace {

using test::TempFolder;

// One direction of a fake session between two hubs: reliable messages and datagrams wait in a box
// until the test delivers them, possibly reordered, delayed or lost.
struct FakeLink : FileLink {
    struct Packet {
        bool reliable;
        uint8_t type;
        Bytes body;
    };
    std::mutex lock;
    std::vector<Packet> box;
    std::atomic<bool> up{true};
    std::optional<PeerPath> currentPath = PeerPath::direct(IPv4Endpoint{0x7F000001, 1});

    bool alive() const override { return up; }
    bool canSeal() const override { return up; }
    void sendReliable(uint8_t type, Bytes body) override {
        std::lock_guard guard(lock);
        box.push_back({true, type, std::move(body)});
    }
    void sendDatagrams(std::span<const Bytes> plaintexts) override {
        std::lock_guard guard(lock);
        for (const Bytes& p : plaintexts) box.push_back({false, p[0], Bytes(p.begin() + 1, p.end())});
    }
    std::optional<PeerPath> path() const override { return currentPath; }
    std::vector<Packet> take() {
        std::lock_guard guard(lock);
        return std::exchange(box, {});
    }
};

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
    explicit HubPair(const std::string& downloads, const std::function<void(Faults&)>& configure = {}) {
        if (configure) configure(faults_);
        auto clock = [this] { return now_.load(); };
        viewerLink_ = std::make_shared<FakeLink>();
        hostLink_ = std::make_shared<FakeLink>();
        viewer = FileTransferHub::create(viewerLink_, {FileTransferHub::Role::viewer, 111, "", clock, true}, main_);
        host = FileTransferHub::create(hostLink_, {FileTransferHub::Role::host, 222, downloads, clock, true}, main_);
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

    uint64_t now() const { return now_; }
    void advance(uint64_t us) { now_ += us; }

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

std::string pattern(size_t n, char seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
    return s;
}

std::vector<std::string> names(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(folder)) return out;
    for (auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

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

}  // namespace
}  // namespace pelix
