#include "app/viewer/send_files_dialog.h"

#include <QAbstractItemView>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QItemSelectionModel>
#include <QListView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMimeDatabase>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTreeView>

#include <algorithm>
#include <vector>

namespace pelix {

namespace {

const char* const kSend = "Gửi";

// The file model's columns.
constexpr int kNameColumn = 0;
constexpr int kSizeColumn = 1;
constexpr int kTypeColumn = 2;
constexpr int kDateColumn = 3;

// The file model writes sizes and dates in the desktop's locale whatever the program's, while the
// type names already follow the program's: sizes and dates are written again here, in the
// program's locale (QLocale's default), the way the model writes them.
class ProgramLocaleTexts : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override {
        const int column = index.column();
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || !files || (column != kSizeColumn && column != kDateColumn)) {
            return QIdentityProxyModel::data(index, role);
        }
        const QModelIndex source = mapToSource(index);
        if (column == kSizeColumn) {
            return files->isDir(source) ? QString() : QLocale().formattedDataSize(files->size(source));
        }
        return QLocale().toString(files->lastModified(source), QLocale::ShortFormat);
    }
};

// The width of `text` in `metrics` with every digit the font's widest one: the widest text of its
// pattern.
int widestWidth(const QFontMetrics& metrics, QString text) {
    QChar widest = u'0';
    for (char16_t digit = u'1'; digit <= u'9'; ++digit) {
        if (metrics.horizontalAdvance(QChar(digit)) > metrics.horizontalAdvance(widest)) widest = QChar(digit);
    }
    for (QChar& c : text) {
        if (c.isDigit()) c = widest;
    }
    return metrics.horizontalAdvance(text);
}

}  // namespace

SendFilesDialog::SendFilesDialog(QWidget* parent, const QString& peer) : QFileDialog(parent) {
    setOption(QFileDialog::DontUseNativeDialog);
    // Before the views' selections are wired below: the proxy brings selections of its own.
    setProxyModel(new ProgramLocaleTexts(this));
    setFileMode(QFileDialog::ExistingFiles);
    setAcceptMode(QFileDialog::AcceptOpen);
    const QString text = QString::fromUtf8("Chọn tệp hoặc thư mục để gửi sang ") + peer +
                         QString::fromUtf8(". Máy kia lưu vào Tải về › Pelix Remote, không ghi đè tệp có sẵn.");
    // A peer's name with "[*]" would otherwise vanish as the placeholder of a modified mark.
    setWindowTitle(QString(text).replace(QStringLiteral("[*]"), QStringLiteral("[*][*]")));
    // Window managers cut a title this long; the dialog itself shows the whole text above the
    // folder view.
    auto* message = new QLabel(text, this);
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    putOnTop(message);
    setLabelText(QFileDialog::Accept, QString::fromUtf8(kSend));
    setLabelText(QFileDialog::Reject, QString::fromUtf8("Huỷ"));
    setLabelText(QFileDialog::LookIn, QString::fromUtf8("Thư mục:"));
    setLabelText(QFileDialog::FileName, QString::fromUtf8("Tên:"));
    setLabelText(QFileDialog::FileType, QString::fromUtf8("Loại:"));
    setDirectory(QDir::home());

    // The dialog names its button "Open" while a folder is selected or typed, and again once a
    // typed folder has been entered: here the button always sends, a folder too.
    auto* buttons = findChild<QDialogButtonBox*>();
    auto relabel = [buttons] {
        if (!buttons) return;
        if (QPushButton* open = buttons->button(QDialogButtonBox::Open)) open->setText(QString::fromUtf8(kSend));
    };
    for (auto* view : findChildren<QAbstractItemView*>()) {
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        if (view->selectionModel()) {
            connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, this, relabel);
        }
    }
    connect(this, &QFileDialog::currentChanged, this, relabel);
    connect(this, &QFileDialog::directoryEntered, this, relabel);
    // Connected after the dialog's own handler of the typed name, so this one has the last word.
    if (auto* name = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
        connect(name, &QLineEdit::textChanged, this, relabel);
    }
}

void SendFilesDialog::showEvent(QShowEvent* event) {
    QFileDialog::showEvent(event);
    if (columnsFitted_) return;
    columnsFitted_ = true;
    fitColumns();
}

void SendFilesDialog::fitColumns() {
    auto* tree = findChild<QTreeView*>(QStringLiteral("treeView"));
    // The list and the detail view take turns in it; only the one shown has its size.
    auto* pages = findChild<QStackedWidget*>(QStringLiteral("stackedWidget"));
    if (!tree || !pages) return;
    QHeaderView* header = tree->header();
    const QFontMetrics metrics = tree->fontMetrics();
    QStyle* style = tree->style();
    // The delegate's text margins on either side, and a little room.
    const int margins = 2 * (style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1) + 8;
    struct Widest {
        int column;
        QString text;
    };
    const Widest widest[] = {
        // Just under 1024 KiB, with two decimals and a thousands separator.
        {kSizeColumn, QLocale().formattedDataSize(1024 * 1024 - 6)},
        // A common file's type, not the longest there is.
        {kTypeColumn, QMimeDatabase().mimeTypeForName(QStringLiteral("text/plain")).comment()},
        {kDateColumn, QLocale().toString(QDateTime(QDate(2000, 12, 28), QTime(20, 58)), QLocale::ShortFormat)},
    };
    int others = 0;
    for (const Widest& w : widest) {
        // A column the user has made wider stays so.
        const int width = std::max(header->sectionSize(w.column), widestWidth(metrics, w.text) + margins);
        header->resizeSection(w.column, width);
        others += width;
    }
    // The name gives up what the others need to show beside it at the dialog's size, down to a
    // short name's width.
    const int scrollBar = style->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, tree);
    const int view = pages->width() - 2 * tree->frameWidth() - scrollBar;
    const int name = std::max(view - others, metrics.averageCharWidth() * 16);
    if (header->sectionSize(kNameColumn) > name) header->resizeSection(kNameColumn, name);
}

void SendFilesDialog::putOnTop(QWidget* widget) {
    auto* grid = qobject_cast<QGridLayout*>(layout());
    if (!grid) return;
    struct Placed {
        QLayoutItem* item;
        int row, column, rows, columns;
    };
    std::vector<Placed> placed;
    while (grid->count() > 0) {
        Placed p{};
        grid->getItemPosition(0, &p.row, &p.column, &p.rows, &p.columns);
        p.item = grid->takeAt(0);
        placed.push_back(p);
    }
    grid->addWidget(widget, 0, 0, 1, -1);
    for (const Placed& p : placed) grid->addItem(p.item, p.row + 1, p.column, p.rows, p.columns);
}

void SendFilesDialog::accept() {
    chosen_.clear();
    if (auto* list = findChild<QListView*>(QStringLiteral("listView")); list && list->selectionModel()) {
        for (const QModelIndex& index : list->selectionModel()->selectedRows()) {
            const QString path = index.data(QFileSystemModel::FilePathRole).toString();
            if (!path.isEmpty()) chosen_.push_back(path.toStdString());
        }
    }
    if (!chosen_.empty()) {
        QDialog::accept();
        return;
    }
    // Nothing selected in the list: a typed name, which the dialog itself resolves.
    QFileDialog::accept();
    if (result() == QDialog::Accepted) {
        for (const QString& path : selectedFiles()) chosen_.push_back(path.toStdString());
    }
}

}  // namespace pelix
