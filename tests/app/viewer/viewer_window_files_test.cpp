// The viewer window's file features against a real transfer hub whose link sends nowhere: drops,
// notices, the clipboard card and the fetch button, card removal and the close question. The
// delayed steps run on the test's own clock.
#include "app/viewer/viewer_window_controller.h"

#include "app/ui/drop_overlay.h"
#include "app/ui/file_drop_target.h"
#include "app/ui/glass_icon_button.h"
#include "app/ui/hud_card.h"
#include "app/ui/transfer_cards.h"
#include "app/ui/transfer_panel.h"
#include "app/viewer/send_files_dialog.h"
#include "core/fakes.h"
#include "core/session/engine.h"
#include "core/session/engine_delegate.h"
#include "platform/pumped_main_queue.h"
#include "support/time_scale.h"
#include "transfer/file_messages.h"
#include "transfer/file_transfer_hub.h"

#include "qt_pump.h"

#include <QAbstractProxyModel>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

namespace pelix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = FileTransferInfo::Phase::Kind;
using Direction = FileTransferInfo::Direction;

constexpr uint32_t kFilesHostId = 123456789;

// A session link that is always there and never delivers: offers wait for an answer forever.
class SilentLink : public FileLink {
public:
    bool alive() const override { return true; }
    bool canSeal() const override { return true; }
    void sendReliable(uint8_t type, Bytes) override { sent.withLock([&](auto& s) { s.push_back(type); }); }
    void sendDatagrams(std::span<const Bytes>) override {}
    std::optional<PeerPath> path() const override { return std::nullopt; }
    Locked<std::vector<uint8_t>> sent;
};

void pumpQt() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

FileTransferInfo transfer(uint32_t id, Kind kind, Direction direction = Direction::send) {
    FileTransferInfo info;
    info.id = id;
    info.direction = direction;
    info.title = "a.txt";
    info.itemCount = info.fileCount = 1;
    info.totalBytes = 100;
    info.phase.kind = kind;
    if (kind == Kind::failed || kind == Kind::cancelled) info.phase.text = "Lỗi";
    return info;
}

RemoteClipboardInfo copied(uint32_t generation, int count, std::vector<std::string> names, bool folders = false) {
    RemoteClipboardInfo info;
    info.generation = generation;
    info.count = count;
    info.names = std::move(names);
    info.fileBytes = 12'000;
    info.hasFolders = folders;
    return info;
}

class ViewerFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("pelix-window-files-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "out");
        std::ofstream(dir_ / "out" / "a.txt") << "hello";
        store_ = std::make_unique<ConfigStore>(dir_ / "profile", std::make_unique<FakeCredentialStore>());
        Options options;
        options.server = "127.0.0.1:9";
        options.allowWS = false;
        engine_ = Engine::create(options, *store_, main_);
        engine_->setSessionFilesFactory([this](const std::shared_ptr<PeerSession>&) {
            FileTransferHub::Config config;
            config.peerId = kFilesHostId;
            config.downloads = (dir_ / "in").string();
            hub_ = FileTransferHub::create(link_, config, main_);
            return hub_;
        });
        PeerSession::Setup setup;
        setup.role = PeerSession::Role::viewer;
        setup.token.fill(7);
        setup.peerId = kFilesHostId;
        setup.peerPublicKey = Bytes(32, 1);
        session_ = onQueue([&] { return engine_->openSession(setup); });
        controller_ = ViewerWindowController::create(session_, nullptr, "Máy 123 456 789");
        controller_->later = [this](std::chrono::milliseconds delay, std::function<void()> step) {
            delayed_.emplace(now_ + delay, std::move(step));
        };
        controller_->window()->resize(1000, 700);
    }
    void TearDown() override {
        controller_.reset();
        pumpQt();
        if (session_) onQueue([&] { session_->detach(); });
        session_.reset();
        hub_.reset();
        engine_.reset();
        fs::remove_all(dir_);
    }

    // Moves the test's clock on, running the delayed steps that fall due in order.
    void advance(std::chrono::milliseconds by) {
        const auto until = now_ + by;
        while (!delayed_.empty() && delayed_.begin()->first <= until) {
            auto node = delayed_.extract(delayed_.begin());
            now_ = node.key();
            node.mapped()();
        }
        now_ = until;
    }

    // Runs the hub's posted changes until the panel holds a card for which `done` holds.
    bool waitForCard(const std::function<bool(const FileTransferInfo&)>& done) {
        auto found = [&] {
            const auto& items = controller_->transfers().items();
            return std::any_of(items.begin(), items.end(), done);
        };
        QElapsedTimer timer;
        timer.start();
        while (!found()) {
            if (timer.elapsed() > 10'000) return false;
            main_.runFor(10ms);
        }
        return true;
    }

    // The panel's cards of one kind, without those an earlier build hid and left for deletion.
    template <typename Card>
    QList<Card*> shownCards() {
        pumpQt();
        QList<Card*> cards = controller_->transferPanel()->findChildren<Card*>();
        cards.removeIf([](Card* c) { return c->isHidden(); });
        return cards;
    }

    void supportFiles(const std::string& name = "Bàn làm việc") {
        controller_->hostInfo({{"name", name}, {"features", {"video", "files"}}});
    }

    // Drags local files over the picture and drops them; whether the drop was taken.
    bool dropFiles(const std::vector<fs::path>& paths, bool* hintShown = nullptr, bool* hintSupported = nullptr) {
        QMimeData data;
        QList<QUrl> urls;
        for (const auto& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p.string()));
        data.setUrls(urls);
        QWidget* area = controller_->pictureArea();
        const QPoint centre = area->rect().center();
        QDragEnterEvent enter(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(area, &enter);
        if (hintShown) *hintShown = controller_->dropOverlay()->isVisibleTo(controller_->window());
        if (hintSupported) *hintSupported = controller_->dropOverlay()->supported();
        QDropEvent drop(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(area, &drop);
        return drop.isAccepted() && drop.dropAction() == Qt::CopyAction;
    }

    fs::path dir_;
    PumpedMainQueue main_;
    std::shared_ptr<SilentLink> link_ = std::make_shared<SilentLink>();
    std::shared_ptr<FileTransferHub> hub_;
    std::unique_ptr<ConfigStore> store_;
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<PeerSession> session_;
    std::shared_ptr<ViewerWindowController> controller_;
    std::chrono::milliseconds now_{0};
    std::multimap<std::chrono::milliseconds, std::function<void()>> delayed_;
};

TEST_F(ViewerFilesTest, DropBeforeTheHostSaysItTakesFilesIsRefusedWithTheWarningHint) {
    EXPECT_TRUE(controller_->sendFilesButton()->isHidden());
    EXPECT_TRUE(controller_->pullFilesButton()->isHidden());

    bool shown = false, supported = true;
    EXPECT_FALSE(dropFiles({dir_ / "out" / "a.txt"}, &shown, &supported));
    EXPECT_TRUE(shown);
    EXPECT_FALSE(supported);
    EXPECT_EQ(controller_->dropOverlay()->title(), QString::fromUtf8("Máy 123 456 789 chưa nhận được tệp"));
    EXPECT_FALSE(controller_->dropOverlay()->isVisibleTo(controller_->window())) << "the drop hides the hint";

    // The same files handed over another way: the old-version notice, and nothing goes out.
    controller_->sendFiles({(dir_ / "out" / "a.txt").string()});
    ASSERT_TRUE(controller_->transfers().notice());
    EXPECT_EQ(*controller_->transfers().notice(),
              QString::fromUtf8("Máy 123 456 789 đang chạy bản Pelix Remote cũ, chưa nhận được tệp — hãy cập nhật máy đó."));
    main_.runFor(100ms);
    EXPECT_TRUE(controller_->transfers().items().empty());
    EXPECT_TRUE(link_->sent.get().empty());

    // A drag without local files shows nothing.
    QMimeData text;
    text.setText("hello");
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(controller_->pictureArea(), &enter);
    EXPECT_FALSE(controller_->dropOverlay()->isVisibleTo(controller_->window()));
}

TEST_F(ViewerFilesTest, DroppedFilesGoToTheHostAndTheirCardStopsTheTransfer) {
    supportFiles();
    EXPECT_FALSE(controller_->sendFilesButton()->isHidden());
    bool shown = false, supported = false;
    EXPECT_TRUE(dropFiles({dir_ / "out" / "a.txt", dir_ / "out"}, &shown, &supported));
    EXPECT_TRUE(shown);
    EXPECT_TRUE(supported);
    EXPECT_EQ(controller_->dropOverlay()->title(), QString::fromUtf8("Thả để gửi sang «Bàn làm việc»"));

    ASSERT_TRUE(waitForCard([](const FileTransferInfo& i) { return i.direction == Direction::send; }));
    EXPECT_EQ(controller_->transfers().peer, QString::fromUtf8("«Bàn làm việc»"));
    EXPECT_TRUE(controller_->transfers().hasActive());
    const uint32_t id = controller_->transfers().items().front().id;

    // The card's stop button, clicked: the hub cancels, and the card goes 5 s after that arrives.
    auto cards = shownCards<ui::TransferCard>();
    ASSERT_EQ(cards.size(), 1);
    auto* stop = cards.front()->findChild<ui::CloseButton*>();
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->focusPolicy(), Qt::NoFocus);
    stop->click();
    ASSERT_TRUE(waitForCard([&](const FileTransferInfo& i) { return i.id == id && i.phase.kind == Kind::cancelled; }));
    advance(4999ms);
    EXPECT_EQ(controller_->transfers().items().size(), 1u);
    advance(1ms);
    EXPECT_TRUE(controller_->transfers().items().empty());
}

TEST_F(ViewerFilesTest, FinishedCardsGoAfterTheirTimeAndFailuresStay) {
    struct Case {
        Kind kind;
        Direction direction;
        std::optional<std::chrono::milliseconds> lifetime;
    };
    const Case cases[] = {
        {Kind::cancelled, Direction::send, 5s},     {Kind::cancelled, Direction::receive, 5s},
        {Kind::done, Direction::send, 8s},          {Kind::done, Direction::receive, 45s},
        {Kind::failed, Direction::send, std::nullopt}, {Kind::transferring, Direction::receive, std::nullopt},
    };
    uint32_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "phase " << int(c.kind) << " direction " << int(c.direction));
        ++id;
        controller_->transferChanged(transfer(id, c.kind, c.direction));
        auto present = [&] {
            const auto& items = controller_->transfers().items();
            return std::any_of(items.begin(), items.end(), [&](const FileTransferInfo& i) { return i.id == id; });
        };
        if (c.lifetime) {
            advance(*c.lifetime - 1ms);
            EXPECT_TRUE(present());
            advance(1ms);
            EXPECT_FALSE(present());
        } else {
            advance(10min);
            EXPECT_TRUE(present());
        }
    }

    // The hide button of a failure removes it.
    controller_->transfers().dismiss(105);
    for (const auto& i : controller_->transfers().items()) EXPECT_NE(i.id, 105u);
}

TEST_F(ViewerFilesTest, ANewerNoticeReplacesTheOldOneForAFullNineSeconds) {
    controller_->pullFilesClicked();
    const QString hint = QString::fromUtf8(
        "Ở máy kia: chọn tệp trong trình quản lý tệp, bấm Ctrl+C, rồi bấm nút này để tải về máy này (Tải về › Pelix "
        "Remote).");
    ASSERT_TRUE(controller_->transfers().notice());
    EXPECT_EQ(*controller_->transfers().notice(), hint);
    advance(5s);
    controller_->showNotice("khác");
    advance(4s);
    EXPECT_EQ(controller_->transfers().notice(), std::optional<QString>("khác"));
    advance(4999ms);
    EXPECT_TRUE(controller_->transfers().notice());
    advance(1ms);
    EXPECT_FALSE(controller_->transfers().notice());
}

TEST_F(ViewerFilesTest, CopiedItemsShowACardForFifteenSecondsAndStayFetchable) {
    supportFiles("<b>x</b>");
    const QString plainTip = QString::fromUtf8(
        "Nhận tệp: ở máy kia chọn tệp trong trình quản lý tệp, bấm Ctrl+C, rồi bấm nút này");
    EXPECT_EQ(controller_->pullFilesButton()->toolTip(), plainTip);
    EXPECT_FALSE(controller_->pullFilesTinted());

    controller_->clipboardChanged(copied(3, 7, {"<i>a</i>.txt", "b", "c", "d", "e"}));
    ASSERT_TRUE(controller_->transfers().clipboard());
    EXPECT_TRUE(controller_->pullFilesTinted());
    // The names are the host's: shown as they are, never as markup.
    EXPECT_EQ(controller_->pullFilesButton()->toolTip(),
              ui::plainToolTip(QString::fromUtf8("Tải về máy này 7 tệp máy kia đang chép: <i>a</i>.txt, b, c")));
    auto cards = shownCards<ui::ClipboardCard>();
    ASSERT_EQ(cards.size(), 1);
    EXPECT_EQ(cards.front()->titleText(), QString::fromUtf8("«<b>x</b>» vừa chép 7 tệp"));

    // A second announcement within 15 s restarts the time.
    advance(10s);
    controller_->clipboardChanged(copied(4, 2, {"f", "g"}, true));
    advance(14s);
    ASSERT_TRUE(controller_->transfers().clipboard());
    EXPECT_EQ(controller_->transfers().clipboard()->generation, 4u);
    advance(1s);
    EXPECT_FALSE(controller_->transfers().clipboard());
    // The card is gone, the items can still be fetched with the button.
    EXPECT_TRUE(controller_->pullFilesTinted());
    controller_->pullFilesButton()->click();
    ASSERT_TRUE(waitForCard([](const FileTransferInfo& i) { return i.isPull && i.title == "2 mục"; }));
    EXPECT_FALSE(controller_->remoteClipboard());
    EXPECT_FALSE(controller_->pullFilesTinted());
    EXPECT_EQ(controller_->pullFilesButton()->toolTip(), plainTip);

    // Nothing copied any more: no card, the plain button.
    controller_->clipboardChanged(copied(5, 1, {"h"}));
    EXPECT_TRUE(controller_->pullFilesTinted());
    controller_->clipboardChanged(copied(6, 0, {}));
    EXPECT_FALSE(controller_->transfers().clipboard());
    EXPECT_FALSE(controller_->pullFilesTinted());
    EXPECT_EQ(controller_->pullFilesButton()->toolTip(), plainTip);
}

TEST_F(ViewerFilesTest, TheHostsAnnouncementsReachTheWindowThatIsOpenAndTheOneOpenedLater) {
    supportFiles();
    hub_->handleMessage(FileMessage::clipboard, ClipboardMessage::announceBody(11, 2, false, 12'000, {"a.txt", "b.txt"}));
    main_.runUntil([&] { return controller_->transfers().clipboard().has_value(); }, 10s);
    ASSERT_TRUE(controller_->transfers().clipboard());
    EXPECT_EQ(controller_->transfers().clipboard()->generation, 11u);
    EXPECT_TRUE(controller_->pullFilesTinted());

    // A window made after the announcement can fetch it at once, but shows no card for it.
    auto later = ViewerWindowController::create(session_, nullptr, "Máy 123 456 789");
    ASSERT_TRUE(later->remoteClipboard());
    EXPECT_EQ(later->remoteClipboard()->generation, 11u);
    EXPECT_FALSE(later->transfers().clipboard());
    later.reset();
    pumpQt();
}

TEST_F(ViewerFilesTest, TheCardsPullButtonFetchesWhatTheHostCopied) {
    supportFiles();
    controller_->clipboardChanged(copied(9, 1, {"report.pdf"}));
    // Hidden with its own button, then fetched from the title row: the same items.
    controller_->transfers().dismissClipboard();
    EXPECT_FALSE(controller_->transfers().clipboard());
    controller_->transfers().pull();
    ASSERT_TRUE(waitForCard([](const FileTransferInfo& i) { return i.isPull && i.title == "report.pdf"; }));
    // Nothing is announced any more: the card's pull does nothing, the button explains.
    const size_t cards = controller_->transfers().items().size();
    controller_->transfers().pull();
    main_.runFor(50ms);
    EXPECT_EQ(controller_->transfers().items().size(), cards);
    EXPECT_FALSE(controller_->transfers().notice());
}

TEST_F(ViewerFilesTest, ClosingDuringATransferAsksFirstOnce) {
    bool closed = false;
    controller_->onClose = [&] { closed = true; };
    controller_->window()->show();

    // Only finished or failed cards: closes without asking.
    controller_->transferChanged(transfer(1, Kind::failed));
    controller_->transferChanged(transfer(2, Kind::done));
    EXPECT_TRUE(controller_->windowShouldClose());

    controller_->transferChanged(transfer(3, Kind::waiting));
    EXPECT_FALSE(controller_->window()->close());
    pumpQt();
    auto* box = qobject_cast<QMessageBox*>(controller_->closeQuestion());
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->text(), QString::fromUtf8("Đang truyền tệp"));
    EXPECT_EQ(box->informativeText(),
              QString::fromUtf8("Ngắt kết nối bây giờ sẽ huỷ việc truyền tệp đang dở. Phần đã nhận dở ở máy nhận sẽ bị xoá."));
    // A second attempt while it is open asks no second time.
    EXPECT_FALSE(controller_->windowShouldClose());
    EXPECT_EQ(controller_->window()->findChildren<QMessageBox*>().size(), 1);

    // "Ở lại" keeps the window; the next close asks again.
    QAbstractButton* stay = nullptr;
    QAbstractButton* leave = nullptr;
    for (QAbstractButton* b : box->buttons()) {
        if (b->text() == QString::fromUtf8("Ở lại")) stay = b;
        if (b->text() == QString::fromUtf8("Ngắt kết nối")) leave = b;
    }
    ASSERT_TRUE(stay && leave);
    stay->click();
    pumpQt();
    EXPECT_TRUE(controller_->window()->isVisible());
    EXPECT_FALSE(closed);
    EXPECT_FALSE(controller_->window()->close());
    pumpQt();
    box = qobject_cast<QMessageBox*>(controller_->closeQuestion());
    ASSERT_TRUE(box);
    for (QAbstractButton* b : box->buttons()) {
        if (b->text() == QString::fromUtf8("Ngắt kết nối")) leave = b;
    }

    // "Ngắt kết nối" closes the window and ends the session; nothing asks again.
    leave->click();
    QElapsedTimer timer;
    timer.start();
    while (!closed && timer.elapsed() < 5000) pumpQt();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(controller_->closing());
    EXPECT_TRUE(controller_->windowShouldClose());
}

// Counts the message boxes that come up while it lives, and takes away any that stays up longer
// than `limit`: a box nobody answers, even one run in its own modal loop, never keeps the test
// waiting, and the test fails with a sentence instead.
class MessageBoxWatch : public QObject {
public:
    explicit MessageBoxWatch(std::chrono::milliseconds limit) : limit_(limit) {
        qApp->installEventFilter(this);
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
        timer_.start();
    }
    ~MessageBoxWatch() override {
        qApp->removeEventFilter(this);
        EXPECT_TRUE(takenAway_.empty()) << "a message box waited " << limit_.count() << " ms unanswered: \""
                                        << takenAway_ << "\"";
    }

    int shown = 0;

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Show && qobject_cast<QMessageBox*>(object)) ++shown;
        return false;
    }

private:
    void look() {
        QMessageBox* open = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) open = box;
        }
        if (!open) {
            up_.invalidate();
            return;
        }
        if (!up_.isValid()) up_.start();
        if (up_.elapsed() < limit_.count()) return;
        up_.invalidate();
        takenAway_ = open->text().toStdString();
        open->reject();
    }

    std::chrono::milliseconds limit_;
    QTimer timer_;
    QElapsedTimer up_;
    std::string takenAway_;
};

// The host goes while the close question is open: the question goes with the session at once, the
// window still shows why and then closes by itself, and nothing asks again or tells the shell of a
// close it did not start.
TEST_F(ViewerFilesTest, ASessionEndingUnderTheCloseQuestionTakesTheQuestionAway) {
    // The shell's part: told of the end by the engine, it hands it to the window and lets go.
    struct Shell : EngineDelegate {
        std::shared_ptr<ViewerWindowController> controller;
        void engineSessionClosed(Engine&, const std::shared_ptr<PeerSession>&, const std::string& reason) override {
            if (auto c = std::move(controller)) c->sessionEnded(reason);
        }
    };
    auto shell = std::make_shared<Shell>();
    engine_->setDelegate(shell);
    int closes = 0;
    controller_->onClose = [&] { ++closes; };
    controller_->window()->show();
    MessageBoxWatch watch(scaled(10s));

    // A transfer whose end the hub has not told yet: the question stays needed until the window goes.
    controller_->transferChanged(transfer(3, Kind::transferring));
    EXPECT_FALSE(controller_->window()->close());
    QPointer<QWidget> question = controller_->closeQuestion();
    ASSERT_TRUE(question && question->isVisible()) << "no close question came up";
    QPointer<QWidget> window = controller_->window();
    const int asked = watch.shown;

    QElapsedTimer sinceEnd;
    sinceEnd.start();
    shell->controller = std::move(controller_);
    onQueue([&] { session_->close("Máy kia đã thoát Pelix Remote", false); });
    ASSERT_TRUE(main_.runUntil([&] { return !shell->controller; }, scaled(10s)));

    // The question goes at once, before the window.
    pumpUntil([&] { return !question || !question->isVisible() || !window || !window->isVisible(); }, scaled(5s));
    EXPECT_FALSE(question && question->isVisible()) << "the close question stayed open after its session had ended";
    EXPECT_TRUE(window && window->isVisible()) << "the close question did not go before the window";
    // The window shows why for its while (a coarse timer may end it a little early), then goes.
    EXPECT_TRUE(pumpUntil([&] { return !window || !window->isVisible(); }, scaled(10s)))
        << "the window stayed after its session had ended";
    EXPECT_GE(sinceEnd.elapsed(), (ViewerWindowController::kCloseDelay * 9 / 10).count())
        << "the window closed without showing why the session ended";
    EXPECT_TRUE(pumpUntil([&] { return !window; }, scaled(10s))) << "the closed window was never deleted";
    EXPECT_EQ(watch.shown, asked) << "a message box came up after the session had ended";
    EXPECT_EQ(closes, 0) << "the window reported a close the user never made";
}

TEST_F(ViewerFilesTest, CardControlsNeverTakeTheKeyboard) {
    supportFiles();
    controller_->clipboardChanged(copied(1, 1, {"a"}));
    controller_->showNotice("x");
    controller_->transferChanged(transfer(1, Kind::transferring));
    FileTransferInfo received = transfer(2, Kind::done, Direction::receive);
    received.savedURLs = {(dir_ / "in" / "a.txt").string()};
    controller_->transferChanged(received);
    std::vector<std::string> revealed;
    controller_->revealFiles = [&](const std::vector<std::string>& paths) { revealed = paths; };

    pumpQt();  // the cards of earlier builds go
    auto widgets = controller_->transferPanel()->findChildren<QWidget*>();
    ASSERT_FALSE(widgets.empty());
    for (QWidget* w : widgets) EXPECT_EQ(w->focusPolicy(), Qt::NoFocus) << w->metaObject()->className();
    EXPECT_EQ(shownCards<ui::TransferCard>().size(), 2);

    // The finished receive's button shows the items, it never opens them.
    ui::HUDButton* show = nullptr;
    for (auto* b : controller_->transferPanel()->findChildren<ui::HUDButton*>()) {
        if (b->text() == QString::fromUtf8("Xem trong trình quản lý tệp")) show = b;
    }
    ASSERT_TRUE(show);
    show->click();
    EXPECT_EQ(revealed, received.savedURLs);
}

// Pictures for review in build/screenshots/: the window with the clipboard card, a notice and three
// transfer cards, the drop hint both ways and the close question. They assert only that something
// was drawn; the eye judges the rest.
TEST_F(ViewerFilesTest, Screenshots) {
    auto save = [](QWidget* widget, const char* name) {
        pumpQt();
        QDir().mkpath(PELIX_SCREENSHOT_DIR);
        const QImage image = widget->grab().toImage();
        ASSERT_FALSE(image.isNull());
        EXPECT_TRUE(image.save(QString(PELIX_SCREENSHOT_DIR "/") + name + ".png")) << name;
    };
    supportFiles();
    controller_->window()->show();
    controller_->clipboardChanged(copied(1, 7, {"báo cáo quý 3.pdf", "ảnh 1.jpg", "ảnh 2.jpg", "ghi chú.txt", "bảng.xlsx"}));
    controller_->showNotice(QString::fromUtf8("Ở máy kia: chọn tệp trong trình quản lý tệp, bấm Ctrl+C, rồi bấm nút này để "
                                              "tải về máy này (Tải về › Pelix Remote)."));
    FileTransferInfo sending = transfer(1, Kind::transferring);
    sending.title = "Album ảnh";
    sending.totalBytes = 48'000'000;
    sending.doneBytes = 20'000'000;
    sending.bytesPerSecond = 6'000'000;
    controller_->transferChanged(sending);
    FileTransferInfo received = transfer(2, Kind::done, Direction::receive);
    received.title = "report.pdf";
    received.doneBytes = received.totalBytes;
    received.savedURLs = {"/tmp/report.pdf"};
    controller_->transferChanged(received);
    FileTransferInfo failed = transfer(3, Kind::failed);
    failed.phase.text = "Máy kia hết chỗ trống trên đĩa.";
    controller_->transferChanged(failed);
    save(controller_->window(), "viewer-window-cards");

    controller_->dropOverlay()->setHint(controller_->peerLabel(), true);
    controller_->dropOverlay()->setGeometry(controller_->pictureArea()->rect());
    controller_->dropOverlay()->show();
    controller_->dropOverlay()->raise();
    save(controller_->window(), "viewer-window-drop-hint");
    controller_->dropOverlay()->setHint(controller_->peerLabel(), false);
    save(controller_->window(), "viewer-window-drop-hint-old-version");
    controller_->dropOverlay()->hide();

    EXPECT_FALSE(controller_->window()->close());
    ASSERT_TRUE(controller_->closeQuestion());
    save(controller_->closeQuestion(), "viewer-window-close-question");
}

// The message names the peer and says where the files go; a window title that long is cut by the
// window manager, so the dialog shows it whole in a line of its own above the folders, with the
// peer's name as it is.
TEST(SendFilesDialogTest, ShowsTheWholeMessageAboveTheFolders) {
    SendFilesDialog dialog(nullptr, QString::fromUtf8("«Bàn <b>[*]</b>»"));
    dialog.show();
    pumpQt();
    const QString text = QString::fromUtf8("Chọn tệp hoặc thư mục để gửi sang «Bàn <b>[*]</b>». Máy kia lưu vào "
                                           "Tải về › Pelix Remote, không ghi đè tệp có sẵn.");
    QLabel* message = nullptr;
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        if (label->text() == text) message = label;
    }
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->isVisible());
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    // Wrapped into the dialog's width, not cut.
    EXPECT_LE(message->width(), dialog.width());
    EXPECT_GE(message->height(), message->heightForWidth(message->width()));
    auto* list = dialog.findChild<QListView*>("listView");
    ASSERT_TRUE(list);
    EXPECT_LE(message->mapTo(&dialog, QPoint(0, message->height())).y(), list->mapTo(&dialog, QPoint(0, 0)).y());
    QDir().mkpath(PELIX_SCREENSHOT_DIR);
    EXPECT_TRUE(dialog.grab().save(PELIX_SCREENSHOT_DIR "/send-files-dialog.png"));
}

TEST(SendFilesDialogTest, PicksFilesAndFoldersTogether) {
    const fs::path dir = fs::temp_directory_path() / ("pelix-picker-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "Album");
    std::ofstream(dir / "note.txt") << "x";
    std::ofstream(dir / "other.txt") << "y";

    SendFilesDialog dialog(nullptr, QString::fromUtf8("«Bàn [*]»"));
    EXPECT_TRUE(dialog.windowTitle().contains(QString::fromUtf8("«Bàn [*][*]»")));
    dialog.setDirectory(QString::fromStdString(dir.string()));
    auto* list = dialog.findChild<QListView*>("listView");
    ASSERT_TRUE(list);
    // The view shows the file model through the dialog's proxy.
    auto* proxy = qobject_cast<QAbstractProxyModel*>(list->model());
    ASSERT_TRUE(proxy);
    auto* model = qobject_cast<QFileSystemModel*>(proxy->sourceModel());
    ASSERT_TRUE(model);
    QElapsedTimer timer;
    timer.start();
    const QModelIndex root = model->index(QString::fromStdString(dir.string()));
    while (model->rowCount(root) < 3 && timer.elapsed() < 10'000) QCoreApplication::processEvents();
    ASSERT_EQ(model->rowCount(root), 3);
    for (const char* name : {"Album", "note.txt"}) {
        const QModelIndex item = model->index(QString::fromStdString((dir / name).string()));
        list->selectionModel()->select(proxy->mapFromSource(item), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    auto* open = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->text(), QString::fromUtf8("Gửi"));
    dialog.accept();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    std::vector<std::string> chosen = dialog.chosen();
    std::sort(chosen.begin(), chosen.end());
    EXPECT_EQ(chosen, (std::vector<std::string>{(dir / "Album").string(), (dir / "note.txt").string()}));
    fs::remove_all(dir);
}

// The dialog names its button after what the typed name is; here it always sends, whether the
// user types a file, a folder or nothing, and after the typed folder has been entered.
TEST(SendFilesDialogTest, TheButtonSaysSendWhateverIsTyped) {
    const fs::path dir = fs::temp_directory_path() / ("pelix-typed-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "Album");
    std::ofstream(dir / "note.txt") << "x";

    SendFilesDialog dialog(nullptr, QString::fromUtf8("máy 123 456 789"));
    dialog.setDirectory(QString::fromStdString(dir.string()));
    dialog.show();
    pumpQt();
    auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
    ASSERT_TRUE(name);
    auto* open = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open);
    ASSERT_TRUE(open);
    const struct {
        const char* step;
        std::function<void()> act;
    } steps[] = {
        {"a file's name typed", [&] { name->setText("note.txt"); }},
        {"a folder's name typed", [&] { name->setText("Album"); }},
        {"a folder's path typed", [&] { name->setText(QString::fromStdString((dir / "Album").string())); }},
        {"the typed folder entered with Return", [&] { QTest::keyClick(name, Qt::Key_Return); }},
        {"the name cleared", [&] { name->clear(); }},
    };
    for (const auto& s : steps) {
        s.act();
        pumpQt();
        EXPECT_EQ(open->text(), QString::fromUtf8("Gửi")) << s.step;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace pelix
