// The host side of transfers in the application: the model's running transfers and received
// items, the notification of each step, the tray badge's detail and the transfer actions.
#include "app/app_test_support.h"

#include "core/session/peer_session.h"

#include <fstream>

namespace pelix {
namespace {

using namespace std::chrono_literals;
using Kind = FileTransferInfo::Phase::Kind;
using Direction = FileTransferInfo::Direction;
using Role = PeerSession::Role;

// The texts and the received item's sender show this number in groups of three, as "111 222 333".
constexpr uint32_t kPeer = 111222333;

// Feeds transfer steps straight into the application as a hub would report them, then looks at the
// model, the posted notifications and the badge. Most tests need no hub, link or file; only the
// cancel test sets up a real hub.
class TransferReportingTest : public AppTest {
protected:
    // The order matters: the application and its model are used only after startApp(), and the
    // badge listener is connected before any test reports a step, so no change is missed.
    void SetUp() override {
        AppTest::SetUp();
        startApp();
        app->fileNotifier().activate(true);
        // The detail is read as the signal arrives, so badges holds one entry per signal, and
        // nullopt stands for a badge that went away.
        QObject::connect(&model(), &AppModel::badgeDetailChanged, [this] { badges.push_back(model().badgeDetail()); });
    }

    // Calls the engine's callback directly, with no connection behind it. The session is not kept
    // here; a test that has to close it asks the application for hostSession().
    void startHostSession() { app->engineHostSessionStarted(*app->engine(), makeSession(Role::host, kPeer)); }

    // Builds a complete snapshot for each step, as nothing is carried over from the last call
    // except the title looked up by id. The total is fixed at 2000 bytes, so done = 500 reads as
    // 25%. The text is the reason shown when a transfer fails or is cancelled.
    void report(uint32_t id, Direction direction, Kind kind, uint64_t done = 0, std::string text = {},
                FileTransferHub::Role role = FileTransferHub::Role::host) {
        FileTransferInfo info;
        info.id = id;
        info.direction = direction;
        info.peerId = kPeer;
        // count() comes first because operator[] alone would insert an empty title for an unknown
        // id.
        info.title = titles.count(id) ? titles[id] : "a.txt";
        info.totalBytes = 2000;
        info.doneBytes = done;
        info.phase = {kind, std::move(text)};
        // Only a finished receive has saved paths. The path is just a name under home; no file is
        // written there.
        if (kind == Kind::done && direction == Direction::receive) info.savedURLs = {(home / info.title).string()};
        app->fileTransferChanged({{}, role, info});
    }

    // "title | body" of every notification posted so far, and their identifiers.
    std::vector<std::string> posted() const {
        std::vector<std::string> lines;
        // A notification that replaces another is a further entry with the same identifier, so
        // both stay visible here.
        for (const auto& r : desktop.notifications->added) lines.push_back(r.identifier + " " + r.title + " | " + r.body);
        return lines;
    }

    // Titles by transfer id, to be set before the id's first report; other ids get "a.txt".
    std::map<uint32_t, std::string> titles;
    std::vector<std::optional<std::string>> badges;
};

TEST_F(TransferReportingTest, PushIntoThisMachine) {
    startHostSession();
    titles[7] = "<b>&.txt";
    report(7, Direction::receive, Kind::preparing);
    report(7, Direction::receive, Kind::waiting);
    EXPECT_TRUE(posted().empty());
    // Preparing and waiting already list the transfer in the model, though nothing has been
    // announced yet.
    ASSERT_EQ(model().hostTransfers().size(), 1u);
    report(7, Direction::receive, Kind::transferring, 0);
    // 1999 of 2000 bytes is 99.95%, and the badge must round it down to 99%: 100% appears only
    // once all bytes are there.
    report(7, Direction::receive, Kind::transferring, 1999);
    report(7, Direction::receive, Kind::verifying, 2000);
    ASSERT_EQ(model().hostTransfers().size(), 1u);
    EXPECT_EQ(model().hostTransfers()[0].phase.kind, Kind::verifying);
    report(7, Direction::receive, Kind::done, 2000);

    // One start notification (not again at verifying), replaced by the done one. The texts are
    // plain: the desktop's implementation escapes them for its markup.
    EXPECT_EQ(posted(), (std::vector<std::string>{
                            "plxr-file-7 Máy 111 222 333 đang gửi tệp vào máy này | «<b>&.txt» · 2,0 KB → Tải về › "
                            "Pelix Remote. Dừng được ở biểu tượng Pelix Remote trên khay hệ thống.",
                            "plxr-file-7 Đã nhận tệp từ máy 111 222 333 | «<b>&.txt» · 2,0 KB — bấm để xem trong "
                            "trình quản lý tệp (Tải về › Pelix Remote).",
                        }));
    EXPECT_EQ(desktop.notifications->added.back().reveal, std::vector<std::filesystem::path>{home / "<b>&.txt"});
    EXPECT_TRUE(model().hostTransfers().empty());
    ASSERT_EQ(model().received().size(), 1u);
    const ReceivedFiles& received = model().received()[0];
    EXPECT_EQ(received.id, 7u);
    EXPECT_EQ(received.title, "<b>&.txt");
    EXPECT_EQ(received.urls, std::vector<std::filesystem::path>{home / "<b>&.txt"});
    EXPECT_EQ(received.bytes, 2000u);
    EXPECT_EQ(received.from, "111 222 333");
    // The badge runs from the receive form at 0% to 100%, then goes.
    EXPECT_EQ(badges, (std::vector<std::optional<std::string>>{"nhận tệp 0%", "nhận tệp 99%", "nhận tệp 100%",
                                                               std::nullopt}));
}

// The other direction: a finished send announces its end but leaves nothing to reveal and no
// received item, and the badge goes from 25% straight to none.
TEST_F(TransferReportingTest, FetchFromThisMachine) {
    startHostSession();
    report(8, Direction::send, Kind::transferring, 500);
    report(8, Direction::send, Kind::done, 2000);
    EXPECT_EQ(posted(), (std::vector<std::string>{
                            "plxr-file-8 Máy 111 222 333 đang lấy tệp từ máy này | «a.txt» · 2,0 KB. Dừng được ở biểu "
                            "tượng Pelix Remote trên khay hệ thống.",
                            "plxr-file-8 Máy 111 222 333 đã lấy xong tệp | «a.txt» · 2,0 KB",
                        }));
    EXPECT_TRUE(desktop.notifications->added.back().reveal.empty());
    EXPECT_TRUE(model().received().empty());
    EXPECT_EQ(badges, (std::vector<std::optional<std::string>>{"gửi tệp 25%", std::nullopt}));
}

TEST_F(TransferReportingTest, EndsBeforeAndAfterTheStart) {
    struct Case {
        const char* name;
        std::vector<Kind> before;  // phases reported before the end
        Direction direction;
        Kind end;
        // Left empty where the end must stay silent, as for a cancel before any start was
        // announced.
        std::vector<std::string> last;  // the notification of the end, if any
    };
    const std::vector<Case> cases = {
        {"failure before the start", {Kind::preparing}, Direction::receive, Kind::failed,
         {"Nhận tệp không thành công | «a.txt»: lý do"}},
        {"failure of a fetch", {Kind::transferring}, Direction::send, Kind::failed,
         {"Gửi tệp không thành công | «a.txt»: lý do"}},
        {"cancel before the start", {Kind::preparing, Kind::waiting}, Direction::receive, Kind::cancelled, {}},
        {"cancel after the start", {Kind::transferring}, Direction::receive, Kind::cancelled,
         {"Đã dừng truyền «a.txt» | lý do"}},
    };
    // Raised before use, so the cases run under 101 to 104 and none meets the state of another.
    uint32_t id = 100;
    for (const Case& c : cases) {
        ++id;
        for (Kind kind : c.before) report(id, c.direction, kind);
        // Counted after the earlier phases, so a start notification among them is not taken for
        // the end's.
        const size_t before = desktop.notifications->added.size();
        report(id, c.direction, c.end, 0, "lý do");
        std::vector<std::string> last;
        for (size_t i = before; i < desktop.notifications->added.size(); ++i) {
            last.push_back(desktop.notifications->added[i].title + " | " + desktop.notifications->added[i].body);
        }
        EXPECT_EQ(last, c.last) << c.name;
        EXPECT_TRUE(model().hostTransfers().empty()) << c.name;
        // The id is forgotten: a transfer that starts again under it is announced again.
        report(id, c.direction, Kind::transferring);
        // The end's own notifications plus the new start: 0 + 1 for the silent cancel, 1 + 1 for
        // the other cases.
        EXPECT_EQ(desktop.notifications->added.size(), before + c.last.size() + 1) << c.name;
        // Ends the restarted transfer, or it would still be listed when the next case expects an
        // empty model.
        report(id, c.direction, Kind::cancelled);
    }
}

TEST_F(TransferReportingTest, KeepsTheTenNewestReceivedItems) {
    // Eleven items for ten places: the newest comes first, so 11 is at the front, 2 at the back
    // and 1 has dropped out. A done step counts even with no earlier phase reported.
    for (uint32_t id = 1; id <= 11; ++id) report(id, Direction::receive, Kind::done, 2000);
    ASSERT_EQ(model().received().size(), AppModel::kMaxReceived);
    EXPECT_EQ(model().received().front().id, 11u);
    EXPECT_EQ(model().received().back().id, 2u);
}

TEST_F(TransferReportingTest, BadgeFollowsTheEarliestRunningTransferWhileControlled) {
    // No one controls this machine: the list follows, the badge stays as it is.
    report(1, Direction::receive, Kind::transferring, 1000);
    EXPECT_EQ(model().hostTransfers().size(), 1u);
    EXPECT_TRUE(badges.empty());

    startHostSession();
    report(2, Direction::send, Kind::transferring, 500);
    // Transfer 1, at 1000 of 2000 bytes, began before the session and still comes first, although
    // transfer 2 reported last.
    EXPECT_EQ(badges.back(), "nhận tệp 50%");
    report(2, Direction::send, Kind::transferring, 1500);
    report(1, Direction::receive, Kind::done, 2000);
    // With transfer 1 done the badge passes to transfer 2, at 1500 of 2000 bytes.
    EXPECT_EQ(badges.back(), "gửi tệp 75%");
    // The same detail again is not handed on.
    const size_t shown = badges.size();
    report(2, Direction::send, Kind::transferring, 1500);
    EXPECT_EQ(badges.size(), shown);

    // Transfer 2 never reported an end, so it is the closing of the session that clears the badge.
    app->engineSessionClosed(*app->engine(), app->hostSession(), "x");
    EXPECT_EQ(model().badgeDetail(), std::nullopt);
}

// The same kind of steps under the host role would list and announce the transfer; the viewer role
// alone keeps them out.
TEST_F(TransferReportingTest, ViewerTransfersStayOutOfTheModel) {
    report(3, Direction::send, Kind::transferring, 0, {}, FileTransferHub::Role::viewer);
    report(3, Direction::send, Kind::done, 2000, {}, FileTransferHub::Role::viewer);
    EXPECT_TRUE(model().hostTransfers().empty());
    EXPECT_TRUE(model().received().empty());
    EXPECT_TRUE(posted().empty());
}

// A link to nowhere: the offer never gets an answer.
class SilentLink : public FileLink {
public:
    bool alive() const override { return true; }
    bool canSeal() const override { return true; }
    // Drops every message, so the transfer stays unfinished until it is cancelled.
    void sendReliable(uint8_t, Bytes) override {}
    void sendDatagrams(std::span<const Bytes>) override {}
    std::optional<PeerPath> path() const override { return std::nullopt; }
};

TEST_F(TransferReportingTest, CancelStopsATransferOfTheHostSession) {
    const auto file = home / "f.bin";
    // The temporary stream closes at the end of the statement, so the data is on disk before the
    // hub is asked to send it.
    std::ofstream(file) << "data";
    auto session = makeSession(Role::host, kPeer);
    FileTransferHub::Config config;
    config.role = FileTransferHub::Role::host;
    config.peerId = kPeer;
    config.downloads = (home / "in").string();
    auto hub = FileTransferHub::create(std::make_shared<SilentLink>(), config, loop);
    hub->peerSupport.set(true);
    // The application reaches the hub through its host session, and this session is not the host
    // session until it is handed over further down.
    session->files = hub;

    // Without a host session there is nothing to cancel.
    const uint32_t id = hub->send({file.string()});
    // The hub's steps arrive through the loop, so the model has to be waited for.
    ASSERT_TRUE(waitFor([&] { return !model().hostTransfers().empty(); }));
    model().actions.cancelTransfer(id);
    hub->syncForTest();
    // A step posted now runs after whatever the hub posted about that id.
    bool reached = false;
    loop.post([&] { reached = true; });
    ASSERT_TRUE(waitFor([&] { return reached; }));
    ASSERT_EQ(model().hostTransfers().size(), 1u);
    EXPECT_FALSE(model().hostTransfers()[0].phase.isFinal());
    app->engineHostSessionStarted(*app->engine(), session);
    // An id that was not handed out here; asking for it must not keep the next call from stopping
    // the real transfer.
    model().actions.cancelTransfer(id + 1);
    model().actions.cancelTransfer(id);
    ASSERT_TRUE(waitFor([&] { return model().hostTransfers().empty(); }));

    // The received folder is the session hub's while this machine is controlled.
    model().actions.openReceivedFolder();
    ASSERT_EQ(desktop.fileManager->shownFolders.size(), 1u);
    EXPECT_EQ(desktop.fileManager->shownFolders[0], home / "in");
    // The test itself never creates this folder, so it has to exist by the time it is shown.
    EXPECT_TRUE(std::filesystem::is_directory(home / "in"));
    app->engineSessionClosed(*app->engine(), session, "x");
    // Drops the session's share of the hub once the application has been told of the close; the
    // local pointer holds it until the test ends.
    session->files.reset();
}

}  // namespace
}  // namespace pelix
