#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <QWidget>

namespace pelix::ui {

// A symbol as a fixed-size widget of its own.
class SymbolView : public QWidget {
    Q_OBJECT
public:
    SymbolView(const QString& name, int side, const QColor& color, QWidget* parent = nullptr);
    void setSymbol(const QString& name, const QColor& color);
    QString symbol() const { return name_; }
    QColor color() const { return color_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString name_;
    QColor color_;
};

// A label that shows its text as it stands (never as markup), in the font and colour given.
QLabel* plainLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);
void setTextColor(QWidget* widget, const QColor& color);

}  // namespace pelix::ui
