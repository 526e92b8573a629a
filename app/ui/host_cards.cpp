#include "app/ui/host_cards.h"

#include "app/ui/glass_icon_button.h"
#include "app/ui/styled_button.h"
#include "app/ui/symbol_view.h"
#include "app/ui/symbols.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace pelix::ui {

namespace {

// A label that shortens its one line in the middle to the width it gets.
class MiddleElidedLabel : public QLabel {
public:
    using QLabel::QLabel;
    // `ownToolTip`: the full text is also this line's tool tip; without it the line shows its
    // parent's.
    void setFullText(const QString& text, bool ownToolTip = true) {
        full_ = text;
        setToolTip(ownToolTip ? plainToolTip(text) : QString());
        refresh();
    }
    QString fullText() const { return full_; }
    QSize minimumSizeHint() const override { return QSize(20, QLabel::minimumSizeHint().height()); }

protected:
    void resizeEvent(QResizeEvent* e) override {
        QLabel::resizeEvent(e);
        refresh();
    }

private:
    void refresh() { setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(20, width()))); }
    QString full_;
};

// The 4-high bar of a transfer row.
class RowBar : public QWidget {
public:
    explicit RowBar(QWidget* parent) : QWidget(parent) { setFixedHeight(4); }
    double fraction = 0;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::withAlpha(Qt::white, 0.25));
        p.drawRoundedRect(QRectF(rect()), 2, 2);
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(0, 0, ControlledCard::barWidth(width(), fraction), 4), 2, 2);
    }
};

// A plain icon-only button: a symbol and nothing else.
class SymbolButton : public GlassIconButton {
public:
    using GlassIconButton::GlassIconButton;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        paintSymbol(p, symbol(), QRectF(rect()).adjusted(1, 1, -1, -1), Qt::white);
    }
};

}  // namespace

double hostTransferFraction(uint64_t doneBytes, uint64_t totalBytes, bool done) {
    if (totalBytes == 0) return done ? 1.0 : 0.0;
    return std::min(1.0, double(doneBytes) / double(totalBytes));
}

double ControlledCard::barWidth(double rowWidth, double fraction) {
    return std::clamp(rowWidth * fraction, std::min(4.0, rowWidth), rowWidth);
}

ControlledCard::ControlledCard(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
    Theme::castShadow(this, 0.25, 8, 3);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    auto* dot = new SymbolView("", 7, Qt::white, this);
    dot->setObjectName("dot");
    titleRow->addWidget(dot);
    titleRow->addWidget(plainLabel("ĐANG BỊ ĐIỀU KHIỂN", Theme::font(10.5, QFont::Bold, 0.6),
                                   Theme::withAlpha(Qt::white, 0.9), this));
    titleRow->addStretch();
    column->addLayout(titleRow);

    headline_ = plainLabel("", Theme::font(13, QFont::DemiBold), Qt::white, this);
    headline_->setWordWrap(true);
    column->addWidget(headline_);

    // The running transfer.
    transferBox_ = new QWidget(this);
    auto* rowColumn = new QVBoxLayout(transferBox_);
    rowColumn->setContentsMargins(0, 2, 0, 2);
    rowColumn->setSpacing(4);
    auto* head = new QHBoxLayout;
    head->setSpacing(6);
    transferSymbol_ = new SymbolView("arrow.down.circle.fill", 13, Qt::white, transferBox_);
    transferTitle_ = plainLabel("", Theme::font(11.5, QFont::DemiBold), Qt::white, transferBox_);
    transferPercent_ = plainLabel("", Theme::digitsFont(11.5, QFont::DemiBold), Qt::white, transferBox_);
    stop_ = new SymbolButton("xmark.circle.fill", "", [this] {
        if (transfer_) emit cancelTransferClicked(transfer_->id);
    });
    stop_->setFixedSize(16, 16);
    head->addWidget(transferSymbol_);
    head->addWidget(transferTitle_);
    head->addStretch();
    head->addSpacing(4);
    head->addWidget(transferPercent_);
    head->addWidget(stop_);
    rowColumn->addLayout(head);
    auto* detail = new MiddleElidedLabel(transferBox_);
    detail->setTextFormat(Qt::PlainText);
    detail->setFont(Theme::font(11));
    setTextColor(detail, Theme::withAlpha(Qt::white, 0.85));
    transferDetail_ = detail;
    rowColumn->addWidget(transferDetail_);
    transferBar_ = new RowBar(transferBox_);
    rowColumn->addWidget(transferBar_);
    column->addWidget(transferBox_);
    transferBox_->hide();

    auto* bottom = new QHBoxLayout;
    since_ = plainLabel("", Theme::font(11.5), Theme::withAlpha(Qt::white, 0.8), this);
    bottom->addWidget(since_);
    bottom->addStretch();
    auto* disconnect = new StyledButton(SolidButtonStyle{Qt::white, Theme::danger(), 26}, "Ngắt kết nối", this);
    disconnect->setSymbol("xmark.circle.fill");
    connect(disconnect, &QAbstractButton::clicked, this, &ControlledCard::disconnectClicked);
    bottom->addWidget(disconnect);
    column->addLayout(bottom);
    since_->hide();
}

void ControlledCard::setController(const QString& grouped) {
    headline_->setText("Máy " + grouped + " đang điều khiển máy này");
}

void ControlledCard::setSince(std::optional<WallClock::time_point> since) {
    since_->setVisible(since.has_value());
    since_->setText(since ? "Từ " + clockText(*since) : QString());
}

void ControlledCard::setTransfer(std::optional<HostTransferRow> row) {
    transfer_ = std::move(row);
    transferBox_->setVisible(transfer_.has_value());
    if (!transfer_) return;
    const bool in = transfer_->receiving;
    transferSymbol_->setSymbol(in ? "arrow.down.circle.fill" : "arrow.up.circle.fill", Qt::white);
    transferTitle_->setText(in ? "Đang nhận tệp" : "Máy kia đang lấy tệp");
    transferPercent_->setText(transfer_->percent);
    static_cast<MiddleElidedLabel*>(transferDetail_)->setFullText("«" + transfer_->title + "» · " + transfer_->size);
    stop_->setToolTip(plainToolTip(stopHelp()));
    static_cast<RowBar*>(transferBar_)->fraction = transfer_->fraction;
    transferBar_->update();
}

QString ControlledCard::headline() const { return headline_->text(); }
QString ControlledCard::sinceText() const { return since_->isHidden() ? QString() : since_->text(); }
QString ControlledCard::transferHeadline() const { return transfer_ ? transferTitle_->text() : QString(); }
QString ControlledCard::transferDetail() const {
    return transfer_ ? static_cast<MiddleElidedLabel*>(transferDetail_)->fullText() : QString();
}
QString ControlledCard::stopHelp() const {
    if (!transfer_) return {};
    return transfer_->receiving ? "Dừng nhận tệp (xoá phần đã nhận dở)" : "Dừng gửi tệp";
}

void ControlledCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::danger());
    p.drawRoundedRect(r, 12, 12);
    p.setPen(QPen(Theme::withAlpha(Qt::white, 0.25), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 11.5, 11.5);
    // The white dot of the title row.
    if (auto* dot = findChild<SymbolView*>("dot")) {
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(dot->geometry()));
    }
}

ReceivedRow::ReceivedRow(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 7, 10, 7);
    row->setSpacing(8);
    row->addWidget(new SymbolView("tray.and.arrow.down.fill", 14, Qt::white, this));
    texts_ = new QWidget(this);
    auto* texts = new QVBoxLayout(texts_);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(1);
    head_ = plainLabel("", Theme::font(10, QFont::Bold, 0.5), Theme::withAlpha(Qt::white, 0.65), texts_);
    auto* item = new MiddleElidedLabel(texts_);
    item->setTextFormat(Qt::PlainText);
    item->setFont(Theme::font(11.5, QFont::DemiBold));
    setTextColor(item, Qt::white);
    item_ = item;
    texts->addWidget(head_);
    texts->addWidget(item_);
    row->addWidget(texts_, 1);
    row->addSpacing(4);
    auto* reveal = new GlassIconButton("folder", "Xem trong trình quản lý tệp (Tải về › Pelix Remote)",
                                       [this] { emit revealClicked(); }, this);
    row->addWidget(reveal);
}

void ReceivedRow::setItem(const QString& title, const QString& size, const QString& from, WallClock::time_point at) {
    head_->setText("ĐÃ NHẬN · " + clockText(at));
    static_cast<MiddleElidedLabel*>(item_)->setFullText(title + " · " + size, false);
    texts_->setToolTip(plainToolTip("Từ máy " + from + ", lưu trong Tải về › Pelix Remote"));
}

QString ReceivedRow::headText() const { return head_->text(); }
QString ReceivedRow::itemText() const { return static_cast<MiddleElidedLabel*>(item_)->fullText(); }

void ReceivedRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::withAlpha(Qt::black, 0.2));
    p.drawRoundedRect(QRectF(rect()), 10, 10);
}

}  // namespace pelix::ui
