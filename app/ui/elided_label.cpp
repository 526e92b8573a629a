#include "app/ui/elided_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QTextLayout>

#include <algorithm>
#include <vector>

namespace pelix::ui {

namespace {

// Where each line of `text` in `font` starts at `width`, word-wrapped.
std::vector<int> lineStarts(const QString& text, const QFont& font, int width) {
    std::vector<int> starts;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        starts.push_back(line.textStart());
    }
    layout.endLayout();
    return starts;
}

// The text of the lines from `starts`, trailing blanks dropped; `count` lines at most.
QStringList linesAt(const QString& text, const std::vector<int>& starts, size_t count) {
    QStringList lines;
    for (size_t i = 0; i < std::min(count, starts.size()); ++i) {
        const int end = i + 1 < starts.size() ? starts[i + 1] : int(text.size());
        lines << text.mid(starts[i], end - starts[i]).trimmed();
    }
    return lines;
}

}  // namespace

ElidedLabel::ElidedLabel(int maxLines, Qt::TextElideMode mode, QWidget* parent)
    : QLabel(parent), maxLines_(std::max(1, maxLines)), mode_(mode) {
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
    QString flat = text;
    for (QChar& c : flat) {
        if (c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) c = u' ';
    }
    if (flat == full_) return;
    full_ = flat;
    refresh();
    updateGeometry();
}

QStringList ElidedLabel::linesFor(int width) const {
    width = std::max(width, 1);
    if (full_.isEmpty()) return {};
    const size_t most = size_t(maxLines_);
    const std::vector<int> starts = lineStarts(full_, font(), width);
    if (starts.size() <= most) return linesAt(full_, starts, most);

    const QFontMetrics metrics(font());
    if (mode_ == Qt::ElideMiddle) {
        // The whole text shortened to the room of all the lines, less what the word wrap leaves
        // empty at their ends: a little less each round until it wraps into the lines. One line's
        // worth always fits, so this ends.
        const int step = std::max(1, metrics.averageCharWidth());
        for (int room = width * maxLines_ - step; room > width; room -= step) {
            const QString shortened = metrics.elidedText(full_, Qt::ElideMiddle, room);
            const std::vector<int> shortStarts = lineStarts(shortened, font(), width);
            if (shortStarts.size() <= most) return linesAt(shortened, shortStarts, most);
        }
        return {metrics.elidedText(full_, Qt::ElideMiddle, width)};
    }

    // The leading lines as they wrap; the last takes the rest of the text, shortened at its end.
    QStringList lines = linesAt(full_, starts, most - 1);
    lines << metrics.elidedText(full_.mid(starts[most - 1]), Qt::ElideRight, width);
    return lines;
}

int ElidedLabel::heightForWidth(int width) const {
    return int(linesFor(width).size()) * QFontMetrics(font()).lineSpacing();
}

QSize ElidedLabel::sizeHint() const { return {20, heightForWidth(width())}; }
QSize ElidedLabel::minimumSizeHint() const { return sizeHint(); }

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    refresh();
}

void ElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        refresh();
        updateGeometry();
    }
}

void ElidedLabel::refresh() {
    const QStringList lines = linesFor(width());
    const QString shown = lines.join(u'\n');
    if (shown == text()) return;
    setText(shown);
    // A new number of lines is a new height.
    updateGeometry();
}

}  // namespace pelix::ui
