#pragma once

#include "core/session/server_link.h"

#include <QColor>
#include <QString>
#include <QWidget>

class QLabel;

namespace pelix::ui {

// What the service-status pill shows for one link status.
struct ServerPillLook {
    QColor color;
    QString title;
    QString help;
};
ServerPillLook serverPillLook(const ServerLink::Status& status);

// The small capsule on the blue panel that tells whether this machine can be reached: a glowing dot
// in the status colour and the status title, the explanation as its tool tip.
class ServerPill : public QWidget {
    Q_OBJECT
public:
    explicit ServerPill(QWidget* parent = nullptr);
    void setStatus(const ServerLink::Status& status);
    const ServerPillLook& look() const { return look_; }
    QString title() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    ServerPillLook look_;
};

}  // namespace pelix::ui
