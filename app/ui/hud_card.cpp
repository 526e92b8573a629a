#include "app/ui/hud_card.h"

#include "app/ui/glass_icon_button.h"
#include "app/ui/symbols.h"
#include "app/ui/theme.h"

#include <QDateTime>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace pelix::ui {

QLabel* hudLabel(const QString& text, const QFont& font, double opacity, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setText(text);
    label->setFocusPolicy(Qt::NoFocus);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, Theme::withAlpha(Qt::white, opacity));
    label->setPalette(pal);
    return label;
}

HUDCard::HUDCard(QWidget* parent) : QFrame(parent) {
    setFocusPolicy(Qt::NoFocus);
    body_ = new QVBoxLayout(this);
    body_->setContentsMargins(12, 12, 12, 12);
    Theme::castShadow(this, 0.35, 10, 4);
}

void HUDCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, Theme::withAlpha(Theme::panelMid(), 0.96));
    g.setColorAt(1, Theme::withAlpha(Theme::panelBottom(), 0.97));
    QPainterPath shape;
    shape.addRoundedRect(r, 13, 13);
    p.fillPath(shape, g);
    p.setPen(QPen(Theme::withAlpha(Qt::white, 0.16), 1));
    p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 12.5, 12.5);
}

RoundBadge::RoundBadge(const QString& symbol, const QColor& fill, QWidget* parent)
    : QWidget(parent), symbol_(symbol), fill_(fill) {
    setFixedSize(30, 30);
}

void RoundBadge::set(const QString& symbol, const QColor& fill) {
    if (symbol == symbol_ && fill == fill_) return;
    symbol_ = symbol;
    fill_ = fill;
    update();
}

void RoundBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fill_);
    p.drawEllipse(QRectF(0, 0, 30, 30));
    paintSymbol(p, symbol_, QRectF(8, 8, 14, 14), Qt::white);
}

CloseButton::CloseButton(const QString& help, std::function<void()> action, QWidget* parent)
    : HoverButton(Shape::round, parent) {
    setFixedSize(22, 22);
    setHelp(help);
    onClick(std::move(action));
}

void CloseButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::withAlpha(Qt::white, hovered() ? 0.24 : 0.12));
    p.drawEllipse(QRectF(0, 0, 22, 22));
    paintSymbol(p, "xmark", QRectF(6.5, 6.5, 9, 9), Theme::withAlpha(Qt::white, 0.9));
}

HUDButton::HUDButton(bool primary, const QString& text, const QString& symbol, QWidget* parent)
    : HoverButton(Shape::round, parent), primary_(primary), symbol_(symbol) {
    setText(text);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize HUDButton::sizeHint() const {
    const QFontMetricsF m(Theme::font(11.5, QFont::DemiBold));
    return QSize(int(std::ceil(12 + 13 + 5 + m.horizontalAdvance(text()) + 12)), 26);
}

void HUDButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(isDown() ? 0.85 : 1.0);
    const QRectF r(rect());
    QPainterPath capsule;
    capsule.addRoundedRect(r, r.height() / 2, r.height() / 2);
    if (primary_) {
        QLinearGradient g(r.topLeft(), r.bottomLeft());
        g.setColorAt(0, Theme::brandLight());
        g.setColorAt(1, Theme::brand());
        p.fillPath(capsule, g);
    } else {
        p.fillPath(capsule, Theme::withAlpha(Qt::white, isDown() ? 0.28 : 0.15));
        p.setPen(QPen(Theme::withAlpha(Qt::white, 0.18), 1));
        p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), r.height() / 2 - 0.5, r.height() / 2 - 0.5);
    }
    paintSymbol(p, symbol_, QRectF(12, r.center().y() - 6.5, 13, 13), Qt::white);
    p.setFont(Theme::font(11.5, QFont::DemiBold));
    p.setPen(Qt::white);
    p.drawText(QRectF(12 + 13 + 5, 0, r.width() - 30 - 12 + 1, r.height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

ProgressBar::ProgressBar(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
    setFixedHeight(6);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    timer_->setInterval(16);
    connect(timer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

void ProgressBar::setProgress(double fraction, bool indeterminate) {
    fraction_ = std::clamp(fraction, 0.0, 1.0);
    indeterminate_ = indeterminate;
    updateTimer();
    update();
}

bool ProgressBar::animating() const { return timer_->isActive(); }

void ProgressBar::updateTimer() {
    if (indeterminate_ && isVisible()) timer_->start();
    else timer_->stop();
}

void ProgressBar::showEvent(QShowEvent* event) {
    updateTimer();
    QWidget::showEvent(event);
}

void ProgressBar::hideEvent(QHideEvent* event) {
    updateTimer();
    QWidget::hideEvent(event);
}

std::pair<double, double> ProgressBar::filledSpan(double width, double fraction, bool indeterminate, double seconds) {
    if (!indeterminate) return {0, std::max(6.0, std::clamp(fraction, 0.0, 1.0) * width)};
    const double w = 0.3 * width;
    const double t = std::fmod(seconds, 1.4) / 1.4;
    return {(width + w) * t - w, w};
}

void ProgressBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    QPainterPath track;
    track.addRoundedRect(r, r.height() / 2, r.height() / 2);
    p.fillPath(track, Theme::withAlpha(Qt::white, 0.16));
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    const auto [x, w] = filledSpan(r.width(), fraction_, indeterminate_, now);
    QPainterPath fill;
    fill.addRoundedRect(QRectF(x, 0, w, r.height()), r.height() / 2, r.height() / 2);
    QLinearGradient g(QPointF(x, 0), QPointF(x + w, 0));
    g.setColorAt(0, Theme::brandLight());
    g.setColorAt(1, Theme::brand());
    p.setClipPath(track);
    p.fillPath(fill, g);
}

}  // namespace pelix::ui
