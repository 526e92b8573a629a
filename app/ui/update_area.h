#pragma once

#include <QString>
#include <QWidget>

#include <optional>

class QLabel;

namespace pelix::ui {

class StyledButton;
class SymbolView;

// The status line under the version, with the mark in front of it.
struct UpdateLine {
    enum class Tone { working, success, problem };
    Tone tone;
    QString text;

    bool operator==(const UpdateLine&) const = default;
};

// The bottom of the blue panel: the running version, the check-for-updates button (disabled and
// retitled while the updater is busy) and, when there is something to say, one status line whose
// text can be selected and copied.
class UpdateArea : public QWidget {
    Q_OBJECT
public:
    explicit UpdateArea(QWidget* parent = nullptr);

    void setState(std::optional<QString> busyTitle, std::optional<UpdateLine> line);

    QString buttonTitle() const;
    bool buttonEnabled() const;
    std::optional<UpdateLine> line() const { return line_; }

signals:
    void checkClicked();

private:
    StyledButton* button_;
    QWidget* lineRow_;
    SymbolView* mark_;
    QWidget* spinner_;
    QLabel* lineText_;
    std::optional<UpdateLine> line_;
};

// The white card near the top of the panel while a verified new version waits: "CÓ BẢN MỚI …" and
// "Cài ngay".
class UpdateReadyCard : public QWidget {
    Q_OBJECT
public:
    explicit UpdateReadyCard(QWidget* parent = nullptr);
    void setVersion(const QString& version);
    QString title() const;

signals:
    void installClicked();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QLabel* title_;
};

// A small spinning indicator (the platform's mini activity indicator); it turns only while shown.
class Spinner : public QWidget {
    Q_OBJECT
public:
    Spinner(int side, const QColor& color, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QColor color_;
    int step_ = 0;
    int timer_ = 0;
    void timerEvent(QTimerEvent*) override;
};

}  // namespace pelix::ui
