/*
 * Draws a framed field around an editable widget and ties the frame's look to that widget's focus.
 * An event filter on the content feeds setFocused, which runs one animation of progress_ between 0
 * and 1; its steps request repaints, and painting derives the border's width and colour from
 * progress_.
 */
#include "app/ui/input_box.h"

#include "app/ui/symbols.h"
#include "app/ui/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QVariantAnimation>

namespace pelix::ui {

namespace {
// Blends linearly channel by channel, alpha included: t = 0 gives a and t = 1 gives b. t is not
// clamped here, so it has to stay within 0 and 1.
QColor mix(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t),
                            float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}
}  // namespace

InputBox::InputBox(const QString& icon, QWidget* content, QWidget* parent)
    : QFrame(parent), icon_(icon), content_(content), animation_(new QVariantAnimation(this)) {
    setFixedHeight(40);
    auto* row = new QHBoxLayout(this);
    // The left inset of 39 keeps the content clear of the symbol, which is painted on the frame
    // itself from x = 14 to 28.
    row->setContentsMargins(12 + 18 + 9, 0, 12, 0);
    row->setSpacing(0);
    row->addWidget(content_);
    if (auto* edit = qobject_cast<QLineEdit*>(content_)) {
        edit->setFrame(false);
        edit->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; }"));
    }
    // Focus events go to the content, not to the box around it, so the box has to watch for them.
    content_->installEventFilter(this);
    animation_->setDuration(120);
    animation_->setEasingCurve(QEasingCurve::OutCubic);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        progress_ = v.toDouble();
        update();
    });
}

QColor InputBox::borderColor() const { return mix(Theme::separator(), Theme::brand(), progress_); }
QColor InputBox::iconColor() const { return focused_ ? Theme::brand() : Theme::secondaryLabel(); }

bool InputBox::eventFilter(QObject* watched, QEvent* event) {
    if (watched == content_) {
        if (event->type() == QEvent::FocusIn) setFocused(true);
        if (event->type() == QEvent::FocusOut) setFocused(false);
    }
    return QFrame::eventFilter(watched, event);
}

void InputBox::setFocused(bool focused) {
    if (focused == focused_) return;
    focused_ = focused;
    // Starting from the present progress_ lets a change of focus halfway, say at 0.6, turn back
    // from there without a jump.
    animation_->stop();
    animation_->setStartValue(progress_);
    animation_->setEndValue(focused ? 1.0 : 0.0);
    animation_->start();
    update();
}

void InputBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double w = borderWidth();
    // The pen straddles its path, so the path moves in by half the width to keep the stroke inside
    // the widget: at w = 2 the inset is 1 and the radius 9, which puts the outer corner at radius
    // 10.
    const QRectF r = QRectF(rect()).adjusted(w / 2, w / 2, -w / 2, -w / 2);
    p.setBrush(Theme::textBackground());
    p.setPen(QPen(borderColor(), w));
    p.drawRoundedRect(r, 10 - w / 2, 10 - w / 2);
    paintSymbol(p, icon_, QRectF(12 + 2, height() / 2.0 - 7, 14, 14), iconColor());
}

}  // namespace pelix::ui
