#pragma once

#include <QColor>
#include <QFrame>
#include <QString>

class QVariantAnimation;

namespace pelix::ui {

// The framed field of the connect form: a symbol, then the editable widget, in a rounded white box
// 40 high whose border turns blue and thickens from 1 to 2 while the field has keyboard focus
// (over 0.12 s, easing out). The box owns `content` and follows its focus itself.
class InputBox : public QFrame {
    Q_OBJECT
public:
    InputBox(const QString& icon, QWidget* content, QWidget* parent = nullptr);

    QWidget* content() const { return content_; }
    bool focused() const { return focused_; }
    // The border as drawn now: between 1 (unfocused) and 2 (focused) wide.
    double borderWidth() const { return 1 + progress_; }
    QColor borderColor() const;
    QColor iconColor() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent*) override;

private:
    void setFocused(bool focused);

    QString icon_;
    QWidget* content_;
    bool focused_ = false;
    double progress_ = 0;  // 0 unfocused ... 1 focused
    QVariantAnimation* animation_;
};

}  // namespace pelix::ui
