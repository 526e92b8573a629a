/*
 * Checks the clipboard file messages by themselves, then a viewer hub and a host hub that exchange
 * them. ClipboardPair joins the hubs through two Wire boxes and one clock, and nothing moves until
 * a test calls step, which delivers both boxes, ticks both hubs and runs the main queue. Observers
 * collect what the hubs report in vectors, and the tests read their results from these. Most hub
 * tests write source files, announce them from the host, pull from the viewer and settle; some
 * hand a message straight to one hub to choose its generation and id.
 */
#include "transfer/clipboard_messages.h"
#include "transfer/file_messages.h"
#include "transfer/file_transfer_hub.h"

#include "platform/pumped_main_queue.h"

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace pelix {
namespace {

using test::TempFolder;

// decodeAnnounce starts after the version byte, which announceBody writes first, so that byte is
// dropped here. The body must not be empty, since begin() + 1 would then lie past the end.
Bytes announceAfterVersion(const Bytes& body) { return Bytes(body.begin() + 1, body.end()); }

TEST(ClipboardMessages, AnnouncementRoundTrips) {
    struct Case {
        const char* name;
        size_t count;
        std::vector<std::string> names;
        std::vector<std::string> expectNames;
        int expectCount;
    };
    // The item count and the list of names are passed separately, so one name can go with a count
    // of 70 000. That count has to stop at 0xFFFF: merely cut to 16 bits it would arrive as 4464.
    const std::vector<Case> cases = {
        {"four items", 4, {"a.txt", "b.txt", "c.txt", "Album"}, {"a.txt", "b.txt", "c.txt", "Album"}, 4},
        {"seven items send five names", 7, {"1", "2", "3", "4", "5", "6", "7"}, {"1", "2", "3", "4", "5"}, 7},
        {"huge count is capped", 70'000, {"x"}, {"x"}, 0xFFFF},
        {"empty list", 0, {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes body = ClipboardMessage::announceBody(9, c.count, true, 6000, c.names);
        ASSERT_EQ(body[0], FileMessage::version);
        Bytes rest = announceAfterVersion(body);
        ByteReader r(rest);
        RemoteClipboardInfo info = ClipboardMessage::decodeAnnounce(r);
        EXPECT_EQ(info, (RemoteClipboardInfo{9, c.expectCount, c.expectNames, 6000, true}));
    }
}

TEST(ClipboardMessages, ReceivedAnnouncementsAreBoundedAndCleaned) {
    Bytes good = announceAfterVersion(ClipboardMessage::announceBody(3, 4, false, 10, {"a", "b", "c"}));
    // The third name is cut short: the first two stay, with the announced count.
    Bytes cut(good.begin(), good.end() - 1);
    // The last name is three bytes on the wire, a two-byte length and "c". Without the final byte
    // its length of 1 has nothing behind it.
    ByteReader r1(cut);
    RemoteClipboardInfo info = ClipboardMessage::decodeAnnounce(r1);
    EXPECT_EQ(info.names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(info.count, 4);

    // A name count larger than what follows, a name with a path and invalid UTF-8, a dot name.
    ByteWriter w;
    // The fixed part in order: generation 5, count 2, folder byte 7, size 0, and 200 announced
    // names although only two follow. Decoding has to stop at the end of the data and keep the
    // two.
    w.u32(5).u16(2).u8(7).u64(0).u8(200);
    const std::string evil = "../../etc/\xff" "passwd";
    w.u16(static_cast<uint16_t>(evil.size())).bytes(ByteView(reinterpret_cast<const uint8_t*>(evil.data()), evil.size()));
    w.u16(6).bytes(toBytes(".hide."));
    Bytes odd = w.take();
    ByteReader r2(odd);
    info = ClipboardMessage::decodeAnnounce(r2);
    EXPECT_TRUE(info.hasFolders);  // any byte but 0
    ASSERT_EQ(info.names.size(), 2u);
    for (const auto& name : info.names) {
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_NE(name.front(), '.') << name;
    }

    // The fixed part short: an error for the caller to drop.
    for (size_t n = 0; n < 16; ++n) {
        // The fixed part is 4 + 2 + 1 + 8 + 1 = 16 bytes, so the lengths 0 to 15 are all the ways
        // it can be short.
        Bytes head(good.begin(), good.begin() + static_cast<long>(n));
        ByteReader r(head);
        EXPECT_THROW(ClipboardMessage::decodeAnnounce(r), ProtoError) << n;
    }
}

TEST(ClipboardMessages, PullRoundTripsAndShortIsAnError) {
    Bytes body = ClipboardMessage::pullBody(0x01020304, 0xA0B0C0D0);
    // Version 1, then the generation and the id, four bytes each with the highest byte first: 9
    // bytes in all. The decoder gets the 8 after the version, and with 7 it has to throw.
    EXPECT_EQ(body, (Bytes{1, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}));
    Bytes rest(body.begin() + 1, body.end());
    ByteReader r(rest);
    auto pull = ClipboardMessage::decodePull(r);
    EXPECT_EQ(pull.generation, 0x01020304u);
    EXPECT_EQ(pull.id, 0xA0B0C0D0u);
    Bytes shortBody(rest.begin(), rest.end() - 1);
    ByteReader rs(shortBody);
    EXPECT_THROW(ClipboardMessage::decodePull(rs), ProtoError);
}

// One direction of a fake session: what a hub sends waits here until the test delivers it.
struct Wire : FileLink {
    // Guards box in both send methods and in take.
    std::mutex lock;
    // Reliable or not, the message type, and the body without its type byte.
    std::vector<std::tuple<bool, uint8_t, Bytes>> box;
    bool alive() const override { return true; }
    bool canSeal() const override { return true; }
    void sendReliable(uint8_t type, Bytes body) override {
        std::lock_guard guard(lock);
        box.emplace_back(true, type, std::move(body));
    }
    // A datagram carries its type as its first byte. It is split off here so that both kinds of
    // message wait in the same form; an empty datagram would break this.
    void sendDatagrams(std::span<const Bytes> plaintexts) override {
        std::lock_guard guard(lock);
        for (const Bytes& p : plaintexts) box.emplace_back(false, p[0], Bytes(p.begin() + 1, p.end()));
    }
    std::optional<PeerPath> path() const override { return PeerPath::direct(IPv4Endpoint{0x7F000001, 1}); }
    std::vector<std::tuple<bool, uint8_t, Bytes>> take() {
        std::lock_guard guard(lock);
        // The box is emptied in the same locked step, so what a hub sends while these messages are
        // being delivered waits for the next take.
        return std::exchange(box, {});
    }
};

// A host and a viewer hub back to back, both receiving into folders of their own, on one stepped
// clock. The test may drop or watch the reliable messages in either direction.
class ClipboardPair {
public:
    // Declared first because viewerIn and hostIn are built from it; it is also destroyed last.
    TempFolder tmp;
    std::string viewerIn = tmp / "viewer-in";
    std::string hostIn = tmp / "host-in";
    std::shared_ptr<FileTransferHub> viewer;
    std::shared_ptr<FileTransferHub> host;
    // One entry for each reported change, oldest first, so the same id can appear many times
    // before its final phase.
    std::vector<FileTransferInfo> viewerInfos;
    std::vector<FileTransferInfo> hostInfos;
    std::vector<RemoteClipboardInfo> announcements;
    std::vector<std::pair<uint8_t, Bytes>> toHost;    // every reliable message the viewer sent
    std::vector<std::pair<uint8_t, Bytes>> toViewer;  // and the host
    // While set, step still records what the viewer sends but does not deliver it. The other
    // direction keeps working.
    bool hostDeaf = false;

    ClipboardPair() {
        // Both hubs read now_, which only step moves, so time-outs of minutes take no real
        // waiting.
        auto clock = [this] { return now_.load(); };
        viewer = FileTransferHub::create(viewerWire_, {FileTransferHub::Role::viewer, 111, viewerIn, clock, true, {}, {}, {}}, main_);
        host = FileTransferHub::create(hostWire_, {FileTransferHub::Role::host, 222, hostIn, clock, true, {}, {}, {}}, main_);
        viewer->peerSupport.set(true);
        // Observers are registered with the class and not with one hub, so a single one hears both
        // sides and sorts the changes by role.
        tokens_.push_back(FileTransferHub::addObserver([this](const FileTransferHub::Change& c) {
            (c.role == FileTransferHub::Role::host ? hostInfos : viewerInfos).push_back(c.info);
        }));
        tokens_.push_back(FileTransferHub::addClipboardObserver(
            [this](const FileTransferHub::ClipboardChange& c) { announcements.push_back(c.info); }));
    }
    ~ClipboardPair() {
        // The hubs are declared before main_ and now_, so plain member destruction would release
        // them after the queue and the clock they were given. The observers capture this and are
        // registered outside the pair, so they have to be removed before its vectors go.
        viewer.reset();
        host.reset();
        for (auto token : tokens_) FileTransferHub::removeObserver(token);
    }

    // Advances the clock in one jump, however long, and ticks each hub once. The viewer's box goes
    // first, so an answer the host sends while handling a message reaches the viewer in the same
    // step; what the ticks send waits for the next one.
    void step(uint64_t us = 2000) {
        now_ += us;
        for (auto& [reliable, type, body] : viewerWire_->take()) {
            // Recorded before the deaf check and before the body is moved away, so toHost also
            // holds the messages the host never got.
            if (reliable) toHost.emplace_back(type, body);
            if (hostDeaf) continue;
            reliable ? host->handleMessage(type, std::move(body)) : host->handleChannel(type, std::move(body));
        }
        for (auto& [reliable, type, body] : hostWire_->take()) {
            if (reliable) toViewer.emplace_back(type, body);
            reliable ? viewer->handleMessage(type, std::move(body)) : viewer->handleChannel(type, std::move(body));
        }
        viewer->tickForTest(now_);
        host->tickForTest(now_);
        // Last, so that work which deliveries and ticks made due on the main queue runs before the
        // step returns.
        main_.runDue();
    }
    void steps(int n) {
        for (int i = 0; i < n; ++i) step();
    }
    // Steps until the viewer's side of the id reached a final phase and the host's too, when it
    // heard of it.
    bool settle(uint32_t id, uint64_t limitUs = 200'000'000) {
        // The limit is time on the stepped clock: 200 s at 2 ms a step is at most 100 000 steps.
        const uint64_t until = now_ + limitUs;
        while (now_ < until) {
            step();
            if (final(viewerInfos, id) && (final(hostInfos, id) || !heard(hostInfos, id))) {
                // Another 20 ms on the clock, so that trailing messages arrive and a second final
                // report would show up in count.
                steps(10);
                return true;
            }
        }
        return false;
    }
    // Searches from the newest change back. The pointer goes into the vector, so it may dangle
    // once a later step adds a change: read it before stepping on.
    static const FileTransferInfo* final(const std::vector<FileTransferInfo>& infos, uint32_t id) {
        for (auto it = infos.rbegin(); it != infos.rend(); ++it) {
            if (it->id == id && it->phase.isFinal()) return &*it;
        }
        return nullptr;
    }
    static bool heard(const std::vector<FileTransferInfo>& infos, uint32_t id) {
        return std::any_of(infos.begin(), infos.end(), [id](const auto& i) { return i.id == id; });
    }
    // Counts final reports only: 1 means the transfer ended exactly once, whatever progress was
    // reported before.
    static size_t count(const std::vector<FileTransferInfo>& infos, uint32_t id) {
        return std::count_if(infos.begin(), infos.end(),
                             [id](const auto& i) { return i.id == id && i.phase.isFinal(); });
    }
    // Announces and waits for the viewer to take it.
    RemoteClipboardInfo announce(std::vector<std::string> paths) {
        // Any announcement beyond those already seen ends the wait, which lasts 50 steps (100 ms
        // on the clock) at most. If none comes the expectation fails but the test goes on, with
        // the last known announcement or an empty one.
        const size_t before = announcements.size();
        host->announceClipboard(std::move(paths));
        for (int i = 0; i < 50 && announcements.size() == before; ++i) step();
        EXPECT_GT(announcements.size(), before);
        return announcements.empty() ? RemoteClipboardInfo{} : announcements.back();
    }
    uint64_t now() const { return now_; }

private:
    PumpedMainQueue main_;
    // In microseconds, starting at one second.
    std::atomic<uint64_t> now_{1'000'000};
    std::shared_ptr<Wire> viewerWire_ = std::make_shared<Wire>();
    std::shared_ptr<Wire> hostWire_ = std::make_shared<Wire>();
    std::vector<uint64_t> tokens_;
};

// Paths relative to the folder, sorted because directory iteration has no fixed order. A folder
// that does not exist gives an empty list, where the iterator would throw, so "nothing received"
// looks the same whether or not the folder was made.
std::vector<std::string> treeListing(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(folder)) return out;
    for (auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        out.push_back(std::filesystem::relative(e.path(), folder).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ClipboardPull, AnnouncementsReachTheViewerInOrder) {
    ClipboardPair pair;
    std::string src = pair.tmp / "src";
    TempFolder::write(src + "/a.bin", std::string(1000, 'a'));
    TempFolder::write(src + "/b.bin", std::string(2000, 'b'));
    TempFolder::write(src + "/c.bin", std::string(3000, 'c'));
    std::filesystem::create_directories(src + "/Album");

    RemoteClipboardInfo info = pair.announce({src + "/a.bin", src + "/b.bin", src + "/c.bin", src + "/Album/"});
    // The size is 1000 + 2000 + 3000 = 6000. Album sets the folder flag, and its trailing slash
    // does not reach the name.
    EXPECT_EQ(info, (RemoteClipboardInfo{1, 4, {"a.bin", "b.bin", "c.bin", "Album"}, 6000, true}));
    EXPECT_EQ(pair.viewer->lastClipboard(), info);

    // Copying something else: an empty announcement drops what the viewer knew.
    info = pair.announce({});
    // The empty announcement takes a generation of its own, 2, and observers still hear of it;
    // only lastClipboard becomes none.
    EXPECT_EQ(info, (RemoteClipboardInfo{2, 0, {}, 0, false}));
    EXPECT_EQ(pair.viewer->lastClipboard(), std::nullopt);

    // A late or repeated generation changes nothing and posts nothing.
    const size_t seen = pair.announcements.size();
    // The viewer is at generation 2, so this one repeats it and the next is older. Both list an
    // item, so accepting either would show in lastClipboard.
    pair.viewer->handleMessage(FileMessage::clipboard, ClipboardMessage::announceBody(2, 1, false, 1, {"late"}));
    pair.viewer->handleMessage(FileMessage::clipboard, ClipboardMessage::announceBody(1, 1, false, 1, {"older"}));
    // The wrong role takes nothing either.
    pair.host->handleMessage(FileMessage::clipboard, ClipboardMessage::announceBody(9, 1, false, 1, {"x"}));
    pair.steps(5);
    EXPECT_EQ(pair.announcements.size(), seen);
    EXPECT_EQ(pair.viewer->lastClipboard(), std::nullopt);
}

TEST(ClipboardPull, PullFetchesTheAnnouncedItemsOnce) {
    ClipboardPair pair;
    std::string src = pair.tmp / "src";
    TempFolder::write(src + "/report.pdf", std::string(50'000, 'r'));
    TempFolder::write(src + "/Album/x/y.txt", "y");
    RemoteClipboardInfo info = pair.announce({src + "/report.pdf", src + "/Album"});

    const uint32_t id = pair.viewer->pull(info.generation, info.count, info.names.front());
    // Called before any step, while the first pull has not even left the wire. It returns an id
    // too, but no change may ever carry that id.
    const uint32_t again = pair.viewer->pull(info.generation, info.count, info.names.front());
    ASSERT_TRUE(pair.settle(id));
    const FileTransferInfo* v = ClipboardPair::final(pair.viewerInfos, id);
    const FileTransferInfo* h = ClipboardPair::final(pair.hostInfos, id);
    ASSERT_TRUE(v && h);
    EXPECT_EQ(v->phase.kind, FileTransferInfo::Phase::done) << v->phase.text;
    EXPECT_EQ(h->phase.kind, FileTransferInfo::Phase::done) << h->phase.text;
    EXPECT_TRUE(v->isPull && h->isPull);
    // Only the two top-level items are listed as saved, although four entries lie on disk.
    EXPECT_EQ(v->savedURLs.size(), 2u);
    EXPECT_EQ(treeListing(pair.viewerIn), (std::vector<std::string>{"Album", "Album/x", "Album/x/y.txt", "report.pdf"}));
    EXPECT_EQ(TempFolder::read(pair.viewerIn + "/report.pdf"), std::string(50'000, 'r'));
    // The second call for the same generation started nothing.
    EXPECT_FALSE(ClipboardPair::heard(pair.viewerInfos, again));
    EXPECT_FALSE(ClipboardPair::heard(pair.hostInfos, again));

    // A PULL resent after the answer ended is not served again.
    pair.host->handleMessage(FileMessage::pull, ClipboardMessage::pullBody(info.generation, id));
    pair.steps(50);
    // Serving the id again would give the host a second final report for it.
    EXPECT_EQ(ClipboardPair::count(pair.hostInfos, id), 1u);

    // A later pull of the same generation is a new fetch: the items come again under new names.
    const uint32_t second = pair.viewer->pull(info.generation, info.count, "report.pdf");
    ASSERT_TRUE(pair.settle(second));
    EXPECT_EQ(ClipboardPair::final(pair.viewerInfos, second)->phase.kind, FileTransferInfo::Phase::done);
    // The first fetch left report.pdf in the folder; it is kept, and the new copy gets a number.
    EXPECT_TRUE(std::filesystem::exists(pair.viewerIn + "/report (1).pdf"));
}

TEST(ClipboardPull, RefusedPulls) {
    const std::string stale =
        "Ở máy kia không còn tệp nào đang chép. Chọn tệp trong trình quản lý tệp ở máy kia, bấm Ctrl+C rồi thử lại.";
    struct Case {
        const char* name;
        // Prepares the refusal and returns the id of the viewer's pull. Both a.txt and b.txt exist
        // in src when it is called.
        std::function<uint32_t(ClipboardPair&, const std::string& src)> run;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"older generation", [](ClipboardPair& p, const std::string& src) {
             auto first = p.announce({src + "/a.txt"});
             // This becomes generation 2, so the pull below asks for a generation the host has
             // replaced.
             p.announce({src + "/b.txt"});
             return p.viewer->pull(first.generation, 1, "a.txt");
         }, stale},
        {"nothing copied any more", [](ClipboardPair& p, const std::string& src) {
             auto first = p.announce({src + "/a.txt"});
             p.announce({});
             return p.viewer->pull(first.generation, 1, "a.txt");
         }, stale},
        {"announced item gone", [](ClipboardPair& p, const std::string& src) {
             auto first = p.announce({src + "/a.txt"});
             // The generation is still the current one; only the file behind it is missing, so the
             // refusal names the item.
             std::filesystem::remove(src + "/a.txt");
             return p.viewer->pull(first.generation, 1, "a.txt");
         }, "Không đọc được «a.txt»."},
        {"host busy sending", [](ClipboardPair& p, const std::string& src) {
             auto first = p.announce({src + "/a.txt"});
             // The host's own outgoing transfer is under way (another pull, never accepted).
             p.host->handleMessage(FileMessage::pull, ClipboardMessage::pullBody(first.generation, 77));
             // The viewer never asked for id 77 and so does not accept it. That transfer stays
             // open and blocks the next pull.
             p.steps(3);
             return p.viewer->pull(first.generation, 1, "a.txt");
         }, "Máy kia đang gửi một lượt khác — đợi xong rồi bấm Nhận tệp lại."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClipboardPair pair;
        std::string src = pair.tmp / "src";
        TempFolder::write(src + "/a.txt", "a");
        TempFolder::write(src + "/b.txt", "b");
        const uint32_t id = c.run(pair, src);
        ASSERT_TRUE(pair.settle(id));
        const FileTransferInfo* v = ClipboardPair::final(pair.viewerInfos, id);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->phase.kind, FileTransferInfo::Phase::failed);
        EXPECT_EQ(v->phase.text, c.expect);
        // A pull can be refused without the host ever reporting a transfer, so its text is
        // compared only when there is one.
        if (const FileTransferInfo* h = ClipboardPair::final(pair.hostInfos, id)) {
            EXPECT_EQ(h->phase.text, c.expect);
        }
        EXPECT_TRUE(treeListing(pair.viewerIn).empty());
    }
}

TEST(ClipboardPull, HostIgnoresMalformedAndForeignPulls) {
    ClipboardPair pair;
    std::string src = pair.tmp / "src";
    TempFolder::write(src + "/a.txt", "a");
    auto info = pair.announce({src + "/a.txt"});
    // Id 0, a short body and a PULL to the viewer: nothing starts anywhere.
    pair.host->handleMessage(FileMessage::pull, ClipboardMessage::pullBody(info.generation, 0));
    // Seven bytes, where a PULL needs 1 + 4 + 4 = 9.
    pair.host->handleMessage(FileMessage::pull, Bytes{1, 0, 0, 0, 1, 0, 0});
    pair.viewer->handleMessage(FileMessage::pull, ClipboardMessage::pullBody(info.generation, 5));
    pair.steps(20);
    EXPECT_TRUE(pair.hostInfos.empty());
    EXPECT_TRUE(pair.viewerInfos.empty());
    // And a viewer never announces.
    pair.viewer->announceClipboard({src + "/a.txt"});
    pair.steps(20);
    // The one announcement is the host's own from the start of the test.
    EXPECT_EQ(pair.announcements.size(), 1u);
}

TEST(ClipboardPull, AWaitingPullResendsAndGivesUp) {
    ClipboardPair pair;
    pair.hostDeaf = true;
    // Nothing was announced: the viewer sends the PULL for whatever generation it is given and
    // leaves the decision to the host.
    const uint32_t id = pair.viewer->pull(3, 1, "a.txt");
    // 70 s on the clock, a little more than the minute after which the viewer gives up.
    ASSERT_TRUE(pair.settle(id, 70'000'000));
    const FileTransferInfo* v = ClipboardPair::final(pair.viewerInfos, id);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->phase.text, "Máy kia không trả lời.");
    size_t pulls = 0;
    bool gaveUp = false;
    for (auto& [type, body] : pair.toHost) {
        if (type == FileMessage::pull) ++pulls;
        if (type == FileMessage::cancel) gaveUp = true;
    }
    // One PULL, then one every 4 s for a minute.
    EXPECT_GE(pulls, 14u);
    EXPECT_LE(pulls, 16u);
    EXPECT_TRUE(gaveUp);
}

// The host considers each pull id once: a resent PULL of a refused pull is not looked at again,
// even when the host could serve it by now. It keeps 64 ids, each for 300 s.
TEST(ClipboardPull, EachPullIdIsConsideredOnceWhileRemembered) {
    ClipboardPair pair;
    std::string src = pair.tmp / "src";
    TempFolder::write(src + "/a.txt", "a");
    // Counts the host's cancel messages for one id. Bytes 1 to 4 after the version hold the id,
    // highest byte first: 500 is 0, 0, 1, 0xF4. The size check keeps these indexes within the
    // body.
    auto refusals = [&](uint32_t id) {
        return std::count_if(pair.toViewer.begin(), pair.toViewer.end(), [id](const auto& m) {
            return m.first == FileMessage::cancel && m.second.size() > 5 && m.second[1] == (id >> 24) &&
                   m.second[2] == ((id >> 16) & 0xFF) && m.second[3] == ((id >> 8) & 0xFF) && m.second[4] == (id & 0xFF);
        });
    };
    // Goes straight to the host so that the test can choose the id and repeat it, which the
    // viewer's own pull does not allow. The steps then bring any refusal into toViewer.
    auto pull = [&](uint32_t generation, uint32_t id) {
        pair.host->handleMessage(FileMessage::pull, ClipboardMessage::pullBody(generation, id));
        pair.steps(2);
    };
    pull(1, 500);  // nothing copied yet
    EXPECT_EQ(refusals(500), 1);
    pair.announce({src + "/a.txt"});  // generation 1 now
    pull(1, 500);
    EXPECT_EQ(refusals(500), 1);
    EXPECT_FALSE(ClipboardPair::heard(pair.hostInfos, 500));

    // 63 more ids keep it; the 65th pushes it out, and the resent PULL is served.
    for (uint32_t id = 1; id <= 63; ++id) pull(99, id);
    // The host now remembers 500 and 1 to 63, which is 64 ids, so 500 is still ignored.
    pull(1, 500);
    EXPECT_FALSE(ClipboardPair::heard(pair.hostInfos, 500));
    // The 65th id pushes out the oldest. That is 500, so the resend just before did not renew its
    // place; otherwise id 1 would have gone.
    pull(99, 64);
    pull(1, 500);
    EXPECT_TRUE(ClipboardPair::heard(pair.hostInfos, 500));

    // 300 s: the refused id stays ignored until the prune after that.
    pull(99, 700);
    EXPECT_EQ(refusals(700), 1);
    pair.step(299'000'000);
    pull(99, 700);
    EXPECT_EQ(refusals(700), 1);
    // 299 + 6 = 305 s after the refusal, past the limit. The resend at 299 s did not restart the
    // time, or the id would still be ignored here.
    pair.step(6'000'000);
    pull(99, 700);
    EXPECT_EQ(refusals(700), 2);
}

}  // namespace
}  // namespace pelix
