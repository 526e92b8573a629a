#pragma once

#include <QLabel>
#include <QWidget>

namespace pelix {

// The statistics panel over the picture: up to three lines of white text on a rounded,
// translucent black plate. Mouse events pass through it to the picture beneath. Main thread.
class StatsHUD : public QWidget {
public:
    explicit StatsHUD(QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const { return label_->text(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* label_;
};

}  // namespace pelix
