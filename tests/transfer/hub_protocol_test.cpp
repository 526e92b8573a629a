// One hub alone against a peer the test plays with hand-made messages: the answered-offer cache,
// retransmission back-off, unasked offers, the free-space reserve, the receive window and the
// cleaning of peer texts.
#include "transfer/file_transfer_hub.h"

#include "core/crypto/crypto_util.h"
#include "platform/pumped_main_queue.h"
#include "transfer/file_messages.h"

#include "hub_test_support.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

namespace pelix {
namespace {

using test::FakeLink;
using test::names;
using test::pattern;
using test::TempFolder;

// One hub alone on a fake link: the test plays the peer with hand-made messages and reads what the
// hub sends. Manual ticks on an injected clock.
class Probe {
public:
    Probe(FileTransferHub::Role role, const std::string& downloads,
          const std::function<void(FileTransferHub::Config&)>& configure = {}) {
        link = std::make_shared<FakeLink>();
        FileTransferHub::Config config{role, 111, downloads, [this] { return now.load(); }, true, {}, {}, {}};
        if (configure) configure(config);
        hub = FileTransferHub::create(link, config, main);
        hub->peerSupport.set(true);
        token_ = FileTransferHub::addObserver([this](const FileTransferHub::Change& c) {
            infos.push_back(c.info);
            postedAt.push_back(now.load());
        });
    }
    ~Probe() {
        hub.reset();
        main.runDue();
        FileTransferHub::removeObserver(token_);
    }
    void message(uint8_t type, Bytes body) {
        hub->handleMessage(type, std::move(body));
        settle();
    }
    void datagram(uint8_t type, Bytes body) {
        hub->handleChannel(type, std::move(body));
        settle();
    }
    void tick(uint64_t us = 2000) {
        now += us;
        hub->tickForTest(now);
        main.runDue();
    }
    void settle() {
        hub->syncForTest();
        main.runDue();
    }
    // What the hub sent since the last call.
    std::vector<FakeLink::Packet> sent() { return link->take(); }
    // The reliable messages of one type among them.
    std::vector<Bytes> sentOf(uint8_t type) {
        std::vector<Bytes> out;
        for (auto& p : sent()) {
            if (p.reliable && p.type == type) out.push_back(std::move(p.body));
        }
        return out;
    }
    // What a DONE for an id without a live transfer brings back: the answer remembered for it.
    std::vector<FakeLink::Packet> remembered(uint32_t id) {
        sent();
        message(FileMessage::done, doneBody(id, {}));
        return sent();
    }
    // Waits (in real time, bounded) until `done` holds: manifest walks and placing run on workers.
    bool await(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            settle();
        }
        return true;
    }
    const FileTransferInfo* last(uint32_t id) const {
        for (auto it = infos.rbegin(); it != infos.rend(); ++it) {
            if (it->id == id) return &*it;
        }
        return nullptr;
    }
    bool ended(uint32_t id) const { return last(id) && last(id)->phase.isFinal(); }

    std::shared_ptr<FakeLink> link;
    PumpedMainQueue main;
    std::atomic<uint64_t> now{1'000'000};
    std::shared_ptr<FileTransferHub> hub;
    std::vector<FileTransferInfo> infos;
    std::vector<uint64_t> postedAt;

private:
    uint64_t token_ = 0;
};

FileEntry fileEntry(const std::string& name, uint64_t size) {
    FileEntry e;
    e.kind = FileEntry::Kind::file;
    e.size = size;
    e.name = name;
    return e;
}

Bytes offerOf(uint32_t id, std::vector<FileEntry> entries) {
    uint64_t total = 0;
    for (const auto& e : entries) total += e.size;
    return FileOffer{id, false, total, std::move(entries)}.encode();
}

Bytes dataOf(uint32_t id, uint32_t seq, const std::string& chunk) {
    Bytes packet;
    fileDataPacket(id, seq, ByteView(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()), packet);
    return Bytes(packet.begin() + 1, packet.end());
}

uint8_t verdictOf(const Bytes& accept) { return accept.size() > 5 ? accept[5] : 0xFF; }
std::string textAfter(const Bytes& body, size_t at) {
    return body.size() > at ? std::string(body.begin() + static_cast<long>(at), body.end()) : "";
}

std::vector<FileAck> acksIn(const std::vector<FakeLink::Packet>& packets) {
    std::vector<FileAck> acks;
    for (const auto& p : packets) {
        if (p.reliable || p.type != FileMessage::ack) continue;
        ByteReader r{ByteView(p.body)};
        acks.push_back(FileAck::decode(r));
    }
    return acks;
}

// The last answer for an id is kept and sent again when the peer repeats what caused it: a
// refusal for a repeated OFFER, the RESULT for a repeated DONE. 64 answers at most, none older
// than 300 s.
TEST(FileTransferHub, AnswersAreRepeatedUntilEvictedOrOld) {
    TempFolder tmp;
    Probe host(FileTransferHub::Role::host, tmp / "in");
    // While a receive is under way a second push is refused as busy, and a repeat gets the same.
    host.message(FileMessage::offer, offerOf(100, {fileEntry("a.txt", 5)}));
    ASSERT_EQ(verdictOf(host.sentOf(FileMessage::accept).at(0)), 0);
    host.now += 1000;
    host.message(FileMessage::offer, offerOf(200, {fileEntry("b.txt", 5)}));
    const auto busy = host.sentOf(FileMessage::accept);
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(verdictOf(busy[0]), 2);
    EXPECT_EQ(textAfter(busy[0], 6), "Máy kia đang nhận một lượt khác, thử lại sau.");
    host.message(FileMessage::offer, offerOf(200, {fileEntry("b.txt", 5)}));
    EXPECT_EQ(host.sentOf(FileMessage::accept), busy);
    EXPECT_FALSE(host.last(200));

    // The first receive completes; a repeated DONE gets the identical RESULT.
    host.now += 1000;
    host.datagram(FileMessage::data, dataOf(100, 0, "hello"));
    const Bytes done = doneBody(100, {toDigest(CryptoUtil::sha256(toBytes(std::string("hello"))))});
    host.message(FileMessage::done, done);
    ASSERT_TRUE(host.await([&] { return host.ended(100); }));
    const auto result = host.sentOf(FileMessage::result);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0][5], 0);
    host.message(FileMessage::done, done);
    EXPECT_EQ(host.sentOf(FileMessage::result), result);

    // 62 more answers keep both; each further one pushes the oldest out.
    auto refuse = [&](uint32_t id) {
        host.now += 1000;
        host.message(FileMessage::offer, FileOffer{id, false, 5, {fileEntry("x", 6)}}.encode());  // sizes disagree
        ASSERT_EQ(verdictOf(host.sentOf(FileMessage::accept).at(0)), 3);
    };
    for (uint32_t id = 1000; id < 1062; ++id) refuse(id);
    EXPECT_FALSE(host.remembered(200).empty());
    EXPECT_FALSE(host.remembered(100).empty());
    refuse(1062);
    EXPECT_TRUE(host.remembered(200).empty());
    EXPECT_FALSE(host.remembered(100).empty());
    refuse(1063);
    EXPECT_TRUE(host.remembered(100).empty());

    // Kept for 300 s; gone at the first five-second prune after that.
    host.tick(299'000'000);
    EXPECT_FALSE(host.remembered(1063).empty());
    host.tick(6'000'000);
    EXPECT_TRUE(host.remembered(1063).empty());
}

// Two pushes started together: the second shows `queued` until the first has ended.

// The time of every send of sequence 0 by a viewer pushing one file into a host that never
// acknowledges, except as `acknowledge` says at a given time.
std::vector<uint64_t> resendsOfTheFirstChunk(const std::function<void(Probe&, uint32_t id, uint64_t elapsed)>& acknowledge,
                                             uint64_t forUs) {
    TempFolder tmp;
    TempFolder::write(tmp.path() / "f.bin", pattern(100'000, 'f'));
    Probe viewer(FileTransferHub::Role::viewer, tmp / "in");
    const uint32_t id = viewer.hub->send({tmp / "f.bin"});
    viewer.await([&] {
        viewer.tick();
        for (auto& p : viewer.sent()) {
            if (p.reliable && p.type == FileMessage::offer) return true;
        }
        return false;
    });
    viewer.message(FileMessage::accept, acceptBody(id, 0, ""));
    std::vector<uint64_t> sends;
    const uint64_t start = viewer.now;
    while (viewer.now - start < forUs) {
        viewer.tick();
        if (acknowledge) acknowledge(viewer, id, viewer.now - start);
        for (const auto& p : viewer.sent()) {
            if (!p.reliable && p.type == FileMessage::data && p.body.size() > 8 && p.body[4] == 0 && p.body[5] == 0 &&
                p.body[6] == 0 && p.body[7] == 0) {
                sends.push_back(viewer.now - start);
            }
        }
    }
    return sends;
}

// Without acknowledgements the oldest packet is resent after the time-out (400 ms before any
// round trip is known), which doubles after each time-out up to 16 times.

TEST(FileTransferHub, RetransmissionTimeOutsBackOffUpToSixteenTimes) {
    const auto sends = resendsOfTheFirstChunk({}, 40'000'000);
    ASSERT_GE(sends.size(), 7u);
    const double expected[] = {0.8, 1.6, 3.2, 6.4, 6.4};
    for (size_t i = 0; i < 5; ++i) {
        const double gap = static_cast<double>(sends[i + 2] - sends[i + 1]) / 1e6;
        EXPECT_NEAR(gap, expected[i], 0.01) << i;
    }
}

// After a time-out, the acknowledgement of a packet sent before it says nothing about the round
// trip (it may have waited behind the loss): the time-out keeps its value.
TEST(FileTransferHub, AcknowledgementsOfPacketsSentBeforeATimeOutGiveNoRoundTrip) {
    bool acked = false;
    const auto sends = resendsOfTheFirstChunk(
        [&](Probe& viewer, uint32_t id, uint64_t elapsed) {
            // 0.5 s in, after the first time-out: chunk 5, sent at the start and never again.
            if (acked || elapsed < 500'000) return;
            acked = true;
            FileAck ack;
            ack.id = id;
            ack.latest = 5;
            ack.ranges = {{5, 1}};
            const Bytes packet = ack.encode();
            viewer.datagram(FileMessage::ack, Bytes(packet.begin() + 1, packet.end()));
        },
        3'000'000);
    ASSERT_GE(sends.size(), 3u);
    // The acknowledgement was progress, so the back-off starts again at the 400 ms of no round
    // trip: the next resend comes 0.4 s after it. A round trip taken from it (0.5 s) would have
    // made the time-out 1.55 s.
    EXPECT_NEAR(static_cast<double>(sends[2] - sends[1]) / 1e6, 0.5, 0.02);
}

// A viewer takes only the offers that answer its own pulls: others are dropped without an answer,
// the first three with a warning.
TEST(FileTransferHub, AViewerDropsOffersItDidNotAskFor) {
    TempFolder tmp;
    Probe viewer(FileTransferHub::Role::viewer, tmp / "in");
    testing::internal::CaptureStderr();
    for (uint32_t id = 1; id <= 5; ++id) viewer.message(FileMessage::offer, offerOf(id, {fileEntry("a.txt", 5)}));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(viewer.sent().empty());
    EXPECT_TRUE(viewer.infos.empty());
    EXPECT_TRUE(names(tmp / "in").empty());
    size_t lines = 0;
    const std::string warning = "WARN Bỏ lời chào hàng tệp không do máy này xin, từ 000 000 111\n";
    for (size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) ++lines;
    EXPECT_EQ(lines, 3u) << log;
}

// An offer is taken only when the received-files volume keeps 256 MB free after it.
TEST(FileTransferHub, AnOfferMustLeaveTheReserveFree) {
    const uint64_t total = 5;
    const struct {
        uint64_t free;
        uint8_t verdict;
    } cases[] = {{total + 268'435'456, 0}, {total + 268'435'455, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.free);
        TempFolder tmp;
        Probe host(FileTransferHub::Role::host, tmp / "in", [&](FileTransferHub::Config& config) {
            config.freeBytes = [free = c.free](const std::string&) { return std::optional<uint64_t>(free); };
        });
        host.message(FileMessage::offer, offerOf(7, {fileEntry("a.txt", total)}));
        const auto accept = host.sentOf(FileMessage::accept);
        ASSERT_EQ(accept.size(), 1u);
        EXPECT_EQ(verdictOf(accept[0]), c.verdict);
        if (c.verdict == 4) {
            const std::string text = "Máy nhận chỉ còn trống " + formatBytes(c.free) + ", cần " + formatBytes(total) +
                                     " (chừa thêm 256 MB).";
            EXPECT_EQ(textAfter(accept[0], 6), text);
            ASSERT_TRUE(host.last(7));
            EXPECT_EQ(host.last(7)->phase, (FileTransferInfo::Phase{FileTransferInfo::Phase::failed, text}));
            EXPECT_TRUE(names(tmp / "in").empty());
        }
    }
}

// A receiver holds at most 8191 chunks ahead of its cumulative point: data further ahead is
// neither kept nor acknowledged, so that a sender cannot make it buffer without limit.
TEST(FileTransferHub, DataBeyondTheReceiveWindowIsNeitherKeptNorAcknowledged) {
    TempFolder tmp;
    Probe host(FileTransferHub::Role::host, tmp / "in");
    host.message(FileMessage::offer, offerOf(9, {fileEntry("big.bin", 8200ull * 1100)}));
    ASSERT_EQ(verdictOf(host.sentOf(FileMessage::accept).at(0)), 0);
    const std::string chunk(1100, 'z');
    host.datagram(FileMessage::data, dataOf(9, 8192, chunk));  // one past the window
    EXPECT_TRUE(acksIn(host.sent()).empty());
    host.datagram(FileMessage::data, dataOf(9, 8191, chunk));  // the last in it: a gap, acknowledged at once
    auto acks = acksIn(host.sent());
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].latest, 8191u);
    // 0 … 8190 close the gap; the cumulative point stops at the refused chunk.
    for (uint32_t s = 0; s < 8191; ++s) host.hub->handleChannel(FileMessage::data, dataOf(9, s, chunk));
    host.settle();
    acks = acksIn(host.sent());
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back().cumulative, 8192u);
}

// Texts from the peer lose bidi controls and zero-width characters before they are shown, as
// file names do: refusal and cancel reasons, the reason of a failed RESULT and the names of a
// successful one.
TEST(FileTransferHub, PeerTextsLoseInvisibleCharacters) {
    const std::string hidden = "\u202Egpj.exe\u202C t\u200Bừ \u2066chối\u2069\u200F";
    const std::string shown = "gpj.exe t ừ chối";
    using K = FileTransferInfo::Phase::Kind;
    // The viewer takes the one-chunk file and acknowledges it.
    auto acceptAndAcknowledgeAll = [](Probe& v, uint32_t id) {
        v.message(FileMessage::accept, acceptBody(id, 0, ""));
        v.tick();
        FileAck ack;
        ack.id = id;
        ack.cumulative = 1;
        const Bytes packet = ack.encode();
        v.datagram(FileMessage::ack, Bytes(packet.begin() + 1, packet.end()));
        v.tick();
    };
    const struct {
        const char* label;
        std::function<void(Probe&, uint32_t id)> answer;
        K end;
    } cases[] = {
        {"refusal", [&](Probe& v, uint32_t id) { v.message(FileMessage::accept, acceptBody(id, 3, hidden)); }, K::failed},
        {"cancel",
         [&](Probe& v, uint32_t id) {
             v.message(FileMessage::accept, acceptBody(id, 0, ""));
             v.message(FileMessage::cancel, cancelBody(id, false, hidden, false));
         },
         K::cancelled},
        {"failed result",
         [&](Probe& v, uint32_t id) {
             acceptAndAcknowledgeAll(v, id);
             v.message(FileMessage::result, resultBody(id, 5, {}, hidden));
         },
         K::failed},
        {"saved names",
         [&](Probe& v, uint32_t id) {
             acceptAndAcknowledgeAll(v, id);
             v.message(FileMessage::result, resultBody(id, 0, {hidden}, ""));
         },
         K::done},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempFolder tmp;
        TempFolder::write(tmp.path() / "a.txt", "hello");
        Probe viewer(FileTransferHub::Role::viewer, tmp / "in");
        const uint32_t id = viewer.hub->send({tmp / "a.txt"});
        ASSERT_TRUE(viewer.await([&] {
            viewer.tick();
            for (const auto& p : viewer.sent()) {
                if (p.reliable && p.type == FileMessage::offer) return true;
            }
            return false;
        }));
        c.answer(viewer, id);
        ASSERT_TRUE(viewer.ended(id));
        const FileTransferInfo& info = *viewer.last(id);
        EXPECT_EQ(info.phase.kind, c.end) << info.phase.text;
        if (c.end == K::done) {
            EXPECT_EQ(info.remoteNames, std::vector<std::string>{shown});
        } else {
            EXPECT_EQ(info.phase.text, shown);
        }
    }
}


}  // namespace
}  // namespace pelix
