/*
 * Builds and refreshes two kinds of cards: one for a running or ended file transfer, one for items
 * copied on the peer. Each constructor creates its widgets and layout once, mostly without text,
 * and ends by calling `update`, so the first display and later refreshes take the same path.
 * Static helpers work out badge, progress and wording from plain data and touch no widget. The
 * transfer card also remembers from its latest `update` whether the transfer has ended and which
 * files were saved, and its button handlers read both at the click.
 */
#include "app/ui/transfer_cards.h"

#include "app/ui/drop_overlay.h"
#include "app/ui/elided_label.h"
#include "app/ui/glass_icon_button.h"
#include "app/ui/symbol_view.h"
#include "app/ui/theme.h"
#include "transfer/file_entry.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace pelix::ui {

namespace {

using Kind = FileTransferInfo::Phase::Kind;

}  // namespace

// Only the three outcomes ignore the direction. Each phase still under way falls to the default,
// where the arrow points up for a send and down for a receive.
TransferCard::Badge TransferCard::badge(const FileTransferInfo& info) {
    switch (info.phase.kind) {
        case Kind::failed: return {"exclamationmark", Theme::danger()};
        case Kind::cancelled: return {"xmark", Theme::withAlpha(Qt::white, 0.25)};
        case Kind::done: return {"checkmark", Theme::success()};
        default:
            return {info.direction == FileTransferInfo::Direction::send ? "arrow.up" : "arrow.down", Theme::brand()};
    }
}

// `update` passes this to the bar along with the fraction. The ended phases give false too, but
// the progress row is hidden by then.
bool TransferCard::indeterminate(Kind phase) {
    return phase == Kind::preparing || phase == Kind::waiting || phase == Kind::verifying;
}

// The zero check avoids 0/0, which is not a number in floating point. 50 of 200 bytes gives 0.25,
// and 250 of 200 is held at 1.0.
double TransferCard::fraction(const FileTransferInfo& info) {
    if (info.totalBytes == 0) return 0;
    return std::min(1.0, double(info.doneBytes) / double(info.totalBytes));
}

TransferCard::TransferCard(const FileTransferInfo& info, const TransferCardTexts& texts, std::function<void()> onCancel,
                           std::function<void()> onDismiss,
                           std::function<void(const std::vector<std::string>&)> onReveal, QWidget* parent)
    : HUDCard(parent), onCancel_(std::move(onCancel)), onDismiss_(std::move(onDismiss)), onReveal_(std::move(onReveal)) {
    body()->setSpacing(9);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    const Badge b = badge(info);
    badge_ = new RoundBadge(b.symbol, b.fill, this);
    header->addWidget(badge_, 0, Qt::AlignTop);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    headline_ = plainLabel(QString(), Theme::font(12.5, QFont::DemiBold), Qt::white, this);
    // With the horizontal policy Ignored, the label's own text width plays no part in the layout,
    // so a long headline cannot widen the card.
    headline_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    detail_ = new ElidedLabel(3, Qt::ElideRight, this);
    detail_->setFont(Theme::digitsFont(11));
    lines->addWidget(headline_);
    lines->addWidget(detail_);
    header->addLayout(lines, 1);
    header->addSpacing(2);
    // The help text starts empty because it depends on phase and direction; `update` fills it in.
    close_ = new CloseButton(QString(), [this] {
        // The callbacks may end in this card's removal; copies keep them alive for the call.
        if (final_) {
            auto dismiss = onDismiss_;
            dismiss();
        } else {
            auto cancel = onCancel_;
            cancel();
        }
    }, this);
    header->addWidget(close_, 0, Qt::AlignTop);
    body()->addLayout(header);

    // The bar and the percentage share this container, so hiding it takes away both at once.
    progress_ = new QWidget(this);
    auto* row = new QHBoxLayout(progress_);
    row->setContentsMargins(40, 0, 0, 0);
    row->setSpacing(8);
    bar_ = new ProgressBar(progress_);
    row->addWidget(bar_, 1);
    percent_ = plainLabel(QString(), Theme::digitsFont(11, QFont::DemiBold), Theme::withAlpha(Qt::white, 0.85), progress_);
    // A minimum width keeps the bar from changing length while the text grows within 30 pixels, as
    // from one digit to two.
    percent_->setMinimumWidth(30);
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(percent_);
    body()->addWidget(progress_);

    reveal_ = new QWidget(this);
    auto* revealRow = new QHBoxLayout(reveal_);
    revealRow->setContentsMargins(0, 0, 0, 0);
    revealRow->addStretch();
    auto* button = new HUDButton(false, "Xem trong trình quản lý tệp", "folder", reveal_);
    // The list is read at the click, so it holds what the latest `update` stored, not what was
    // known when the card was built.
    connect(button, &QAbstractButton::clicked, this, [this] {
        auto reveal = onReveal_;
        reveal(savedURLs_);
    });
    revealRow->addWidget(button);
    body()->addWidget(reveal_);

    // Has to come last: `update` writes to all the widgets created above, and their pointers are
    // null until then.
    update(info, texts);
}

void TransferCard::update(const FileTransferInfo& info, const TransferCardTexts& texts) {
    final_ = info.phase.isFinal();
    const bool sending = info.direction == FileTransferInfo::Direction::send;
    const Badge b = badge(info);
    badge_->set(b.symbol, b.fill);
    // QLabel does not shorten text by itself, so it is cut here to a fixed 244 pixels (340 - 24 -
    // 30 - 10 - 22 - 10). The label's real width would not do, as no layout has run yet when the
    // constructor calls this. Cutting in the middle keeps both ends of the headline, and the
    // tooltip carries the whole of it. The 340 matches the width `TransferPanel` gives its column,
    // so the two must change together.
    headline_->setText(headline_->fontMetrics().elidedText(texts.headline, Qt::ElideMiddle, 340 - 24 - 30 - 10 - 22 - 10));
    headline_->setToolTip(plainToolTip(texts.headline));
    detail_->setFullText(texts.detail);
    setTextColor(detail_, info.phase.kind == Kind::failed ? QColor::fromRgbF(1.0f, 0.78f, 0.75f)
                                                          : Theme::withAlpha(Qt::white, 0.75));
    // The ended state is tested first, so the direction matters only while the transfer runs.
    close_->setHelp(final_ ? "Ẩn" : sending ? "Huỷ gửi" : "Dừng nhận");

    progress_->setHidden(final_);
    bar_->setProgress(fraction(info), indeterminate(info.phase.kind));
    percent_->setText(texts.percent);
    percent_->setHidden(info.phase.kind != Kind::transferring);

    // Stored before the next line, which tests the member. The reveal button needs a finished
    // receive with at least one saved file; a send or an empty list keeps it hidden.
    savedURLs_ = info.savedURLs;
    reveal_->setHidden(!(info.phase.kind == Kind::done && !sending && !savedURLs_.empty()));
}

QString TransferCard::closeHelp() const { return close_->help(); }
// `isHidden` reports the widget's own flag, so the answer holds even before the window is on
// screen, when `isVisible` would be false.
bool TransferCard::showsProgress() const { return !progress_->isHidden(); }
// A child's own flag does not change when its container is hidden, so both are asked.
bool TransferCard::showsPercent() const { return showsProgress() && !percent_->isHidden(); }
bool TransferCard::showsReveal() const { return !reveal_->isHidden(); }
// Returns the headline as `update` shortened it, which may differ from the text passed in.
QString TransferCard::headlineText() const { return headline_->text(); }
QString TransferCard::detailText() const { return detail_->fullText(); }

// `count` may exceed the names given. With count 5 and the names a.txt and b.txt, the text is
// "a.txt, b.txt và 3 mục khác". No remainder is added when the list covers the count, and the size
// is left out when it is zero or folders are included.
QString ClipboardCard::names(int count, const std::vector<std::string>& names, uint64_t fileBytes, bool hasFolders) {
    QStringList parts;
    for (const auto& n : names) parts << QString::fromStdString(n);
    QString text = parts.join(", ");
    if (count > int(names.size())) text += " và " + QString::number(count - int(names.size())) + " mục khác";
    if (fileBytes != 0 && !hasFolders) text += " · " + QString::fromStdString(formatBytes(fileBytes));
    return text;
}

// Folders switch the noun from "tệp" (files) to "mục" (items), as the count then covers more than
// files.
QString ClipboardCard::title(const QString& peer, int count, bool hasFolders) {
    return upperFirst(peer) + " vừa chép " + QString::number(count) + " " + (hasFolders ? "mục" : "tệp");
}

// Both callbacks are handed over to the buttons here and stay the same for the card's life;
// `update` changes only the two lines of text.
ClipboardCard::ClipboardCard(const QString& peer, int count, const std::vector<std::string>& nameList,
                             uint64_t fileBytes, bool hasFolders, std::function<void()> onPull,
                             std::function<void()> onClose, QWidget* parent)
    : HUDCard(parent) {
    body()->setSpacing(10);
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    header->addWidget(new RoundBadge("doc.on.doc", Theme::withAlpha(Theme::brandLight(), 0.85), this), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = plainLabel(QString(), Theme::font(12.5, QFont::DemiBold), Qt::white, this);
    names_ = new ElidedLabel(2, Qt::ElideMiddle, this);
    names_->setFont(Theme::font(11));
    setTextColor(names_, Theme::withAlpha(Qt::white, 0.75));
    texts->addWidget(title_);
    texts->addWidget(names_);
    header->addLayout(texts, 1);
    header->addSpacing(2);
    header->addWidget(new CloseButton("Ẩn", std::move(onClose), this), 0, Qt::AlignTop);
    body()->addLayout(header);
    auto* row = new QHBoxLayout;
    // The stretch takes the free width and pushes the button to the right edge.
    row->addStretch();
    auto* pull = new HUDButton(true, "Tải về máy này", "arrow.down.circle.fill", this);
    pull->setToolTip(plainToolTip("Lưu vào Tải về › Pelix Remote trên máy này"));
    connect(pull, &QAbstractButton::clicked, this, [onPull = std::move(onPull)] { onPull(); });
    row->addWidget(pull);
    body()->addLayout(row);
    update(peer, count, nameList, fileBytes, hasFolders);
}

void ClipboardCard::update(const QString& peer, int count, const std::vector<std::string>& nameList,
                           uint64_t fileBytes, bool hasFolders) {
    title_->setText(title(peer, count, hasFolders));
    names_->setFullText(names(count, nameList, fileBytes, hasFolders));
}

QString ClipboardCard::titleText() const { return title_->text(); }
QString ClipboardCard::namesText() const { return names_->fullText(); }

}  // namespace pelix::ui
