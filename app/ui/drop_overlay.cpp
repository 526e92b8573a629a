/*
 * Covers a widget with a tinted, dashed frame and a centre panel that says whether the peer can
 * take dropped files. The peer's name and the supported flag are the only state: title, line,
 * colours and symbol all follow from them. The panel's size depends on those texts and on the
 * overlay's size, so a change of either goes through placePanel, which measures with the same
 * fonts and constants that painting uses.
 */
#include "app/ui/drop_overlay.h"

#include "app/ui/symbols.h"
#include "app/ui/theme.h"

#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace pelix::ui {

namespace {

constexpr double kInset = 14;      // the dashed frame from the window's edges
constexpr double kSideMargin = 28;  // the panel's content from its sides
constexpr double kEndMargin = 22;   // ... from its top and bottom
constexpr double kSpacing = 9;
constexpr double kSymbol = 38;

// Measuring and painting both take their fonts from here; if they differed, the texts would no
// longer fit the panel sized for them.
QFont titleFont() { return Theme::font(17, QFont::Bold); }
QFont lineFont() { return Theme::font(12); }

// The centre panel: symbol, title and line over a rounded gradient. It paints what its overlay
// tells it; the shadow is the overlay's graphics effect on it.
class HintPanel : public QWidget {
public:
    explicit HintPanel(DropOverlay* overlay) : QWidget(overlay), overlay_(overlay) {
        // The panel is a widget of its own, so it needs this as well as the overlay for mouse
        // events to reach what lies beneath.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // The corners outside the rounded shape stay unpainted, so the overlay shows through them.
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        auto* shadow = new QGraphicsDropShadowEffect(this);
        shadow->setColor(Theme::withAlpha(Qt::black, 0.35));
        shadow->setBlurRadius(14);
        shadow->setOffset(0, 5);
        setGraphicsEffect(shadow);
    }

    // The width the texts get at most, and so the panel's size for them.
    double textWidth = 60;

    // In the panel's own coordinates; painting and symbolGeometry share it, so the reported place
    // is the drawn one.
    QRectF symbolBox() const { return QRectF(width() / 2.0 - kSymbol / 2, kEndMargin, kSymbol, kSymbol); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF panel(rect());
        QPainterPath shape;
        shape.addRoundedRect(panel, 16, 16);
        QLinearGradient g(panel.topLeft(), panel.bottomRight());
        g.setColorAt(0, Theme::withAlpha(Theme::panelMid(), 0.95));
        g.setColorAt(1, Theme::withAlpha(Theme::panelBottom(), 0.97));
        p.fillPath(shape, g);

        const bool supported = overlay_->supported();
        paintSymbol(p, supported ? "arrow.up.doc.fill" : "exclamationmark.triangle.fill", symbolBox(),
                    supported ? QColor(Qt::white) : Theme::warning());
        const QFontMetricsF tm(titleFont()), lm(lineFont());
        // The title starts at 22 + 38 + 9 = 69. With a title 20 high, the line below starts at 69
        // + 20 + 9 = 98. placePanel adds up the same parts for the height, so a change here needs
        // one there.
        double y = kEndMargin + kSymbol + kSpacing;
        p.setPen(Qt::white);
        p.setFont(titleFont());
        // A text wider than textWidth loses its middle, which keeps both the start of the sentence
        // and the end of a long peer name.
        p.drawText(QRectF(kSideMargin, y, textWidth, tm.height()), Qt::AlignCenter,
                   tm.elidedText(overlay_->title(), Qt::ElideMiddle, textWidth));
        y += tm.height() + kSpacing;
        p.setPen(Theme::withAlpha(Qt::white, 0.82));
        p.setFont(lineFont());
        p.drawText(QRectF(kSideMargin, y, textWidth, lm.height()), Qt::AlignCenter,
                   lm.elidedText(overlay_->line(), Qt::ElideMiddle, textWidth));
    }

private:
    DropOverlay* overlay_;
};

}  // namespace

// Used where the peer's name starts a sentence: "máy 12" becomes "Máy 12", and the rest keeps its
// case.
QString upperFirst(const QString& text) {
    if (text.isEmpty()) return text;
    return text.left(1).toUpper() + text.mid(1);
}

DropOverlay::DropOverlay(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    panel_ = new HintPanel(this);
    // Has to follow the panel's creation, since it works on panel_ directly.
    placePanel();
}

// The panel is placed again first, because the new texts may need another width. It is also asked
// to repaint, since its texts and colours come from here and can change while its size does not.
void DropOverlay::setHint(const QString& peer, bool supported) {
    peer_ = peer;
    supported_ = supported;
    placePanel();
    update();
    panel_->update();
}

QString DropOverlay::title() const {
    return supported_ ? "Thả để gửi sang " + peer_ : upperFirst(peer_) + " chưa nhận được tệp";
}

QString DropOverlay::line() const {
    return supported_ ? QStringLiteral("Lưu vào Tải về › Pelix Remote ở máy kia · mỗi tệp tối đa 4 GB")
                      : QStringLiteral("Máy kia đang chạy bản Pelix Remote cũ — hãy cập nhật máy đó.");
}

QRect DropOverlay::panelGeometry() const { return panel_->geometry(); }

QRect DropOverlay::symbolGeometry() const {
    // The cast holds because the constructor puts nothing but a HintPanel in panel_. Adding the
    // panel's position turns its coordinates into the overlay's.
    return static_cast<HintPanel*>(panel_)->symbolBox().toRect().translated(panel_->pos());
}

void DropOverlay::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placePanel();
}

// The panel as wide as its longer text (within the frame) and centred in it.
void DropOverlay::placePanel() {
    auto* panel = static_cast<HintPanel*>(panel_);
    const QRectF area = QRectF(rect()).adjusted(kInset, kInset, -kInset, -kInset);
    const QFontMetricsF tm(titleFont()), lm(lineFont());
    // An overlay 800 wide has a frame area of 772, which leaves 772 - 56 - 40 = 676 for text. The
    // extra 40 keeps the panel clear of the dashed frame. In a very narrow overlay the floor of 60
    // wins, and the panel, then 116 wide, may reach past the frame.
    const double maxText = std::max(60.0, area.width() - 2 * kSideMargin - 40);
    panel->textWidth = std::min(maxText, std::max(tm.horizontalAdvance(title()), lm.horizontalAdvance(line())));
    const double w = panel->textWidth + 2 * kSideMargin;
    // The fixed parts come to 100, plus the heights of the two text lines.
    const double h = kEndMargin + kSymbol + kSpacing + tm.height() + kSpacing + lm.height() + kEndMargin;
    // Rounds outwards to whole pixels, so a fractional size never cuts into the texts.
    panel->setGeometry(QRectF(area.center().x() - w / 2, area.center().y() - h / 2, w, h).toAlignedRect());
}

void DropOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(rect()).adjusted(kInset, kInset, -kInset, -kInset);
    QPainterPath frame;
    frame.addRoundedRect(area, 18, 18);
    p.fillPath(frame, supported_ ? Theme::withAlpha(Theme::brand(), 0.22) : Theme::withAlpha(Qt::black, 0.35));
    QPen dash(supported_ ? Theme::brandLight() : Theme::warning(), 3);
    // With the pen 3 wide this gives dashes of 11 and gaps of 7 pixels; a new pen width needs new
    // divisors to keep them.
    dash.setDashPattern({11.0 / 3, 7.0 / 3});  // in units of the pen's width
    p.setPen(dash);
    p.setBrush(Qt::NoBrush);
    // Half the pen's width is taken off each side so that the stroke's outer edge meets the edge
    // of the fill, and off the radius, 18 - 1.5 = 16.5, so that the corners stay parallel.
    p.drawRoundedRect(area.adjusted(1.5, 1.5, -1.5, -1.5), 16.5, 16.5);
}

}  // namespace pelix::ui
