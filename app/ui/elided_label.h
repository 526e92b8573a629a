#pragma once

#include <QLabel>
#include <QString>
#include <QStringList>

namespace pelix::ui {

// A plain-text label of at most `maxLines` lines that never widens its column: the text wraps at
// word boundaries (anywhere inside a word longer than a line) and, when it needs more lines, is
// shortened where `mode` says. `Qt::ElideRight` keeps the leading lines whole and ends the last one
// in "…"; `Qt::ElideMiddle` keeps the beginning and the end of the text with "…" between them.
// The label is exactly as high as the lines it shows, so no line is ever cut in half. Line breaks
// in the text count as blanks. Main thread.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    ElidedLabel(int maxLines, Qt::TextElideMode mode, QWidget* parent = nullptr);

    void setFullText(const QString& text);
    QString fullText() const { return full_; }
    // The lines shown at `width`.
    QStringList linesFor(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    int maxLines_;
    Qt::TextElideMode mode_;
    QString full_;
};

}  // namespace pelix::ui
