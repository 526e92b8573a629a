#pragma once

#include <QMainWindow>

#include <functional>

namespace pelix::ui {

class RemotePanel;
class ThisMachinePanel;

// The application's one ordinary window: this machine's panel on the left, the connect panel on
// the right, 760 wide and as tall as its content needs (at least 540), and the main menu as its
// menu bar, whose Ctrl shortcuts act only while this window is active.
//
// Closing it (or "Ẩn Pelix Remote") only hides it while the tray item shows, and minimises it
// otherwise, so that this machine never runs without a visible sign; the owner keeps the one
// instance for the life of the process and brings it back with showAndRaise. It shows what it is given; what the menu asks for leaves as
// signals.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

    ThisMachinePanel* thisMachine() const { return thisMachine_; }
    RemotePanel* remote() const { return remote_; }

    // Shows the window (as it was left), brings it to the front and makes it the active window.
    void showAndRaise();
    // Hides the window when the tray item shows, else minimises it.
    void putAway();

    // Whether the tray item shows now; the owner sets it. Without it the window only minimises.
    std::function<bool()> trayShown;

signals:
    void checkForUpdatesRequested();
    void openReceivedFolderRequested();
    void quitRequested();

protected:
    void closeEvent(QCloseEvent* event) override;
    // Return that no control took, outside the connect panel, still reaches its default button.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void buildMenus();
    void showAbout();

    ThisMachinePanel* thisMachine_;
    RemotePanel* remote_;
};

}  // namespace pelix::ui
