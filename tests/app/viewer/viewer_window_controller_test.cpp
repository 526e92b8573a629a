/*
 * Drives a viewer window the way its surroundings do, with host messages, decoded frames, menu
 * clicks, keys and closes, and checks what the window shows and what goes back towards the host.
 * Frames enter through handOff and appear once the test's thread runs Qt events, so the tests pump
 * events before they look. Session work runs on the engine's queue and is reached through onQueue;
 * results posted to the main queue wait until a test runs that queue. The first fixture uses a
 * link that delivers nothing, the second a pair of sessions joined over loop-back.
 */
#include "app/viewer/viewer_window_controller.h"

#include "app/ui/main_window.h"
#include "app/update_notice.h"
#include "qt_pump.h"
#include "test_frames.h"

#include "core/crypto/crypto_util.h"
#include "core/fakes.h"
#include "core/session/engine.h"
#include "core/session/session_files.h"
#include "platform/pumped_main_queue.h"
#include "streaming/host_messages.h"
#include "streaming/video_messages.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace pelix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Window titles show this number in groups of three, as "123 456 789".
constexpr uint32_t kHostId = 123456789;

// An even NV12 picture: `luma` fills plane 0, and 128, the neutral chroma value, fills the other
// plane. It is written row by row because a stride may be longer than the row's bytes. A test can
// tell two such pictures apart by one luma byte.
PictureRef grey(int w, int h, uint8_t luma) {
    auto picture = Picture::allocate(PixelFormat::nv12, w, h);
    for (int p = 0; p < picture->planeCount(); ++p) {
        for (int row = 0; row < picture->planeRows(p); ++row) {
            std::memset(picture->plane(p) + row * picture->stride(p), p == 0 ? luma : 128, picture->rowBytes(p));
        }
    }
    return picture;
}

// A real engine (not started) with one viewer session that never punches, and the session's
// client on a link that sends nothing.
class ViewerWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep test programs that run side by side out of each
        // other's folders; what a former run with the same id left behind is removed first.
        dir_ = fs::temp_directory_path() / ("pelix-window-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        store_ = std::make_unique<ConfigStore>(dir_, std::make_unique<FakeCredentialStore>());
        Options options;
        options.server = "127.0.0.1:9";
        options.allowWS = false;
        engine_ = Engine::create(options, *store_, main_);
        PeerSession::Setup setup;
        setup.role = PeerSession::Role::viewer;
        setup.token.fill(7);
        setup.peerId = kHostId;
        setup.peerPublicKey = Bytes(32, 1);
        // The session is opened on the engine's queue, as are the later calls that read its state
        // or detach it.
        session_ = onQueue([&] { return engine_->openSession(setup); });
        ViewerClient::Link link;
        link.established = [] { return false; };
        link.srtt = [] { return 0.0; };
        link.counts = [] { return std::optional<ViewerClient::PacketCounts>(); };
        // Reports failure for each datagram but counts the input batches first, so a test can see
        // what the client tried to send. The empty check has to come before the read of byte 0.
        link.send = [this](ByteView datagram) {
            if (!datagram.empty() && datagram[0] == VideoDatagram::inputBatch) ++inputBatches_;
            return false;
        };
        link.now = [] { return Clock::nowUs(); };
        client_ = ViewerClient::create(link, main_, session_);
        controller_ = ViewerWindowController::create(session_, client_, "Máy 123 456 789");
    }
    // Takes things down from the window inwards: the controller goes first, then events get a turn
    // so that deletions it left to the event loop can happen, then the client, the detached
    // session and the engine. The folder goes last, when the engine created on its store is gone.
    void TearDown() override {
        controller_.reset();
        pumpUntil([] { return true; }, 0ms);
        client_.reset();
        if (session_) onQueue([&] { session_->detach(); });
        session_.reset();
        engine_.reset();
        fs::remove_all(dir_);
    }

    fs::path dir_;
    PumpedMainQueue main_;
    std::unique_ptr<ConfigStore> store_;
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<PeerSession> session_;
    std::shared_ptr<ViewerClient> client_;
    std::shared_ptr<ViewerWindowController> controller_;
    // Atomic because the link's send may run on another thread than the test's. Tests sync the
    // engine's queue before they read it, so that input already queued has been handled.
    std::atomic<int> inputBatches_{0};  // INPUT_BATCH datagrams the client sent
};

TEST_F(ViewerWindowTest, HostInformationNamesTheWindowLiterallyAndSetsFileSupport) {
    EXPECT_EQ(controller_->window()->windowTitle(), "Máy 123 456 789");
    controller_->hostInfo({{"name", "Bàn <b>[*]</b>"}, {"features", {"video", "files"}}});
    // Qt takes "[*]" in a window title as the place of its modified mark and "[*][*]" as those
    // three characters themselves. The doubled form therefore shows the host's name as it was
    // sent, while peerName keeps the plain one.
    EXPECT_EQ(controller_->window()->windowTitle(), QString::fromUtf8("Bàn <b>[*][*]</b> · 123 456 789"));
    EXPECT_EQ(session_->peerName.get(), "Bàn <b>[*]</b>");
    EXPECT_TRUE(session_->files->peerSupport.get());
    // isHidden() rather than isVisible(): the window itself is never shown in this test, so
    // nothing in it is visible, but a child still knows whether it was hidden explicitly.
    EXPECT_FALSE(controller_->sendFilesButton()->isHidden());
    EXPECT_FALSE(controller_->pullFilesButton()->isHidden());

    // A mistyped list or name: no file support, the name stays.
    controller_->hostInfo({{"name", 5}, {"features", "files"}});
    // The message before had turned support on, so this shows that it is withdrawn again and does
    // not linger as the name does.
    EXPECT_FALSE(session_->files->peerSupport.get());
    EXPECT_TRUE(controller_->sendFilesButton()->isHidden());
    EXPECT_EQ(session_->peerName.get(), "Bàn <b>[*]</b>");

    controller_->hostInfo({{"canControl", false}});
    EXPECT_TRUE(controller_->viewOnly());
    const QString viewOnly = QString::fromUtf8("Máy kia chưa cấp quyền Trợ năng — chỉ xem được, chưa điều khiển được");
    EXPECT_EQ(controller_->statusText(), viewOnly);
    // A statistics update rewrites the status line, so it must put the view-only notice back
    // rather than cover it with path and delay.
    controller_->updateStats();
    EXPECT_EQ(controller_->statusText(), viewOnly);
}

// The main window's "Cửa sổ" menu lists the main window and the open viewer windows by the titles
// they show, anew at each opening, and brings the chosen one back to the front; "Ẩn Pelix Remote"
// puts every window of the application away.
TEST_F(ViewerWindowTest, TheMainWindowMenuListsRaisesAndPutsAwayTheViewerWindow) {
    // Captured by reference below, so that the loop near the end can switch the tray on and off
    // under the same main window.
    bool tray = true;
    ui::MainWindow main;
    main.trayShown = [&] { return tray; };
    main.otherWindows = [this] { return std::vector<QWidget*>{controller_->window()}; };
    controller_->hostInfo({{"name", "Bàn & [*]"}});
    QWidget* viewer = controller_->window();
    viewer->show();
    main.showAndRaise();
    // Activation arrives through the event loop, so it is waited for. Without it the later checks
    // on the active window could pass or fail by timing.
    ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == &main; }, 5s));

    auto menuNamed = [&](const QString& title) -> QMenu* {
        for (QAction* action : main.menuBar()->actions()) {
            if (action->text() == title) return action->menu();
        }
        return nullptr;
    };
    QMenu* windows = menuNamed(QString::fromUtf8("Cửa sổ"));
    ASSERT_TRUE(windows);
    // The titles listed after the menu's own commands and their separator.
    auto listed = [&] {
        // popup() returns at once, unlike exec(), which would block the test here until the menu
        // closes. The entries are read while the menu is open.
        windows->popup(QPoint(0, 0));
        pumpUntil([] { return true; }, 0ms);
        std::vector<QAction*> items;
        bool afterSeparator = false;
        for (QAction* action : windows->actions()) {
            // The push comes before the flag is updated, so the separator that sets the flag is
            // not itself taken as an entry.
            if (afterSeparator) items.push_back(action);
            afterSeparator = afterSeparator || action->isSeparator();
        }
        windows->hide();
        return items;
    };
    auto texts = [](const std::vector<QAction*>& items) {
        std::vector<std::string> out;
        for (QAction* item : items) out.push_back(item->text().toStdString());
        return out;
    };
    // A single "&" in a menu text marks a shortcut letter, so the name's "&" has to be doubled to
    // show. "[*]" means nothing to a menu and stands there once, although the window's title
    // carries it twice.
    const std::vector<std::string> both = {"Pelix Remote", "Bàn && [*] · 123 456 789"};
    EXPECT_EQ(texts(listed()), both);
    // A second opening lists them once again, not twice.
    std::vector<QAction*> items = listed();
    ASSERT_EQ(texts(items), both);

    // Minimized first, so that the entry has to restore the window and not merely activate it.
    viewer->showMinimized();
    items[1]->trigger();
    EXPECT_FALSE(viewer->isMinimized());
    EXPECT_TRUE(viewer->isVisible());
    EXPECT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == viewer; }, 5s));
    // Listed afresh because the entries are made anew at each opening; the pointers from the
    // earlier opening are not used again.
    items = listed();
    items[0]->trigger();
    EXPECT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == &main; }, 5s));

    QAction* hide = nullptr;
    for (QAction* action : menuNamed("Pelix Remote")->actions()) {
        if (action->text() == QString::fromUtf8("Ẩn Pelix Remote")) hide = action;
    }
    ASSERT_TRUE(hide);
    // With a tray the main window disappears altogether; without one it is minimized, so the
    // desktop still offers a way back to it. Qt counts a minimized window as visible, hence both
    // checks equal `!withTray`. The viewer window is minimized in both rounds.
    for (bool withTray : {true, false}) {
        SCOPED_TRACE(withTray ? "tray" : "no tray");
        tray = withTray;
        // Both windows are brought back at the start of the round, or the second one would find
        // them already put away by the first and prove nothing.
        main.showAndRaise();
        viewer->showNormal();
        hide->trigger();
        EXPECT_TRUE(viewer->isMinimized());
        EXPECT_EQ(main.isVisible(), !withTray);
        EXPECT_EQ(main.isMinimized(), !withTray);
    }

    // A hidden window is not listed.
    main.showAndRaise();
    viewer->hide();
    EXPECT_EQ(texts(listed()), std::vector<std::string>{"Pelix Remote"});
}

TEST_F(ViewerWindowTest, TwoFramesBeforeAPresentShowOnlyTheSecond) {
    FrameTiming timing;
    timing.width = 64;
    timing.height = 36;
    controller_->handOff(grey(64, 36, 16), timing);
    // No events run between the two calls, so the first picture is still waiting when the second
    // replaces it.
    controller_->handOff(grey(64, 36, 235), timing);
    ASSERT_TRUE(pumpUntil([&] { return !controller_->remoteView()->recent().empty(); }, 5s));
    // One more turn of the event loop gives a wrongly kept first frame the chance to appear before
    // the count is taken.
    QCoreApplication::processEvents();
    const auto& recent = controller_->remoteView()->recent();
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent.back().videoSize, QSize(64, 36));
    // Row 2, column 2 of the luma plane: two strides down and two bytes in. 235 is the second
    // picture's value, 16 would be the first's.
    EXPECT_EQ(recent.back().picture->plane(0)[2 * recent.back().picture->stride(0) + 2], 235);
    EXPECT_TRUE(controller_->sizedToVideo());
    EXPECT_EQ(client_->stats()->snapshot().width, 64);
}

// Frames skipped by a main thread that fell behind still count: what changed in them is painted
// with the frame that replaced them, so the window shows the newest picture (scaled into its
// place as libyuv scales it).
TEST_F(ViewerWindowTest, AFrameSkippedUnseenStillHasItsChangesPainted) {
    QWidget* window = controller_->window();
    RemoteView* view = controller_->remoteView();
    window->show();
    FrameTiming timing;
    timing.width = 96;
    timing.height = 64;
    // Hands a picture over and waits until the view shows what the hand-off made of it.
    auto present = [&](const PictureRef& picture) {
        // Pictures are told apart by pointer, since all of them here have the same size. Holding
        // `before` as a reference also keeps its memory from being reused for a new picture, which
        // would make the two pointers equal.
        const PictureRef before = view->recent().empty() ? nullptr : view->recent().back().picture;
        controller_->handOff(picture, timing);
        return pumpUntil([&] { return !view->recent().empty() && view->recent().back().picture != before; }, 5s);
    };
    // Noise rather than an even colour, so that an area painted from the wrong place or left stale
    // differs from what is expected.
    auto picture = test::noisePicture(PixelFormat::nv12, 96, 64, 0, 5);
    ASSERT_TRUE(present(picture));

    // Two frames before a presentation: the first changes the top band, the second the bottom.
    auto top = test::copyOf(*picture);
    for (int y = 0; y < 8; ++y) std::fill_n(top->plane(0) + y * top->stride(0), 96, uint8_t(235));
    // Copied from `top`, not from the first picture, so the last frame holds both bands: rows 0 to
    // 7 at 235 and rows 56 to 63 at 16. A window that painted just the change between the last two
    // frames would leave the upper band as it was.
    auto bottom = test::copyOf(*top);
    for (int y = 56; y < 64; ++y) std::fill_n(bottom->plane(0) + y * bottom->stride(0), 96, uint8_t(16));
    controller_->handOff(top, timing);
    ASSERT_TRUE(present(bottom));
    // The view already has the picture; this lets its outstanding paint events reach the backing
    // store that is compared below.
    QCoreApplication::processEvents();

    const QRect place = test::placeOf(*view, QSize(96, 64));
    const QImage expected = test::expectedImage(*bottom, place.size());
    // The contents are cut to `place` first, so both images start at 0,0 and the whole of
    // `expected` can be compared. The message below reads `wrong` only when the check fails, which
    // is when it holds a point.
    auto wrong = test::firstDifference(test::windowContents(*view).copy(place), expected, expected.rect());
    EXPECT_FALSE(wrong) << "at " << wrong->x() << "," << wrong->y();
}

TEST_F(ViewerWindowTest, FittingNeverShowsMoreThanOnePicturePixelPerScreenPixel) {
    struct Case {
        QSizeF video;
        QRectF available;
        qreal scale;
        QSize expected;
    };
    // Two limits are at work. The picture's own size over the scale: 1440×900 at scale 2 gives at
    // most 720×450, however large the screen. And the room on the screen, with the shape kept: of
    // a height of 1080, 1040 is used, and 1040 × 16/9 = 1848.9 becomes 1848. Upright, 1055 gives
    // 1015 and a width of 570. In the first case the width is the tighter limit: 785 goes with
    // 1396.
    const std::vector<Case> cases = {
        {{3840, 2160}, {0, 0, 1440, 875}, 2, {1396, 785}},
        {{1440, 900}, {0, 0, 2560, 1415}, 2, {720, 450}},
        {{1920, 1080}, {0, 0, 1920, 1080}, 1, {1848, 1040}},
        {{1920, 1080}, {0, 0, 2560, 1440}, 1, {1920, 1080}},
        {{1080, 1920}, {0, 25, 1920, 1055}, 1, {570, 1015}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ViewerWindowController::fittedContentSize(c.video, c.available, c.scale), c.expected)
            << c.video.width() << "x" << c.video.height();
    }
}

// The control row above the picture comes out of the screen's height, not on top of it: a picture
// as tall as the screen gives a window no taller than the fitting allows.
TEST_F(ViewerWindowTest, TheFittedWindowWithItsControlRowStaysWithinTheScreen) {
    QWidget* window = controller_->window();
    window->show();
    const QRect available = window->screen()->availableGeometry();
    EXPECT_LE(window->height(), available.height());
    EXPECT_LE(window->width(), available.width());
    // A square, a wide picture and one smaller than many screens, so that height, width and the
    // picture's own size each get a chance to be the limit.
    for (QSize video : {QSize(1920, 1920), QSize(3840, 2160), QSize(640, 400)}) {
        SCOPED_TRACE(video.width());
        controller_->fit(video);
        pumpUntil([] { return true; }, 0ms);
        // The same 40 pixels that the fitting holds back from the height, here measured on the
        // whole window with its control row included.
        EXPECT_LE(window->height(), available.height() - 40);
        EXPECT_LE(window->width(), available.width());
        const QSize picture = controller_->pictureArea()->size();
        // Compared with a tolerance because the sides are whole pixels, so the shape can be met
        // only to within rounding.
        EXPECT_NEAR(double(picture.width()) / picture.height(), double(video.width()) / video.height(), 0.01);
    }
}

TEST_F(ViewerWindowTest, TheStatusLineShowsAnUpdateThatWaits) {
    // This is state of the whole process, not of the controller, so it must be reset before the
    // test ends or later tests would see an update in their status lines. The checks are EXPECTs,
    // which let the test go on to the reset after a failure.
    UpdateNotice::readyVersion = "2.3.1";
    controller_->updateStats();
    EXPECT_TRUE(controller_->statusText().endsWith(QString::fromUtf8(" · Có bản mới 2.3.1, sẽ cài khi ngắt")))
        << controller_->statusText().toStdString();
    UpdateNotice::readyVersion.reset();
    controller_->updateStats();
    EXPECT_FALSE(controller_->statusText().contains(QString::fromUtf8("Có bản mới")));
}

TEST_F(ViewerWindowTest, EachResolutionAsksForItsLongestEdge) {
    // Indices outside the menu are clamped: -1 asks for the same as the first entry, 7 for the
    // same as the last, number 3.
    const std::vector<std::pair<int, std::string>> cases = {
        {-1, R"({"maxLongEdge":3840})"}, {0, R"({"maxLongEdge":3840})"}, {1, R"({"maxLongEdge":2880})"},
        {2, R"({"maxLongEdge":1920})"},  {3, R"({"maxLongEdge":1440})"}, {7, R"({"maxLongEdge":1440})"},
    };
    for (const auto& [index, body] : cases) {
        const Bytes settings = ViewerWindowController::qualitySettings(index);
        EXPECT_EQ(std::string(settings.begin(), settings.end()), body) << index;
    }
}

TEST_F(ViewerWindowTest, StatisticsPanelFollowsItsToggle) {
    EXPECT_TRUE(controller_->hud()->isHidden());
    controller_->toggleStats();
    EXPECT_FALSE(controller_->hud()->isHidden());
    EXPECT_TRUE(controller_->statsButton()->isChecked());
    // No frame has come, so there are no samples and the panel ends with its still-screen line.
    // The status line below starts with a dash because no path is known either.
    EXPECT_TRUE(controller_->hud()->text().endsWith(QString::fromUtf8("Màn hình máy kia đang đứng yên")));
    EXPECT_EQ(controller_->statusText(), QString::fromUtf8("— · màn hình đứng yên"));
    controller_->toggleStats();
    EXPECT_TRUE(controller_->hud()->isHidden());
    EXPECT_FALSE(controller_->statsButton()->isChecked());
}

// The window takes a picture's shape once and then keeps it. A quality choice clears that mark, so
// that the next frame, which may come in another shape, is fitted again; the last test of this
// file follows that through to the window's size.
TEST_F(ViewerWindowTest, QualityChoiceRefitsTheNextFrame) {
    FrameTiming timing;
    timing.width = 32;
    timing.height = 32;
    controller_->handOff(grey(32, 32, 100), timing);
    ASSERT_TRUE(pumpUntil([&] { return controller_->sizedToVideo(); }, 5s));
    controller_->qualityChanged(7);  // clamped to the last entry
    EXPECT_FALSE(controller_->sizedToVideo());
}

// The host's cursor travels as a CURSOR message through the client to the picture: while the
// pointer is over the picture it is the cursor there, with its hot spot; the control row keeps the
// arrow, and the picture does too until a cursor has come.
TEST_F(ViewerWindowTest, TheHostsCursorShowsOverThePictureAndTheArrowElsewhere) {
    QWidget* window = controller_->window();
    RemoteView* view = controller_->remoteView();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // The cursor the pointer gets at a point of the window: that of the widget under it.
    auto cursorAt = [&](QPoint point) {
        QWidget* under = window->childAt(point);
        return under ? under->cursor() : window->cursor();
    };
    const QPoint onPicture = controller_->pictureArea()->geometry().center();
    // Half of the picture area's top edge lies in the middle of the control row above it.
    const QPoint onRow(controller_->pictureArea()->geometry().center().x(), controller_->pictureArea()->y() / 2);
    ASSERT_EQ(window->childAt(onPicture), view);

    QTest::mouseMove(window, onPicture);
    // The cursor depends on the view knowing that the pointer is inside, so this has to be settled
    // before the cursor is looked at.
    ASSERT_TRUE(pumpUntil([&] { return view->mouseInside(); }, 5s));
    EXPECT_EQ(cursorAt(onPicture).shape(), Qt::ArrowCursor);

    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(QColor(200, 30, 30));
    // The message carries the image as PNG. That format loses nothing, so the colour can be
    // compared exactly after the trip through message, client and widget.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // Hot spot 3,5 in an image of 16×16. The two coordinates differ, so a mix-up of x and y would
    // show.
    const Bytes message = writeCursor(3, 5, 16, 16, Bytes(png.begin(), png.end()));
    onQueue([&] { client_->handleMessage(MediaMessage::cursor, message); });
    // The client takes the message on the engine's queue and the widget is changed on the main
    // queue, which in this test runs only when told to.
    main_.runDue();

    const QCursor shown = cursorAt(onPicture);
    EXPECT_EQ(shown.shape(), Qt::BitmapCursor);
    EXPECT_EQ(shown.hotSpot(), QPoint(3, 5));
    EXPECT_EQ(shown.pixmap().toImage().pixelColor(8, 8), QColor(200, 30, 30));
    EXPECT_EQ(cursorAt(onRow).shape(), Qt::ArrowCursor);

    // Leaving the picture for the control row: the arrow there.
    QTest::mouseMove(window, onRow);
    ASSERT_TRUE(pumpUntil([&] { return !view->mouseInside(); }, 5s));
    EXPECT_EQ(cursorAt(onRow).shape(), Qt::ArrowCursor);
}

// Ctrl+Alt+Super+F and the full-screen button each take the window to full screen and back; the
// shortcut's keys never reach the host.
TEST_F(ViewerWindowTest, TheFullScreenShortcutAndButtonToggleFullScreen) {
    // Under those rules an X keycode is the kernel's key number plus 8: 33 + 8 for F, 31 + 8 for
    // S.
    constexpr uint32_t F = 41, S = 39;  // X keycodes under the evdev rules
    // Replaces the desktop's keyboard layout with one that knows two keys, so the result does not
    // depend on the machine the test runs on.
    controller_->keys()->setKeyMap([](uint32_t code) -> std::optional<uint16_t> {
        if (code == F) return KeyCapture::kKeyF;
        if (code == S) return KeyCapture::kKeyS;
        return std::nullopt;
    });
    QWidget* window = controller_->window();
    window->show();
    window->activateWindow();
    ASSERT_TRUE(pumpUntil([&] { return window->isActiveWindow(); }, 5s));
    auto key = [&](QEvent::Type type, uint32_t code) {
        // The Qt key is left unknown and the keycode goes in as the native scan code, so the
        // shortcut has to be recognised through the key map. Qt's Meta modifier is the Super key
        // on this platform.
        QKeyEvent event(type, Qt::Key_unknown, Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier, code, 0, 0);
        QApplication::sendEvent(window, &event);
    };
    QToolButton* button = nullptr;
    for (auto* candidate : window->findChildren<QToolButton*>()) {
        // Found by the start of its tool tip, so that more text after it, such as the shortcut,
        // does not matter.
        if (candidate->toolTip().startsWith(QString::fromUtf8("Toàn màn hình"))) button = candidate;
    }
    ASSERT_TRUE(button);
    const struct {
        const char* how;
        std::function<void()> toggle;
    } ways[] = {
        {"shortcut", [&] {
             key(QEvent::KeyPress, F);
             key(QEvent::KeyRelease, F);
         }},
        {"button", [&] { button->click(); }},
    };
    // Each way makes the full round trip and so leaves the window as the next one expects it, out
    // of full screen.
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        way.toggle();
        EXPECT_TRUE(pumpUntil([&] { return window->isFullScreen(); }, 5s));
        way.toggle();
        EXPECT_TRUE(pumpUntil([&] { return !window->isFullScreen(); }, 5s));
    }
    // The statistics shortcut is no full-screen one.
    key(QEvent::KeyPress, S);
    key(QEvent::KeyRelease, S);
    EXPECT_TRUE(controller_->showStats());
    EXPECT_FALSE(window->isFullScreen());
    // Input is sent from the engine's queue, so work already queued has to finish before a count
    // of zero means anything. The link does count input without an established session, as the
    // test of the session's end shows.
    Engine::queue().sync([] {});
    EXPECT_EQ(inputBatches_, 0);
}

TEST_F(ViewerWindowTest, UserCloseEndsTheSessionOnceAndLaterEndsChangeNothing) {
    int closes = 0;
    controller_->onClose = [&] { ++closes; };
    controller_->window()->show();
    controller_->window()->close();
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(controller_->closing());
    // Closing the window ends the session before close() returns to the test; the state is read on
    // the queue that owns it.
    EXPECT_EQ(onQueue([&] { return session_->state(); }), PeerSession::State::closed);
    // The end that follows a close by the user must neither bring up the panel with a reason nor
    // call onClose a second time.
    controller_->sessionEnded("Máy kia đã thoát Pelix Remote");
    EXPECT_TRUE(controller_->hud()->isHidden());
    EXPECT_EQ(closes, 1);
}

TEST_F(ViewerWindowTest, SessionEndShowsTheReasonAndClosesLater) {
    int closes = 0;
    controller_->onClose = [&] { ++closes; };
    controller_->window()->show();
    // Mouse input goes to the host until the session ends, and not after.
    InputEvent move;
    move.kind = InputEvent::Kind::mouseMove;
    controller_->remoteView()->onInput(move);
    Engine::queue().sync([] {});
    EXPECT_EQ(inputBatches_, 1);
    controller_->sessionEnded("Máy kia <i>đã</i> thoát");
    // The same event through the same handler as before; the count staying at 1 shows that input
    // stops with the session.
    controller_->remoteView()->onInput(move);
    Engine::queue().sync([] {});
    EXPECT_EQ(inputBatches_, 1);
    EXPECT_FALSE(controller_->hud()->isHidden());
    // The reason comes from outside, so its tags must stay as plain characters in the text.
    EXPECT_EQ(controller_->hud()->text(), QString::fromUtf8("Đã ngắt: Máy kia <i>đã</i> thoát"));
    EXPECT_EQ(controller_->statusText(), QString::fromUtf8("Đã ngắt"));
    EXPECT_FALSE(controller_->canControl());
    EXPECT_FALSE(controller_->keys()->installed());

    // The shell lets go at once; the window stays until the delayed close, then goes.
    QPointer<QWidget> window = controller_->window();
    controller_.reset();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(pumpUntil([&] { return !window; }, 10s));
    // onClose reports a close by the user; a window that goes away after the session's end does
    // not call it.
    EXPECT_EQ(closes, 0);
}

// Two engines of this process over loop-back, their viewer and host sessions established by the
// real handshake, and a viewer window on the viewer's session. The host has no media side: the
// messages the window sends are recorded as the host's session receives them.
class EstablishedViewerWindowTest : public ::testing::Test {
protected:
    // One end of the connection: an engine with its own store and folder, and the device id it is
    // known by.
    struct Machine {
        fs::path dir;
        std::unique_ptr<ConfigStore> store;
        std::shared_ptr<Engine> engine;
        uint32_t id = 0;
    };

    void SetUp() override {
        host_ = machine("host");
        viewer_ = machine("viewer");
        SessionToken token{};
        // Both sessions get this one token, which is what makes them two ends of the same
        // connection.
        const Bytes random = CryptoUtil::random(token.size());
        std::copy(random.begin(), random.end(), token.begin());
        // Opens one end towards the other. The ends are crossed here: the setup takes the peer's
        // id, public key and loop-back port. Opening and starting happen in one step on the queue,
        // so nothing else there sees the session in between.
        auto open = [&](Machine& m, Machine& peer, PeerSession::Role role, std::optional<std::string> password) {
            PeerSession::Setup setup;
            setup.role = role;
            setup.token = token;
            setup.peerId = peer.id;
            setup.peerPublicKey = peer.engine->identity().publicKey();
            setup.candidates = {{kLoopback, peer.engine->socket().port()}};
            setup.password = std::move(password);
            return onQueue([&] {
                auto session = m.engine->openSession(std::move(setup));
                session->start();
                return session;
            });
        };
        hostSession_ = open(host_, viewer_, PeerSession::Role::host, std::nullopt);
        // The recorder is in place before the viewer's session is even opened, so no message can
        // slip past it.
        onQueue([&] {
            hostSession_->onMediaMessage = [this](uint8_t type, Bytes body) {
                std::lock_guard g(lock_);
                received_.emplace_back(type, std::string(body.begin(), body.end()));
            };
        });
        // The viewer has to present the host's password, so it is read from the host's store; the
        // host's own session gets none.
        const std::string password = host_.store->config([](AppConfig& c) { return c.password; });
        session_ = open(viewer_, host_, PeerSession::Role::viewer, password);
        // The clock stands still and the sessions tick by hand until both are established.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        auto established = [&] {
            return onQueue([&] {
                return hostSession_->state() == PeerSession::State::established &&
                       session_->state() == PeerSession::State::established;
            });
        };
        while (!established() && std::chrono::steady_clock::now() < deadline) {
            onQueue([&] {
                for (auto& s : {hostSession_, session_}) {
                    // A session that is already established is not ticked further while the other
                    // one catches up.
                    if (s->state() != PeerSession::State::established) s->tick(now_);
                }
            });
            main_.runDue();
            // Leaves the loop-back datagrams time to arrive between two rounds of ticks.
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_TRUE(established());
        client_ = ViewerClient::create(session_, main_);
        controller_ = ViewerWindowController::create(session_, client_, "Máy");
    }

    void TearDown() override {
        controller_.reset();
        pumpUntil([] { return true; }, 0ms);
        client_.reset();
        // Both sessions are detached before either engine goes. After a SetUp that failed the
        // controller and client may be null, which reset() accepts.
        for (auto* s : {&session_, &hostSession_}) {
            if (*s) onQueue([&] { (*s)->detach(); });
            s->reset();
        }
        for (auto* m : {&viewer_, &host_}) {
            // The engine was created with a reference to the store, so it has to go first.
            m->engine.reset();
            m->store.reset();
            fs::remove_all(m->dir);
        }
    }

    // Makes one engine on the test's own clock. The name at the end of the folder keeps host and
    // viewer apart, or they would share one configuration. The store lives on the heap, so the
    // engine's reference to it stays valid when the Machine is returned by value.
    Machine machine(const std::string& name) {
        Machine m;
        m.dir = fs::temp_directory_path() / ("pelix-window-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + name);
        fs::remove_all(m.dir);
        m.store = std::make_unique<ConfigStore>(m.dir, std::make_unique<FakeCredentialStore>());
        Options options;
        options.server = service_.endpoint().description();
        options.allowWS = false;
        m.engine = Engine::create(options, *m.store, main_);
        // Both clocks are fixed: the first reads `now_`, the second is a constant. They and the
        // manual ticks are set before start(), so the engine never runs on real time.
        m.engine->setClocksForTest([this] { return now_.load(); }, [] { return uint64_t(1'800'000'000'000); });
        m.engine->setManualTicksForTest();
        m.engine->start();
        m.id = m.store->config([](AppConfig& c) { return c.deviceId; });
        return m;
    }

    // The messages the host's session has received so far, as (type, body).
    std::vector<std::pair<uint8_t, std::string>> received() {
        // A copy is returned, because the host's callback may append to the list while the test is
        // comparing it.
        std::lock_guard g(lock_);
        return received_;
    }

    // Declared ahead of the machines, so that the service and the main queue they use are
    // destroyed after them.
    LoopbackInbox service_;
    PumpedMainQueue main_;
    std::atomic<uint64_t> now_{1000 * kSec};
    Machine host_, viewer_;
    std::shared_ptr<PeerSession> hostSession_, session_;
    std::shared_ptr<ViewerClient> client_;
    std::shared_ptr<ViewerWindowController> controller_;
    std::mutex lock_;
    std::vector<std::pair<uint8_t, std::string>> received_;
};

// A resolution picked from the menu reaches the host as VIEWER_SETTINGS, also when it is the one
// already chosen; the window keeps its size for frames of another shape until then, and takes the
// shape of the next frame after each choice.
TEST_F(EstablishedViewerWindowTest, AChosenResolutionIsSentAndRefitsTheWindowOnTheNextFrame) {
    QWidget* window = controller_->window();
    RemoteView* view = controller_->remoteView();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    auto present = [&](QSize size) {
        FrameTiming timing;
        timing.width = size.width();
        timing.height = size.height();
        controller_->handOff(grey(size.width(), size.height(), 120), timing);
        // Waits for the size, not for the picture, so two calls in a row need different sizes or
        // the second would be satisfied by the first's frame.
        return pumpUntil([&] { return !view->recent().empty() && view->recent().back().videoSize == size; }, 5s);
    };
    auto pictureShape = [&] {
        // Lets a resize that is still in the event loop reach the layout before the area is
        // measured.
        pumpUntil([] { return true; }, 0ms);
        const QSize area = controller_->pictureArea()->size();
        return double(area.width()) / area.height();
    };
    // Picks the entry with a real click in the open list. Setting the index from code would be no
    // choice at all when the entry is already the current one, and that case must send a message
    // too.
    auto choose = [&](int index) {
        QComboBox* menu = controller_->qualityMenu();
        menu->showPopup();
        QAbstractItemView* list = menu->view();
        EXPECT_TRUE(pumpUntil([&] { return list->isVisible(); }, 5s));
        const QRect item = list->visualRect(menu->model()->index(index, 0));
        // The item's rectangle is in the coordinates of the list's viewport, so the click has to
        // go there and not to the list itself.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, item.center());
        EXPECT_TRUE(pumpUntil([&] { return !list->isVisible(); }, 5s));
    };
    const std::pair<uint8_t, std::string> lightest{MediaMessage::viewerSettings, R"({"maxLongEdge":1440})"};

    ASSERT_TRUE(present({640, 400}));
    EXPECT_NEAR(pictureShape(), 1.6, 0.01);
    ASSERT_TRUE(present({800, 400}));
    EXPECT_NEAR(pictureShape(), 1.6, 0.01);  // not fitted again
    // Frames alone make the window send nothing; what is received later comes from the choices.
    EXPECT_TRUE(received().empty());

    choose(3);
    // Runs the main queue while it waits, since the message travels through both engines before
    // the host's session records it.
    EXPECT_TRUE(main_.runUntil([&] { return received().size() == 1; }, 10s));
    EXPECT_EQ(received(), std::vector{lightest});
    EXPECT_NEAR(pictureShape(), 1.6, 0.01);  // until the next frame
    ASSERT_TRUE(present({480, 480}));
    EXPECT_NEAR(pictureShape(), 1.0, 0.01);

    // The same entry once more: a second, equal message must arrive, and the next frame, 960×480,
    // must take the window from 1.0 to 2.0.
    choose(3);
    EXPECT_TRUE(main_.runUntil([&] { return received().size() == 2; }, 10s));
    EXPECT_EQ(received(), std::vector(2, lightest));
    ASSERT_TRUE(present({960, 480}));
    EXPECT_NEAR(pictureShape(), 2.0, 0.01);
}

}  // namespace
}  // namespace pelix
