#pragma once

#include <QString>
#include <QWidget>

#include <optional>

class QCheckBox;
class QKeyEvent;
class QLabel;
class QLineEdit;

namespace pelix::ui {

class InputBox;
class RecentHostsSection;
class Spinner;
class StyledButton;
class SymbolView;

// The right column of the main window: connect to another machine by its code and password,
// the status of the last attempt, the recent hosts and two application-wide switches.
//
// The form's fields are the model's: edits leave as signals and the owner writes the model's values
// back with setForm. The two footer switches never change by themselves: a click asks for the new
// value and the box shows whatever the owner sets afterwards, so a refused change springs back.
class RemotePanel : public QWidget {
    Q_OBJECT
public:
    explicit RemotePanel(QWidget* parent = nullptr);

    // Whether the connect button is enabled and Return in the password field connects.
    static bool canConnect(bool connecting, const std::optional<QString>& updateGate, const QString& targetId,
                           const QString& targetPassword);

    void setForm(const QString& targetId, const QString& targetPassword, bool rememberPassword);
    void setConnecting(bool connecting);
    void setUpdateGate(std::optional<QString> gate);
    void setStatus(const QString& text, bool isError);
    void setSwitches(bool launchAtLogin, bool keepAwake);

    RecentHostsSection* recent() const { return recent_; }
    QLineEdit* idField() const { return id_; }
    QLineEdit* passwordField() const { return password_; }
    StyledButton* connectButton() const { return connect_; }
    StyledButton* cancelButton() const { return cancel_; }
    QCheckBox* launchAtLoginBox() const { return launchAtLogin_; }
    QCheckBox* keepAwakeBox() const { return keepAwake_; }
    bool connectEnabled() const;
    bool showsStatus() const;
    QString statusText() const;
    QString statusSymbol() const;  // empty while the spinner turns
    bool showsUpdateNote() const;

    // The connect button is the window's default button: Return, or Enter on the keypad, that no
    // control took connects when the form allows it. The machine-code field keeps Return for moving
    // on to the password.
    static bool isDefaultKey(const QKeyEvent* event);
    void connectIfAllowed();

signals:
    void targetIdEdited(const QString& text);
    void targetPasswordEdited(const QString& text);
    void rememberPasswordEdited(bool remember);
    void connectClicked();
    void cancelClicked();
    void launchAtLoginRequested(bool on);
    void keepAwakeRequested(bool on);

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refreshConnect();

    QLineEdit* id_;
    QLineEdit* password_;
    QCheckBox* remember_;
    StyledButton* connect_;
    StyledButton* cancel_;
    QWidget* gateRow_;
    QLabel* gateText_;
    QWidget* statusRow_;
    Spinner* spinner_;
    SymbolView* statusMark_;
    QLabel* statusText_;
    RecentHostsSection* recent_;
    QCheckBox* launchAtLogin_;
    QCheckBox* keepAwake_;
    bool connecting_ = false;
    bool statusIsError_ = false;
    std::optional<QString> gate_;
    bool focusedOnce_ = false;
};

}  // namespace pelix::ui
