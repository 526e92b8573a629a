/*
 * Builds a window of two panels side by side under a menu bar and routes its commands. Menu
 * entries act on the window, go to the focused line edit, or leave as signals for the owner. A
 * close event is refused and turned into putAway, which asks trayShown whether to hide or to
 * minimise. The list of windows comes from the otherWindows callback and is rebuilt as its menu
 * opens; both callbacks may stay unset.
 */
#include "app/ui/main_window.h"

#include "app/ui/brand_mark.h"
#include "app/ui/remote_panel.h"
#include "app/ui/status_badge.h"
#include "app/ui/this_machine_panel.h"
#include "core/support/version.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QWindow>

namespace pelix::ui {

namespace {

// The edit commands go to the focused text field of the window, as the platform's first
// responder would route them.
template <class Command>
void onFocusedField(Command command) {
    // The cast gives null when nothing has focus or the focused widget is not a line edit; the
    // command then does nothing.
    if (auto* field = qobject_cast<QLineEdit*>(QApplication::focusWidget())) (field->*command)();
}

// The title as the window shows it: Qt reads "[*]" in a title as a placeholder, and the shown
// title is the platform window's.
QString shownTitle(const QWidget* window) {
    // There is no platform handle until the native window has been created; until then the title
    // set on the widget stands in.
    if (const QWindow* handle = window->windowHandle()) return handle->title();
    return window->windowTitle();
}

// A minimised window has to be restored first, because show() alone leaves it minimised. Raising
// changes the stacking order, and activating asks for the keyboard focus.
void bringToFront(QWidget* window) {
    if (window->isMinimized()) window->showNormal();
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Pelix Remote"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* content = new QWidget(this);
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    thisMachine_ = new ThisMachinePanel(content);
    remote_ = new RemotePanel(content);
    row->addWidget(thisMachine_);
    row->addWidget(remote_);
    for (QWidget* panel : {static_cast<QWidget*>(thisMachine_), static_cast<QWidget*>(remote_)}) panel->setMinimumHeight(540);
    // The window takes the size its content asks for, smaller as well as larger (a card that
    // goes gives its height back), and cannot be resized by hand: the content is held at its
    // size hint, and so is the window around it with its menu bar.
    row->setSizeConstraint(QLayout::SetFixedSize);
    setCentralWidget(content);
    buildMenus();
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

void MainWindow::buildMenus() {
    QMenuBar* bar = menuBar();
    // Adds one entry and connects it with this window as the context, so the connection ends with
    // the window. An empty key leaves the entry without a shortcut.
    auto add = [this](QMenu* menu, const QString& text, auto slot, const QKeySequence& key = {}) {
        QAction* action = menu->addAction(text);
        if (!key.isEmpty()) action->setShortcut(key);
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, this, slot);
        return action;
    };
    QMenu* app = bar->addMenu(QStringLiteral("Pelix Remote"));
    add(app, "Giới thiệu Pelix Remote", [this] { showAbout(); });
    add(app, "Kiểm tra cập nhật…", [this] { emit checkForUpdatesRequested(); });
    add(app, "Mở thư mục tệp nhận được", [this] { emit openReceivedFolderRequested(); });
    app->addSeparator();
    add(app, "Ẩn Pelix Remote", [this] { putAwayAll(); }, QKeySequence(Qt::CTRL | Qt::Key_H));
    app->addSeparator();
    add(app, "Thoát Pelix Remote", [this] { emit quitRequested(); }, QKeySequence(Qt::CTRL | Qt::Key_Q));

    QMenu* edit = bar->addMenu(QStringLiteral("Sửa"));
    add(edit, "Hoàn tác", [] { onFocusedField(&QLineEdit::undo); }, QKeySequence(Qt::CTRL | Qt::Key_Z));
    edit->addSeparator();
    add(edit, "Cắt", [] { onFocusedField(&QLineEdit::cut); }, QKeySequence(Qt::CTRL | Qt::Key_X));
    add(edit, "Chép", [] { onFocusedField(&QLineEdit::copy); }, QKeySequence(Qt::CTRL | Qt::Key_C));
    add(edit, "Dán", [] { onFocusedField(&QLineEdit::paste); }, QKeySequence(Qt::CTRL | Qt::Key_V));
    add(edit, "Chọn hết", [] { onFocusedField(&QLineEdit::selectAll); }, QKeySequence(Qt::CTRL | Qt::Key_A));

    QMenu* window = bar->addMenu(QStringLiteral("Cửa sổ"));
    add(window, "Thu nhỏ", [this] { showMinimized(); }, QKeySequence(Qt::CTRL | Qt::Key_M));
    add(window, "Đóng", [this] { close(); }, QKeySequence(Qt::CTRL | Qt::Key_W));
    add(window, "Cửa sổ chính", [this] { showAndRaise(); }, QKeySequence(Qt::CTRL | Qt::Key_0));
    window->addSeparator();
    // listWindows appends below the separator just added, so fixed entries have to be added before
    // this point.
    windowMenu_ = window;
    connect(window, &QMenu::aboutToShow, this, &MainWindow::listWindows);
}

// Drops null entries, this window and hidden ones. A minimised window still counts as shown,
// because isHidden() is false for it, so it stays in the menu and can be restored from there.
std::vector<QWidget*> MainWindow::shownOtherWindows() const {
    std::vector<QWidget*> shown;
    if (!otherWindows) return shown;
    for (QWidget* window : otherWindows()) {
        if (window && window != this && !window->isHidden()) shown.push_back(window);
    }
    return shown;
}

void MainWindow::listWindows() {
    // Removes just the entries an earlier call added, which leaves the fixed ones alone.
    // removeAction takes an entry out of the menu without destroying it, hence the separate
    // delete.
    for (QAction* item : windowItems_) {
        windowMenu_->removeAction(item);
        delete item;
    }
    windowItems_.clear();
    std::vector<QWidget*> windows = shownOtherWindows();
    windows.insert(windows.begin(), this);
    for (QWidget* window : windows) {
        QAction* item = windowMenu_->addAction(menuText(shownTitle(window)));
        // A window can be destroyed while its entry still stands in the menu. The guarded pointer
        // is then null and the click does nothing.
        QPointer<QWidget> target(window);
        connect(item, &QAction::triggered, this, [target] {
            if (target) bringToFront(target);
        });
        windowItems_.push_back(item);
    }
}

void MainWindow::showAbout() {
    // exec() blocks until the box is closed, so the box can live on the stack.
    QMessageBox box(this);
    box.setWindowTitle(QStringLiteral("Giới thiệu Pelix Remote"));
    box.setTextFormat(Qt::PlainText);
    box.setText(QStringLiteral("Pelix Remote"));
    box.setInformativeText(QString::fromStdString(appVersionLabel()));
    box.setIconPixmap(QPixmap::fromImage(BrandMark::shippedArtwork()).scaled(64, 64, Qt::KeepAspectRatio,
                                                                             Qt::SmoothTransformation));
    box.exec();
}

void MainWindow::showAndRaise() { bringToFront(this); }

void MainWindow::putAway() {
    // An unset trayShown counts as no tray item, so the window is minimised and stays reachable
    // from the task bar.
    if (trayShown && trayShown()) {
        hide();
    } else {
        showMinimized();
    }
}

void MainWindow::putAwayAll() {
    for (QWidget* window : shownOtherWindows()) window->showMinimized();
    putAway();
}

// The window frame's close button and the "Đóng" entry both arrive here, since close() sends the
// same event.
void MainWindow::closeEvent(QCloseEvent* event) {
    // The window is kept with its state; the application goes on running.
    event->ignore();
    putAway();
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    // Other keys go on to the base class. The default key ends here, whether or not
    // connectIfAllowed starts anything.
    if (!RemotePanel::isDefaultKey(event)) return QMainWindow::keyPressEvent(event);
    remote_->connectIfAllowed();
}

}  // namespace pelix::ui
