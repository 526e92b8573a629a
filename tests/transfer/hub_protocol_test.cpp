// One hub against a peer the test plays with hand-made messages, or for a few sending cases
// against a real receiving hub: the answered-offer cache, retransmission back-off, unasked
// offers, the free-space reserve, the receive window, the cleaning of peer texts,
// acknowledgements and resends, the pump's window, bursts and path, the sender's time limit, the
// closing exchange and the peer's cancels.
#include "transfer/file_transfer_hub.h"

#include "core/crypto/crypto_util.h"
#include "platform/pumped_main_queue.h"
#include "transfer/clipboard_messages.h"
#include "transfer/file_messages.h"
#include "transfer/outgoing_manifest.h"
#include "transfer/rate_controller.h"

#include "hub_test_support.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <numeric>
#include <set>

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
        // Observers hear every hub of the process: keep this end's own, for tests that pair two.
        token_ = FileTransferHub::addObserver([this, role](const FileTransferHub::Change& c) {
            if (c.role != role) return;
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


// MARK: The sender's offer

// An OFFER left unanswered goes out again, unchanged, once more than 4 s have passed since it last
// went; more than 120 s after it was first offered the push gives up and tells the peer.
TEST(FileTransferHub, AnUnansweredOfferIsResentThenGivenUp) {
    TempFolder tmp;
    TempFolder::write(tmp.path() / "f.bin", "f");
    Probe viewer(FileTransferHub::Role::viewer, tmp / "in");
    const uint32_t id = viewer.hub->send({tmp / "f.bin"});
    std::vector<Bytes> first;
    ASSERT_TRUE(viewer.await([&] {
        viewer.tick();
        first = viewer.sentOf(FileMessage::offer);
        return !first.empty();
    }));
    ASSERT_EQ(first.size(), 1u);
    const uint64_t offeredAt = viewer.now;
    const struct {
        uint64_t at;  // µs after the first OFFER
        bool resent;
        bool givenUp;
    } ticks[] = {
        {3'900'000, false, false},
        {4'000'000, false, false},  // 4 s is not yet past 4 s
        {4'002'000, true, false},
        {8'001'000, false, false},  // 3.999 s after the last one
        {8'004'000, true, false},
        {12'006'000, true, false},
        {119'900'000, true, false},
        {120'000'000, false, false},  // nor is 120 s past 120 s
        {120'002'000, false, true},
    };
    for (const auto& t : ticks) {
        SCOPED_TRACE(t.at);
        viewer.tick(offeredAt + t.at - viewer.now);
        std::vector<Bytes> offers, cancels;
        for (auto& p : viewer.sent()) {
            if (p.reliable && p.type == FileMessage::offer) offers.push_back(p.body);
            if (p.reliable && p.type == FileMessage::cancel) cancels.push_back(p.body);
        }
        EXPECT_EQ(offers.size(), t.resent ? 1u : 0u);
        for (const Bytes& offer : offers) EXPECT_TRUE(offer == first[0]) << "an offer body that changed";
        EXPECT_EQ(viewer.ended(id), t.givenUp);
        if (t.givenUp) {
            EXPECT_EQ(cancels, std::vector<Bytes>{cancelBody(id, true, "Hết thời gian chờ", true)});
            EXPECT_EQ(viewer.last(id)->phase,
                      (FileTransferInfo::Phase{FileTransferInfo::Phase::failed, "Máy kia không trả lời."}));
        } else {
            EXPECT_TRUE(cancels.empty());
        }
    }
}

// An OFFER body may take 0x20000 bytes. A push whose list needs more fails before anything is
// sent; a pull fails the same way and tells the viewer why.
TEST(FileTransferHub, AnOfferBodyAboveItsLimitIsRefused) {
    // 469 files of 255-byte names and one whose name brings the body to the limit, plus `extra`.
    auto tree = [](const std::filesystem::path& root, size_t extra) {
        std::filesystem::path big = root / "Big";
        for (int i = 0; i < 469; ++i) {
            std::string number = std::to_string(i);
            TempFolder::write(big / (std::string(3 - number.size(), '0') + number + std::string(252, 'n')), "");
        }
        TempFolder::write(big / "z", "");
        const auto m = OutgoingManifest::build({big.string()});
        const size_t bodySize = FileOffer{1, false, m.totalBytes, m.entries}.encode().size();
        std::filesystem::rename(big / "z", big / std::string(1 + FileMessage::maxOfferBody + extra - bodySize, 'z'));
        return big.string();
    };
    const std::string tooMany = "Quá nhiều tệp để gửi một lượt (471 mục) — hãy nén thành tệp .zip rồi gửi.";
    const struct {
        const char* label;
        bool pull;
        size_t extra;
    } cases[] = {{"push at the limit", false, 0}, {"push one byte over", false, 1},
                 {"pull at the limit", true, 0},  {"pull one byte over", true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempFolder tmp;
        const std::string big = tree(tmp.path(), c.extra);
        Probe probe(c.pull ? FileTransferHub::Role::host : FileTransferHub::Role::viewer, tmp / "in");
        uint32_t id = 77;
        if (c.pull) {
            probe.hub->announceClipboard({big});
            probe.settle();
            probe.message(FileMessage::pull, ClipboardMessage::pullBody(1, id));
        } else {
            id = probe.hub->send({big});
        }
        std::vector<FakeLink::Packet> sent;
        ASSERT_TRUE(probe.await([&] {
            probe.tick();
            for (auto& p : probe.sent()) {
                if (p.reliable && p.type != FileMessage::clipboard) sent.push_back(std::move(p));
            }
            return probe.ended(id) || !sent.empty();
        }));
        if (c.extra == 0) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].type, FileMessage::offer);
            EXPECT_EQ(sent[0].body.size(), FileMessage::maxOfferBody);
            EXPECT_EQ(FileOffer::decodeValidated(sent[0].body).entries.size(), 471u);
            EXPECT_FALSE(probe.ended(id));
            continue;
        }
        ASSERT_TRUE(probe.ended(id));
        EXPECT_EQ(probe.last(id)->phase, (FileTransferInfo::Phase{FileTransferInfo::Phase::failed, tooMany}));
        probe.settle();
        for (auto& p : probe.sent()) {
            if (p.reliable) sent.push_back(std::move(p));
        }
        if (c.pull) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].type, FileMessage::cancel);
            EXPECT_EQ(sent[0].body, cancelBody(id, true, tooMany, true));
        } else {
            EXPECT_TRUE(sent.empty());
        }
    }
}

// MARK: Acknowledgements, losses, completion and cancels

// The sequences of the FILE_DATA datagrams among what a hub sent, in order.
std::vector<uint32_t> dataSequences(const std::vector<FakeLink::Packet>& packets) {
    std::vector<uint32_t> out;
    for (const auto& p : packets) {
        if (p.reliable || p.type != FileMessage::data || p.body.size() < 8) continue;
        out.push_back(static_cast<uint32_t>(p.body[4]) << 24 | static_cast<uint32_t>(p.body[5]) << 16 |
                      static_cast<uint32_t>(p.body[6]) << 8 | p.body[7]);
    }
    return out;
}

// A host receiving one file of `chunks` full chunks under id 9.
struct ReceivingHost {
    explicit ReceivingHost(uint32_t chunks) : host(FileTransferHub::Role::host, tmp / "in") {
        host.message(FileMessage::offer, offerOf(9, {fileEntry("big.bin", uint64_t{chunks} * 1100)}));
        EXPECT_EQ(verdictOf(host.sentOf(FileMessage::accept).at(0)), 0);
    }
    TempFolder tmp;
    Probe host;
};

// The receiver acknowledges at once when a gap opens, on a duplicate, and when parked chunks
// become deliverable; each acknowledgement names its cumulative point, the latest arrival and the
// eight highest ranges, highest first.
TEST(FileTransferHub, TheReceiverAcknowledgesGapsAndDuplicatesAtOnce) {
    struct Ack {
        uint32_t cumulative;
        uint32_t latest;
        std::vector<std::pair<uint32_t, uint16_t>> ranges;
    };
    const std::vector<std::pair<uint32_t, uint16_t>> eightHighest = {{25, 1}, {23, 1}, {21, 1}, {19, 1},
                                                                     {17, 1}, {15, 1}, {13, 1}, {11, 1}};
    const struct {
        uint32_t seq;
        std::optional<Ack> ack;
    } arrivals[] = {
        {0, {}},
        {1, {}},
        {3, Ack{2, 3, {{3, 1}}}},  // a gap
        {2, Ack{4, 2, {}}},        // closes it: parked 3 delivered too
        {1, Ack{4, 1, {}}},        // duplicate below the cumulative point
        {6, Ack{4, 6, {{6, 1}}}},
        {7, {}},                          // extends the range above the gap
        {7, Ack{4, 7, {{6, 2}}}},         // duplicate of a parked chunk
        {9, Ack{4, 9, {{9, 1}, {6, 2}}}},
        {11, Ack{4, 11, {{11, 1}, {9, 1}, {6, 2}}}},
        {13, Ack{4, 13, {{13, 1}, {11, 1}, {9, 1}, {6, 2}}}},
        {15, Ack{4, 15, {{15, 1}, {13, 1}, {11, 1}, {9, 1}, {6, 2}}}},
        {17, Ack{4, 17, {{17, 1}, {15, 1}, {13, 1}, {11, 1}, {9, 1}, {6, 2}}}},
        {19, Ack{4, 19, {{19, 1}, {17, 1}, {15, 1}, {13, 1}, {11, 1}, {9, 1}, {6, 2}}}},
        {21, Ack{4, 21, {{21, 1}, {19, 1}, {17, 1}, {15, 1}, {13, 1}, {11, 1}, {9, 1}, {6, 2}}}},
        {23, Ack{4, 23, {{23, 1}, {21, 1}, {19, 1}, {17, 1}, {15, 1}, {13, 1}, {11, 1}, {9, 1}}}},  // 8 of 9
        {25, Ack{4, 25, eightHighest}},
        {8, {}},                       // joins 6 … 9 into one range, no new gap
        {4, Ack{5, 4, eightHighest}},  // parked chunks wait for 5
        {5, Ack{10, 5, eightHighest}},  // 5 … 9 delivered, their range gone
        {12, {}},                       // joins 11 … 13
    };
    ReceivingHost r(40);
    const std::string chunk(1100, 'c');
    for (const auto& a : arrivals) {
        SCOPED_TRACE(a.seq);
        r.host.datagram(FileMessage::data, dataOf(9, a.seq, chunk));
        const auto acks = acksIn(r.host.sent());
        if (!a.ack) {
            EXPECT_TRUE(acks.empty());
            continue;
        }
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].cumulative, a.ack->cumulative);
        EXPECT_EQ(acks[0].latest, a.ack->latest);
        std::vector<std::pair<uint32_t, uint16_t>> ranges;
        for (const auto& range : acks[0].ranges) ranges.emplace_back(range.start, range.length);
        EXPECT_EQ(ranges, a.ack->ranges);
    }
    // What arrived without an acknowledgement is acknowledged 4 ms after its arrival.
    r.host.tick(3999);
    EXPECT_TRUE(acksIn(r.host.sent()).empty());
    r.host.tick(1);
    const auto acks = acksIn(r.host.sent());
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].cumulative, 10u);
    EXPECT_EQ(acks[0].latest, 12u);
    ASSERT_EQ(acks[0].ranges.size(), 7u);
    EXPECT_EQ(acks[0].ranges.back().start, 11u);
    EXPECT_EQ(acks[0].ranges.back().length, 3u);
}

// A viewer pushing a file of `bytes` bytes to a peer that accepted it; the test plays the peer.
struct SendingViewer {
    // `path`: the session's path when sending starts.
    explicit SendingViewer(size_t bytes, std::optional<PeerPath> path = PeerPath::direct(IPv4Endpoint{0x7F000001, 1}))
        : viewer(FileTransferHub::Role::viewer, tmp / "in") {
        viewer.link->currentPath = path;
        TempFolder::write(tmp.path() / "f.bin", pattern(bytes, 'f'));
        id = viewer.hub->send({tmp / "f.bin"});
        EXPECT_TRUE(viewer.await([&] {
            viewer.tick();
            for (auto& p : viewer.sent()) {
                if (p.reliable && p.type == FileMessage::offer) {
                    offer = std::move(p.body);
                    return true;
                }
            }
            return false;
        }));
        viewer.message(FileMessage::accept, acceptBody(id, 0, ""));
    }
    void acknowledge(uint32_t cumulative, std::vector<FileAck::Range> ranges = {}, uint32_t latest = 0) {
        FileAck ack;
        ack.id = id;
        ack.cumulative = cumulative;
        ack.latest = latest;
        ack.ranges = std::move(ranges);
        const Bytes packet = ack.encode();
        viewer.datagram(FileMessage::ack, Bytes(packet.begin() + 1, packet.end()));
    }
    TempFolder tmp;
    Probe viewer;
    uint32_t id = 0;
    // The OFFER it sent.
    Bytes offer;
};

// Once a packet sent later has arrived, those sent more than the reordering allowance before it
// are lost, and the next pump resends them, oldest first, before any new chunk.
TEST(FileTransferHub, LostChunksAreResentBeforeNewOnes) {
    SendingViewer s(200 * 1100);
    // Three ticks of sending, 2 ms apart.
    std::vector<std::vector<uint32_t>> ticks;
    for (int i = 0; i < 100 && ticks.size() < 3; ++i) {
        s.viewer.tick();
        auto sent = dataSequences(s.viewer.sent());
        if (!sent.empty()) ticks.push_back(std::move(sent));
    }
    ASSERT_EQ(ticks.size(), 3u);
    // The newest chunk arrives at once (no round trip is measured): everything of the two earlier
    // ticks is lost, the rest of the newest tick is still in time.
    const uint32_t newest = ticks[2].back();
    s.acknowledge(0, {{newest, 1}}, newest);
    std::vector<uint32_t> lost = ticks[0];
    lost.insert(lost.end(), ticks[1].begin(), ticks[1].end());
    std::vector<uint32_t> after;
    for (int i = 0; i < 100 && after.size() <= lost.size(); ++i) {
        s.viewer.tick();
        auto sent = dataSequences(s.viewer.sent());
        after.insert(after.end(), sent.begin(), sent.end());
    }
    ASSERT_GT(after.size(), lost.size());
    EXPECT_EQ(std::vector<uint32_t>(after.begin(), after.begin() + static_cast<long>(lost.size())), lost);
    EXPECT_EQ(after[lost.size()], newest + 1);
}

// Without acknowledgements the sender puts exactly the controller's window of new chunks on the
// way, then only resends. A pump after a pause sends at most the larger of 4640 bytes and 6 ms of
// the rate, at 1160 bytes a datagram.
TEST(FileTransferHub, ThePumpKeepsToTheWindowAndTheBurstLimit) {
    const struct {
        const char* label;
        std::optional<PeerPath> path;
        size_t window;
        size_t burst;
    } cases[] = {
        // 2,000,000 B/s: 42 ms of it twice over in chunks; 6 ms of it is 12,000 bytes.
        {"loop-back", PeerPath::direct(IPv4Endpoint{0x7F000001, 1}), 152, 10},
        // 512,000 B/s: the floors of 64 datagrams and 4640 bytes.
        {"public address", PeerPath::direct(IPv4Endpoint{0x08080808, 1}), 64, 4},
        // 256,000 B/s.
        {"relay", PeerPath::relay(), 64, 4},
        {"no path", std::nullopt, 64, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SendingViewer s(300 * 1100, c.path);
        // 100 ms bring more than the limit at every rate here, and stay below the first time-out.
        s.viewer.tick(100'000);
        std::vector<uint32_t> first(c.burst);
        std::iota(first.begin(), first.end(), 0u);
        EXPECT_EQ(dataSequences(s.viewer.sent()), first);
        std::set<uint32_t> sequences(first.begin(), first.end());
        // Two seconds: the window is full long before the first time-out, which halves the rate.
        for (int i = 0; i < 1000; ++i) {
            s.viewer.tick();
            for (uint32_t seq : dataSequences(s.viewer.sent())) sequences.insert(seq);
        }
        EXPECT_EQ(sequences.size(), c.window);
        EXPECT_EQ(*sequences.rbegin(), c.window - 1);
    }
}

// The sending viewer against a real receiving host on one clock: what each end sends reaches the
// other one step later, the acknowledgements only while `dropAcks` is false.
struct PushToHost {
    explicit PushToHost(size_t bytes) : s(bytes), host(FileTransferHub::Role::host, s.tmp / "received") {
        host.now = s.viewer.now.load();
        host.message(FileMessage::offer, s.offer);
        // The viewer has had its ACCEPT already.
        EXPECT_EQ(verdictOf(host.sentOf(FileMessage::accept).at(0)), 0);
    }
    // Moves both clocks on by `us`, hands over what each end sent in the last step and ticks both.
    // Returns the sequences of the viewer's data in this step.
    std::vector<uint32_t> step(uint64_t us) {
        s.viewer.now += us;
        host.now = s.viewer.now.load();
        hand(toHost_, *host.hub);
        hand(toViewer_, *s.viewer.hub);
        s.viewer.tick(0);
        host.tick(0);
        toHost_ = s.viewer.sent();
        toViewer_ = host.sent();
        return dataSequences(toHost_);
    }

    bool dropAcks = false;
    SendingViewer s;
    Probe host;

private:
    void hand(std::vector<FakeLink::Packet>& packets, FileTransferHub& to) {
        for (auto& p : packets) {
            if (p.reliable) {
                to.handleMessage(p.type, std::move(p.body));
            } else if (!dropAcks || p.type != FileMessage::ack) {
                to.handleChannel(p.type, std::move(p.body));
            }
        }
        packets.clear();
    }

    std::vector<FakeLink::Packet> toHost_;
    std::vector<FakeLink::Packet> toViewer_;
};

// With only the acknowledgements lost, the receiver keeps hearing resends and never gives up: the
// sender's own limit ends the transfer 60 s after its last progress and tells the receiver why.
TEST(FileTransferHub, WithTheAcknowledgementsLostTheSenderGivesUpAfterSixtySeconds) {
    PushToHost pair(300 * 1100);
    pair.dropAcks = true;
    const uint64_t start = pair.s.viewer.now;  // when the ACCEPT started the sending
    while (pair.s.viewer.now - start < 60'000'000) pair.step(10'000);
    EXPECT_FALSE(pair.s.viewer.ended(pair.s.id));
    EXPECT_FALSE(pair.host.ended(pair.s.id));

    pair.step(1);
    const std::string text = "Mạng không thông quá 60 giây.";
    ASSERT_TRUE(pair.s.viewer.ended(pair.s.id)) << "the sender still sends 60 s after its last progress";
    EXPECT_EQ(pair.s.viewer.last(pair.s.id)->phase, (FileTransferInfo::Phase{FileTransferInfo::Phase::failed, text}));
    pair.step(1);
    ASSERT_TRUE(pair.host.ended(pair.s.id)) << "the receiver did not hear the sender's CANCEL";
    EXPECT_EQ(pair.host.last(pair.s.id)->phase, (FileTransferInfo::Phase{FileTransferInfo::Phase::failed, text}));
    EXPECT_TRUE(names(pair.s.tmp / "received").empty());
}

// Every pump reads the path again: a transfer that falls back to the relay mid-way starts over
// from half its rate within the relay's ceiling. A 10 ms step gives a pump more than the 6 ms of
// the rate that it may send, so the datagrams of one step tell the rate.
TEST(FileTransferHub, AFallBackToTheRelayTakesTheRelaysCeiling) {
    const auto datagrams = [](double rate) { return static_cast<size_t>(std::max(4640.0, 0.006 * rate) / 1160); };
    PushToHost pair(3000 * 1100);
    // Slow start on the loop-back until the rate is above twice the relay's ceiling.
    const size_t twiceTheCeiling = datagrams(2 * FileTuning::relayMax()) + 1;
    size_t sent = 0;
    for (int i = 0; i < 300 && sent < twiceTheCeiling; ++i) sent = pair.step(10'000).size();
    ASSERT_GE(sent, twiceTheCeiling) << "the direct rate did not grow";

    pair.s.viewer.link->currentPath = PeerPath::relay();
    EXPECT_EQ(pair.step(10'000).size(), datagrams(FileTuning::relayMax()));
    // Slow start again, but never above the ceiling.
    for (int i = 0; i < 100; ++i) ASSERT_LE(pair.step(10'000).size(), datagrams(FileTuning::relayMax())) << i;
}

// The receiver's answer to DONE: the digests are counted before they are compared, a count above
// 10,000 or one that the body does not hold is dropped, and the transfer then still waits.
TEST(FileTransferHub, DoneIsCheckedByCountThenByDigest) {
    const Digest good = toDigest(CryptoUtil::sha256(toBytes(std::string("hello"))));
    const Digest bad{};
    const std::string wrongCount = "Số tệp không khớp — đã xoá, hãy gửi lại.";
    const std::string wrongDigest = "«a.txt» bị lỗi trên đường truyền (SHA-256 không khớp) — đã xoá, hãy gửi lại.";
    const struct {
        const char* label;
        Bytes done;
        std::optional<std::string> failure;  // none: dropped
    } cases[] = {
        {"no digest", doneBody(5, {}), wrongCount},
        {"two digests", doneBody(5, {good, good}), wrongCount},
        {"10,000 digests", doneBody(5, std::vector<Digest>(10'000, good)), wrongCount},
        {"a wrong digest", doneBody(5, {bad}), wrongDigest},
        {"10,001 digests", doneBody(5, std::vector<Digest>(10'001, good)), std::nullopt},
        {"fewer digests than counted", Bytes{1, 0, 0, 0, 5, 0, 0, 0, 2, 1, 2, 3}, std::nullopt},
        {"no count", Bytes{1, 0, 0, 0, 5, 0, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempFolder tmp;
        Probe host(FileTransferHub::Role::host, tmp / "in");
        host.message(FileMessage::offer, offerOf(5, {fileEntry("a.txt", 5)}));
        host.datagram(FileMessage::data, dataOf(5, 0, "hello"));
        host.sent();
        host.message(FileMessage::done, c.done);
        const auto results = host.sentOf(FileMessage::result);
        if (!c.failure) {
            EXPECT_TRUE(results.empty());
            EXPECT_FALSE(host.ended(5));
            // The sender's next DONE still completes it.
            host.message(FileMessage::done, doneBody(5, {good}));
            ASSERT_TRUE(host.await([&] { return host.ended(5); }));
            EXPECT_EQ(host.last(5)->phase.kind, FileTransferInfo::Phase::done);
            continue;
        }
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0][5], 3);
        EXPECT_EQ(textAfter(results[0], 8), *c.failure);
        ASSERT_TRUE(host.ended(5));
        EXPECT_EQ(host.last(5)->phase, (FileTransferInfo::Phase{FileTransferInfo::Phase::failed, *c.failure}));
        EXPECT_TRUE(names(tmp / "in").empty());
    }
}

// Both ends wait 90 s for the other's word after the last chunk: the sender for the RESULT
// (repeating its DONE every 3 s), the receiver for the DONE. Neither tells the peer it gave up.
TEST(FileTransferHub, TheClosingExchangeGivesUpAfterNinetySeconds) {
    {
        SCOPED_TRACE("sender");
        SendingViewer s(5);
        s.viewer.tick();
        s.acknowledge(1);
        s.viewer.tick();
        ASSERT_EQ(s.viewer.sentOf(FileMessage::done).size(), 1u);
        size_t repeats = 0;
        std::vector<FakeLink::Packet> sent;
        for (int i = 0; i < 89; ++i) {
            s.viewer.tick(1'000'000);
            for (auto& p : s.viewer.sent()) {
                repeats += p.reliable && p.type == FileMessage::done;
                sent.push_back(std::move(p));
            }
        }
        // After 90 s, exactly, it still waits.
        s.viewer.tick(1'000'000);
        EXPECT_FALSE(s.viewer.ended(s.id));
        s.viewer.tick(1);
        ASSERT_TRUE(s.viewer.ended(s.id));
        EXPECT_EQ(s.viewer.last(s.id)->phase, (FileTransferInfo::Phase{FileTransferInfo::Phase::failed,
                                                                         "Máy kia không xác nhận đã nhận xong."}));
        EXPECT_EQ(repeats, 22u);  // every 4 s on a one-second tick
        for (auto& p : s.viewer.sent()) sent.push_back(std::move(p));
        for (const auto& p : sent) EXPECT_FALSE(p.reliable && p.type == FileMessage::cancel);
    }
    {
        SCOPED_TRACE("receiver");
        TempFolder tmp;
        Probe host(FileTransferHub::Role::host, tmp / "in");
        host.message(FileMessage::offer, offerOf(5, {fileEntry("a.txt", 5)}));
        host.datagram(FileMessage::data, dataOf(5, 0, "hello"));
        ASSERT_EQ(host.last(5)->phase.kind, FileTransferInfo::Phase::verifying);
        host.sent();
        for (int i = 0; i < 90; ++i) host.tick(1'000'000);
        EXPECT_FALSE(host.ended(5));
        host.tick(1);
        ASSERT_TRUE(host.ended(5));
        EXPECT_EQ(host.last(5)->phase,
                  (FileTransferInfo::Phase{FileTransferInfo::Phase::failed, "Máy kia không gửi mã kiểm tra — đã xoá."}));
        EXPECT_TRUE(host.sentOf(FileMessage::cancel).empty());
        EXPECT_TRUE(names(tmp / "in").empty());
    }
}

// The peer's CANCEL ends the matching transfer with the peer's text or, without one, the default
// of its end and kind; a CANCEL without its kind byte is a stop, and a pull still waiting for its
// offer fails whatever the kind.
TEST(FileTransferHub, APeerCancelEndsWithItsTextOrTheDefault) {
    using K = FileTransferInfo::Phase::Kind;
    enum class End { sending, receiving, waitingPull };
    const struct {
        const char* label;
        End end;
        std::optional<bool> error;  // none: the CANCEL ends before its kind byte
        std::string reason;
        K kind;
        std::string text;
    } cases[] = {
        {"sender told of an error", End::sending, true, "", K::failed, "Máy kia không nhận được."},
        {"sender told to stop", End::sending, false, "", K::cancelled, "Máy kia đã dừng nhận"},
        {"sender, no kind", End::sending, std::nullopt, "", K::cancelled, "Máy kia đã dừng nhận"},
        {"sender, with a text", End::sending, true, "Hết chỗ", K::failed, "Hết chỗ"},
        {"receiver told to stop", End::receiving, false, "", K::cancelled, "Máy kia đã huỷ"},
        {"receiver told of an error", End::receiving, true, "", K::failed, "Máy kia không gửi được."},
        {"receiver, no kind", End::receiving, std::nullopt, "", K::cancelled, "Máy kia đã huỷ"},
        {"waiting pull told to stop", End::waitingPull, false, "", K::failed, "Máy kia không gửi được."},
        {"waiting pull, no kind", End::waitingPull, std::nullopt, "", K::failed, "Máy kia không gửi được."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<SendingViewer> sender;
        std::optional<ReceivingHost> receiver;
        TempFolder tmp;
        std::optional<Probe> puller;
        Probe* probe = nullptr;
        uint32_t id = 9;
        switch (c.end) {
        case End::sending:
            sender.emplace(5000);
            probe = &sender->viewer;
            id = sender->id;
            break;
        case End::receiving:
            receiver.emplace(3);
            probe = &receiver->host;
            break;
        case End::waitingPull:
            puller.emplace(FileTransferHub::Role::viewer, tmp / "in");
            probe = &*puller;
            id = probe->hub->pull(3, 1, "a.txt");
            probe->settle();
            ASSERT_EQ(probe->sentOf(FileMessage::pull).size(), 1u);
            break;
        }
        probe->tick();
        ASSERT_FALSE(probe->ended(id));
        // The peer is the receiving end when this one sends.
        Bytes body = cancelBody(id, c.end != End::sending, c.reason, c.error.value_or(false));
        if (!c.error) body.resize(6);
        probe->message(FileMessage::cancel, body);
        ASSERT_TRUE(probe->ended(id));
        EXPECT_EQ(probe->last(id)->phase, (FileTransferInfo::Phase{c.kind, c.text}));
    }
}

}  // namespace
}  // namespace pelix
