/*
 * Draws named pictograms from a table that maps each name to a small drawing function. paintSymbol
 * looks the name up, lets the function draw into a transparent image through a Pen, and then lays
 * that image over the target painter. The shapes are built by path helpers in a 24-unit box, which
 * drawInto scales to the requested size. symbolPixmap and symbolIcon both go through paintSymbol,
 * so a symbol has the same shape in a widget, a pixmap or an icon. The table is the one piece of
 * shared state and is not changed after it is built.
 */
#include "app/ui/symbols.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <functional>
#include <unordered_map>

namespace pelix::ui {

namespace {

// Drawing happens in a 24 × 24 unit box; strokes are 2 units unless said otherwise.
struct Pen {
    // A reference, so a Pen must not outlive the painter it was made with; drawInto creates one
    // for each drawing.
    QPainter& p;
    QColor color;

    void stroke(const QPainterPath& path, double width = 2.0) {
        p.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    }
    // An open path can be filled as well: QPainter joins its last point to its first for the fill.
    void fill(const QPainterPath& path) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPath(path);
    }
    // Cuts `path` out of what is already drawn (a white mark on a filled disc, for instance).
    void cut(const QPainterPath& path, double width = 0) {
        // Saving and restoring keeps the Clear mode from leaking into later strokes, which would
        // then erase instead of draw.
        p.save();
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        // A positive width erases along the line of the path, a width of 0 erases its inside. An
        // open two-point line has no inside, so it needs a width, while a dot is cut with the
        // default 0.
        if (width > 0) {
            // Clear mode ignores the source colour, so black stands for any opaque colour here.
            p.setPen(QPen(Qt::black, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.setBrush(Qt::NoBrush);
        } else {
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::black);
        }
        p.drawPath(path);
        p.restore();
    }
};

QPainterPath polyline(std::initializer_list<QPointF> points) {
    QPainterPath path;
    bool first = true;
    for (auto pt : points) {
        // The first point only places the pen. Without the moveTo the path would start with a line
        // from (0, 0). An empty list gives an empty path.
        if (first) path.moveTo(pt); else path.lineTo(pt);
        first = false;
    }
    return path;
}

QPainterPath circle(QPointF c, double r) {
    QPainterPath path;
    path.addEllipse(c, r, r);
    return path;
}

QPainterPath roundRect(QRectF r, double radius) {
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    return path;
}

QPainterPath xmark(QPointF c, double half) {
    QPainterPath path = polyline({c + QPointF(-half, -half), c + QPointF(half, half)});
    // The second diagonal is added as a subpath of its own, so no line joins the two strokes.
    path.addPath(polyline({c + QPointF(half, -half), c + QPointF(-half, half)}));
    return path;
}

QPainterPath arrow(QPointF from, QPointF to, double head) {
    QPainterPath path = polyline({from, to});
    // The wings are placed by stepping back from the tip along the shaft's direction, turned 0.7
    // radians (about 40 degrees) to either side. For (12, 3.5) to (12, 20.5) with head 7 the angle
    // is 90 degrees, and the wings end near (16.5, 15.1) and (7.5, 15.1).
    const double angle = std::atan2(to.y() - from.y(), to.x() - from.x());
    auto wing = [&](double turn) {
        return to - QPointF(std::cos(angle + turn) * head, std::sin(angle + turn) * head);
    };
    path.addPath(polyline({wing(0.7), to, wing(-0.7)}));
    return path;
}

QPainterPath arc(QPointF c, double r, double startDeg, double spanDeg) {
    QPainterPath path;
    QRectF box(c.x() - r, c.y() - r, 2 * r, 2 * r);
    // Angles are in degrees, with 0 at three o'clock and positive values counter-clockwise. arcTo
    // draws a line from the current point to the start of the arc, so the path must be moved there
    // first.
    path.arcMoveTo(box, startDeg);
    path.arcTo(box, startDeg, spanDeg);
    return path;
}

QPainterPath document(QRectF r) {
    // The cut corner takes 35% of the width in both directions: a page 14 wide loses 4.9 units, so
    // its slanted edge starts 4.9 left of the right side and ends 4.9 below the top.
    const double fold = r.width() * 0.35;
    return polyline({r.topLeft(), QPointF(r.right() - fold, r.top()), QPointF(r.right(), r.top() + fold),
                     r.bottomRight(), r.bottomLeft(), r.topLeft()});
}

QPainterPath folder(QRectF r) {
    // The tab lies 2 units below the top of the rectangle and the body 4 units below it, so the
    // drawn folder is lower than the rectangle passed in.
    QPainterPath path = polyline({QPointF(r.left(), r.top() + 2), QPointF(r.left() + 6, r.top() + 2),
                                  QPointF(r.left() + 8, r.top() + 4), QPointF(r.right(), r.top() + 4),
                                  r.bottomRight(), r.bottomLeft()});
    path.closeSubpath();
    return path;
}

QPainterPath display(QRectF screen) {
    QPainterPath path = roundRect(screen, 1.5);
    const double cx = screen.center().x();
    // The stand reaches 3.5 units below the screen rectangle, so callers must leave that room in
    // the box: a screen ending at 16 has its foot at 19.5.
    path.addPath(polyline({QPointF(cx, screen.bottom()), QPointF(cx, screen.bottom() + 3)}));
    path.addPath(polyline({QPointF(cx - 4, screen.bottom() + 3.5), QPointF(cx + 4, screen.bottom() + 3.5)}));
    return path;
}

QPainterPath triangle() { return polyline({{12, 2.5}, {22.5, 21}, {1.5, 21}, {12, 2.5}}); }

// A filled disc with a mark cut out of it.
void discWith(Pen& pen, const QPainterPath& mark, double markWidth = 2.2) {
    // The disc must be filled before the mark is cut, since the cut removes only pixels that are
    // already there.
    pen.fill(circle({12, 12}, 10.5));
    pen.cut(mark, markWidth);
}

void circleWith(Pen& pen, const QPainterPath& mark) {
    // The ring's outer edge lies at 9.5 + 0.9 = 10.4 units, almost level with the 10.5 radius of
    // the filled discs, so outlined and filled variants look equally large.
    pen.stroke(circle({12, 12}, 9.5), 1.8);
    pen.stroke(mark, 1.8);
}

using Drawer = std::function<void(Pen&)>;

const std::unordered_map<QString, Drawer>& drawers() {
    // Built on the first call and kept until the program ends, so the returned reference and
    // iterators into it stay valid. The functions capture nothing and draw only with the Pen they
    // are given.
    static const std::unordered_map<QString, Drawer> table = {
        {"checkmark", [](Pen& p) { p.stroke(polyline({{4, 12.5}, {9.5, 18}, {20, 6}}), 2.6); }},
        {"xmark", [](Pen& p) { p.stroke(xmark({12, 12}, 6.5), 2.6); }},
        {"arrow.up", [](Pen& p) { p.stroke(arrow({12, 20.5}, {12, 3.5}, 7), 2.6); }},
        {"arrow.down", [](Pen& p) { p.stroke(arrow({12, 3.5}, {12, 20.5}, 7), 2.6); }},
        {"exclamationmark", [](Pen& p) {
             p.stroke(polyline({{12, 3.5}, {12, 14.5}}), 2.8);
             p.fill(circle({12, 19.5}, 1.8));
         }},
        {"doc", [](Pen& p) { p.stroke(document({5, 2.5, 14, 19})); }},
        {"doc.on.doc", [](Pen& p) {
             p.stroke(roundRect({3, 7, 11.5, 14.5}, 2));
             p.stroke(polyline({{8, 4.5}, {8, 3}, {21, 3}, {21, 16}, {17.5, 16}}));
         }},
        {"arrow.clockwise", [](Pen& p) {
             // A negative span runs clockwise: from 100 degrees over the right side to -200, which
             // is 160, leaving a gap of 60 degrees at the upper left.
             p.stroke(arc({12, 12.5}, 8, 100, -300));
             p.stroke(polyline({{12.5, 1.5}, {16, 4.6}, {12.5, 7.8}}));
         }},
        {"arrow.triangle.2.circlepath", [](Pen& p) {
             // Two arcs of 150 degrees leave gaps of 30 degrees at the right and left ends, where
             // the two filled arrowheads sit.
             p.stroke(arc({12, 12}, 8, 20, 150));
             p.stroke(arc({12, 12}, 8, 200, 150));
             p.fill(polyline({{17.5, 12}, {22.5, 12}, {20, 8.5}}));
             p.fill(polyline({{1.5, 12}, {6.5, 12}, {4, 15.5}}));
         }},
        {"arrow.right", [](Pen& p) { p.stroke(arrow({3.5, 12}, {20.5, 12}, 7), 2.4); }},
        {"arrow.down.circle", [](Pen& p) { circleWith(p, arrow({12, 6.5}, {12, 17.5}, 5.5)); }},
        {"arrow.up.circle", [](Pen& p) { circleWith(p, arrow({12, 17.5}, {12, 6.5}, 5.5)); }},
        {"arrow.down.circle.fill", [](Pen& p) { discWith(p, arrow({12, 6}, {12, 17.5}, 5.5)); }},
        {"arrow.up.circle.fill", [](Pen& p) { discWith(p, arrow({12, 18}, {12, 6.5}, 5.5)); }},
        {"xmark.circle", [](Pen& p) { circleWith(p, xmark({12, 12}, 4.2)); }},
        {"xmark.circle.fill", [](Pen& p) { discWith(p, xmark({12, 12}, 4.2), 2.4); }},
        {"checkmark.circle.fill", [](Pen& p) { discWith(p, polyline({{7, 12.5}, {10.5, 16}, {17, 8.5}}), 2.4); }},
        {"stop.circle", [](Pen& p) {
             p.stroke(circle({12, 12}, 9.5), 1.8);
             p.fill(roundRect({8.5, 8.5, 7, 7}, 1));
         }},
        {"info.circle.fill", [](Pen& p) {
             p.fill(circle({12, 12}, 10.5));
             p.cut(polyline({{12, 11}, {12, 17}}), 2.4);
             // No width is given, so the dot is erased as an area, unlike the stem above, which is
             // erased as a line.
             p.cut(circle({12, 7.3}, 1.5));
         }},
        {"exclamationmark.circle.fill", [](Pen& p) {
             p.fill(circle({12, 12}, 10.5));
             p.cut(polyline({{12, 6.5}, {12, 13}}), 2.4);
             p.cut(circle({12, 16.8}, 1.5));
         }},
        {"exclamationmark.triangle.fill", [](Pen& p) {
             QPainterPath t = triangle();
             // Outline and fill are drawn together: the 2-unit round-joined outline rounds the
             // corners and widens the triangle by 1 unit, up to x = 23.5, still inside the box.
             p.p.setPen(QPen(p.color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
             p.p.setBrush(p.color);
             p.p.drawPath(t);
             p.cut(polyline({{12, 9}, {12, 14.5}}), 2.2);
             p.cut(circle({12, 18}, 1.3));
         }},
        {"folder", [](Pen& p) { p.stroke(folder({2.5, 3.5, 19, 16})); }},
        {"tray.and.arrow.down.fill", [](Pen& p) {
             // The notch between x = 7.5 and 16.5 dips to y = 17, which keeps the tray clear of
             // the arrow, whose tip is at 12.5.
             p.fill(polyline({{2, 14}, {7.5, 14}, {9, 17}, {15, 17}, {16.5, 14}, {22, 14}, {22, 21.5}, {2, 21.5}}));
             p.stroke(arrow({12, 2}, {12, 12.5}, 4.5), 2.2);
         }},
        {"display", [](Pen& p) { p.stroke(display({2.5, 3, 19, 13})); }},
        {"display.2", [](Pen& p) {
             p.stroke(roundRect({7, 2, 15, 10}, 1.5), 1.6);
             p.stroke(display({2, 7.5, 15, 10.5}), 1.8);
         }},
        {"desktopcomputer", [](Pen& p) {
             p.stroke(display({2.5, 3, 19, 13.5}));
             p.stroke(polyline({{2.5, 12.5}, {21.5, 12.5}}), 1.5);
         }},
        {"macwindow", [](Pen& p) {
             p.stroke(roundRect({2.5, 4, 19, 16}, 2));
             p.stroke(polyline({{2.5, 8.5}, {21.5, 8.5}}), 1.5);
         }},
        {"key", [](Pen& p) {
             p.stroke(circle({7.5, 12}, 4.5));
             p.stroke(polyline({{12, 12}, {21.5, 12}, {21.5, 15.5}}));
             p.stroke(polyline({{17.5, 12}, {17.5, 15}}));
         }},
        {"key.fill", [](Pen& p) {
             p.fill(circle({7.5, 12}, 5.5));
             p.cut(circle({6, 12}, 1.6));
             // The shaft starts at x = 12, inside the head that reaches to 13, so no gap shows
             // between them. It also stays clear of the hole, which ends at 7.6.
             p.stroke(polyline({{12, 12}, {21.5, 12}, {21.5, 16}}), 2.6);
             p.stroke(polyline({{17.5, 12}, {17.5, 15.5}}), 2.6);
         }},
        {"clock.arrow.circlepath", [](Pen& p) {
             // The arc runs clockwise from 200 degrees to -100, but its arrowhead sits at the
             // starting end and points down into the gap, so the symbol reads as turning
             // counter-clockwise.
             p.stroke(arc({12.5, 12}, 8.5, 200, -300), 1.8);
             p.fill(polyline({{1, 11}, {7, 11}, {4, 15.5}}));
             p.stroke(polyline({{12.5, 7}, {12.5, 12.5}, {16, 14.5}}), 1.8);
         }},
        {"dot.radiowaves.left.and.right", [](Pen& p) {
             p.fill(circle({12, 12}, 2.6));
             p.stroke(arc({12, 12}, 6, 135, 90), 1.8);
             p.stroke(arc({12, 12}, 6, -45, 90), 1.8);
             p.stroke(arc({12, 12}, 10, 140, 80), 1.8);
             p.stroke(arc({12, 12}, 10, -40, 80), 1.8);
         }},
        {"arrow.up.doc", [](Pen& p) {
             p.stroke(document({4, 2.5, 16, 19}), 1.8);
             p.stroke(arrow({12, 17.5}, {12, 8.5}, 4.5), 1.8);
         }},
        {"arrow.up.doc.fill", [](Pen& p) {
             // A filled page with its corner folded over, the arrow cut out of it.
             const QRectF page(4, 2, 16, 20);
             const double fold = page.width() * 0.35;
             QPainterPath sheet = document(page);
             // Closing the path gives the top left corner a round join like the others; otherwise
             // the outline would have two loose ends there.
             sheet.closeSubpath();
             p.p.setPen(QPen(p.color, 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
             p.p.setBrush(p.color);
             p.p.drawPath(sheet);
             p.cut(polyline({{page.right() - fold, page.top()}, {page.right() - fold, page.top() + fold},
                             {page.right(), page.top() + fold}}),
                   1.4);
             p.cut(arrow({12, 18}, {12, 9.5}, 4.2), 2.2);
         }},
        {"arrow.down.doc", [](Pen& p) {
             p.stroke(document({4, 2.5, 16, 19}), 1.8);
             p.stroke(arrow({12, 8}, {12, 17}, 4.5), 1.8);
         }},
        {"plus.circle.fill", [](Pen& p) {
             // Both bars go into one path so that discWith can cut them in a single pass.
             QPainterPath plus = polyline({{12, 6.5}, {12, 17.5}});
             plus.addPath(polyline({{6.5, 12}, {17.5, 12}}));
             discWith(p, plus, 2.4);
         }},
        {"nosign", [](Pen& p) {
             p.stroke(circle({12, 12}, 9.5), 2.2);
             // The ends lie 6.7 units from the centre on both axes, about 9.5 along the diagonal,
             // so the slash meets the ring.
             p.stroke(polyline({{5.3, 18.7}, {18.7, 5.3}}), 2.2);
         }},
    };
    return table;
}

// Draws straight into `painter`, whose device must have an alpha channel (the cut-outs clear pixels).
void drawInto(QPainter& painter, const Drawer& drawer, const QRectF& box, const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The shorter side sets the scale and the symbol is centred along the longer one. A 30 × 20
    // box gives a side of 20, a shift of 5 to the right and a scale of 20 / 24.
    const double side = std::min(box.width(), box.height());
    painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    painter.scale(side / 24.0, side / 24.0);
    Pen pen{painter, color};
    drawer(pen);
    painter.restore();
}

}  // namespace

bool paintSymbol(QPainter& painter, const QString& name, const QRectF& box, const QColor& color) {
    const auto& table = drawers();
    auto it = table.find(name);
    // An unknown name leaves before anything is painted, so the target stays as it was.
    if (it == table.end()) return false;
    // Through a transparent image of its own, so that cut-outs show what lies beneath.
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // The image is sized in device pixels but drawn in logical ones: a box of 15 at ratio 2 gets
    // 30 × 30 pixels and still covers 15 units of the target.
    QImage image((box.size() * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    {
        // The inner painter lives in its own block so that it has finished with the image before
        // the image is drawn.
        QPainter inner(&image);
        drawInto(inner, it->second, QRectF(QPointF(0, 0), box.size()), color);
    }
    painter.drawImage(box.topLeft(), image);
    return true;
}

QPixmap symbolPixmap(const QString& name, int pixels, const QColor& color, qreal devicePixelRatio) {
    QPixmap pixmap(QSize(pixels, pixels) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap has undefined contents, so it is cleared first. As the result of paintSymbol is
    // not used, an unknown name yields a fully transparent pixmap of the full size.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paintSymbol(painter, name, QRectF(0, 0, pixels, pixels), color);
    return pixmap;
}

QIcon symbolIcon(const QString& name, int pixels, const QColor& color) {
    QIcon icon;
    // One picture each for normal and doubled screens: 16 logical pixels give pixmaps of 16 and 32
    // pixels, and Qt picks the better match.
    for (qreal ratio : {1.0, 2.0}) {
        const QPixmap picture = symbolPixmap(name, pixels, color, ratio);
        icon.addPixmap(picture, QIcon::Normal);
        icon.addPixmap(picture, QIcon::Disabled);
    }
    return icon;
}

}  // namespace pelix::ui
