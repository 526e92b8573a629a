#pragma once

#include <QString>
#include <QWidget>

namespace pelix::ui {

// The hint that covers a viewer window while files are dragged over it: "Thả để gửi sang …" when
// the other machine takes files, a warning when it runs a version that does not. It lets every
// mouse event through to the remote picture beneath, even on its centre panel, and takes no focus.
class DropOverlay : public QWidget {
    Q_OBJECT
public:
    explicit DropOverlay(QWidget* parent = nullptr);

    // Called each time a drag of files enters.
    void setHint(const QString& peer, bool supported);
    bool supported() const { return supported_; }
    QString title() const;
    QString line() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString peer_ = QStringLiteral("máy kia");
    bool supported_ = false;
};

// `text` with its first character in upper case ("máy kia" → "Máy kia").
QString upperFirst(const QString& text);

}  // namespace pelix::ui
