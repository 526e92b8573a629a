#pragma once

#include "app/ui/hover_button.h"
#include <QString>

#include <functional>

namespace pelix::ui {

// The round icon button of the blue panels (copy, new password, reveal): a white symbol in a
// 30 × 30 translucent circle that lightens under the pointer. The whole circle takes clicks.
// It never takes keyboard focus. The help text is shown as plain text.
class GlassIconButton : public HoverButton {
    Q_OBJECT
public:
    GlassIconButton(const QString& symbol, const QString& help, std::function<void()> action,
                    QWidget* parent = nullptr);

    void setSymbol(const QString& symbol);
    QString symbol() const { return symbol_; }
    // The circle's fill opacity in the current state.
    double fillOpacity() const { return hovered() ? 0.26 : 0.14; }

    QSize sizeHint() const override { return {30, 30}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString symbol_;
};

// A tool tip that shows `text` exactly as it stands, whatever characters it holds.
QString plainToolTip(const QString& text);

}  // namespace pelix::ui
