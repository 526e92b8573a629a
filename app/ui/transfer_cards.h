#pragma once

#include "app/ui/hud_card.h"
#include "transfer/file_transfer_info.h"

#include <QString>

#include <functional>
#include <string>
#include <vector>

namespace pelix::ui {

// The words a transfer card shows, from the transfer texts of the file engine.
struct TransferCardTexts {
    QString headline;
    QString detail;
    QString percent;
};

// The card of one transfer in a viewer window: badge by phase, headline and detail, a stop or hide
// button, the progress while it runs and "Xem trong trình quản lý tệp" for a finished receive.
// A new state of the same transfer updates the card's widgets in place (`update`), so a button
// held down while progress arrives keeps its press and its click.
class TransferCard : public HUDCard {
    Q_OBJECT
public:
    struct Badge {
        QString symbol;
        QColor fill;
    };
    static Badge badge(const FileTransferInfo& info);
    static bool indeterminate(FileTransferInfo::Phase::Kind phase);
    static double fraction(const FileTransferInfo& info);

    // The close button calls `onCancel` while the transfer runs and `onDismiss` once it has ended,
    // as the card shows it at the moment of the click.
    TransferCard(const FileTransferInfo& info, const TransferCardTexts& texts, std::function<void()> onCancel,
                 std::function<void()> onDismiss, std::function<void(const std::vector<std::string>&)> onReveal,
                 QWidget* parent = nullptr);
    void update(const FileTransferInfo& info, const TransferCardTexts& texts);

    QString closeHelp() const;
    bool showsProgress() const;
    bool showsPercent() const;
    bool showsReveal() const;
    ProgressBar* progressBar() const { return bar_; }
    QString headlineText() const;
    QString detailText() const;

private:
    std::function<void()> onCancel_;
    std::function<void()> onDismiss_;
    std::function<void(const std::vector<std::string>&)> onReveal_;
    bool final_ = false;
    std::vector<std::string> savedURLs_;
    RoundBadge* badge_ = nullptr;
    class CloseButton* close_ = nullptr;
    QWidget* progress_ = nullptr;
    ProgressBar* bar_ = nullptr;
    QLabel* percent_ = nullptr;
    QWidget* reveal_ = nullptr;
    QLabel* headline_ = nullptr;
    class ElidedLabel* detail_ = nullptr;
};

// The host's copied items in a viewer window, with "Tải về máy này".
class ClipboardCard : public HUDCard {
    Q_OBJECT
public:
    // The second line: the names, how many more, and the size when there are no folders.
    static QString names(int count, const std::vector<std::string>& names, uint64_t fileBytes, bool hasFolders);
    static QString title(const QString& peer, int count, bool hasFolders);

    ClipboardCard(const QString& peer, int count, const std::vector<std::string>& names, uint64_t fileBytes,
                  bool hasFolders, std::function<void()> onPull, std::function<void()> onClose,
                  QWidget* parent = nullptr);
    // Another announcement shown in the same widgets.
    void update(const QString& peer, int count, const std::vector<std::string>& names, uint64_t fileBytes,
                bool hasFolders);
    QString titleText() const;
    QString namesText() const;

private:
    QLabel* title_;
    class ElidedLabel* names_;
};

}  // namespace pelix::ui
