#pragma once

#include "app/viewer/clipboard_exchange.h"
#include "app/viewer/frame_log.h"
#include "app/viewer/key_capture.h"
#include "app/viewer/remote_view.h"
#include "app/viewer/stats_hud.h"
#include "core/support/locked.h"
#include "streaming/picture.h"
#include "streaming/viewer_client.h"
#include "streaming/viewer_stats.h"
#include "transfer/clipboard_messages.h"
#include "transfer/file_transfer_info.h"

#include <nlohmann/json.hpp>

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelix {

class FileTransferHub;
class PeerSession;
class ViewerWindow;
namespace ui {
class DropOverlay;
class FileDropTarget;
class TransferPanel;
class TransferPanelModel;
}  // namespace ui

// The viewer's window onto one established session: the host's picture in a RemoteView, a row at
// the top with the status line and the six controls (resolution, send and fetch files, statistics,
// full screen, disconnect), the statistics panel over the picture, keyboard capture and the
// clipboard text exchange. Closing the window ends the session; the session ending shows the
// reason and closes the window 2.5 s later.
//
// Lives on the main thread, made and kept by the application shell, except the frame hand-off,
// which runs on the client's decode queue: there each picture is compared with the one before, the
// newest waits in `pending` with what changed since the frame last shown, and at most one
// presentation step is queued on the main thread, so a main thread that falls behind skips frames
// instead of queueing them.
//
// Owned by a std::shared_ptr; every callback holds it weakly, except the delayed close after a
// session end, which keeps it (and its window) alive until the window is gone. The window is
// deleted after the controller, never inside its own close handler.
//
// File features: files and folders dropped on the picture or chosen with the send button go to the
// host through the session's FileTransferHub; the host's copied items are announced on a card and
// fetched with it or the fetch button; every transfer of the session is a card in the column at the
// bottom right, taken away some seconds after it ends; closing during a transfer asks first. The
// send and fetch buttons show only while the host lists "files". The hub's changes arrive on the
// main thread; the delayed steps (notice, clipboard card, finished cards) go through `later` and
// hold the controller weakly.
class ViewerWindowController : public std::enable_shared_from_this<ViewerWindowController> {
public:
    struct Quality {
        const char* title;
        int longEdge;
    };
    static constexpr Quality kQualities[] = {
        {"Gốc · tối đa 3840", 3840}, {"Nét · 2880", 2880}, {"Vừa · 1920", 1920}, {"Nhẹ · 1440", 1440}};
    static constexpr int kInitialQuality = 1;
    static constexpr auto kCloseDelay = std::chrono::milliseconds(2500);
    static constexpr auto kNoticeTime = std::chrono::seconds(9);
    static constexpr auto kClipboardCardTime = std::chrono::seconds(15);
    static constexpr auto kCancelledCardTime = std::chrono::seconds(5);
    static constexpr auto kSentCardTime = std::chrono::seconds(8);
    static constexpr auto kReceivedCardTime = std::chrono::seconds(45);

    // The window is built and wired but not shown. `session` may be null (tests).
    static std::shared_ptr<ViewerWindowController> create(std::shared_ptr<PeerSession> session,
                                                          std::shared_ptr<ViewerClient> client, const std::string& title);
    ~ViewerWindowController();
    ViewerWindowController(const ViewerWindowController&) = delete;
    ViewerWindowController& operator=(const ViewerWindowController&) = delete;

    // Called once at the end of a close the user started.
    std::function<void()> onClose;
    // Shows received items in the file manager (never opens them); set by the application shell.
    std::function<void(const std::vector<std::string>& paths)> revealFiles;
    // Runs a step on the main thread after a delay (a single-shot timer); tests run the steps on a
    // clock of their own.
    using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> step)>;
    Scheduler later;
    // The session is over: shows the reason, stops input and closes the window 2.5 s later.
    void sessionEnded(const std::string& reason);

    QWidget* window() const;
    // The X window number of the window (0 before it exists).
    unsigned long windowNumber() const;

    // The wire key code of an X keycode; the host's key table read backwards unless replaced.
    static KeyCapture::KeyMap defaultKeyMap();
    // Caps Lock of the keyboard the window is on, read at each key.
    static std::function<std::optional<bool>()> defaultCapsLock();

    // Steps, public for tests.
    void handOff(const PictureRef& picture, const FrameTiming& timing);
    void presentPending();
    void fit(QSize videoPixels);
    void hostInfo(const nlohmann::json& info);
    void updateStats();
    void toggleStats();
    void qualityChanged(int index);
    bool windowShouldClose();
    void windowWillClose();
    void windowDidBecomeKey();
    void windowDidResignKey();

    // File features. `sendFiles` pushes local paths to the host, or explains why not.
    void sendFiles(const std::vector<std::string>& paths);
    void sendFilesClicked();
    void pullFilesClicked();
    void startPull(const RemoteClipboardInfo& info);
    void transferChanged(const FileTransferInfo& info);
    void clipboardChanged(const RemoteClipboardInfo& info);
    void showNotice(const QString& text);
    void updateFileButtons();
    // The other machine in cards and notices: "«name»" once the host named itself, else
    // "máy ddd ddd ddd".
    QString peerLabel() const;

    // The content size in points that shows a picture of `video` pixels on a screen whose
    // available area is `available` points at `scale` device pixels per point: never more than one
    // picture pixel per screen pixel, within 97 % of the width and the height less 40 points.
    static QSize fittedContentSize(QSizeF video, QRectF available, qreal scale);
    // The VIEWER_SETTINGS body of a resolution menu entry, the index clamped to the menu.
    static Bytes qualitySettings(int index);
    // A title that shows peer text as it is: Qt reads "[*]" in a title as a placeholder.
    static QString literalTitle(const QString& text);

    RemoteView* remoteView() const { return remoteView_; }
    StatsHUD* hud() const { return hud_; }
    KeyCapture* keys() const { return keys_.get(); }
    QComboBox* qualityMenu() const { return qualityMenu_; }
    QToolButton* statsButton() const { return statsButton_; }
    QToolButton* sendFilesButton() const { return sendFilesButton_; }
    QToolButton* pullFilesButton() const { return pullFilesButton_; }
    bool pullFilesTinted() const { return pullTinted_; }
    ui::TransferPanelModel& transfers() const { return *transfers_; }
    ui::TransferPanel* transferPanel() const { return transferHost_; }
    ui::DropOverlay* dropOverlay() const { return dropHost_; }
    ui::FileDropTarget* dropTarget() const { return dropTarget_; }
    QWidget* pictureArea() const;
    const std::optional<RemoteClipboardInfo>& remoteClipboard() const { return remoteClipboard_; }
    // The open close question, if any.
    QWidget* closeQuestion() const { return closeQuestion_; }
    QString statusText() const;
    bool closing() const { return closing_; }
    bool canControl() const { return canControl_; }
    bool showStats() const { return showStats_; }
    bool sizedToVideo() const { return sizedToVideo_; }
    bool viewOnly() const { return viewOnly_; }

private:
    struct Handoff;

    ViewerWindowController(std::shared_ptr<PeerSession> session, std::shared_ptr<ViewerClient> client);
    void build(const std::string& title);
    void makeAccessory(QWidget* row);
    void wire();
    void setStatus(const QString& text);
    void toggleFullScreen();
    // Asks the window manager to keep the picture's shape as the user resizes the window.
    void applyAspect();
    void sendReliable(uint8_t type, Bytes body);
    void stopInputAndTimer();
    void wireFiles();
    void removeFileObservers();
    std::shared_ptr<FileTransferHub> hub() const;
    bool peerSupport() const;
    // Runs `step` after `delay` while the controller lives.
    void after(std::chrono::milliseconds delay, std::function<void(ViewerWindowController&)> step);

    std::shared_ptr<PeerSession> session_;
    std::shared_ptr<ViewerClient> client_;
    std::shared_ptr<Handoff> handoff_;
    QPointer<ViewerWindow> window_;
    RemoteView* remoteView_ = nullptr;
    StatsHUD* hud_ = nullptr;
    QLabel* status_ = nullptr;
    QComboBox* qualityMenu_ = nullptr;
    QToolButton* sendFilesButton_ = nullptr;
    QToolButton* pullFilesButton_ = nullptr;
    QToolButton* statsButton_ = nullptr;
    std::unique_ptr<ui::TransferPanelModel> transfers_;
    ui::TransferPanel* transferHost_ = nullptr;
    ui::DropOverlay* dropHost_ = nullptr;
    ui::FileDropTarget* dropTarget_ = nullptr;
    QPointer<QWidget> closeQuestion_;
    std::unique_ptr<KeyCapture> keys_;
    std::unique_ptr<ClipboardExchange> clipboard_;
    std::unique_ptr<FrameLog> frameLog_;
    QPointer<QObject> statsTimer_;

    struct Aspect {
        QSize video;
        int rowHeight = 0;
    };
    std::optional<Aspect> aspect_;  // of the picture the window was last fitted to
    bool sizedToVideo_ = false;
    bool showStats_ = false;
    bool canControl_ = true;
    bool viewOnly_ = false;
    bool closing_ = false;
    bool closeConfirmed_ = false;

    std::vector<uint64_t> fileObservers_;
    std::optional<RemoteClipboardInfo> remoteClipboard_;
    bool pullTinted_ = false;
    // A delayed clear runs only while its generation is still the current one: a newer notice or
    // announcement cancels the older clear this way.
    uint64_t noticeClear_ = 0;
    uint64_t clipboardClear_ = 0;
};

}  // namespace pelix
