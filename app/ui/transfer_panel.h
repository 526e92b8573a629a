#pragma once

#include "transfer/file_transfer_info.h"

#include <QObject>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QVariantAnimation;
class QVBoxLayout;

namespace pelix::ui {

// The host's copied items as the clipboard card shows them.
struct ClipboardSummary {
    uint32_t generation = 0;
    int count = 0;
    std::vector<std::string> names;
    uint64_t fileBytes = 0;
    bool hasFolders = false;

    bool operator==(const ClipboardSummary&) const = default;
};

// What the card column of one viewer window shows: one card per transfer in order of first
// appearance, the host's copied items and a short notice. Every change of `items`, `clipboard` or
// `notice` is announced with `changed`; the callbacks are the cards' buttons. Main thread only.
class TransferPanelModel : public QObject {
    Q_OBJECT
public:
    explicit TransferPanelModel(QObject* parent = nullptr) : QObject(parent) {}

    const std::vector<FileTransferInfo>& items() const { return items_; }
    const std::optional<ClipboardSummary>& clipboard() const { return clipboard_; }
    const std::optional<QString>& notice() const { return notice_; }

    // Replaces the card of the same transfer in place, or appends a new one.
    void upsert(const FileTransferInfo& info);
    // Removes the cards of `id`; with `finalOnly`, only those whose phase is final by now.
    void remove(uint32_t id, bool finalOnly = false);
    void setClipboard(std::optional<ClipboardSummary> clipboard);
    void setNotice(std::optional<QString> notice);
    // Whether a transfer is still running.
    bool hasActive() const;

    QString peer = QStringLiteral("máy kia");
    std::function<void(uint32_t)> cancel = [](uint32_t) {};
    std::function<void(uint32_t)> dismiss = [](uint32_t) {};
    std::function<void(const std::vector<std::string>&)> reveal = [](const std::vector<std::string>&) {};
    std::function<void()> pull = [] {};
    std::function<void()> dismissClipboard = [] {};
    // The words of a transfer card; set by the owner from the file engine's transfer texts.
    std::function<struct TransferCardTexts(const FileTransferInfo&, const QString& peer)> texts;

signals:
    void changed();

private:
    std::vector<FileTransferInfo> items_;
    std::optional<ClipboardSummary> clipboard_;
    std::optional<QString> notice_;
};

// The column of cards in the bottom-right corner of a viewer window, 340 wide, growing upwards:
// the clipboard card, the notice, then one card per transfer. Each change of the model updates the
// cards in place (a transfer's card by its id), so that progress arriving while a button is held
// down never takes the button away; a transfer's card comes in and goes out over 0.18 s, easing
// out. Its controls never take keyboard focus.
class TransferPanel : public QWidget {
    Q_OBJECT
public:
    explicit TransferPanel(TransferPanelModel& model, QWidget* parent = nullptr);
    // Keeps the panel 12 from the right and bottom edges of its parent, at its own height.
    void place();
    // The card of a transfer shown now (none once it is leaving).
    class TransferCard* cardFor(uint32_t id) const;
    // Whether a card is still coming in or going out.
    bool animating() const { return !animations_.empty(); }

private:
    void sync();
    void animateIn(QWidget* card);
    void animateOut(QWidget* card);
    bool eventFilter(QObject* watched, QEvent* event) override;

    TransferPanelModel& model_;
    QVBoxLayout* column_;
    class ClipboardCard* clipboardCard_ = nullptr;
    class HUDCard* noticeCard_ = nullptr;
    QLabel* noticeText_ = nullptr;
    std::vector<std::pair<uint32_t, class TransferCard*>> cards_;
    std::vector<QVariantAnimation*> animations_;
};

}  // namespace pelix::ui
