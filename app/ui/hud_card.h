#pragma once

#include "app/ui/hover_button.h"

#include <QAbstractButton>
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <functional>

class QBoxLayout;
class QTimer;

namespace pelix::ui {

// The pieces of the dark cards that float over the remote picture in a viewer window. None of
// their controls takes keyboard focus: keys typed in a viewer window belong to the remote machine.

// The card frame: content inset 12, a dark blue gradient with a faint white border and a shadow.
class HUDCard : public QFrame {
    Q_OBJECT
public:
    explicit HUDCard(QWidget* parent = nullptr);
    // Where the card's rows go.
    QBoxLayout* body() const { return body_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QBoxLayout* body_;
};

// A 30 × 30 coloured circle with a white symbol.
class RoundBadge : public QWidget {
    Q_OBJECT
public:
    RoundBadge(const QString& symbol, const QColor& fill, QWidget* parent = nullptr);
    void set(const QString& symbol, const QColor& fill);
    QString symbol() const { return symbol_; }
    QColor fill() const { return fill_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString symbol_;
    QColor fill_;
};

// The small round "×" of a card; the whole 22 × 22 circle takes clicks.
class CloseButton : public HoverButton {
    Q_OBJECT
public:
    CloseButton(const QString& help, std::function<void()> action, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {22, 22}; }

protected:
    void paintEvent(QPaintEvent*) override;
};

// The capsule buttons of the cards: blue for the main action, translucent white otherwise.
class HUDButton : public HoverButton {
    Q_OBJECT
public:
    HUDButton(bool primary, const QString& text, const QString& symbol, QWidget* parent = nullptr);
    bool primary() const { return primary_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool primary_;
    QString symbol_;
};

// The thin progress bar of a transfer card: the share done from the leading end (never narrower
// than 6), or, while the amount of work is unknown, a segment that crosses the track every 1.4 s.
// The moving segment repaints only while the bar is on screen.
class ProgressBar : public QWidget {
    Q_OBJECT
public:
    explicit ProgressBar(QWidget* parent = nullptr);
    void setProgress(double fraction, bool indeterminate);
    double fraction() const { return fraction_; }
    bool indeterminate() const { return indeterminate_; }
    bool animating() const;
    // The filled part for a bar `width` wide at wall-clock `seconds` (any epoch): x and width.
    static std::pair<double, double> filledSpan(double width, double fraction, bool indeterminate, double seconds);

    QSize sizeHint() const override { return {100, 6}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateTimer();

    double fraction_ = 0;
    bool indeterminate_ = false;
    QTimer* timer_;
};

// The label on a card: white at the given opacity, plain text, never taking focus.
QLabel* hudLabel(const QString& text, const QFont& font, double opacity, QWidget* parent = nullptr);

}  // namespace pelix::ui
