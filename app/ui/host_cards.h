#pragma once

#include "app/ui/theme.h"

#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace pelix::ui {

class GlassIconButton;
class SymbolView;

// One running file transfer of this machine's host session, as the red card shows it.
struct HostTransferRow {
    uint32_t id = 0;
    bool receiving = true;  // the controller sends files to this machine; false: it fetches from here
    QString title;
    QString size;     // the whole transfer's size as users read it
    QString percent;  // the percentage text
    double fraction = 0;

    bool operator==(const HostTransferRow&) const = default;
};

// The filled share of a transfer row's bar: done ÷ total (at most 1); a transfer of no bytes is
// empty until it is done and full afterwards.
double hostTransferFraction(uint64_t doneBytes, uint64_t totalBytes, bool done);

// The red card shown while a viewer controls this machine: who, since when, the one transfer of
// that session still running with its stop button, and "Ngắt kết nối". Outside text is plain.
class ControlledCard : public QWidget {
    Q_OBJECT
public:
    explicit ControlledCard(QWidget* parent = nullptr);

    void setController(const QString& grouped);
    void setSince(std::optional<WallClock::time_point> since);
    void setTransfer(std::optional<HostTransferRow> row);

    QString headline() const;
    QString sinceText() const;  // empty while hidden
    std::optional<HostTransferRow> transfer() const { return transfer_; }
    QString transferHeadline() const;
    QString transferDetail() const;
    QString stopHelp() const;
    // The bar's filled width for a row of the given width: never below 4, never past the row.
    static double barWidth(double rowWidth, double fraction);

signals:
    void disconnectClicked();
    void cancelTransferClicked(uint32_t id);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QLabel* headline_;
    QWidget* transferBox_;
    SymbolView* transferSymbol_;
    QLabel* transferTitle_;
    QLabel* transferPercent_;
    QLabel* transferDetail_;
    QWidget* transferBar_;
    GlassIconButton* stop_;
    QLabel* since_;
    std::optional<HostTransferRow> transfer_;
};

// The newest received item on the blue panel: when, what and how big, with a button that shows it
// in the file manager. Names are plain text.
class ReceivedRow : public QWidget {
    Q_OBJECT
public:
    explicit ReceivedRow(QWidget* parent = nullptr);
    void setItem(const QString& title, const QString& size, const QString& from, WallClock::time_point at);
    QString headText() const;
    QString itemText() const;

signals:
    void revealClicked();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QLabel* head_;
    QLabel* item_;
    QWidget* texts_;
};

}  // namespace pelix::ui
