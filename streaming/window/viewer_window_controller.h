#pragma once

#include "core/locked.h"
#include "streaming/picture.h"
#include "streaming/viewer_client.h"
#include "streaming/viewer_stats.h"
#include "streaming/window/clipboard_exchange.h"
#include "streaming/window/key_capture.h"
#include "streaming/window/remote_view.h"
#include "streaming/window/stats_hud.h"

#include <nlohmann/json.hpp>

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelix {

class PeerSession;
class ViewerWindow;

// The viewer's window onto one established session: the host's picture in a RemoteView, a row at
// the top with the status line and the six controls (resolution, send and fetch files, statistics,
// full screen, disconnect), the statistics panel over the picture, keyboard capture and the
// clipboard text exchange. Closing the window ends the session; the session ending shows the
// reason and closes the window 2.5 s later.
//
// Lives on the main thread, made and kept by the application shell, except the frame hand-off,
// which runs on the client's decode queue: there each picture becomes an RGB image of the size it
// is drawn at, the newest waits in `pending`, and at most one presentation step is queued on the
// main thread, so a main thread that falls behind skips frames instead of queueing them.
//
// Owned by a std::shared_ptr; every callback holds it weakly, except the delayed close after a
// session end, which keeps it (and its window) alive until the window is gone. The window is
// deleted after the controller, never inside its own close handler. The file features of the
// window are seams only: the send and fetch buttons stay hidden until the host lists "files",
// and the places of the transfer overlay and the drop hint exist but hold nothing.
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

    // The window is built and wired but not shown. `session` may be null (tests).
    static std::shared_ptr<ViewerWindowController> create(std::shared_ptr<PeerSession> session,
                                                          std::shared_ptr<ViewerClient> client, const std::string& title);
    ~ViewerWindowController();
    ViewerWindowController(const ViewerWindowController&) = delete;
    ViewerWindowController& operator=(const ViewerWindowController&) = delete;

    // Called once at the end of a close the user started.
    std::function<void()> onClose;
    // The session is over: shows the reason, stops input and closes the window 2.5 s later.
    void sessionEnded(const std::string& reason);

    QWidget* window() const;
    // The X window number of the window (0 before it exists).
    unsigned long windowNumber() const;

    // The version of a downloaded update that waits for the session to end, read every 0.5 s for
    // the status line; set by the application shell.
    static inline std::function<std::optional<std::string>()> readyVersion;
    // The wire key code of an X keycode; the host's key table read backwards unless replaced.
    static KeyCapture::KeyMap defaultKeyMap();

    // Steps, public for tests.
    void handOff(const PictureRef& picture, const FrameTiming& timing);
    void presentPending();
    void fit(QSize videoPixels);
    void hostInfo(const nlohmann::json& info);
    void updateStats();
    void toggleStats();
    void qualityChanged(int index);
    void updateFileButtons();
    bool windowShouldClose();
    void windowWillClose();
    void windowDidBecomeKey();
    void windowDidResignKey();

    // The content size in points that shows a picture of `video` pixels on a screen whose
    // available area is `available` points at `scale` device pixels per point: never more than one
    // picture pixel per screen pixel, within 97 % of the width and the height less 40 points.
    static QSize fittedContentSize(QSizeF video, QRectF available, qreal scale);
    // A title that shows peer text as it is: Qt reads "[*]" in a title as a placeholder.
    static QString literalTitle(const QString& text);

    RemoteView* remoteView() const { return remoteView_; }
    StatsHUD* hud() const { return hud_; }
    KeyCapture* keys() const { return keys_.get(); }
    QComboBox* qualityMenu() const { return qualityMenu_; }
    QToolButton* statsButton() const { return statsButton_; }
    QToolButton* sendFilesButton() const { return sendFilesButton_; }
    QToolButton* pullFilesButton() const { return pullFilesButton_; }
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
    void sendReliable(uint8_t type, Bytes body);
    void stopInputAndTimer();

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
    QWidget* transferHost_ = nullptr;
    QWidget* dropHost_ = nullptr;
    std::unique_ptr<KeyCapture> keys_;
    std::unique_ptr<ClipboardExchange> clipboard_;
    QPointer<QObject> statsTimer_;

    bool sizedToVideo_ = false;
    bool showStats_ = false;
    bool canControl_ = true;
    bool viewOnly_ = false;
    bool closing_ = false;
    bool closeConfirmed_ = false;
};

}  // namespace pelix
