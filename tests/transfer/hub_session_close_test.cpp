// Sessions that close right as their last transfer ends: a viewer pushes two items one after the
// other and both ends close around the moment the last RESULT goes out or comes in. Real hubs with
// real timers on their own queues, joined through a loopback network queue, and owned as the
// engine owns them: the engine holds each session until it closes, the session owns its hub, and
// the hub's link holds its session only while it sends.
#include "transfer/file_transfer_hub.h"

#include "platform/pumped_main_queue.h"
#include "platform/serial_queue.h"
#include "transfer/file_messages.h"

#include "hub_test_support.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

namespace pelix {
namespace {

using test::names;
using test::pattern;
using test::TempFolder;

struct Session {
    std::shared_ptr<FileTransferHub> files;
};

// The transfer id of a RESULT or DONE body.
uint32_t messageId(const Bytes& body) {
    return body.size() < 5 ? 0 : uint32_t(body[1]) << 24 | uint32_t(body[2]) << 16 | uint32_t(body[3]) << 8 | body[4];
}

class SessionPair;

// What a hub sends leaves while the link holds its session, as the session link does; it reaches
// the other session's hub on the network queue.
class LoopLink : public FileLink {
public:
    LoopLink(SessionPair& pair, bool host) : pair_(pair), host_(host) {}
    std::weak_ptr<Session> self, peer;

    bool alive() const override { return !self.expired(); }
    bool canSeal() const override { return alive(); }
    void sendReliable(uint8_t type, Bytes body) override;
    void sendDatagrams(std::span<const Bytes> plaintexts) override;
    std::optional<PeerPath> path() const override { return PeerPath::direct(IPv4Endpoint{0x7F000001, 1}); }

private:
    SessionPair& pair_;
    const bool host_;
};

// When both ends close, measured from one message of the second push.
struct CloseMoment {
    const char* label;
    enum { resultLeaving, resultArrived, doneArrived } at;
    std::chrono::milliseconds after{0};
};

class SessionPair {
public:
    SessionPair(const CloseMoment& moment, const std::string& downloads) : moment_(moment) {
        auto viewer = std::make_shared<Session>();
        auto host = std::make_shared<Session>();
        viewerLink_ = std::make_shared<LoopLink>(*this, false);
        hostLink_ = std::make_shared<LoopLink>(*this, true);
        viewerLink_->self = hostLink_->peer = viewer;
        hostLink_->self = viewerLink_->peer = host;
        viewer->files = FileTransferHub::create(viewerLink_, {FileTransferHub::Role::viewer, 111, "", {}, false, {}, {}, {}}, main);
        host->files = FileTransferHub::create(hostLink_, {FileTransferHub::Role::host, 222, downloads, {}, false, {}, {}, {}}, main);
        viewer->files->peerSupport.set(true);
        viewerRef_ = viewer;
        hostRef_ = host;
    }

    // Pushes the items one after the other and waits until both hubs and everything they left
    // behind are gone.
    bool push(const std::string& first, const std::string& second) {
        std::shared_ptr<FileTransferHub> viewer;
        {
            std::lock_guard guard(lock_);
            viewer = viewerRef_->files;
        }
        const uint32_t firstId = viewer->send({first});
        const uint32_t secondId = viewer->send({second});
        {
            std::lock_guard guard(lock_);
            pushIds_ = {firstId, secondId};
        }
        ids = {firstId, secondId};
        viewer.reset();
        std::weak_ptr<FileLink> viewerLink = viewerLink_, hostLink = hostLink_;
        viewerLink_.reset();
        hostLink_.reset();
        // Each link lives as long as the state of its hub, until after the hub's last post.
        const bool gone = main.runUntil([&] { return viewerLink.expired() && hostLink.expired(); }, std::chrono::seconds(60));
        main.runDue();
        return gone;
    }

    // The engine's part in a close: the hub hears of it, and the engine lets go of the session.
    void close(bool host) {
        std::shared_ptr<Session> session;
        {
            std::lock_guard guard(lock_);
            session = std::move(host ? hostRef_ : viewerRef_);
        }
        if (session) session->files->sessionClosed("BYE");
    }
    // The viewer takes the RESULT and says goodbye; the host closes when the goodbye arrives.
    void closeBoth() {
        close(false);
        close(true);
    }

    void sending(bool host, uint8_t type, const Bytes& body) {
        if (host && type == FileMessage::result && moment_.at == CloseMoment::resultLeaving && isLast(body)) {
            close(true);
            net.post([this] { close(false); });
        }
    }
    void arrived(bool toHost, uint8_t type, const Bytes& body) {
        const bool trigger = (moment_.at == CloseMoment::resultArrived && !toHost && type == FileMessage::result) ||
                             (moment_.at == CloseMoment::doneArrived && toHost && type == FileMessage::done);
        if (!trigger || !isLast(body)) return;
        if (moment_.after.count() == 0) {
            closeBoth();
        } else {
            net.postAfter(moment_.after, [this] { closeBoth(); });
        }
    }

    // The posted states of every transfer, by side.
    std::map<uint32_t, std::vector<FileTransferInfo>> viewerInfos, hostInfos;
    std::vector<uint32_t> ids;
    PumpedMainQueue main;

private:
    // True once, for the message that completes the set: the same message of both pushes seen.
    // Either push may be the last: a small push whose list is ready first goes ahead of a larger
    // one still being listed.
    bool isLast(const Bytes& body) {
        std::lock_guard guard(lock_);
        seen_.insert(messageId(body));
        if (fired_ || pushIds_.empty()) return false;
        for (uint32_t id : pushIds_) {
            if (!seen_.count(id)) return false;
        }
        fired_ = true;
        return true;
    }

    const CloseMoment moment_;
    std::mutex lock_;
    std::shared_ptr<Session> viewerRef_, hostRef_;
    std::vector<uint32_t> pushIds_;
    std::set<uint32_t> seen_;
    bool fired_ = false;
    std::shared_ptr<LoopLink> viewerLink_, hostLink_;

public:
    // Last, so that it stops before anything its steps use goes.
    SerialQueue net{"test.net"};
};

void LoopLink::sendReliable(uint8_t type, Bytes body) {
    auto session = self.lock();
    if (!session) return;
    // The engine may let go of the session here: the hub's own step then holds the last reference.
    pair_.sending(host_, type, body);
    pair_.net.post([&pair = pair_, toHost = !host_, peer = peer, type, body = std::move(body)] {
        if (auto p = peer.lock()) p->files->handleMessage(type, body);
        pair.arrived(toHost, type, body);
    });
}

void LoopLink::sendDatagrams(std::span<const Bytes> plaintexts) {
    auto session = self.lock();
    if (!session) return;
    std::vector<Bytes> batch(plaintexts.begin(), plaintexts.end());
    pair_.net.post([peer = peer, batch = std::move(batch)] {
        auto p = peer.lock();
        if (!p) return;
        for (const Bytes& d : batch) p->files->handleChannel(d[0], Bytes(d.begin() + 1, d.end()));
    });
}

TEST(FileTransferHub, SessionsClosingAsTheLastPushEndsReportEveryEndOnce) {
    using namespace std::chrono_literals;
    const CloseMoment moments[] = {
        {"while the host sends the last RESULT", CloseMoment::resultLeaving},
        {"as the last RESULT arrives", CloseMoment::resultArrived},
        {"2 ms after the last RESULT arrives", CloseMoment::resultArrived, 2ms},
        {"5 ms after the last RESULT arrives", CloseMoment::resultArrived, 5ms},
        {"as the last DONE arrives", CloseMoment::doneArrived},
        {"1 ms after the last DONE arrives", CloseMoment::doneArrived, 1ms},
        {"3 ms after the last DONE arrives", CloseMoment::doneArrived, 3ms},
    };
    TempFolder tmp;
    const std::string first = tmp / "src/first.bin", second = tmp / "src/Second/b.bin";
    TempFolder::write(first, pattern(30'000, 'f'));
    TempFolder::write(second, pattern(4000, 's'));
    TempFolder::write(tmp / "src/Second/c.txt", "");
    constexpr int kSessions = 8;
    int session = 0;
    for (const CloseMoment& moment : moments) {
        for (int round = 0; round < kSessions; ++round) {
            SCOPED_TRACE(std::string(moment.label) + ", session " + std::to_string(round));
            const std::string downloads = tmp / ("in-" + std::to_string(++session));
            SessionPair pair(moment, downloads);
            const uint64_t token = FileTransferHub::addObserver([&](const FileTransferHub::Change& c) {
                auto& infos = c.role == FileTransferHub::Role::host ? pair.hostInfos : pair.viewerInfos;
                infos[c.info.id].push_back(c.info);
            });
            const bool gone = pair.push(first, tmp / "src/Second");
            FileTransferHub::removeObserver(token);
            ASSERT_TRUE(gone);

            std::vector<std::string> placed;
            for (size_t i = 0; i < pair.ids.size(); ++i) {
                const uint32_t id = pair.ids[i];
                for (auto* infos : {&pair.viewerInfos, &pair.hostInfos}) {
                    const auto& posted = (*infos)[id];
                    const bool host = infos == &pair.hostInfos;
                    // The host has heard of both pushes (the DONE of the second one arrived).
                    ASSERT_FALSE(posted.empty()) << (host ? "host" : "viewer") << " push " << i;
                    size_t finals = 0;
                    for (const auto& info : posted) finals += info.phase.isFinal();
                    EXPECT_EQ(finals, 1u) << (host ? "host" : "viewer") << " push " << i;
                    EXPECT_TRUE(posted.back().phase.isFinal()) << posted.back().phase.name();
                }
                const FileTransferInfo& received = pair.hostInfos[id].back();
                const FileTransferInfo& sent = pair.viewerInfos[id].back();
                if (received.phase.kind == FileTransferInfo::Phase::done) {
                    placed.push_back(i == 0 ? "first.bin" : "Second");
                } else {
                    // A sender never hears of success that the receiver did not have.
                    EXPECT_NE(sent.phase.kind, FileTransferInfo::Phase::done) << received.phase.text;
                }
            }
            // One push at a time: the one offered first always ends before the other is offered.
            EXPECT_FALSE(placed.empty());
            // What was reported done is in place, whole; nothing else is left, staging included.
            std::sort(placed.begin(), placed.end());
            EXPECT_EQ(names(downloads), placed);
            const auto has = [&](const std::string& name) {
                return std::find(placed.begin(), placed.end(), name) != placed.end();
            };
            if (has("first.bin")) {
                EXPECT_TRUE(TempFolder::read(downloads + "/first.bin") == pattern(30'000, 'f'));
            }
            if (has("Second")) {
                EXPECT_TRUE(TempFolder::read(downloads + "/Second/b.bin") == pattern(4000, 's'));
            }
        }
    }
}

}  // namespace
}  // namespace pelix
