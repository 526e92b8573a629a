#pragma once

#include "core/config/app_config.h"

#include <QAbstractButton>
#include <QWidget>

#include <functional>
#include <vector>

class QVBoxLayout;

namespace pelix::ui {

class ElidedLabel;

// The hosts the recent list shows: the five most recently used, newest first; hosts used at the
// same moment keep their stored order.
std::vector<KnownHost> recentHostsShown(std::vector<KnownHost> hosts);

// When a host was last reached, as words that stand inside a sentence: "bây giờ", "5 phút trước",
// "hôm qua", "3 tuần trước", "năm ngoái"... Times are seconds in the form of KnownHost::lastUsed.
QString relativeDateText(double lastUsed, double now);

// One remembered host: tile, name or code, when it was last used, a key when its password is
// remembered, and a forget button that shows, and takes clicks, only while the pointer is over the
// row. A click anywhere else on the row picks the host. Host names are shown as plain text, on one
// line that ends in "…" when the name is longer than the column.
class RecentRow : public QWidget {
    Q_OBJECT
public:
    RecentRow(const KnownHost& host, double now, std::function<void()> onPick, std::function<void()> onForget,
              QWidget* parent = nullptr);

    uint32_t hostId() const { return host_.id; }
    const KnownHost& host() const { return host_; }
    bool hovered() const { return hovered_; }
    QAbstractButton* forgetButton() const { return forget_; }
    // The title as shown (shortened when it does not fit) and the whole second line.
    QString titleText() const;
    QString detailText() const;
    bool showsKey() const;
    // The same machine with a new time, name or password: the texts, key and tool tip follow; the
    // row's hover state and buttons stay.
    void setHost(const KnownHost& host, double now);
    // Words the time of last use anew relative to `now` (seconds in the form of KnownHost::lastUsed).
    void setNow(double now);

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void setHovered(bool hovered);
    bool named() const;

    KnownHost host_;
    std::function<void()> onPick_;
    bool hovered_ = false;
    ElidedLabel* title_ = nullptr;
    ElidedLabel* detail_ = nullptr;
    QWidget* key_ = nullptr;
    QAbstractButton* forget_ = nullptr;
};

// The "GẦN ĐÂY" section: the rows of recentHostsShown, or a dashed hint box when nothing is
// remembered. Rows are kept by machine code across updates, so a row under the pointer keeps its
// look while the list changes around it. The relative times are worded again whenever the section
// is shown, drawn or given its hosts, so that a window left open for days does not keep saying
// "bây giờ"; there is no timer.
class RecentHostsSection : public QWidget {
    Q_OBJECT
public:
    using HostAction = std::function<void(const KnownHost&)>;
    // How far the rows reach beyond the column on each side: their 8 px inner margin and hover
    // highlight lie outside it and their content lines up with it. The section is laid out this
    // much wider on both sides; its title and hint keep to the column.
    static constexpr int kRowOutset = 8;

    RecentHostsSection(HostAction onPick, HostAction onForget, QWidget* parent = nullptr);

    void setActions(HostAction onPick, HostAction onForget);
    // The clock the relative times are read from (KnownHost::now unless a test sets another).
    void setClock(std::function<double()> now);
    void setHosts(const std::vector<KnownHost>& hosts);
    std::vector<RecentRow*> rows() const;
    bool showsHint() const;

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void refreshTimes();
    // Runs `action` with the host shown under `id`, as it is now.
    void act(const HostAction& action, uint32_t id) const;

    HostAction onPick_, onForget_;
    std::function<double()> clock_ = &KnownHost::now;
    std::vector<KnownHost> hosts_;
    QVBoxLayout* rowsLayout_;
    QWidget* hint_;
};

}  // namespace pelix::ui
