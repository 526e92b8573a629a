/*
 * Shows the most recently used machines as clickable rows, or a hint when there are none.
 * RecentHostsSection keeps the shortened list in hosts_ and one row per entry; setHosts matches
 * rows to hosts by id, and a click comes back through act, which finds the host by that id. Rows
 * hold their own copy of the host for display and word its age with relativeDateText. The
 * section's clock_ supplies the present time whenever the list changes, the section is shown or it
 * is painted.
 */
#include "app/ui/recent_hosts.h"

#include "app/ui/elided_label.h"
#include "app/ui/glass_icon_button.h"
#include "app/ui/hover_button.h"
#include "app/ui/symbol_view.h"
#include "app/ui/symbols.h"
#include "app/ui/theme.h"
#include "core/wire/device_id.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace pelix::ui {

namespace {

// Only the first character changes, so a text that starts with a digit, such as "5 phút trước",
// comes back as it was.
QString lowerFirst(const QString& text) {
    if (text.isEmpty()) return text;
    return text.left(1).toLower() + text.mid(1);
}

// Stored times count seconds from 2001-01-01 00:00 UTC.
constexpr double kReferenceDateOffset = 978307200.0;

// Gives the calendar day in the computer's local time zone. For example, 0 is midnight UTC on
// 2001-01-01, which is still 2000-12-31 in a zone west of Greenwich.
QDate localDate(double referenceSeconds) {
    return QDateTime::fromSecsSinceEpoch(qint64(std::floor(referenceSeconds + kReferenceDateOffset))).date();
}

// The forget button: an "×" in a faint circle; drawn and clickable only while its row is hovered.
class ForgetButton : public HoverButton {
public:
    explicit ForgetButton(QWidget* parent) : HoverButton(Shape::round, parent) {
        setFixedSize(22, 22);
        setHelp("Quên máy này");
        setActive(false);
    }
    // An inactive button keeps its place in the layout, so the row's texts do not shift when the
    // pointer enters. Mouse events pass through it to the row meanwhile.
    void setActive(bool active) {
        active_ = active;
        setAttribute(Qt::WA_TransparentForMouseEvents, !active);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!active_) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::withAlpha(Theme::primaryLabel(), 0.08));
        p.drawEllipse(QRectF(rect()));
        paintSymbol(p, "xmark", QRectF(6, 6, 10, 10), Theme::secondaryLabel());
    }

private:
    bool active_ = false;
};

}  // namespace

// Sorts its own copy, newest first. The sort is stable, so hosts with the same lastUsed keep the
// order they came in; of seven hosts, the last two after sorting are dropped.
std::vector<KnownHost> recentHostsShown(std::vector<KnownHost> hosts) {
    std::stable_sort(hosts.begin(), hosts.end(),
                     [](const KnownHost& a, const KnownHost& b) { return a.lastUsed > b.lastUsed; });
    if (hosts.size() > 5) hosts.resize(5);
    return hosts;
}

// Both times count seconds from the same reference. Under an hour the elapsed seconds decide;
// beyond that, local calendar days do, so 23:00 seen at 01:00 the next day reads "hôm qua" after
// just two hours. A lastUsed later than now gives a negative difference and reads "bây giờ".
QString relativeDateText(double lastUsed, double now) {
    const double seconds = now - lastUsed;
    if (seconds < 60) return QStringLiteral("bây giờ");
    if (seconds < 3600) return QStringLiteral("%1 phút trước").arg(int(seconds / 60));
    const QDate then = localDate(lastUsed), today = localDate(now);
    const qint64 days = then.daysTo(today);
    // Still the same calendar day, and at least 3600 seconds have passed, so the number of hours
    // is 1 or more.
    if (days < 1) return QStringLiteral("%1 giờ trước").arg(int(seconds / 3600));
    if (days == 1) return QStringLiteral("hôm qua");
    if (days < 7) return QStringLiteral("%1 ngày trước").arg(days);
    // Counts whole months: one is taken off when today's day of the month has not yet reached that
    // of the last use. From 31 January to 1 March the calendar difference is 2, less 1 because 1 <
    // 31, which gives "tháng trước".
    const int months = (today.year() - then.year()) * 12 + today.month() - then.month() - (today.day() < then.day() ? 1 : 0);
    if (months < 1) {
        // Here days is at least 7 and less than a whole month has passed, so weeks is 1 to 4; 20
        // days give 20 / 7 = 2.
        const qint64 weeks = days / 7;
        return weeks == 1 ? QStringLiteral("tuần trước") : QStringLiteral("%1 tuần trước").arg(weeks);
    }
    if (months < 12) return months == 1 ? QStringLiteral("tháng trước") : QStringLiteral("%1 tháng trước").arg(months);
    // Rounds down to whole years: 23 months still read "năm ngoái", and 24 give 2.
    const int years = months / 12;
    return years == 1 ? QStringLiteral("năm ngoái") : QStringLiteral("%1 năm trước").arg(years);
}

RecentRow::RecentRow(const KnownHost& host, double now, std::function<void()> onPick, std::function<void()> onForget,
                     QWidget* parent)
    : QWidget(parent), onPick_(std::move(onPick)) {
    setAttribute(Qt::WA_Hover);
    setMouseTracking(true);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(10);

    auto* tile = new QWidget(this);
    tile->setFixedSize(32, 32);
    tile->setStyleSheet(QStringLiteral("background: rgba(21,112,239,31); border-radius: 8px;"));
    auto* tileLayout = new QHBoxLayout(tile);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    tileLayout->addWidget(new SymbolView("desktopcomputer", 16, Theme::brand(), tile), 0, Qt::AlignCenter);
    row->addWidget(tile);

    // One line each: a name as long as a peer cares to send ends in "…" where the column ends.
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    title_ = new ElidedLabel(1, Qt::ElideRight, this);
    setTextColor(title_, Theme::primaryLabel());
    detail_ = new ElidedLabel(1, Qt::ElideRight, this);
    setTextColor(detail_, Theme::secondaryLabel());
    texts->addWidget(title_);
    texts->addWidget(detail_);
    row->addLayout(texts, 1);

    key_ = new SymbolView("key.fill", 12, Theme::secondaryLabel(), this);
    key_->setToolTip(plainToolTip("Đã nhớ mật khẩu — bấm là kết nối ngay"));
    row->addWidget(key_);
    auto* forget = new ForgetButton(this);
    // onForget is called without a test, so it has to hold a callable; onPick_ by contrast may be
    // empty.
    connect(forget, &QAbstractButton::clicked, this, [onForget = std::move(onForget)] { onForget(); });
    forget_ = forget;
    row->addWidget(forget_);
    // Title texts must not swallow the clicks that pick the row.
    for (QLabel* label : {title_, detail_}) label->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Covers the symbol inside the tile too, since the attribute applies to a widget's children as
    // well.
    tile->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Comes last because it writes to the labels and the key symbol created above.
    setHost(host, now);
}

// A name that is present but empty counts as no name, so the row falls back to the machine code.
bool RecentRow::named() const { return host_.name && !host_.name->empty(); }

// Also serves to update an existing row, so it sets both fonts and both texts whichever way the
// name changed. With a name, the title is the name and the code moves to the detail line; without
// one, the code is the title. host_ has to be stored first, because named() and setNow read it.
void RecentRow::setHost(const KnownHost& host, double now) {
    host_ = host;
    const bool remembered = host_.password.has_value();
    setToolTip(plainToolTip(remembered ? "Bấm để kết nối" : "Bấm để điền mã máy"));
    key_->setVisible(remembered);
    if (named()) {
        title_->setFont(Theme::font(13, QFont::DemiBold));
        title_->setFullText(QString::fromStdString(*host_.name));
        detail_->setFont(Theme::digitsFont(11.5));
    } else {
        title_->setFont(Theme::digitsFont(13, QFont::DemiBold));
        title_->setFullText(QString::fromStdString(formatDeviceId(host_.id)));
        detail_->setFont(Theme::font(11.5));
    }
    setNow(now);
}

// Rewrites just the detail line, the part that ages. A named host reads as its code, " · " and the
// time; an unnamed one already has its code in the title, so the detail holds the time alone.
void RecentRow::setNow(double now) {
    const QString when = lowerFirst(relativeDateText(host_.lastUsed, now));
    detail_->setFullText(named() ? QString::fromStdString(formatDeviceId(host_.id)) + " · " + when : "Lần cuối: " + when);
}

// isHidden() reports the choice made in setHost even while the window is off screen, when
// isVisible() would be false.
bool RecentRow::showsKey() const { return !key_->isHidden(); }
QString RecentRow::titleText() const { return title_->text(); }
QString RecentRow::detailText() const { return detail_->fullText(); }

void RecentRow::setHovered(bool hovered) {
    if (hovered == hovered_) return;
    hovered_ = hovered;
    // The constructor stores a ForgetButton in forget_, which is what this cast relies on.
    static_cast<ForgetButton*>(forget_)->setActive(hovered);
    update();
}

void RecentRow::enterEvent(QEnterEvent* event) {
    setHovered(true);
    QWidget::enterEvent(event);
}

void RecentRow::leaveEvent(QEvent* event) {
    setHovered(false);
    QWidget::leaveEvent(event);
}

void RecentRow::mouseReleaseEvent(QMouseEvent* event) {
    // The pick happens on release and needs the pointer still inside the row, so dragging off
    // before letting go cancels it. The callback may lead to a new list without this row; setHosts
    // removes rows with deleteLater, so the row outlives this call.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onPick_) onPick_();
}

void RecentRow::paintEvent(QPaintEvent*) {
    if (!hovered_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::withAlpha(Theme::primaryLabel(), 0.06));
    p.drawRoundedRect(QRectF(rect()), 9, 9);
}

namespace {

// The dashed box shown while no host is remembered.
class RecentHint : public QWidget {
public:
    explicit RecentHint(QWidget* parent) : QWidget(parent) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(10);
        row->addWidget(new SymbolView("clock.arrow.circlepath", 17, Theme::secondaryLabel(), this), 0, Qt::AlignVCenter);
        auto* text = plainLabel("Máy đã từng kết nối sẽ hiện ở đây để lần sau bấm vào là nối ngay.", Theme::font(12),
                                Theme::secondaryLabel(), this);
        text->setWordWrap(true);
        row->addWidget(text, 1);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPen pen(Theme::withAlpha(Theme::secondaryLabel(), 0.3), 1);
        // Dash lengths are in units of the pen's width, here 1: 4 drawn, 3 left open.
        pen.setDashPattern({4, 3});
        p.setPen(pen);
        // Half a pixel in on each side, so the 1-wide line is not cut off at the widget's edge.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    }
};

}  // namespace

RecentHostsSection::RecentHostsSection(HostAction onPick, HostAction onForget, QWidget* parent)
    : QWidget(parent), onPick_(std::move(onPick)), onForget_(std::move(onForget)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    // The title and the hint keep to the column (see kRowOutset).
    auto* title = plainLabel("GẦN ĐÂY", Theme::font(11, QFont::Bold, 0.6), Theme::secondaryLabel(), this);
    title->setContentsMargins(kRowOutset, 0, kRowOutset, 0);
    column->addWidget(title);
    rowsLayout_ = new QVBoxLayout;
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(2);
    column->addLayout(rowsLayout_);
    hint_ = new RecentHint(this);
    auto* hintRow = new QHBoxLayout;
    hintRow->setContentsMargins(kRowOutset, 0, kRowOutset, 0);
    hintRow->addWidget(hint_);
    column->addLayout(hintRow);
    // Needs rowsLayout_ and hint_ in place. It also calls clock_, which therefore has to hold a
    // callable before setClock is ever used.
    setHosts({});
}

// The new clock is called at once, so it may not be empty. It has to count from the same reference
// as lastUsed, or the ages come out wrong.
void RecentHostsSection::setClock(std::function<double()> now) {
    clock_ = std::move(now);
    refreshTimes();
}

void RecentHostsSection::refreshTimes() {
    const double now = clock_();
    for (RecentRow* row : rows()) row->setNow(now);
}

void RecentHostsSection::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refreshTimes();
}

// The section draws nothing of its own; a repaint serves as an occasion to bring the ages up to
// date.
void RecentHostsSection::paintEvent(QPaintEvent*) { refreshTimes(); }

// Rows that already exist follow the new actions too, because their callbacks read onPick_ and
// onForget_ at the moment of the click.
void RecentHostsSection::setActions(HostAction onPick, HostAction onForget) {
    onPick_ = std::move(onPick);
    onForget_ = std::move(onForget);
}

// Lists the rows in the order they appear, read from the layout, so there is no second list to
// keep in step.
std::vector<RecentRow*> RecentHostsSection::rows() const {
    std::vector<RecentRow*> out;
    for (int i = 0; i < rowsLayout_->count(); ++i) {
        if (auto* row = qobject_cast<RecentRow*>(rowsLayout_->itemAt(i)->widget())) out.push_back(row);
    }
    return out;
}

// Looking the id up at the click hands the action the present name and password, not those from
// when the row was made. An unset action, or an id that has left the list, does nothing.
void RecentHostsSection::act(const HostAction& action, uint32_t id) const {
    auto it = std::find_if(hosts_.begin(), hosts_.end(), [id](const KnownHost& h) { return h.id == id; });
    if (!action || it == hosts_.end()) return;
    // A copy: the action may give this section a new list (forgetting does), which replaces the
    // hosts it would otherwise still be reading.
    const KnownHost host = *it;
    action(host);
}

bool RecentHostsSection::showsHint() const { return !hint_->isHidden(); }

void RecentHostsSection::setHosts(const std::vector<KnownHost>& hosts) {
    const std::vector<KnownHost> shown = recentHostsShown(hosts);
    // The comparison is made after sorting and cutting, so a change to a host beyond the first
    // five leaves the rows alone. For an equal list just the ages are refreshed.
    if (shown == hosts_ && (rowsLayout_->count() > 0 || shown.empty())) {
        refreshTimes();
        return;
    }
    hosts_ = shown;
    // A row stands for one machine code: when only its time, name or password changed it is
    // updated in place and keeps its hover state; the buttons look the host up when clicked.
    std::vector<RecentRow*> old = rows();
    // Taking the rows out of the layout neither deletes nor hides them. They are added again below
    // in the new order, which is how a reused row moves to its new place.
    for (RecentRow* row : old) rowsLayout_->removeWidget(row);
    const double now = clock_();
    for (const KnownHost& host : shown) {
        // A row that has been reused is set to null in old, hence the test of r. With rows A, B, C
        // and a new list C, A, both C and A are reused, and B is left over for the loop at the
        // end.
        auto reuse = std::find_if(old.begin(), old.end(), [&](RecentRow* r) { return r && r->hostId() == host.id; });
        RecentRow* row = nullptr;
        if (reuse != old.end()) {
            row = *reuse;
            *reuse = nullptr;
            row->setHost(host, now);
        } else {
            const uint32_t id = host.id;
            // Made without a parent; adding it to rowsLayout_ makes it a child of this section.
            row = new RecentRow(
                host, now, [this, id] { act(onPick_, id); }, [this, id] { act(onForget_, id); });
        }
        rowsLayout_->addWidget(row);
    }
    // What is left belongs to hosts no longer shown. Deletion waits for the event loop because
    // this call may come from a click on one of these very rows, whose handler is still running.
    for (RecentRow* row : old) {
        if (row) row->deleteLater();
    }
    hint_->setVisible(shown.empty());
}

}  // namespace pelix::ui
