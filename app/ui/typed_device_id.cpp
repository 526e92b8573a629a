/*
 * Rewrites a line edit's text into grouped ASCII digits after a change and puts the cursor back by
 * counting digits, not characters. One digit filter serves both the formatting and the cursor
 * count, so the two agree on which characters survive.
 */
#include "app/ui/typed_device_id.h"

#include <QLineEdit>
#include <QTextBoundaryFinder>

namespace pelix::ui {

namespace {

// The kept digits of text[0, end).
QString keptDigits(const QString& text, qsizetype end = -1) {
    if (end < 0) end = text.size();
    QString digits;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (digits.size() < 9 && start < end) {
        qsizetype next = graphemes.toNextBoundary();
        if (next < 0) next = text.size();
        // A character that straddles `end` is left out: with the cursor between a digit and its
        // combining mark, that digit isn't counted.
        if (next > end) break;
        if (next - start == 1) {
            const QChar c = text.at(start);
            if (c.unicode() >= u'0' && c.unicode() <= u'9') digits.append(c);
        }
        start = next;
    }
    return digits;
}

QString grouped(const QString& digits) {
    QString out;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        if (i > 0 && i % 3 == 0) out.append(u' ');
        out.append(digits.at(i));
    }
    return out;
}

}  // namespace

QString formatTypedDeviceId(const QString& text) { return grouped(keptDigits(text)); }

void keepTypedDeviceIdFormatted(QLineEdit* field) {
    QObject::connect(field, &QLineEdit::textChanged, field, [field](const QString& text) {
        const QString formatted = formatTypedDeviceId(text);
        if (formatted == text) return;
        // Counted before setText, which moves the cursor. For "1234" with the cursor at the end
        // this gives 4, and the loop below stops at 5 in "123 4".
        const qsizetype digitsBefore = keptDigits(text, field->cursorPosition()).size();
        // Writing the field again calls this once more and then finds nothing to change.
        field->setText(formatted);
        int cursor = 0;
        for (qsizetype seen = 0; cursor < formatted.size() && seen < digitsBefore; ++cursor) {
            if (formatted.at(cursor) != u' ') ++seen;
        }
        field->setCursorPosition(cursor);
    });
}

}  // namespace pelix::ui
