/*
 * Puts the main window and the viewer's overlays into chosen states with made-up data and saves a
 * picture of each as a PNG. The tests on the main window share a fixture that starts from an
 * online machine, while the overlay tests build a bare window with a plain coloured background. A
 * test sets a state through the panels' setters or the transfer model and calls save, sometimes
 * several times; state set for one picture stays for the next unless it is cleared. Few things are
 * checked beyond a picture being drawn and written.
 */
#include "app/ui/drop_overlay.h"
#include "app/ui/host_cards.h"
#include "app/ui/main_window.h"
#include "app/ui/recent_hosts.h"
#include "app/ui/remote_panel.h"
#include "app/ui/this_machine_panel.h"
#include "app/ui/transfer_cards.h"
#include "app/ui/transfer_panel.h"
#include "app/ui/update_area.h"

#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

// Pictures of the windows in the states a reviewer wants to see, written to build/screenshots/.
// They assert only that something was drawn; the eye judges the rest.

namespace pelix::ui {
namespace {

// The assertion inside returns from this helper only, so a test goes on to its next picture after
// a failure here. Names must differ between calls, or a later picture replaces an earlier one.
void save(QWidget& widget, const char* name) {
    // A text set just now may change a label's height, which its layout learns one round of
    // events later, and its parent's layout one more: the picture waits until nothing moves.
    for (int round = 0; round < 10; ++round) {
        // A null receiver means the layout requests of all widgets are delivered, parents as well
        // as children. What they post in turn is handled by the next line or the next round.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QApplication::processEvents();
    }
    // Also succeeds when the directory is already there.
    QDir().mkpath(PELIX_SCREENSHOT_DIR);
    const QImage image = widget.grab().toImage();
    ASSERT_FALSE(image.isNull());
    // The format follows from the ".png" ending.
    EXPECT_TRUE(image.save(QString(PELIX_SCREENSHOT_DIR "/") + name + ".png")) << name;
}

// Here the time is given as an age in seconds before the present, so the pictures word it the same
// way on whatever day they are made.
KnownHost host(uint32_t id, double ago, std::optional<std::string> name, bool remembered) {
    KnownHost h;
    h.id = id;
    h.lastUsed = KnownHost::now() - ago;
    h.name = std::move(name);
    if (remembered) h.password = "pw";
    return h;
}

// GoogleTest makes a new fixture for each test, so no state passes from one test to another. The
// window must stay declared first: members are initialised in that order, and both pointers are
// taken from it.
struct Screens : ::testing::Test {
    MainWindow window;
    ThisMachinePanel* left = window.thisMachine();
    RemotePanel* right = window.remote();

    // The common starting point; a test sets only what differs from it.
    void SetUp() override {
        left->setCredentials("123 456 789", "kq7m2xpa");
        left->setServerStatus(ServerLink::Status::online(true));
        window.show();
    }
};

TEST_F(Screens, OnlineAndOffline) {
    save(window, "main-online");
    // Builds on the first picture: the credentials stay, while the status and both permissions
    // change.
    left->setServerStatus(ServerLink::Status{ServerLink::Status::State::offline});
    left->setPermissions(false, false);
    save(window, "main-offline-without-permissions");
}

// A password that fits only at 0.7 of its size.
TEST_F(Screens, ALongPasswordShrunkToSevenTenths) {
    // Sixteen characters, twice the length of the password set in SetUp.
    left->setCredentials("123 456 789", "kq3z5yhglc2e0ars");
    save(window, "main-long-password");
}

TEST_F(Screens, ControlledWithATransferAndAReceivedItem) {
    left->setControlledShown(true);
    left->controlledCard()->setController("987 654 321");
    left->controlledCard()->setSince(WallClock::now());
    // The size, the percentage and the fraction are handed over ready-made, and nothing here
    // derives one from another: "37%" and 0.37 have to be kept in step by hand. The long file name
    // tries the card's width.
    left->controlledCard()->setTransfer(
        HostTransferRow{3, true, "Báo cáo tài chính quý ba năm hai nghìn không trăm hai mươi sáu.pdf", "48,2 MB", "37%", 0.37});
    left->setReceivedShown(true);
    left->receivedRow()->setItem("ảnh chụp màn hình.png", "1,4 MB", "987 654 321", WallClock::now());
    save(window, "main-controlled-transfer-received");
    // The card gone: the window gives its height back.
    left->setControlledShown(false);
    save(window, "main-controlled-ended");
}

TEST_F(Screens, UpdateReadyAndAConnectError) {
    left->setUpdateReady(QString("1.4.0"));
    right->setUpdateGate(QString("Có bản mới 1.4.0: cài xong mới mở phiên điều khiển mới được."));
    save(window, "main-update-ready");
    // Both sides are cleared before the next picture; otherwise the update notice and its gate
    // would still be in the picture of the connect error.
    left->setUpdateReady(std::nullopt);
    right->setUpdateGate(std::nullopt);
    left->updateArea()->setState(std::nullopt, UpdateLine{UpdateLine::Tone::problem, "Không tải được bản mới: máy chủ không trả lời."});
    right->setForm("111 222 333", "sai", true);
    right->setStatus("Sai mật khẩu. Hãy hỏi lại mật khẩu đang hiện trên máy kia.", true);
    save(window, "main-connect-error");
}

TEST_F(Screens, RecentHostsSevenNoneAndMarkup) {
    std::vector<KnownHost> seven;
    // Ages run from 0 to 30000 seconds in steps of 5000, so the list is already newest first. Even
    // numbers get a name, odd ones none, and only the first has a password. With five rows shown,
    // numbers 5 and 6 drop out.
    for (uint32_t i = 0; i < 7; ++i) seven.push_back(host(100000001 + i * 111111, i * 5000.0, i % 2 ? std::nullopt : std::optional<std::string>("Máy " + std::to_string(i)), i == 0));
    // Number 1 had no name; it gets one that looks like markup, so the picture shows whether it is
    // drawn letter by letter.
    seven[1].name = "<b>x</b>";
    right->recent()->setHosts(seven);
    EXPECT_EQ(right->recent()->rows().size(), 5u);
    save(window, "main-recent-seven-hosts");
    // An empty list brings back the hint in place of the rows.
    right->recent()->setHosts({});
    save(window, "main-recent-none");
}

// A 60-character name: one line that ends in "…" at the column's edge.
TEST_F(Screens, RecentHostWithALongName) {
    // The second host has neither name nor password and was used 25 hours ago, so a plain row
    // stands below the long one for comparison.
    right->recent()->setHosts({host(123456789, 120, "Máy tính phòng họp tầng ba của văn phòng chi nhánh Đà Nẵng 1", true),
                               host(987654321, 90000, std::nullopt, false)});
    save(window, "main-recent-long-name");
}

TEST(DropHint, BothWays) {
    QWidget window;
    window.resize(900, 600);
    window.setAutoFillBackground(true);
    QPalette pal = window.palette();
    pal.setColor(QPalette::Window, QColor(0x2b, 0x30, 0x3a));
    window.setPalette(pal);
    auto* overlay = new DropOverlay(&window);
    // The window has no layout, so the overlay has to be given its size by hand.
    overlay->setGeometry(window.rect());
    window.show();
    overlay->setHint("«Văn phòng»", true);
    save(window, "viewer-drop-hint-supported");
    // The same overlay is used again: the second hint must fully replace the first.
    overlay->setHint("máy kia", false);
    save(window, "viewer-drop-hint-unsupported");
}

// A stand-in for the remote picture behind the cards.
void paintBackdrop(QWidget& window, QSize size) {
    // Nothing is painted at this point: the colour is set in the palette, and the window fills
    // itself with it when it is drawn.
    window.resize(size);
    window.setAutoFillBackground(true);
    QPalette pal = window.palette();
    pal.setColor(QPalette::Window, QColor(0x3b, 0x4a, 0x5c));
    window.setPalette(pal);
}

TEST(ViewerOverlays, ClipboardNoticeAndThreeTransfers) {
    QWidget window;
    paintBackdrop(window, {1000, 700});
    TransferPanelModel model;
    // Fixed texts chosen by phase, not worked out from the byte counts. They agree with the
    // sending transfer below: 12.4 of 48.2 MB is 25.7 %, cut to 25%, and the other 35.8 MB at 3.1
    // MB/s take about 12 seconds. Change one and the other has to follow.
    model.texts = [](const FileTransferInfo& info, const QString& peer) {
        const QString title = QString::fromStdString(info.title);
        switch (info.phase.kind) {
            case FileTransferInfo::Phase::transferring:
                return TransferCardTexts{"Đang gửi «" + title + "»", "12,4 MB / 48,2 MB · 3,1 MB/s · còn 12 giây", "25%"};
            case FileTransferInfo::Phase::failed:
                return TransferCardTexts{"Không gửi được «" + title + "»", "Ổ đĩa " + peer + " đã đầy.", ""};
            // The finished transfer ends up here, as would any phase not named above.
            default:
                return TransferCardTexts{"Đã nhận «" + title + "»", "Đã lưu vào Tải về › Pelix Remote", "100%"};
        }
    };
    auto* panel = new TransferPanel(model, &window);
    window.show();
    model.setClipboard(ClipboardSummary{1, 7, {"hợp đồng.pdf", "ảnh 1.jpg", "ảnh 2.jpg", "<b>x</b>.txt", "ghi chú.md"}, 12000, false});
    model.setNotice(QString("Ở máy kia: chọn tệp trong trình quản lý tệp, bấm Ctrl+C, rồi bấm nút này để tải về máy này (Tải về › Pelix Remote)."));
    FileTransferInfo sending;
    sending.id = 1;
    sending.title = "video họp nhóm.mp4";
    sending.phase.kind = FileTransferInfo::Phase::transferring;
    sending.totalBytes = 48200000;
    sending.doneBytes = 12400000;
    // A copy keeps what is not set again, so the failed and the received transfer both still have
    // 12.4 of 48.2 million bytes done. The card texts above do not look at those numbers.
    FileTransferInfo failed = sending;
    failed.id = 2;
    failed.title = "bản vẽ.dwg";
    failed.phase.kind = FileTransferInfo::Phase::failed;
    FileTransferInfo received = sending;
    received.id = 3;
    received.title = "ảnh chụp.png";
    received.direction = FileTransferInfo::Direction::receive;
    received.phase.kind = FileTransferInfo::Phase::done;
    received.savedURLs = {"/tmp/ảnh chụp.png"};
    for (const auto& info : {sending, failed, received}) model.upsert(info);
    // The cards have slid in.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->animating(); }, 2000));
    save(window, "viewer-clipboard-notice-three-transfers");
}

TEST(ViewerOverlays, LongTextsOnTheCards) {
    QWidget window;
    paintBackdrop(window, {700, 500});
    TransferPanelModel model;
    model.texts = [](const FileTransferInfo& info, const QString&) {
        // The sentence is repeated until the text has at least 300 characters and is then cut to
        // exactly 300, which may fall in the middle of a word.
        QString reason = "Máy kia báo lỗi: ";
        while (reason.size() < 300) reason += "không ghi được vào thư mục đích vì ổ đĩa đã đầy hoặc chỉ đọc, ";
        reason.truncate(300);
        return TransferCardTexts{"Không gửi được «" + QString::fromStdString(info.title) + "»", reason, ""};
    };
    auto* panel = new TransferPanel(model, &window);
    window.show();
    model.setClipboard(ClipboardSummary{1, 12,
                                        {"báo cáo tài chính quý ba năm hai nghìn không trăm hai mươi sáu bản cuối.pdf",
                                         "ảnh chụp màn hình buổi họp nhóm thiết kế chiều thứ năm.png",
                                         "biên bản nghiệm thu công trình số 17.docx",
                                         "danh sách khách mời hội nghị khách hàng thường niên.xlsx", "ghi chú.md"},
                                        48200000, false});
    // Only id, title and phase are set; the texts function above needs nothing but the title.
    FileTransferInfo failed;
    failed.id = 1;
    failed.title = "bản vẽ mặt bằng tầng hai phương án cuối cùng đã duyệt.dwg";
    failed.phase.kind = FileTransferInfo::Phase::failed;
    model.upsert(failed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->animating(); }, 2000));
    save(window, "viewer-cards-long-texts");
}

}  // namespace
}  // namespace pelix::ui
