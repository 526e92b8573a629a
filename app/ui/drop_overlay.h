#pragma once

#include <QRect>
#include <QString>
#include <QWidget>

namespace pelix::ui {

// The hint that covers a viewer window while files are dragged over it: "Thả để gửi sang …" when
// the other machine takes files, a warning when it runs a version that does not. It lets every
// mouse event through to the remote picture beneath, even on its centre panel, and takes no focus.
// The centre panel is a child of its own so that Qt draws its soft shadow
// (QGraphicsDropShadowEffect) from the panel's rounded shape.
class DropOverlay : public QWidget {
    Q_OBJECT
public:
    explicit DropOverlay(QWidget* parent = nullptr);

    // Called each time a drag of files enters.
    void setHint(const QString& peer, bool supported);
    bool supported() const { return supported_; }
    QString title() const;
    QString line() const;
    // Where the centre panel and its symbol lie, in this widget's coordinates.
    QRect panelGeometry() const;
    QRect symbolGeometry() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void placePanel();

    QString peer_ = QStringLiteral("máy kia");
    bool supported_ = false;
    QWidget* panel_;
};

// `text` with its first character in upper case ("máy kia" → "Máy kia").
QString upperFirst(const QString& text);

}  // namespace pelix::ui
