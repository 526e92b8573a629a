/*
 * Runs one viewer window: builds it, brings the host's frames, cursor and clipboard text into it,
 * sends local input back and closes the session with it. Frames go from the decode queue through a
 * one-frame slot to the main thread, which paints them and records their timing. The widgets are
 * built before the callbacks are wired, since the wiring uses them. Those callbacks hold the
 * controller weakly. The user's close and the session's end both set closing_, which stops later
 * frames and keeps the closing steps from running twice.
 */
#include "app/viewer/viewer_window_controller.h"

#include "app/ui/drop_overlay.h"
#include "app/update_notice.h"
#include "app/ui/file_drop_target.h"
#include "app/ui/transfer_panel.h"
#include "app/viewer/display_converter.h"
#include "app/viewer/remote_cursor.h"
#include "app/viewer/viewer_status_text.h"
#include "app/viewer/window_symbols.h"
#include "core/session/engine.h"
#include "core/session/peer_session.h"
#include "core/session/session_files.h"
#include "core/support/clock.h"
#include "core/wire/device_id.h"
#include "platform/key_table.h"
#include "platform/keyboard_locks.h"
#include "platform/linux/qt_window_aspect.h"
#include "platform/linux/qt_window_focus.h"
#include "streaming/host_messages.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace pelix {

// The top-level window: reports its close and its activation to the controller, which owns it.
// Activation is reported once per change, from Qt or from the X focus, whichever tells first.
class ViewerWindow : public QWidget {
public:
    // Asked when a close event arrives; false keeps the window open. Unset, the window closes
    // without asking.
    std::function<bool()> shouldClose;
    std::function<void()> willClose;
    std::function<void(bool active)> activationChanged;

    // Follows the X focus as well: Qt alone misses the window being left and entered again
    // within its 400 ms.
    void followFocus() {
        // Creates the native window: before that, windowHandle() would be null for a window not
        // yet shown.
        winId();
        // The window may be deleted between the focus report and the queued call; the pointer is
        // then null and the report is dropped.
        QPointer<ViewerWindow> self(this);
        focus_ = std::make_unique<QtWindowFocus>(windowHandle(), [self](bool focused) {
            // Not inside Qt's own event processing: the handler may read the clipboard.
            QMetaObject::invokeMethod(
                qApp, [self, focused] {
                    if (self) self->activated(focused);
                },
                Qt::QueuedConnection);
        });
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        if (shouldClose && !shouldClose()) {
            event->ignore();
            return;
        }
        event->accept();
        if (willClose) willClose();
    }
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::ActivationChange) activated(isActiveWindow());
        QWidget::changeEvent(event);
    }

private:
    void activated(bool active) {
        // When Qt has already reported true, the X focus's true stops here. As active_ starts out
        // false, a first report of false calls nothing either.
        if (active == active_) return;
        active_ = active;
        if (activationChanged) activationChanged(active);
    }

    std::unique_ptr<QtWindowFocus> focus_;
    bool active_ = false;
};

namespace {

// The picture area: the remote view fills it, the statistics panel sits in its bottom-left
// corner, the card column (which places itself) in the bottom-right one, and the drop hint covers
// it all.
class ViewerContainer : public QWidget {
public:
    RemoteView* view = nullptr;
    StatsHUD* hud = nullptr;
    QWidget* dropHost = nullptr;

    // Has to run after the panel's text changes as well, because the panel then changes size
    // without any resize of the container.
    void placeOverlays() {
        const QRect r = rect();
        if (view) view->setGeometry(r);
        if (hud) {
            // Ten pixels stay free at the left, at the right and below: a container 300 wide
            // allows a panel of at most 280. Under 20 pixels the bound stays at zero instead of
            // turning negative.
            QSize size = hud->sizeHint().boundedTo(QSize(std::max(0, r.width() - 20), r.height()));
            hud->setGeometry(10, r.height() - 10 - size.height(), size.width(), size.height());
        }
        if (dropHost) dropHost->setGeometry(r);
    }

protected:
    void resizeEvent(QResizeEvent*) override {
        placeOverlays();
    }
};

// The resolution menu: a key held down as its popup takes the keyboard must come up on the host.
class QualityMenu : public QComboBox {
public:
    std::function<void()> onPopup;
    void showPopup() override {
        // Comes before the popup opens, so the key releases go out while the window still has the
        // keyboard.
        if (onPopup) onPopup();
        QComboBox::showPopup();
    }
};

QToolButton* makeButton(QWidget* parent, WindowSymbol symbol, const char* tip) {
    auto* button = new QToolButton(parent);
    button->setIcon(windowSymbol(symbol));
    button->setIconSize(QSize(16, 16));
    button->setToolTip(QString::fromUtf8(tip));
    button->setAutoRaise(true);
    // A click must not move the keyboard focus onto the button, where Space would then press it.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

QFont controlFont(bool medium) {
    QFont font = QApplication::font();
    font.setPixelSize(11);
    if (medium) font.setWeight(QFont::Medium);
    return font;
}

const char* kViewOnly = "Máy kia chưa cấp quyền Trợ năng — chỉ xem được, chưa điều khiển được";

}  // namespace

// What the decode queue and the main thread share. Held by the image callback on its own, so that
// the decode queue never holds the controller and the controller is never released there.
struct ViewerWindowController::Handoff {
    // Holds one frame at most: a newer one takes the place of a frame still waiting, so a slow
    // main thread skips pictures instead of queueing them.
    Locked<std::optional<std::pair<DisplayFrame, FrameTiming>>> pending;
    // True from the posting of a presentPending() call until that call starts, so no more than one
    // waits in the event loop.
    Locked<bool> scheduled{false};
    // Decode queue only.
    DisplayConverter converter;

    static void receive(const std::shared_ptr<Handoff>& h, const std::weak_ptr<ViewerWindowController>& weak,
                        const PictureRef& picture, const FrameTiming& timing) {
        if (!picture) return;
        DisplayFrame frame = h->converter.prepare(picture);
        if (!frame.picture) return;
        h->pending.withLock([&](auto& pending) {
            // The frame it replaces was never shown: what changed in it still has to be painted.
            if (pending) {
                // With a waiting change in the left half and a new one in the right half, the
                // merged frame repaints both. If either frame is whole, the result is whole and
                // its region no longer matters.
                frame.whole = frame.whole || pending->first.whole;
                if (!frame.whole) frame.changed += pending->first.changed;
            }
            pending = std::make_pair(std::move(frame), timing);
        });
        // The frame is stored before the flag is tested. The other way round, presentPending()
        // could run between the two steps, and the frame stored afterwards would wait with no call
        // posted for it.
        bool already = h->scheduled.withLock([](bool& s) { return std::exchange(s, true); });
        if (already) return;
        QMetaObject::invokeMethod(
            qApp, [weak] {
                // Locked here on the main thread: a strong reference taken on the decode queue
                // might become the last one and run the destructor there.
                if (auto self = weak.lock()) self->presentPending();
            },
            Qt::QueuedConnection);
    }
};

KeyCapture::KeyMap ViewerWindowController::defaultKeyMap() {
    // The keymap of the X server the window is on, read once.
    static const KeyTable table = KeyTable::fromServer();
    return [](uint32_t keycode) -> std::optional<uint16_t> {
        // The cast below keeps eight bits, so a larger number would name another key: 300 would
        // turn into 44.
        if (keycode > 255) return std::nullopt;
        return table.macKeyCodeOf(static_cast<uint8_t>(keycode));
    };
}

std::function<std::optional<bool>()> ViewerWindowController::defaultCapsLock() {
    // One connection to the X server the window is on, asked at every key (main thread only).
    static const std::shared_ptr<KeyboardLocks> locks = KeyboardLocks::open();
    // Without a connection the answer is empty, meaning unknown, not that Caps Lock is off.
    return [] { return locks ? locks->capsLockOn() : std::nullopt; };
}

ViewerWindowController::ViewerWindowController(std::shared_ptr<PeerSession> session, std::shared_ptr<ViewerClient> client)
    : session_(std::move(session)),
      client_(std::move(client)),
      handoff_(std::make_shared<Handoff>()),
      transfers_(std::make_unique<ui::TransferPanelModel>()),
      frameLog_(FrameLog::fromEnvironment()) {
    // Tied to the application and not to the controller: the step still runs after the controller
    // is gone, so a step that uses it must hold it or check for it.
    later = [](std::chrono::milliseconds delay, std::function<void()> step) {
        QTimer::singleShot(delay, qApp, std::move(step));
    };
}

// The steps run here and not in the constructor because weak_from_this() is empty until a
// shared_ptr owns the object. build() has to come first: wire() uses the widgets it makes.
std::shared_ptr<ViewerWindowController> ViewerWindowController::create(std::shared_ptr<PeerSession> session,
                                                                       std::shared_ptr<ViewerClient> client,
                                                                       const std::string& title) {
    std::shared_ptr<ViewerWindowController> controller(new ViewerWindowController(std::move(session), std::move(client)));
    controller->build(title);
    controller->wire();
    controller->wireFiles();
    return controller;
}

ViewerWindowController::~ViewerWindowController() {
    removeFileObservers();
    // The client is shared and may outlive the controller, so it is left without callbacks.
    if (client_) {
        client_->setOnImage(nullptr);
        client_->setOnCursor(nullptr);
        client_->setOnHostInfo(nullptr);
        client_->setOnClipboardText(nullptr);
    }
    keys_.reset();
    if (statsTimer_) statsTimer_->deleteLater();
    // Later, not now: the last reference may go inside the window's own close handler.
    if (window_) {
        // The window lives on until the event loop deletes it; a close or an activation in the
        // meantime must find no handler.
        window_->shouldClose = nullptr;
        window_->willClose = nullptr;
        window_->activationChanged = nullptr;
        window_->hide();
        window_->deleteLater();
    }
}

QWidget* ViewerWindowController::window() const { return window_; }

QWidget* ViewerWindowController::pictureArea() const { return remoteView_->parentWidget(); }

// winId() creates the native window if there is none yet. Zero means that the window is gone.
unsigned long ViewerWindowController::windowNumber() const {
    return window_ ? static_cast<unsigned long>(window_->winId()) : 0;
}

void ViewerWindowController::build(const std::string& title) {
    auto* window = new ViewerWindow;
    window_ = window;
    // Closing only hides the window: the controller still uses it afterwards and deletes it in its
    // own destructor.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setWindowTitle(literalTitle(QString::fromStdString(title)));
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, Qt::black);
    palette.setColor(QPalette::WindowText, QColor(220, 220, 220));
    window->setPalette(palette);
    window->setAutoFillBackground(true);

    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Qt cannot put controls into the title bar: a row above the picture holds the status line
    // and the controls.
    auto* row = new QWidget(window);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(10, 3, 10, 3);
    rowLayout->setSpacing(6);
    status_ = new QLabel(row);
    status_->setTextFormat(Qt::PlainText);
    status_->setFont(controlFont(false));
    status_->setMinimumWidth(0);
    // With its size hint ignored, the label takes what the controls leave over, and a long status
    // text is cut instead of widening the window.
    status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    rowLayout->addWidget(status_, 1);
    makeAccessory(row);
    column->addWidget(row);

    // Made without a parent: adding it to the column layout below gives it to the window, which
    // then owns it.
    auto* container = new ViewerContainer;
    container->setMinimumSize(480, 300);
    // Siblings stack in the order of their creation, so the picture comes first and lies beneath
    // the overlays.
    remoteView_ = new RemoteView(container);
    hud_ = new StatsHUD(container);
    hud_->setVisible(showStats_);
    // The card column takes clicks; the drop hint over everything lets them through.
    transferHost_ = new ui::TransferPanel(*transfers_, container);
    dropHost_ = new ui::DropOverlay(container);
    dropHost_->hide();
    dropTarget_ = new ui::FileDropTarget(container);
    container->view = remoteView_;
    container->hud = hud_;
    container->dropHost = dropHost_;
    column->addWidget(container, 1);

    // 1280 × 800 for the picture, less where the screen is smaller: never taller or wider than it.
    const int rowHeight = row->sizeHint().height();
    QSize start(1280, 800);
    if (QScreen* screen = window->screen()) {
        QRectF area(screen->availableGeometry());
        // The row's height is taken off before the fitting and added back in the resize below, so
        // row and picture fit the screen together.
        area.setHeight(area.height() - rowHeight);
        start = fittedContentSize(QSizeF(start), area, 1);
        container->setMinimumSize(std::min(480, start.width()), std::min(300, start.height()));
    }
    window->resize(start.width(), start.height() + rowHeight);
    if (QScreen* screen = window->screen()) {
        window->move(screen->availableGeometry().center() - window->rect().center());
    }
}

// Fills the row above the picture with the menu and the buttons. The row must already have its
// QHBoxLayout, which the cast relies on; build() sets it before the call.
void ViewerWindowController::makeAccessory(QWidget* row) {
    auto* layout = static_cast<QHBoxLayout*>(row->layout());
    auto* menu = new QualityMenu;
    qualityMenu_ = menu;
    for (const auto& q : kQualities) menu->addItem(QString::fromUtf8(q.title));
    menu->setCurrentIndex(kInitialQuality);
    menu->setToolTip(QString::fromUtf8("Độ phân giải máy kia quay. Càng thấp càng nhẹ mạng và trễ ít hơn."));
    menu->setFont(controlFont(false));
    menu->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(menu);

    sendFilesButton_ = makeButton(row, WindowSymbol::sendFiles,
                                  "Gửi tệp sang máy kia… (hoặc kéo-thả tệp, thư mục vào cửa sổ này)");
    // Both file buttons start out hidden; hostInfo() calls updateFileButtons() once the host has
    // described itself.
    sendFilesButton_->hide();
    pullFilesButton_ = makeButton(row, WindowSymbol::fetchFiles, "");
    pullFilesButton_->hide();
    statsButton_ = makeButton(row, WindowSymbol::stats, "Hiện / ẩn số đo độ trễ (Ctrl+Alt+Super+S)");
    statsButton_->setCheckable(true);
    statsButton_->setChecked(showStats_);
    auto* full = makeButton(row, WindowSymbol::fullScreen, "Toàn màn hình (Ctrl+Alt+Super+F)");
    auto* disconnect = makeButton(row, WindowSymbol::disconnect, "Ngắt kết nối (Ctrl+Alt+Super+W)");
    disconnect->setText(QString::fromUtf8("Ngắt"));
    disconnect->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disconnect->setFont(controlFont(true));
    QPalette red = disconnect->palette();
    red.setColor(QPalette::ButtonText, QColor(229, 59, 59));
    disconnect->setPalette(red);
    for (QWidget* w : {static_cast<QWidget*>(sendFilesButton_), static_cast<QWidget*>(pullFilesButton_),
                       static_cast<QWidget*>(statsButton_), static_cast<QWidget*>(full),
                       static_cast<QWidget*>(disconnect)}) {
        layout->addWidget(w);
    }

    // The controller owns the window and so these buttons; a strong reference in their slots would
    // make a cycle that keeps both alive.
    std::weak_ptr<ViewerWindowController> weak = weak_from_this();
    // Qt emits activated for a choice by the user, not for setCurrentIndex(), so selecting the
    // initial entry above sends nothing to the host.
    QObject::connect(menu, &QComboBox::activated, menu, [weak](int index) {
        if (auto self = weak.lock()) self->qualityChanged(index);
    });
    QObject::connect(statsButton_, &QToolButton::clicked, statsButton_, [weak] {
        if (auto self = weak.lock()) self->toggleStats();
    });
    QObject::connect(full, &QToolButton::clicked, full, [weak] {
        if (auto self = weak.lock()) self->toggleFullScreen();
    });
    QObject::connect(disconnect, &QToolButton::clicked, disconnect, [weak] {
        // Goes through the window's closeEvent(), so the button asks shouldClose just as the
        // window manager's close does.
        if (auto self = weak.lock(); self && self->window_) self->window_->close();
    });
    QObject::connect(sendFilesButton_, &QToolButton::clicked, sendFilesButton_, [weak] {
        if (auto self = weak.lock()) self->sendFilesClicked();
    });
    QObject::connect(pullFilesButton_, &QToolButton::clicked, pullFilesButton_, [weak] {
        if (auto self = weak.lock()) self->pullFilesClicked();
    });
}

void ViewerWindowController::wire() {
    std::weak_ptr<ViewerWindowController> weak = weak_from_this();
    remoteView_->onInput = [weak](const InputEvent& event) {
        auto self = weak.lock();
        // This flag stops the mouse only. The keyboard has its own in keys_, so whoever ends
        // control has to clear both, as sessionEnded() does.
        if (self && self->canControl_ && self->client_) self->client_->send(event);
    };
    if (client_) {
        client_->setOnImage([handoff = handoff_, weak](const PictureRef& picture, const FrameTiming& timing) {
            Handoff::receive(handoff, weak, picture, timing);
        });
        client_->setOnCursor([weak](const ViewerClient::Cursor& cursor) {
            auto self = weak.lock();
            if (!self || !self->window_) return;
            auto made = makeRemoteCursor(cursor.png, cursor.hotX, cursor.hotY, cursor.width, cursor.height,
                                         self->window_->devicePixelRatioF());
            // An image that gives no cursor leaves the previous one in place.
            if (made) self->remoteView_->setRemoteCursor(std::move(made));
        });
        client_->setOnHostInfo([weak](const nlohmann::json& info) {
            if (auto self = weak.lock()) self->hostInfo(info);
        });
        client_->setOnClipboardText([weak](const std::string& text) {
            if (auto self = weak.lock()) self->clipboard_->writeHostText(text);
        });
    }
    clipboard_ = std::make_unique<ClipboardExchange>();

    KeyCapture::Actions actions;
    actions.send = [weak](const InputEvent& event) {
        auto self = weak.lock();
        if (self && self->client_) self->client_->send(event);
    };
    actions.toggleStats = [weak] {
        if (auto self = weak.lock()) self->toggleStats();
    };
    actions.closeWindow = [weak] {
        if (auto self = weak.lock(); self && self->window_) self->window_->close();
    };
    actions.toggleFullScreen = [weak] {
        if (auto self = weak.lock()) self->toggleFullScreen();
    };
    actions.capsLock = defaultCapsLock();
    keys_ = std::make_unique<KeyCapture>(window_, defaultKeyMap(), std::move(actions));
    keys_->install();
    // The cast relies on makeAccessory() having stored a QualityMenu in qualityMenu_.
    static_cast<QualityMenu*>(qualityMenu_)->onPopup = [weak] {
        if (auto self = weak.lock(); self && self->keys_) self->keys_->releaseKeys();
    };

    window_->shouldClose = [weak] {
        auto self = weak.lock();
        // With the controller gone there is nobody left to ask, so the window may close.
        return !self || self->windowShouldClose();
    };
    window_->willClose = [weak] {
        if (auto self = weak.lock()) self->windowWillClose();
    };
    window_->activationChanged = [weak](bool active) {
        auto self = weak.lock();
        if (!self) return;
        active ? self->windowDidBecomeKey() : self->windowDidResignKey();
    };
    // Comes after activationChanged is set: a report without a handler would still change active_,
    // and that activation would be lost.
    window_->followFocus();

    // Has no parent to delete it: stopInputAndTimer() stops it and the destructor disposes of it.
    auto* timer = new QTimer;
    timer->setInterval(500);
    QObject::connect(timer, &QTimer::timeout, timer, [weak] {
        if (auto self = weak.lock()) self->updateStats();
    });
    timer->start();
    statsTimer_ = timer;
}

// Sends a picture the same way as the client's image callback. The conversion runs on the calling
// thread and no lock guards the converter, so calls must not overlap with that callback.
void ViewerWindowController::handOff(const PictureRef& picture, const FrameTiming& timing) {
    Handoff::receive(handoff_, weak_from_this(), picture, timing);
}

void ViewerWindowController::presentPending() {
    // Cleared before the frame is taken. Cleared afterwards, a frame stored between the two steps
    // would find the flag still set and wait with nothing posted to show it.
    handoff_->scheduled.set(false);
    auto frame = handoff_->pending.withLock([](auto& pending) { return std::exchange(pending, std::nullopt); });
    // The slot is empty when the previous call already took the frame for which this one was
    // posted.
    if (!frame || closing_) return;
    const FrameTiming timing = frame->second;
    const uint64_t presentUs = Clock::nowUs();
    remoteView_->show(std::move(frame->first));
    // Taken once the view has painted and flushed the picture: the time it reached the screen.
    const uint64_t shownUs = Clock::nowUs();
    if (client_) client_->stats()->addFrame(timing, shownUs, session_ ? session_->clockOffset() : 0);
    if (frameLog_) frameLog_->add(timing, presentUs, shownUs);
    // Only the first frame after opening, or after a new choice of quality, sizes the window; the
    // ones that follow leave the user's own size alone.
    if (!sizedToVideo_) {
        sizedToVideo_ = true;
        fit(QSize(timing.width, timing.height));
    }
}

// Fits a video, in pixels, into an area in Qt's units: 40 units of height and 3% of the width stay
// free, and nothing is enlarged. In 2560 × 1120 at scale 1, a 2560 × 1440 video gets min(1080 /
// 1440, 0.97, 1) = 0.75 and so 1920 × 1080; at scale 2 it fits unshrunk as 1280 × 720. Both sides
// of the video must be above zero, since they divide.
QSize ViewerWindowController::fittedContentSize(QSizeF video, QRectF available, qreal scale) {
    if (scale <= 0) scale = 1;
    const double w = video.width() / scale;
    const double h = video.height() / scale;
    const double k = std::min({(available.height() - 40) / h, available.width() * 0.97 / w, 1.0});
    return QSize(static_cast<int>(std::floor(w * k)), static_cast<int>(std::floor(h * k)));
}

// Sizes and centres the window for a video given in pixels, then ties its shape to the video.
// Without a screen, or with an empty video size, the window stays as it is.
void ViewerWindowController::fit(QSize video) {
    if (!window_) return;
    QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
    if (!screen || video.width() <= 0 || video.height() <= 0) return;
    const QRect available = screen->availableGeometry();
    QWidget* container = remoteView_->parentWidget();
    // The control row sits above the picture inside the window: the picture gets what is left.
    const int extra = std::max(0, window_->height() - container->height());
    QRectF area(available);
    area.setHeight(area.height() - extra);
    QSize content = fittedContentSize(QSizeF(video), area, screen->devicePixelRatio());
    // An area no more than 40 high leaves nothing for the picture; the size is then zero or
    // negative, and isEmpty() covers both.
    if (content.isEmpty()) return;
    // The picture area's minimum must not keep a small screen's picture from fitting.
    container->setMinimumSize(std::min(480, content.width()), std::min(300, content.height()));
    window_->resize(content.width(), content.height() + extra);
    // Centred by its outer frame, as move() places the frame's corner and not that of the content.
    QRect frame = window_->frameGeometry();
    frame.moveCenter(available.center());
    window_->move(frame.topLeft());
    // Remembered because the shape has to be set again when the window returns from full screen.
    aspect_ = Aspect{video, extra};
    applyAspect();
}

void ViewerWindowController::applyAspect() {
    // There is no shape to keep before fit() has run, and in full screen the window takes the
    // screen's shape.
    if (!window_ || !aspect_ || window_->isFullScreen()) return;
    setWindowAspect(window_->windowHandle(), aspect_->video.width(), aspect_->video.height(), aspect_->rowHeight);
}

// Qt reads "[*]" in a window title as the place of the modified mark and shows a doubled one
// literally: "a[*]" goes in as "a[*][*]" and reads "a[*]" again.
QString ViewerWindowController::literalTitle(const QString& text) {
    QString title = text;
    title.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
    return title;
}

// Takes in the host's description of itself. The name and canControl count only when present and
// of the right type, and a message that is no JSON object changes nothing.
void ViewerWindowController::hostInfo(const nlohmann::json& info) {
    if (!info.is_object()) return;
    auto name = info.find("name");
    if (name != info.end() && name->is_string() && session_) {
        const std::string text = name->get<std::string>();
        session_->peerName.set(text);
        if (window_) {
            window_->setWindowTitle(literalTitle(QString::fromStdString(text + " · " + formatDeviceId(session_->peerId))));
        }
        session_->engine().setHostName(session_->peerId, text);
    }
    if (session_ && session_->files) session_->files->peerSupport.set(HostInfo::takesFiles(info));
    updateFileButtons();
    auto control = info.find("canControl");
    // Only an explicit false means view only; a missing field does not. Once viewOnly_ is set,
    // updateStats() no longer writes over this notice.
    if (control != info.end() && control->is_boolean() && !control->get<bool>()) {
        viewOnly_ = true;
        setStatus(QString::fromUtf8(kViewOnly));
    }
}

QString ViewerWindowController::statusText() const { return status_->text(); }

void ViewerWindowController::setStatus(const QString& text) {
    if (status_->text() != text) status_->setText(text);
}

void ViewerWindowController::updateStats() {
    if (!client_) return;
    const ViewerStatsSnapshot snap = client_->stats()->snapshot();
    const std::string path = viewerPathText(session_ ? session_->path() : std::nullopt);
    // The view-only notice and the message of an ended session stay in place; otherwise the line
    // is written anew at each tick.
    if (!viewOnly_ && !closing_ && window_) {
        setStatus(QString::fromStdString(viewerStatusLine(path, snap, UpdateNotice::readyVersion)));
    }
    if (showStats_) {
        hud_->setText(QString::fromStdString(viewerPanelText(snap, path, session_ ? session_->srtt() : 0)));
        static_cast<ViewerContainer*>(remoteView_->parentWidget())->placeOverlays();
    }
}

void ViewerWindowController::toggleFullScreen() {
    if (!window_) return;
    if (!window_->isFullScreen()) {
        window_->showFullScreen();
        return;
    }
    window_->showNormal();
    // Qt wrote the size hints anew as it restored the geometry.
    applyAspect();
    // Hints that Qt writes after this function has returned would undo the call above, so the
    // shape is set once more from the event loop.
    QTimer::singleShot(0, window_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->applyAspect();
    });
}

void ViewerWindowController::toggleStats() {
    showStats_ = !showStats_;
    hud_->setVisible(showStats_);
    // Keeps the button in step when the shortcut did the toggling. setChecked() does not emit
    // clicked, so this does not toggle again.
    statsButton_->setChecked(showStats_);
    // Fills the panel at once: while hidden it gets no new text, and the next tick may be half a
    // second away.
    updateStats();
}

// With a client, the message goes to the session that client refers to and is dropped if that one
// is gone; session_ serves only when there is no client.
void ViewerWindowController::sendReliable(uint8_t type, Bytes body) {
    auto session = client_ ? client_->session().lock() : session_;
    if (session) session->sendReliable(type, std::move(body));
}

Bytes ViewerWindowController::qualitySettings(int index) {
    // An index outside the list takes the nearest entry: -1, a combo box's value for no selection,
    // gives the first.
    const int i = std::clamp(index, 0, static_cast<int>(std::size(kQualities)) - 1);
    const std::string body = nlohmann::json{{"maxLongEdge", kQualities[i].longEdge}}.dump();
    return Bytes(body.begin(), body.end());
}

void ViewerWindowController::qualityChanged(int index) {
    sendReliable(5, qualitySettings(index));
    // The next frame shown fits the window again, even over a size the user has set.
    sizedToVideo_ = false;
}

// Shared by both ways of ending. Without the stop, the next tick could replace the final message
// in the statistics panel with figures.
void ViewerWindowController::stopInputAndTimer() {
    if (keys_) keys_->uninstall();
    if (statsTimer_) static_cast<QTimer*>(statsTimer_.data())->stop();
}

void ViewerWindowController::windowWillClose() {
    if (closing_) return;
    closing_ = true;
    // Whoever drops the controller in onClose must not end it inside this step.
    auto self = shared_from_this();
    // Goes first, while input can still be sent: a key held down at the close would otherwise stay
    // down on the host.
    if (keys_) keys_->releaseKeys();
    stopInputAndTimer();
    removeFileObservers();
    if (session_) {
        // Closed on the engine's queue and not here; the captured reference keeps the session
        // alive until that step runs.
        Engine::queue().post([session = session_] { session->close("Máy điều khiển đã ngắt", true); });
    }
    if (onClose) {
        // Called through a copy, because the handler may replace or clear onClose while it runs.
        auto callback = onClose;
        callback();
    }
}

// Shows the reason over the last picture and closes the window after kCloseDelay. As closing_ is
// already set by then, windowWillClose() returns at once: onClose is not called and the session is
// not closed again.
void ViewerWindowController::sessionEnded(const std::string& reason) {
    if (closing_) return;
    closing_ = true;
    stopInputAndTimer();
    canControl_ = false;
    if (keys_) keys_->canControl = false;
    sendFilesButton_->setEnabled(false);
    pullFilesButton_->setEnabled(false);
    // Nothing left to confirm: the session is gone.
    if (closeQuestion_) closeQuestion_->close();
    hud_->setText(QString::fromStdString("Đã ngắt: " + reason));
    // Shown even if the user has hidden the statistics, since it now carries the reason.
    hud_->show();
    static_cast<ViewerContainer*>(remoteView_->parentWidget())->placeOverlays();
    setStatus(QString::fromUtf8("Đã ngắt"));
    // Held until then: the shell lets go of the controller right after this call.
    QTimer::singleShot(kCloseDelay, qApp, [self = shared_from_this()] {
        if (self->window_) self->window_->close();
    });
}

// Runs as the window becomes active, so text copied in another program is sent before the user can
// paste it on the host.
void ViewerWindowController::windowDidBecomeKey() {
    if (closing_ || !clipboard_) return;
    if (auto text = clipboard_->textToSend()) sendReliable(4, Bytes(text->begin(), text->end()));
}

// Once the focus is gone, the key-up events go to another window: without this, the Alt of an
// Alt+Tab would stay down on the host. When closing, the keys have been dealt with already.
void ViewerWindowController::windowDidResignKey() {
    if (keys_ && !closing_) keys_->releaseKeys();
}

}  // namespace pelix
