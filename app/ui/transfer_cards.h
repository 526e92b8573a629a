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

    TransferCard(const FileTransferInfo& info, const TransferCardTexts& texts, std::function<void()> onCancel,
                 std::function<void()> onDismiss, std::function<void(const std::vector<std::string>&)> onReveal,
                 QWidget* parent = nullptr);

    QString closeHelp() const;
    bool showsProgress() const { return progress_ != nullptr; }
    bool showsPercent() const { return percent_ != nullptr; }
    bool showsReveal() const { return reveal_ != nullptr; }
    ProgressBar* progressBar() const { return bar_; }
    QString headlineText() const;
    QString detailText() const;

private:
    class CloseButton* close_ = nullptr;
    QWidget* progress_ = nullptr;
    ProgressBar* bar_ = nullptr;
    QLabel* percent_ = nullptr;
    QWidget* reveal_ = nullptr;
    QLabel* headline_ = nullptr;
    QLabel* detail_ = nullptr;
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
    QString titleText() const;
    QString namesText() const;

private:
    QLabel* title_;
    QLabel* names_;
};

}  // namespace pelix::ui
