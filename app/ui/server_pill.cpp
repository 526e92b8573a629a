/*
 * Turns a server link status into a colour, a title and an explanation, and draws them as a
 * capsule. setStatus is where look_ changes; sizeHint measures the title stored there and
 * paintEvent draws it, so the two must agree on the horizontal offsets. The constructor passes a
 * default status through the same path, so there is a look before the first paint.
 */
#include "app/ui/server_pill.h"

#include "app/ui/glass_icon_button.h"
#include "app/ui/theme.h"

#include <QPainter>
#include <QPainterPath>

namespace pelix::ui {

ServerPillLook serverPillLook(const ServerLink::Status& status) {
    using State = ServerLink::Status::State;
    switch (status.state) {
        case State::connecting:
            return {Theme::warning(), "Đang nối máy chủ…", "Đang kết nối tới máy chủ Pelix Remote"};
        case State::offline:
            return {Theme::danger(), "Không tới được máy chủ", "Kiểm tra mạng internet của máy này"};
        case State::online:
            // The transport matters only when online: both looks are green, but the one over HTTPS
            // says so in its title.
            if (status.viaUDP) return {Theme::success(), "Sẵn sàng", "Sẵn sàng nhận kết nối"};
            return {Theme::success(), "Sẵn sàng · qua HTTPS",
                    "Sẵn sàng nhận kết nối (mạng chưa thông UDP, đi qua HTTPS)"};
    }
    return {};
}

ServerPill::ServerPill(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setStatus(ServerLink::Status{});
}

QString ServerPill::title() const { return look_.title; }

void ServerPill::setStatus(const ServerLink::Status& status) {
    look_ = serverPillLook(status);
    setToolTip(plainToolTip(look_.help));
    setAccessibleName(look_.title);
    // The size policy is fixed, so the pill gets a new width for a longer or shorter title only if
    // the layout is told to ask for sizeHint again.
    updateGeometry();
    update();
}

QSize ServerPill::sizeHint() const {
    const QFontMetricsF metrics(Theme::font(11.5, QFont::Medium));
    // Left edge 10, dot 7, gap 7, title, right edge 10. A title 80.3 wide gives 114.3, rounded up
    // to 115 so that its end is not cut.
    return QSize(int(std::ceil(10 + 7 + 7 + metrics.horizontalAdvance(look_.title) + 10)), 24);
}

void ServerPill::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::withAlpha(Qt::black, 0.2));
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    // The dot and its glow.
    const QPointF dot(10 + 3.5, r.center().y());
    // The glow has radius 7 around x = 13.5 and fades to nothing at its rim. The solid dot is
    // drawn over it and covers x from 10 to 17, the 7 pixels sizeHint counts for it.
    QRadialGradient glow(dot, 7);
    glow.setColorAt(0, Theme::withAlpha(look_.color, 0.9));
    glow.setColorAt(1, Theme::withAlpha(look_.color, 0));
    p.setBrush(glow);
    p.drawEllipse(dot, 7, 7);
    p.setBrush(look_.color);
    p.drawEllipse(dot, 3.5, 3.5);
    p.setFont(Theme::font(11.5, QFont::Medium));
    p.setPen(Theme::withAlpha(Qt::white, 0.92));
    p.drawText(QRectF(10 + 7 + 7, 0, r.width() - 24, r.height()), Qt::AlignVCenter | Qt::AlignLeft, look_.title);
}

}  // namespace pelix::ui
