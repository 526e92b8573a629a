/*
 * Keeps a column of cards in step with a model of transfers, copied items and a notice. Each
 * setter of the model changes its data and emits `changed`, which runs `sync`; that compares the
 * whole model with the cards present, then updates, adds or removes cards. Transfer cards slide by
 * having their maximum height animated, and each step calls `place` to fit the panel to its column
 * again. Clicks go the other way, into the model's callbacks, and the column changes only when the
 * model does. The panel holds the model by reference, so the model must outlive it.
 */
#include "app/ui/transfer_panel.h"

#include "app/ui/symbol_view.h"
#include "app/ui/theme.h"
#include "app/ui/transfer_cards.h"

#include <QEasingCurve>
#include <QEvent>
#include <QPointer>
#include <QVariantAnimation>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace pelix::ui {

// Replacing in place keeps the item's position in the list. `changed` goes out even if the new
// state equals the old one, so each call costs a full `sync`.
void TransferPanelModel::upsert(const FileTransferInfo& info) {
    auto it = std::find_if(items_.begin(), items_.end(), [&](const FileTransferInfo& i) { return i.id == info.id; });
    if (it != items_.end()) *it = info;
    else items_.push_back(info);
    emit changed();
}

// The phase is tested at the moment of the call, so with `finalOnly` a transfer still running
// under this id stays. `changed` is emitted even when nothing matched.
void TransferPanelModel::remove(uint32_t id, bool finalOnly) {
    std::erase_if(items_, [&](const FileTransferInfo& i) { return i.id == id && (!finalOnly || i.phase.isFinal()); });
    emit changed();
}

// An empty optional takes the card away; a new summary replaces the old one as a whole.
void TransferPanelModel::setClipboard(std::optional<ClipboardSummary> clipboard) {
    clipboard_ = std::move(clipboard);
    emit changed();
}

void TransferPanelModel::setNotice(std::optional<QString> notice) {
    notice_ = std::move(notice);
    emit changed();
}

// False for an empty list.
bool TransferPanelModel::hasActive() const {
    return std::any_of(items_.begin(), items_.end(), [](const FileTransferInfo& i) { return !i.phase.isFinal(); });
}

namespace {

constexpr int kSlideMs = 180;

}  // namespace

TransferPanel::TransferPanel(TransferPanelModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    // The same 340 appears in `place` and in the headline width of `TransferCard::update`; change
    // all three together.
    setFixedWidth(340);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_NoSystemBackground);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(8);
    connect(&model_, &TransferPanelModel::changed, this, &TransferPanel::sync);
    // A child gets no event of its own when its parent is resized, so the parent's events are
    // watched to keep the panel in its corner.
    if (parent) parent->installEventFilter(this);
    // The model may already hold items, and no signal would announce those.
    sync();
}

bool TransferPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) place();
    return QWidget::eventFilter(watched, event);
}

void TransferPanel::place() {
    if (!parentWidget()) return;
    // Brings the layout up to date first; otherwise the size hint could still reflect the heights
    // before the latest animation step.
    column_->activate();
    const int height = std::max(1, sizeHint().height());
    // In a parent of 1000 by 700, a panel 200 high lands at x 648 and y 488. Its bottom edge stays
    // at 688 for any height, so added height goes upwards.
    setGeometry(parentWidget()->width() - 12 - 340, parentWidget()->height() - 12 - height, 340, height);
    // A card sliding out still counts until it is taken from the layout, so the panel stays
    // visible until the last one has gone.
    setVisible(column_->count() > 0);
}

// A leaving card is already out of `cards_`. An id that returns during the slide therefore gets
// null here, and `sync` builds it a new card.
TransferCard* TransferPanel::cardFor(uint32_t id) const {
    for (const auto& [cardId, card] : cards_) {
        if (cardId == id) return card;
    }
    return nullptr;
}

// The height of a card grows from 0 to its own over the slide; the column and the panel follow.
void TransferPanel::animateIn(QWidget* card) {
    auto* animation = new QVariantAnimation(this);
    animations_.push_back(animation);
    animation->setDuration(kSlideMs);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(0);
    animation->setEndValue(std::max(1, card->sizeHint().height()));
    card->setMaximumHeight(0);
    // The guarded pointer turns null if the card is deleted before the slide ends, and the
    // handlers then leave it alone.
    QPointer<QWidget> target = card;
    connect(animation, &QVariantAnimation::valueChanged, this, [this, target](const QVariant& value) {
        if (!target) return;
        target->setMaximumHeight(value.toInt());
        place();
    });
    // The entry goes first so that `animating` turns false. Deletion is deferred because the
    // animation is still emitting this signal. Lifting the height limit lets the card grow later,
    // for example when its detail text gets longer.
    connect(animation, &QVariantAnimation::finished, this, [this, animation, target] {
        std::erase(animations_, animation);
        animation->deleteLater();
        if (target) target->setMaximumHeight(QWIDGETSIZE_MAX);
        place();
    });
    animation->start();
}

// A leaving card takes no more clicks, shrinks to nothing and goes.
void TransferPanel::animateOut(QWidget* card) {
    card->setEnabled(false);
    auto* animation = new QVariantAnimation(this);
    animations_.push_back(animation);
    animation->setDuration(kSlideMs);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(card->height());
    animation->setEndValue(0);
    connect(animation, &QVariantAnimation::valueChanged, this, [this, card](const QVariant& value) {
        card->setMaximumHeight(value.toInt());
        place();
    });
    connect(animation, &QVariantAnimation::finished, this, [this, animation, card] {
        std::erase(animations_, animation);
        animation->deleteLater();
        // Must precede `place`, which would otherwise count the card and reserve room for it.
        column_->removeWidget(card);
        card->hide();
        // Later: the click that removed it may still be running inside it.
        card->deleteLater();
        place();
    });
    animation->start();
}

void TransferPanel::sync() {
    // The clipboard card first, then the notice: both kept while they stay.
    if (const auto& clip = model_.clipboard()) {
        if (clipboardCard_) {
            clipboardCard_->update(model_.peer, clip->count, clip->names, clip->fileBytes, clip->hasFolders);
        } else {
            // The lambdas look up the model's callbacks at the click, so one assigned after the
            // card was made still takes effect.
            clipboardCard_ = new ClipboardCard(
                model_.peer, clip->count, clip->names, clip->fileBytes, clip->hasFolders, [this] { model_.pull(); },
                [this] { model_.dismissClipboard(); }, this);
            column_->insertWidget(0, clipboardCard_);
            clipboardCard_->show();
        }
    } else if (clipboardCard_) {
        column_->removeWidget(clipboardCard_);
        clipboardCard_->hide();
        // Clearing the pointer makes the next `sync` build a new card. Deletion waits because the
        // card's own close button may have led here and still be running.
        std::exchange(clipboardCard_, nullptr)->deleteLater();
    }
    if (const auto& notice = model_.notice()) {
        if (!noticeCard_) {
            noticeCard_ = new HUDCard(this);
            auto* row = new QHBoxLayout;
            row->setSpacing(10);
            row->addWidget(new SymbolView("info.circle.fill", 15, Theme::brandLight(), noticeCard_), 0, Qt::AlignTop);
            noticeText_ = plainLabel(QString(), Theme::font(12), Qt::white, noticeCard_);
            noticeText_->setWordWrap(true);
            row->addWidget(noticeText_, 1);
            noticeCard_->body()->addLayout(row);
            // The notice goes below the clipboard card if there is one, else to the top. A
            // clipboard card arriving later is inserted at 0 and pushes it down.
            column_->insertWidget(clipboardCard_ ? 1 : 0, noticeCard_);
            noticeCard_->show();
        }
        noticeText_->setText(*notice);
    } else if (noticeCard_) {
        column_->removeWidget(noticeCard_);
        noticeCard_->hide();
        std::exchange(noticeCard_, nullptr)->deleteLater();
        // The label is destroyed along with its card, so this pointer must not outlast it.
        noticeText_ = nullptr;
    }

    // Transfer cards by id: updated in place, new ones below, gone ones slide out.
    const auto& items = model_.items();
    // Removal runs before the update loop and continues from the iterator `erase` returns, since
    // erasing invalidates the old one. The widget itself stays in the column until its slide ends.
    for (auto it = cards_.begin(); it != cards_.end();) {
        const uint32_t id = it->first;
        if (std::none_of(items.begin(), items.end(), [&](const FileTransferInfo& i) { return i.id == id; })) {
            animateOut(it->second);
            it = cards_.erase(it);
        } else {
            ++it;
        }
    }
    for (const FileTransferInfo& info : items) {
        const uint32_t id = info.id;
        // `texts` has no default, and calling an empty `std::function` throws, so without it the
        // card gets empty strings.
        const TransferCardTexts texts = model_.texts ? model_.texts(info, model_.peer) : TransferCardTexts{};
        if (TransferCard* card = cardFor(id)) {
            card->update(info, texts);
            continue;
        }
        // The lambdas capture the id by value, as `info` refers into the model's list, which can
        // change before a click.
        auto* card = new TransferCard(
            info, texts, [this, id] { model_.cancel(id); }, [this, id] { model_.dismiss(id); },
            [this](const std::vector<std::string>& urls) { model_.reveal(urls); }, this);
        for (QWidget* w : card->findChildren<QWidget*>()) w->setFocusPolicy(Qt::NoFocus);
        card->setFocusPolicy(Qt::NoFocus);
        column_->addWidget(card);
        cards_.emplace_back(id, card);
        card->show();
        animateIn(card);
    }
    // Repeated on each `sync` over all nested children, so the clipboard and notice cards are
    // covered too, whenever they were created.
    for (QWidget* w : findChildren<QWidget*>()) w->setFocusPolicy(Qt::NoFocus);
    // An update in place can change a card's height without any animation, so the panel is fitted
    // here as well.
    place();
}

}  // namespace pelix::ui
