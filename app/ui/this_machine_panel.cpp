/*
 * Builds the blue side panel that shows this machine's code and password, the service status,
 * cards for current events and call-outs for permissions still to be granted. The constructor
 * stacks these parts in one column, wrapping most of them in slots that carry the gap above them,
 * and the setters then show or hide slots and fill in texts. Button clicks leave as signals,
 * except for the copy buttons, which write to the clipboard and show a checkmark for a moment. The
 * labels themselves hold the code and password, so copying reads back what is on display.
 */
#include "app/ui/this_machine_panel.h"

#include "app/ui/brand_mark.h"
#include "app/ui/glass_icon_button.h"
#include "app/ui/host_cards.h"
#include "app/ui/server_pill.h"
#include "app/ui/styled_button.h"
#include "app/ui/symbol_view.h"
#include "app/ui/theme.h"
#include "app/ui/update_area.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

namespace pelix::ui {

namespace {

// `content` with `top` of room above it; hiding the slot removes both.
QWidget* slot(QWidget* content, int top, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    // The gap belongs to the slot and not to the outer column, whose spacing is 0. A hidden slot
    // takes no room, so no empty gap stays behind.
    layout->setContentsMargins(0, top, 0, 0);
    layout->setSpacing(0);
    // The layout makes the slot the parent of the content, whatever parent the content was created
    // with.
    layout->addWidget(content);
    return box;
}

void setTopPadding(QWidget* slotWidget, int top) { slotWidget->layout()->setContentsMargins(0, top, 0, 0); }

// One line that shrinks its font, down to 0.7 of its size, before the text would be cut.
class FittingLabel : public QLabel {
public:
    // The given font is kept in base_ as the full size. Fitting starts from it each time, so a
    // label that has shrunk can grow again.
    FittingLabel(const QFont& font, QWidget* parent) : QLabel(parent), base_(font) {
        setTextFormat(Qt::PlainText);
        setFont(font);
        setTextInteractionFlags(Qt::TextSelectableByMouse);
        // An ignored width hint lets the layout alone decide the width; a long text would
        // otherwise widen the label instead of shrinking its font.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setTextColor(this, Qt::white);
    }
    void setFittingText(const QString& text) {
        setText(text);
        fit();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        // The width is known only once the layout has run, so the fit is repeated on each resize,
        // not just when the text changes.
        fit();
    }

private:
    // Steps of 1/20 counted in whole numbers: a running sum of 0.05 misses 0.7 by a rounding error.
    void fit() {
        QFont f = base_;
        const double full = base_.pointSizeF();
        // The first size that fits wins. A full size of 24 points is tried as 24, 22.8, 21.6 and
        // so on down to 16.8; if even that is too wide, the loop ends with 16.8 and the text is
        // cut.
        for (int twentieths = 20; twentieths >= 14; --twentieths) {
            f.setPointSizeF(full * twentieths / 20.0);
            if (QFontMetricsF(f).horizontalAdvance(text()) <= width()) break;
        }
        setFont(f);
    }
    QFont base_;
};

QLabel* fieldLabel(const QString& text, QWidget* parent) {
    return plainLabel(text, Theme::font(11, QFont::Medium), Theme::withAlpha(Qt::white, 0.65), parent);
}

}  // namespace

PermissionCallout::PermissionCallout(const QString& title, const QString& detail, std::function<void()> action,
                                     QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(11, 11, 11, 11);
    row->setSpacing(9);
    auto* mark = new SymbolView("exclamationmark.triangle.fill", 15, Theme::warning(), this);
    // Aligned to the top so that the mark stays beside the title when the texts wrap onto more
    // lines.
    row->addWidget(mark, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(7);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* titleLabel = plainLabel(title, Theme::font(12.5, QFont::DemiBold), Qt::white, this);
    titleLabel->setWordWrap(true);
    texts->addWidget(titleLabel);
    auto* detailLabel = plainLabel(detail, Theme::font(11.5), Theme::withAlpha(Qt::white, 0.75), this);
    detailLabel->setWordWrap(true);
    texts->addWidget(detailLabel);
    column->addLayout(texts);
    auto* open = new StyledButton(SolidButtonStyle{Theme::warning(), QColor::fromRgbF(0.25f, 0.17f, 0.0f), 24},
                                  "Mở cài đặt", this);
    // The action is moved into the connection and runs on each click. It must hold a function,
    // since calling an empty std::function throws.
    connect(open, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
    column->addWidget(open, 0, Qt::AlignLeft);
    row->addLayout(column, 1);
}

void PermissionCallout::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::withAlpha(Qt::black, 0.24));
    p.drawRoundedRect(r, 11, 11);
    p.setPen(QPen(Theme::withAlpha(Theme::warning(), 0.45), 1));
    p.setBrush(Qt::NoBrush);
    // A 1-pixel line is centred on its path, so the path is moved in by half a pixel to keep the
    // whole line inside the widget. The corner radius shrinks by the same half, from 11 to 10.5.
    p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 10.5, 10.5);
}

ThisMachinePanel::ThisMachinePanel(QWidget* parent) : QWidget(parent) {
    // With side margins of 24 the column has 252 pixels for its content, which is the width that
    // texts wrap and shrink to.
    setFixedWidth(300);
    setTextColor(this, Qt::white);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 0, 24, 18);
    column->setSpacing(0);

    // 1. The brand.
    auto* brand = new QWidget(this);
    auto* brandRow = new QHBoxLayout(brand);
    brandRow->setContentsMargins(0, 0, 0, 0);
    brandRow->setSpacing(10);
    brandRow->addWidget(new BrandMark(36, brand));
    auto* names = new QVBoxLayout;
    names->setSpacing(1);
    names->addWidget(plainLabel("Pelix Remote", Theme::font(17, QFont::Bold), Qt::white, brand));
    names->addWidget(plainLabel("Điều khiển máy tính từ xa", Theme::font(11), Theme::withAlpha(Qt::white, 0.7), brand));
    brandRow->addLayout(names);
    brandRow->addStretch();
    column->addWidget(slot(brand, 28, this));

    // 2, 3. The being-controlled and update-ready cards.
    controlled_ = new ControlledCard(this);
    // The slot is kept beside the card because the setters show and hide the slot, which takes the
    // gap along with the card.
    controlledSlot_ = slot(controlled_, 20, this);
    column->addWidget(controlledSlot_);
    updateReady_ = new UpdateReadyCard(this);
    updateReadySlot_ = slot(updateReady_, 16, this);
    column->addWidget(updateReadySlot_);

    // 4. Machine code and password.
    auto* credentials = new QWidget(this);
    auto* cred = new QVBoxLayout(credentials);
    cred->setContentsMargins(0, 0, 0, 0);
    cred->setSpacing(14);
    auto* heading = new QVBoxLayout;
    heading->setSpacing(3);
    heading->addWidget(plainLabel("MÁY NÀY", Theme::font(11, QFont::Bold, 0.8), Theme::withAlpha(Qt::white, 0.6), credentials));
    auto* explain = plainLabel("Đọc mã máy và mật khẩu cho người cần điều khiển máy này.", Theme::font(11.5),
                               Theme::withAlpha(Qt::white, 0.72), credentials);
    explain->setWordWrap(true);
    heading->addWidget(explain);
    cred->addLayout(heading);

    auto* idGroup = new QVBoxLayout;
    idGroup->setSpacing(0);
    idGroup->addWidget(fieldLabel("Mã máy", credentials));
    auto* idRow = new QHBoxLayout;
    idRow->setSpacing(8);
    deviceId_ = new FittingLabel(Theme::digitsFont(32, QFont::DemiBold), credentials);
    // Dashes stand in until setCredentials supplies the real code.
    deviceId_->setText("— — —");
    idRow->addWidget(deviceId_, 1);
    idRow->addSpacing(4);
    // The code is shown in groups but copied without spaces: "123 456 789" goes to the clipboard
    // as "123456789". The removal works on a temporary string, so the label keeps its grouping.
    copyId_ = new GlassIconButton("doc.on.doc", "Chép mã máy",
                                  [this] { copy(deviceIdShown().remove(u' '), QStringLiteral("id")); }, credentials);
    idRow->addWidget(copyId_);
    idGroup->addLayout(idRow);
    cred->addLayout(idGroup);

    auto* pwGroup = new QVBoxLayout;
    pwGroup->setSpacing(2);
    pwGroup->addWidget(fieldLabel("Mật khẩu", credentials));
    auto* pwRow = new QHBoxLayout;
    pwRow->setSpacing(8);
    // The font is built in place because letter spacing has to be set on it before the label
    // stores it as its full size.
    password_ = new FittingLabel(
        [] {
            QFont f = Theme::monoFont(23, QFont::DemiBold);
            f.setLetterSpacing(QFont::AbsoluteSpacing, 1);
            return f;
        }(),
        credentials);
    pwRow->addWidget(password_, 1);
    pwRow->addSpacing(4);
    // The password is copied exactly as shown, as a space could be part of it.
    copyPassword_ = new GlassIconButton("doc.on.doc", "Chép mật khẩu",
                                        [this] { copy(passwordShown(), QStringLiteral("pw")); }, credentials);
    pwRow->addWidget(copyPassword_);
    pwRow->addWidget(new GlassIconButton("arrow.clockwise", "Đổi mật khẩu mới — máy đã nhớ mật khẩu cũ sẽ phải nhập lại",
                                         [this] { emit regenerateClicked(); }, credentials));
    pwGroup->addLayout(pwRow);
    cred->addLayout(pwGroup);
    credentialsSlot_ = slot(credentials, 30, this);
    column->addWidget(credentialsSlot_);

    // 5. The service pill.
    pill_ = new ServerPill(this);
    auto* pillBox = slot(pill_, 16, this);
    // Left alignment lets the pill keep its natural width; without it the layout would stretch it
    // across the column.
    pillBox->layout()->setAlignment(pill_, Qt::AlignLeft);
    column->addWidget(pillBox);

    // 6. The newest received item.
    received_ = new ReceivedRow(this);
    receivedSlot_ = slot(received_, 12, this);
    column->addWidget(receivedSlot_);

    // 7. Permission call-outs.
    auto* callouts = new QWidget(this);
    auto* calloutColumn = new QVBoxLayout(callouts);
    calloutColumn->setContentsMargins(0, 0, 0, 0);
    calloutColumn->setSpacing(10);
    screenCallout_ = new PermissionCallout("Chưa cho phép ghi màn hình", "Máy khác chưa nhìn thấy được màn hình này.",
                                           [this] { emit requestScreenClicked(); }, callouts);
    accessibilityCallout_ = new PermissionCallout("Chưa cho phép trợ năng",
                                                  "Máy khác chỉ xem được, chưa bấm chuột, gõ phím được.",
                                                  [this] { emit requestAccessibilityClicked(); }, callouts);
    calloutColumn->addWidget(screenCallout_);
    calloutColumn->addWidget(accessibilityCallout_);
    calloutsSlot_ = slot(callouts, 18, this);
    column->addWidget(calloutsSlot_);

    // 8, 9. The update area at the bottom.
    column->addStretch(1);
    column->addSpacing(18);
    updateArea_ = new UpdateArea(this);
    column->addWidget(updateArea_);

    // The starting state is set through the public setters, so slots and paddings agree from the
    // outset. This has to come last, because the setters use widgets created above.
    setControlledShown(false);
    setUpdateReady(std::nullopt);
    setReceivedShown(false);
    setPermissions(true, true);
}

void ThisMachinePanel::setCredentials(const QString& groupedDeviceId, const QString& password) {
    // The casts hold because the constructor creates both labels as FittingLabel. Going through
    // setFittingText matters: a plain setText would keep the font size chosen for the previous
    // text.
    static_cast<FittingLabel*>(deviceId_)->setFittingText(groupedDeviceId);
    static_cast<FittingLabel*>(password_)->setFittingText(password);
}

void ThisMachinePanel::setServerStatus(const ServerLink::Status& status) { pill_->setStatus(status); }

void ThisMachinePanel::setPermissions(bool hasScreen, bool hasAccessibility) {
    screenCallout_->setVisible(!hasScreen);
    accessibilityCallout_->setVisible(!hasAccessibility);
    // The slot goes only when both permissions are granted, which removes the 18 pixels above the
    // call-outs as well. If one is missing, the slot stays and shows that call-out alone.
    calloutsSlot_->setVisible(!(hasScreen && hasAccessibility));
}

void ThisMachinePanel::setControlledShown(bool shown) {
    controlledSlot_->setVisible(shown);
    // The credentials move up to 20 pixels below the card while it is shown, and return to 30 when
    // it is hidden.
    setTopPadding(credentialsSlot_, shown ? 20 : 30);
}

void ThisMachinePanel::setUpdateReady(std::optional<QString> version) {
    updateReadySlot_->setVisible(version.has_value());
    // Without a version the card is only hidden and its text is left alone.
    if (version) updateReady_->setVersion(*version);
}

void ThisMachinePanel::setReceivedShown(bool shown) { receivedSlot_->setVisible(shown); }

QString ThisMachinePanel::deviceIdShown() const { return deviceId_->text(); }
QString ThisMachinePanel::passwordShown() const { return password_->text(); }
int ThisMachinePanel::credentialsTopPadding() const { return credentialsSlot_->layout()->contentsMargins().top(); }
// isHidden() reports a widget's own hidden state, so the answer is right even before the window is
// shown, when isVisible() would be false. It does not reflect a hidden parent, which is why the
// slot is tested too.
bool ThisMachinePanel::showsScreenCallout() const { return !calloutsSlot_->isHidden() && !screenCallout_->isHidden(); }
bool ThisMachinePanel::showsAccessibilityCallout() const {
    return !calloutsSlot_->isHidden() && !accessibilityCallout_->isHidden();
}

void ThisMachinePanel::copy(const QString& text, const QString& key) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
    // One key for both buttons means that at most one checkmark shows: copying the password at
    // once turns the code's mark back.
    copied_ = key;
    refreshCopyMarks();
    // The panel is the timer's context object, so the callback is dropped if the panel is
    // destroyed first.
    QTimer::singleShot(1500, this, [this, key] {
        // A timer clears only its own mark. If the code is copied and the password one second
        // later, the first timer finds "pw" instead of "id" and leaves the password's checkmark in
        // place.
        if (copied_ != key) return;
        copied_.clear();
        refreshCopyMarks();
    });
}

void ThisMachinePanel::refreshCopyMarks() {
    copyId_->setSymbol(copied_ == "id" ? "checkmark" : "doc.on.doc");
    copyPassword_->setSymbol(copied_ == "pw" ? "checkmark" : "doc.on.doc");
}

void ThisMachinePanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRectF r(rect());
    QLinearGradient base(r.topLeft(), r.bottomRight());
    base.setColorAt(0, Theme::panelTop());
    base.setColorAt(0.5, Theme::panelMid());
    base.setColorAt(1, Theme::panelBottom());
    // The opaque diagonal gradient has to come first, since the two lights that follow are
    // translucent and tint what is already there.
    p.fillRect(r, base);
    QRadialGradient shine(r.topLeft(), 320);
    shine.setColorAt(0, Theme::withAlpha(Qt::white, 0.2));
    // Beyond its radius a gradient continues with its last colour. That colour has opacity 0 here,
    // so filling the whole rectangle changes only the area around the corner.
    shine.setColorAt(1, Theme::withAlpha(Qt::white, 0));
    p.fillRect(r, shine);
    QRadialGradient glow(r.bottomRight(), 260);
    glow.setColorAt(0, Theme::withAlpha(Theme::brandLight(), 0.35));
    glow.setColorAt(1, Theme::withAlpha(Theme::brandLight(), 0));
    p.fillRect(r, glow);
}

}  // namespace pelix::ui
