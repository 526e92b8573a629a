/*
 * Builds the update widgets of the panel: a version row with a check button, a status line below
 * it, a card that offers a ready version, and the spinner the status line shows while work goes
 * on. State is pushed in through setState and setVersion, and clicks leave as signals without
 * changing anything here. The status row is built once, then shown, hidden and refilled as states
 * arrive.
 */
#include "app/ui/update_area.h"

#include "app/ui/glass_icon_button.h"
#include "app/ui/styled_button.h"
#include "app/ui/symbol_view.h"
#include "app/ui/theme.h"
#include "core/support/version.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace pelix::ui {

Spinner::Spinner(int side, const QColor& color, QWidget* parent) : QWidget(parent), color_(color) {
    setFixedSize(side, side);
}

void Spinner::showEvent(QShowEvent* event) {
    // A zero timer_ means none is running. The check keeps a repeated show event from starting a
    // second timer and losing the first one's id. Twelve steps of 80 ms make one turn in 960 ms.
    if (!timer_) timer_ = startTimer(80);
    QWidget::showEvent(event);
}

void Spinner::hideEvent(QHideEvent* event) {
    if (timer_) killTimer(timer_);
    // Back to zero, so that the next show event starts a timer again.
    timer_ = 0;
    QWidget::hideEvent(event);
}

void Spinner::timerEvent(QTimerEvent*) {
    step_ = (step_ + 1) % 12;
    update();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = QRectF(rect()).center();
    const double r = width() / 2.0;
    for (int i = 0; i < 12; ++i) {
        const double a = (i * 30.0) * M_PI / 180.0;
        // i - step_ can go down to -11, and C++ remainders keep the sign, so 12 is added first to
        // keep the result in 0 to 11. Opacity then runs from 1 for the spoke at step_ down to
        // 0.3125.
        const double fade = double((i - step_ + 12) % 12) / 12.0;
        p.setPen(QPen(Theme::withAlpha(color_, 0.25 + 0.75 * (1 - fade)), std::max(1.2, r / 5), Qt::SolidLine, Qt::RoundCap));
        // For a side of 14, r is 7 and the pen is 1.4 wide: a spoke runs from 3.15 to 6.3, and its
        // round cap of 0.7 just reaches the edge without being cut off.
        p.drawLine(c + QPointF(std::cos(a), std::sin(a)) * r * 0.45, c + QPointF(std::cos(a), std::sin(a)) * r * 0.9);
    }
}

UpdateArea::UpdateArea(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* rule = new QWidget(this);
    rule->setFixedHeight(1);
    // A plain QWidget doesn't fill itself from its palette unless told to; without this the rule
    // would be invisible.
    rule->setAutoFillBackground(true);
    QPalette pal = rule->palette();
    pal.setColor(QPalette::Window, Theme::withAlpha(Qt::white, 0.14));
    rule->setPalette(pal);
    column->addWidget(rule);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* version = new QVBoxLayout;
    version->setSpacing(1);
    version->addWidget(plainLabel("Phiên bản", Theme::font(10.5), Theme::withAlpha(Qt::white, 0.55), this));
    version->addWidget(plainLabel(QString::fromStdString(appVersionLabel()), Theme::font(12, QFont::Medium),
                                  Theme::withAlpha(Qt::white, 0.92), this));
    row->addLayout(version);
    row->addStretch();
    row->addSpacing(6);
    button_ = new StyledButton(GlassButtonStyle{}, "Kiểm tra cập nhật", this);
    button_->setSymbol("arrow.triangle.2.circlepath");
    button_->setToolTip(plainToolTip("Kiểm tra bản mới trên máy chủ Pelix. Bản mới chỉ tự cài khi không còn ai kết nối."));
    connect(button_, &QAbstractButton::clicked, this, &UpdateArea::checkClicked);
    row->addWidget(button_);
    column->addLayout(row);

    // Mark, spinner and text share one parent, so setState hides the whole line with one call and
    // the column closes the gap.
    lineRow_ = new QWidget(this);
    auto* line = new QHBoxLayout(lineRow_);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    mark_ = new SymbolView("checkmark.circle.fill", 14, Theme::success(), lineRow_);
    spinner_ = new Spinner(14, Qt::white, lineRow_);
    lineText_ = plainLabel("", Theme::font(11.5), Theme::withAlpha(Qt::white, 0.85), lineRow_);
    lineText_->setWordWrap(true);
    lineText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    line->addWidget(mark_, 0, Qt::AlignTop);
    line->addWidget(spinner_, 0, Qt::AlignTop);
    line->addWidget(lineText_, 1);
    column->addWidget(lineRow_);
    setState(std::nullopt, std::nullopt);
}

// Replaces the whole state: no busyTitle means the default title and an enabled button, and no
// line hides the row. A hidden row keeps its old text, so line_ rather than the label tells what
// is being said.
void UpdateArea::setState(std::optional<QString> busyTitle, std::optional<UpdateLine> line) {
    button_->setText(busyTitle.value_or("Kiểm tra cập nhật"));
    button_->setEnabled(!busyTitle.has_value());
    button_->updateGeometry();
    line_ = std::move(line);
    lineRow_->setVisible(line_.has_value());
    if (!line_) return;
    lineText_->setText(line_->text);
    spinner_->setVisible(line_->tone == UpdateLine::Tone::working);
    // Mark and spinner take turns in the same place, and just one of them is visible in a shown
    // row. Hiding the spinner also stops its timer through hideEvent.
    mark_->setVisible(line_->tone != UpdateLine::Tone::working);
    if (line_->tone == UpdateLine::Tone::success) mark_->setSymbol("checkmark.circle.fill", Theme::success());
    if (line_->tone == UpdateLine::Tone::problem) mark_->setSymbol("exclamationmark.triangle.fill", Theme::warning());
}

QString UpdateArea::buttonTitle() const { return button_->text(); }
bool UpdateArea::buttonEnabled() const { return button_->isEnabled(); }

UpdateReadyCard::UpdateReadyCard(QWidget* parent) : QWidget(parent) {
    Theme::castShadow(this, 0.25, 8, 3);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    auto* head = new QHBoxLayout;
    head->setSpacing(6);
    head->addWidget(new SymbolView("arrow.down.circle.fill", 13, Theme::brand(), this));
    title_ = plainLabel("", Theme::font(10.5, QFont::Bold, 0.6), Theme::brand(), this);
    head->addWidget(title_, 1);
    column->addLayout(head);
    auto* text = plainLabel("Đã tải xong. Sẽ tự cài khi không còn ai kết nối, không cắt phiên đang dùng.", Theme::font(12),
                            QColor::fromRgbF(0.22f, 0.22f, 0.22f), this);
    text->setWordWrap(true);
    column->addWidget(text);
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* install = new StyledButton(SolidButtonStyle{Theme::brand(), Qt::white, 26}, "Cài ngay", this);
    install->setSymbol("arrow.triangle.2.circlepath");
    install->setToolTip(plainToolTip("Cài bản mới ngay: các phiên đang mở sẽ ngắt khoảng 30 giây, rồi nối lại như cũ"));
    connect(install, &QAbstractButton::clicked, this, &UpdateReadyCard::installClicked);
    row->addWidget(install);
    column->addLayout(row);
}

// The title is empty until this is first called, so the version has to be set before the card is
// shown.
void UpdateReadyCard::setVersion(const QString& version) { title_->setText("CÓ BẢN MỚI " + version); }
QString UpdateReadyCard::title() const { return title_->text(); }

void UpdateReadyCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // The card paints its own white background; the corners outside the 12-pixel radius stay
    // unpainted and let the panel show through.
    p.drawRoundedRect(QRectF(rect()), 12, 12);
}

}  // namespace pelix::ui
