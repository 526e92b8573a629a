#pragma once

#include "core/session/server_link.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace pelix::ui {

class ControlledCard;
class GlassIconButton;
class ReceivedRow;
class ServerPill;
class UpdateArea;
class UpdateReadyCard;

// A warning card on the blue panel with a button that opens what can fix it.
class PermissionCallout : public QWidget {
    Q_OBJECT
public:
    PermissionCallout(const QString& title, const QString& detail, std::function<void()> action,
                      QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

// The left column of the main window: this machine's side. The brand, the being-controlled card
// while someone controls this machine, the update-ready card, the machine code and password with
// their copy buttons and "new password", the service pill, the newest received item, the
// permission call-outs and the update area at the bottom. It shows what it is given and reports
// clicks as signals; copying is its own business.
class ThisMachinePanel : public QWidget {
    Q_OBJECT
public:
    explicit ThisMachinePanel(QWidget* parent = nullptr);

    void setCredentials(const QString& groupedDeviceId, const QString& password);
    void setServerStatus(const ServerLink::Status& status);
    void setPermissions(bool hasScreen, bool hasAccessibility);
    void setControlledShown(bool shown);
    void setUpdateReady(std::optional<QString> version);
    void setReceivedShown(bool shown);

    ControlledCard* controlledCard() const { return controlled_; }
    UpdateReadyCard* updateReadyCard() const { return updateReady_; }
    ReceivedRow* receivedRow() const { return received_; }
    UpdateArea* updateArea() const { return updateArea_; }
    ServerPill* serverPill() const { return pill_; }

    // Puts `text` on the clipboard and marks `key` ("id" or "pw") as just copied for 1.5 s.
    void copy(const QString& text, const QString& key);
    QString copied() const { return copied_; }
    QString deviceIdShown() const;
    QString passwordShown() const;
    int credentialsTopPadding() const;
    bool showsScreenCallout() const;
    bool showsAccessibilityCallout() const;

signals:
    void regenerateClicked();
    void requestScreenClicked();
    void requestAccessibilityClicked();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void refreshCopyMarks();

    QWidget* controlledSlot_;
    ControlledCard* controlled_;
    QWidget* updateReadySlot_;
    UpdateReadyCard* updateReady_;
    QWidget* credentialsSlot_;
    QLabel* deviceId_;
    QLabel* password_;
    GlassIconButton* copyId_;
    GlassIconButton* copyPassword_;
    ServerPill* pill_;
    QWidget* receivedSlot_;
    ReceivedRow* received_;
    QWidget* calloutsSlot_;
    PermissionCallout* screenCallout_;
    PermissionCallout* accessibilityCallout_;
    UpdateArea* updateArea_;
    QString copied_;
};

}  // namespace pelix::ui
