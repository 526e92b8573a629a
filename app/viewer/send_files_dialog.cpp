#include "app/viewer/send_files_dialog.h"

#include <QAbstractItemView>
#include <QDialogButtonBox>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QItemSelectionModel>
#include <QListView>
#include <QLabel>
#include <QPushButton>

#include <vector>

namespace pelix {

namespace {

const char* const kSend = "Gửi";

}  // namespace

SendFilesDialog::SendFilesDialog(QWidget* parent, const QString& peer) : QFileDialog(parent) {
    setOption(QFileDialog::DontUseNativeDialog);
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

    // The dialog names its button "Open" while a folder is selected: here a folder is sent too.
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
