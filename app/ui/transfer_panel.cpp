#include "app/ui/transfer_panel.h"

#include "app/ui/symbol_view.h"
#include "app/ui/theme.h"
#include "app/ui/transfer_cards.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace pelix::ui {

void TransferPanelModel::upsert(const FileTransferInfo& info) {
    auto it = std::find_if(items_.begin(), items_.end(), [&](const FileTransferInfo& i) { return i.id == info.id; });
    if (it != items_.end()) *it = info;
    else items_.push_back(info);
    emit changed();
}

void TransferPanelModel::remove(uint32_t id, bool finalOnly) {
    std::erase_if(items_, [&](const FileTransferInfo& i) { return i.id == id && (!finalOnly || i.phase.isFinal()); });
    emit changed();
}

void TransferPanelModel::setClipboard(std::optional<ClipboardSummary> clipboard) {
    clipboard_ = std::move(clipboard);
    emit changed();
}

void TransferPanelModel::setNotice(std::optional<QString> notice) {
    notice_ = std::move(notice);
    emit changed();
}

bool TransferPanelModel::hasActive() const {
    return std::any_of(items_.begin(), items_.end(), [](const FileTransferInfo& i) { return !i.phase.isFinal(); });
}

TransferPanel::TransferPanel(TransferPanelModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setFixedWidth(340);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_NoSystemBackground);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(8);
    connect(&model_, &TransferPanelModel::changed, this, &TransferPanel::rebuild);
    if (parent) parent->installEventFilter(this);
    rebuild();
}

bool TransferPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) place();
    return QWidget::eventFilter(watched, event);
}

void TransferPanel::place() {
    if (!parentWidget()) return;
    const int height = std::max(1, sizeHint().height());
    setGeometry(parentWidget()->width() - 12 - 340, parentWidget()->height() - 12 - height, 340, height);
    setVisible(column_->count() > 0);
    column_->activate();
}

void TransferPanel::rebuild() {
    while (QLayoutItem* item = column_->takeAt(0)) {
        // Later: the click that changed the model may still be running inside one of them.
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    if (const auto& clip = model_.clipboard()) {
        column_->addWidget(new ClipboardCard(model_.peer, clip->count, clip->names, clip->fileBytes, clip->hasFolders,
                                             model_.pull, model_.dismissClipboard, this));
    }
    if (const auto& notice = model_.notice()) {
        auto* card = new HUDCard(this);
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        row->addWidget(new SymbolView("info.circle.fill", 17, Theme::brandLight(), card), 0, Qt::AlignTop);
        QLabel* text = plainLabel(*notice, Theme::font(12), Qt::white, card);
        text->setWordWrap(true);
        row->addWidget(text, 1);
        card->body()->addLayout(row);
        column_->addWidget(card);
    }
    for (const FileTransferInfo& info : model_.items()) {
        const uint32_t id = info.id;
        const TransferCardTexts texts = model_.texts ? model_.texts(info, model_.peer) : TransferCardTexts{};
        column_->addWidget(new TransferCard(
            info, texts, [this, id] { model_.cancel(id); }, [this, id] { model_.dismiss(id); }, model_.reveal, this));
    }
    for (int i = 0; i < column_->count(); ++i) column_->itemAt(i)->widget()->show();
    for (QWidget* w : findChildren<QWidget*>()) w->setFocusPolicy(Qt::NoFocus);
    adjustSize();
    place();
}

}  // namespace pelix::ui
