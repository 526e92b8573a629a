/*
 * Builds the form, status line, recent list and footer, then keeps their visibility and enabled
 * state in step with what the owner sets. Edits and clicks leave as signals, and the owner answers
 * through the setters, which write widgets directly. Whether a connection may start is decided in
 * canConnect from connecting_, gate_ and the text of the two fields; the button's enabled state
 * and the Return key both go through it. Code that changes one of those four inputs must be
 * followed by refreshConnect, or the button shows a stale state.
 */
#include "app/ui/remote_panel.h"

#include "app/ui/glass_icon_button.h"
#include "app/ui/input_box.h"
#include "app/ui/recent_hosts.h"
#include "app/ui/styled_button.h"
#include "app/ui/symbol_view.h"
#include "app/ui/theme.h"
#include "app/ui/typed_device_id.h"
#include "app/ui/update_area.h"
#include "core/wire/device_id.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace pelix::ui {

namespace {

// A check box that does not flip itself: a click asks for the other state and the owner decides.
class RequestCheckBox : public QCheckBox {
public:
    RequestCheckBox(const QString& text, std::function<void(bool)> request, QWidget* parent)
        : QCheckBox(text, parent), request_(std::move(request)) {}

protected:
    // Qt calls this on a user's click to advance the state. The base version is not called, so the
    // box keeps its state and only the opposite value is sent out: a click on an unchecked box
    // requests true and leaves it unchecked until the owner calls setChecked.
    void nextCheckState() override { request_(!isChecked()); }

private:
    std::function<void(bool)> request_;
};

// The padding sits inside the returned box, so hiding the box removes the gap along with the
// content. Spacing added to the outer column would stay behind as an empty strip. The layout makes
// `content` a child of the box, whatever parent it had before.
QWidget* padded(QWidget* content, int top, int bottom, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, top, 0, bottom);
    layout->setSpacing(0);
    layout->addWidget(content);
    return box;
}

// A widget laid out `outset` pixels wider than its column on both sides: the recent hosts' rows
// reach beyond the column's edges with their hover highlight while their content lines up with the
// form above.
class OutsetItem : public QWidgetItem {
public:
    OutsetItem(QWidget* widget, int outset) : QWidgetItem(widget), outset_(outset) {}
    // The panel is 460 wide with margins of 30, so the column is 400 wide. With an outset of 8 the
    // widget gets 416, starting at x = 22.
    void setGeometry(const QRect& rect) override { QWidgetItem::setGeometry(rect.adjusted(-outset_, 0, outset_, 0)); }
    QSize sizeHint() const override { return narrower(QWidgetItem::sizeHint()); }
    QSize minimumSize() const override { return narrower(QWidgetItem::minimumSize()); }

private:
    // The hints are reduced by what setGeometry adds back, so the column reserves only its own
    // share: a widget that wants 416 reports 400. The floor at 0 keeps a very narrow widget from
    // giving a negative, invalid size.
    QSize narrower(QSize size) const { return QSize(std::max(0, size.width() - 2 * outset_), size.height()); }
    int outset_;
};

// Check-box texts are fixed, but a "&" in them would still be read as a mnemonic.
QString literal(QString text) { return text.replace(u'&', QStringLiteral("&&")); }

}  // namespace

bool RemotePanel::canConnect(bool connecting, const std::optional<QString>& updateGate, const QString& targetId,
                             const QString& targetPassword) {
    if (connecting) return false;
    // Presence alone blocks connecting; a gate holding an empty string blocks too.
    if (updateGate) return false;
    if (!parseDeviceId(targetId.toStdString())) return false;
    // The password is tested only for being empty and is not trimmed, so a single space counts as
    // a password.
    return !targetPassword.isEmpty();
}

RemotePanel::RemotePanel(QWidget* parent) : QWidget(parent) {
    setFixedWidth(460);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Theme::windowBackground());
    // Children inherit this palette. The cancel button has the soft style, which takes both its
    // label colour and its fill from WindowText.
    pal.setColor(QPalette::WindowText, Theme::primaryLabel());
    setPalette(pal);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(30, 28, 30, 14);
    column->setSpacing(0);

    // 1. Header.
    column->addWidget(plainLabel("Điều khiển máy khác", Theme::font(21, QFont::Bold), Theme::primaryLabel(), this));
    column->addSpacing(4);
    auto* sub = plainLabel("Nhập mã máy và mật khẩu đang hiện trên máy cần điều khiển.", Theme::font(12.5),
                           Theme::secondaryLabel(), this);
    sub->setWordWrap(true);
    column->addWidget(sub);
    column->addSpacing(22);

    // 2. Form.
    column->addWidget(plainLabel("Mã máy", Theme::font(12, QFont::Medium), Theme::secondaryLabel(), this));
    column->addSpacing(6);
    id_ = new QLineEdit(this);
    id_->setPlaceholderText("123 456 789");
    id_->setFont(Theme::digitsFont(17, QFont::Medium));
    // Connected before the panel's own textChanged handler below, which passes on only text that
    // is already in formatted shape.
    keepTypedDeviceIdFormatted(id_);
    column->addWidget(new InputBox("desktopcomputer", id_, this));
    column->addSpacing(14);
    column->addWidget(plainLabel("Mật khẩu", Theme::font(12, QFont::Medium), Theme::secondaryLabel(), this));
    column->addSpacing(6);
    password_ = new QLineEdit(this);
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText("Mật khẩu của máy đó");
    password_->setFont(Theme::font(15));
    column->addWidget(new InputBox("key", password_, this));
    column->addSpacing(16);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    remember_ = new QCheckBox(literal("Nhớ mật khẩu"), this);
    remember_->setFont(Theme::font(12.5));
    buttons->addWidget(remember_);
    buttons->addStretch();
    cancel_ = new StyledButton(SoftButtonStyle{}, "Huỷ", this);
    buttons->addWidget(cancel_);
    connect_ = new StyledButton(PrimaryButtonStyle{}, "Kết nối", this);
    connect_->setSymbol("arrow.right", true);
    // The primary style adds a margin of 18 on each side of the content, so a content minimum of
    // 60 gives a button at least 96 wide.
    connect_->setMinimumContentWidth(96 - 2 * 18);
    buttons->addWidget(connect_);
    column->addLayout(buttons);

    auto* gate = new QWidget(this);
    auto* gateRow = new QHBoxLayout(gate);
    gateRow->setContentsMargins(0, 0, 0, 0);
    gateRow->setSpacing(7);
    gateRow->addWidget(new SymbolView("arrow.down.circle.fill", 15, Theme::brand(), gate), 0, Qt::AlignTop);
    gateText_ = plainLabel("", Theme::font(12.5), Theme::secondaryLabel(), gate);
    gateText_->setWordWrap(true);
    gateRow->addWidget(gateText_, 1);
    gateRow_ = padded(gate, 12, 0, this);
    column->addWidget(gateRow_);

    // 3. Status line.
    auto* status = new QWidget(this);
    auto* statusRow = new QHBoxLayout(status);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(7);
    spinner_ = new Spinner(16, Theme::secondaryLabel(), status);
    statusMark_ = new SymbolView("info.circle.fill", 15, Theme::secondaryLabel(), status);
    statusText_ = plainLabel("", Theme::font(12.5), Theme::secondaryLabel(), status);
    statusText_->setWordWrap(true);
    statusText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusRow->addWidget(spinner_, 0, Qt::AlignTop);
    statusRow->addWidget(statusMark_, 0, Qt::AlignTop);
    statusRow->addWidget(statusText_, 1);
    statusRow_ = padded(status, 12, 0, this);
    column->addWidget(statusRow_);

    // 4. Recent hosts.
    recent_ = new RecentHostsSection({}, {}, this);
    auto* recentBox = new QWidget(this);
    auto* recentLayout = new QVBoxLayout(recentBox);
    recentLayout->setContentsMargins(0, 24, 0, 0);
    recentLayout->addWidget(recent_);
    // Unlike addWidget, addItem does not reparent the widget, so recentBox has to be created as a
    // child of the panel. The layout takes ownership of the item itself.
    column->addItem(new OutsetItem(recentBox, RecentHostsSection::kRowOutset));

    // 5, 6. Footer at the bottom.
    column->addStretch(1);
    column->addSpacing(16);
    auto* divider = new QWidget(this);
    divider->setFixedHeight(1);
    divider->setAutoFillBackground(true);
    QPalette dp = divider->palette();
    dp.setColor(QPalette::Window, Theme::separator());
    divider->setPalette(dp);
    column->addWidget(divider);
    column->addSpacing(10);
    auto* footer = new QHBoxLayout;
    footer->setSpacing(18);
    launchAtLogin_ = new RequestCheckBox(literal("Mở cùng máy"), [this](bool on) { emit launchAtLoginRequested(on); }, this);
    launchAtLogin_->setToolTip(plainToolTip("Tự chạy Pelix Remote khi đăng nhập, lúc nào cũng nhận kết nối"));
    keepAwake_ = new RequestCheckBox(literal("Không cho máy ngủ"), [this](bool on) { emit keepAwakeRequested(on); }, this);
    keepAwake_->setToolTip(plainToolTip("Giữ máy thức để lúc nào cũng điều khiển từ xa được (tốn pin hơn)"));
    for (QCheckBox* box : {launchAtLogin_, keepAwake_}) {
        box->setFont(Theme::font(12));
        footer->addWidget(box);
    }
    footer->addStretch();
    column->addLayout(footer);

    // Edits go to the owner; Return moves on or connects.
    connect(id_, &QLineEdit::textChanged, this, [this](const QString& text) {
        // Text that formatting would still change is held back, so the owner never receives a
        // half-formatted code. The signal goes out once the field holds the formatted text.
        if (formatTypedDeviceId(text) == text) emit targetIdEdited(text);
    });
    connect(password_, &QLineEdit::textChanged, this, &RemotePanel::targetPasswordEdited);
    // toggled also fires when setForm changes the box, not just on a click; textChanged does the
    // same for the two fields.
    connect(remember_, &QCheckBox::toggled, this, &RemotePanel::rememberPasswordEdited);
    // The machine-code field keeps Return for moving on; anywhere else it reaches keyPressEvent.
    id_->installEventFilter(this);
    // The click takes the same checked path as the Return key.
    connect(connect_, &QAbstractButton::clicked, this, &RemotePanel::connectIfAllowed);
    connect(cancel_, &QAbstractButton::clicked, this, &RemotePanel::cancelClicked);
    // Slots run in the order they were connected, so the button is refreshed after the edit
    // signals above have gone out.
    for (QLineEdit* field : {id_, password_}) connect(field, &QLineEdit::textChanged, this, &RemotePanel::refreshConnect);

    // The starting state is set last because these setters use the buttons, rows and labels
    // created above, and refreshConnect reads both fields.
    setConnecting(false);
    setUpdateGate(std::nullopt);
    setStatus({}, false);
}

// Only values that differ are written. When the owner echoes an edit back, the comparison finds
// them equal, which ends the round trip and leaves the caret and selection where the user has
// them; setText would move the caret to the end. A value that does differ comes back out through
// the edited signals.
void RemotePanel::setForm(const QString& targetId, const QString& targetPassword, bool rememberPassword) {
    if (id_->text() != targetId) id_->setText(targetId);
    if (password_->text() != targetPassword) password_->setText(targetPassword);
    if (remember_->isChecked() != rememberPassword) remember_->setChecked(rememberPassword);
    refreshConnect();
}

void RemotePanel::setConnecting(bool connecting) {
    connecting_ = connecting;
    cancel_->setVisible(connecting);
    // The spinner and the mark take turns in the same place. Both lie inside statusRow_, so
    // neither is seen while the status text is empty.
    spinner_->setVisible(connecting);
    statusMark_->setVisible(!connecting);
    refreshConnect();
}

void RemotePanel::setUpdateGate(std::optional<QString> gate) {
    // Stored before refreshConnect, which reads gate_ through connectEnabled.
    gate_ = std::move(gate);
    gateRow_->setVisible(gate_.has_value());
    gateText_->setText(gate_.value_or(QString()));
    refreshConnect();
}

void RemotePanel::setStatus(const QString& text, bool isError) {
    statusIsError_ = isError;
    // An empty text hides the whole row, including its 12 pixels of padding above.
    statusRow_->setVisible(!text.isEmpty());
    statusText_->setText(text);
    setTextColor(statusText_, isError ? Theme::danger() : Theme::secondaryLabel());
    statusMark_->setSymbol(isError ? "exclamationmark.circle.fill" : "info.circle.fill",
                           isError ? Theme::danger() : Theme::secondaryLabel());
}

// setChecked does not pass through nextCheckState, so setting the boxes here sends no request back
// to the owner.
void RemotePanel::setSwitches(bool launchAtLogin, bool keepAwake) {
    launchAtLogin_->setChecked(launchAtLogin);
    keepAwake_->setChecked(keepAwake);
}

bool RemotePanel::connectEnabled() const { return canConnect(connecting_, gate_, id_->text(), password_->text()); }
// isHidden reports the row's own flag, so the answer is right even before the window is shown;
// isVisible would be false until then.
bool RemotePanel::showsStatus() const { return !statusRow_->isHidden(); }
QString RemotePanel::statusText() const { return statusText_->text(); }
QString RemotePanel::statusSymbol() const { return connecting_ ? QString() : statusMark_->symbol(); }
bool RemotePanel::showsUpdateNote() const { return !gateRow_->isHidden(); }

void RemotePanel::refreshConnect() { connect_->setEnabled(connectEnabled()); }

// Qt marks Enter on the keypad with KeypadModifier, so that key is expected to carry it. The
// modifiers are compared for equality: Shift+Return or Ctrl with keypad Enter does not count.
bool RemotePanel::isDefaultKey(const QKeyEvent* event) {
    return (event->key() == Qt::Key_Return && event->modifiers() == Qt::NoModifier) ||
           (event->key() == Qt::Key_Enter && event->modifiers() == Qt::KeypadModifier);
}

// Checked again here because a Return key press never goes through the button, so its disabled
// state would not stop it.
void RemotePanel::connectIfAllowed() {
    if (connectEnabled()) emit connectClicked();
}

// Receives keys that the focused child left unhandled. Other keys go to the base class, which lets
// them travel on to the parent. A default key ends here even when the form does not allow
// connecting.
void RemotePanel::keyPressEvent(QKeyEvent* event) {
    if (!isDefaultKey(event)) return QWidget::keyPressEvent(event);
    connectIfAllowed();
}

bool RemotePanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == id_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Modifiers are ignored here, so Shift+Return moves on as well. Returning true keeps the
        // event from the field; otherwise it could climb to keyPressEvent and connect straight
        // from the code field.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            password_->setFocus();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void RemotePanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only the first show moves the focus; when the panel is hidden and shown again, the focus
    // stays where the user left it.
    if (focusedOnce_) return;
    focusedOnce_ = true;
    // On the next turn of the loop, once the window is up.
    QTimer::singleShot(0, this, [this] { id_->setFocus(); });
}

}  // namespace pelix::ui
