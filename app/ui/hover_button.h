#pragma once

#include <QAbstractButton>

#include <functional>

namespace pelix::ui {

// The base of the application's own buttons: it knows whether the pointer is over it, takes no
// keyboard focus, shows its help as plain text and, when round, takes clicks only inside the circle
// (or capsule) it draws.
class HoverButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Shape { rectangle, round };
    HoverButton(Shape shape, QWidget* parent = nullptr);

    bool hovered() const { return hovered_; }
    void setHelp(const QString& help);
    QString help() const { return help_; }
    // Runs `action` at every click.
    void onClick(std::function<void()> action);

protected:
    bool hitButton(const QPoint& pos) const override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    Shape shape_;
    bool hovered_ = false;
    QString help_;
};

}  // namespace pelix::ui
