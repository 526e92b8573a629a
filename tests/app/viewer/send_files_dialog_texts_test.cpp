// The send dialog is Qt's own file dialog: with the application's translator installed and the
// program's locale, as the program sets them up, its columns, side entries, filter, tool tips,
// menus, sizes, type names and dates read Vietnamese too, on a desktop whose locale is C (as the
// tests' main makes it).
#include "app/ui/qt_translation.h"
#include "app/viewer/send_files_dialog.h"

#include <QAbstractButton>
#include <QAbstractProxyModel>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QListView>
#include <QLocale>
#include <QTreeView>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace pelix {
namespace {

namespace fs = std::filesystem;

class SendFilesDialogTexts : public ::testing::Test {
protected:
    void SetUp() override {
        translator_ = ui::loadQtTranslation();
        ASSERT_TRUE(translator_);
        ASSERT_TRUE(QApplication::installTranslator(translator_.get()));
        folder_ = fs::temp_directory_path() / ("pelix-send-texts-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "Ảnh chụp");
        std::ofstream(folder_ / "ghi chú.txt") << "x";
    }

    void TearDown() override { fs::remove_all(folder_); }

    // The dialog in the test's folder, once its model has listed all `entries`.
    void openIn(SendFilesDialog& dialog, int entries = 2) {
        dialog.setDirectory(QString::fromStdString(folder_.string()));
        dialog.show();
        auto* list = dialog.findChild<QListView*>(QStringLiteral("listView"));
        ASSERT_TRUE(list);
        shown_ = list->model();
        auto* proxy = qobject_cast<QAbstractProxyModel*>(shown_);
        model_ = qobject_cast<QFileSystemModel*>(proxy ? proxy->sourceModel() : shown_);
        ASSERT_TRUE(model_);
        const QModelIndex root = model_->index(QString::fromStdString(folder_.string()));
        QElapsedTimer timer;
        timer.start();
        while (model_->rowCount(root) < entries && timer.elapsed() < 10'000) QCoreApplication::processEvents();
        ASSERT_EQ(model_->rowCount(root), entries);
    }

    // The dialog's row of `item` in `column`, as its views show it.
    QModelIndex shownIndex(const fs::path& item, int column) const {
        const QModelIndex index = model_->index(QString::fromStdString(item.string()), column);
        auto* proxy = qobject_cast<QAbstractProxyModel*>(shown_);
        return proxy ? proxy->mapFromSource(index) : index;
    }

    // The text shown at `index` once it reads `expected`, or after ten seconds what it read then:
    // the file model learns sizes, types and dates in the background.
    static std::string textOnceItReads(const QModelIndex& index, const std::string& expected) {
        QElapsedTimer timer;
        timer.start();
        while (index.data().toString().toStdString() != expected && timer.elapsed() < 10'000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return index.data().toString().toStdString();
    }

    fs::path folder_;
    // What the views show, and the file model under it.
    QAbstractItemModel* shown_ = nullptr;
    QFileSystemModel* model_ = nullptr;

private:
    std::unique_ptr<QTranslator> translator_;
};

TEST_F(SendFilesDialogTexts, ColumnsSideEntriesAndFilter) {
    SendFilesDialog dialog(nullptr, QStringLiteral("123 456 789"));
    ASSERT_NO_FATAL_FAILURE(openIn(dialog));

    std::vector<std::string> headers;
    for (int column = 0; column < model_->columnCount(); ++column) {
        headers.push_back(model_->headerData(column, Qt::Horizontal).toString().toStdString());
    }
    EXPECT_EQ(headers, (std::vector<std::string>{"Tên", "Kích cỡ", "Loại", "Ngày sửa đổi"}));
    // The detail view's header menu shows or hides each column but the name.
    auto* tree = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    ASSERT_TRUE(tree);
    std::vector<std::string> columnItems;
    for (QAction* action : tree->header()->actions()) columnItems.push_back(action->text().toStdString());
    EXPECT_EQ(columnItems,
              (std::vector<std::string>{"Hiện cột Kích cỡ", "Hiện cột Loại", "Hiện cột Ngày sửa đổi"}));

    auto* sidebar = dialog.findChild<QListView*>(QStringLiteral("sidebar"));
    ASSERT_TRUE(sidebar && sidebar->model()->rowCount() > 0);
    EXPECT_EQ(sidebar->model()->index(0, 0).data().toString().toStdString(), "Máy tính");

    auto* filter = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->itemText(0).toStdString(), "Tất cả tệp (*)");

    // The folder's kind is the dialog's own word; a file's comes from the system's type names.
    const QModelIndex album = model_->index(QString::fromStdString((folder_ / "Ảnh chụp").string()), 2);
    QElapsedTimer timer;
    timer.start();
    while (album.data().toString().isEmpty() && timer.elapsed() < 10'000) QCoreApplication::processEvents();
    EXPECT_EQ(album.data().toString().toStdString(), "Thư mục");

    // The dialog keeps its view for the next one: the list view is put back after the picture.
    dialog.setViewMode(QFileDialog::Detail);
    QDir().mkpath(PELIX_SCREENSHOT_DIR);
    EXPECT_TRUE(dialog.grab().save(PELIX_SCREENSHOT_DIR "/send-files-dialog-details.png"));
    dialog.setViewMode(QFileDialog::List);
}

// The program's own locale for one test, as the program sets it; the other tests keep Qt's.
class ProgramLocale {
public:
    ProgramLocale() { ui::useVietnameseLocale(); }
    ~ProgramLocale() { QLocale::setDefault(previous_); }
    ProgramLocale(const ProgramLocale&) = delete;
    ProgramLocale& operator=(const ProgramLocale&) = delete;

private:
    QLocale previous_;
};

TEST_F(SendFilesDialogTexts, SizesTypesAndWholeDatesInVietnameseOnACDesktop) {
    ASSERT_EQ(QLocale::system().language(), QLocale::C) << "the desktop's locale here must be C";
    ProgramLocale locale;
    struct Item {
        const char* name;
        int bytes;
        const char* size;
        const char* type;  // the shared MIME database's Vietnamese name
    };
    const Item items[] = {
        {"ghi chú.txt", 1, "1 byte", "tài liệu nhập thô"},
        {"ảnh.png", 2500, "2,44 KiB", "Ảnh PNG"},
    };
    // Late in a day and of a year, so that every part of the date and time has two digits.
    const QDateTime modified(QDate(2026, 12, 18), QTime(21, 57, 37));
    for (const Item& item : items) {
        QFile file(QString::fromStdString((folder_ / item.name).string()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(QByteArray(item.bytes, 'x')), item.bytes);
        // Written out first, or the write would stamp the file again as it closes.
        ASSERT_TRUE(file.flush());
        ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
    }

    SendFilesDialog dialog(nullptr, QStringLiteral("123 456 789"));
    dialog.setViewMode(QFileDialog::Detail);
    ASSERT_NO_FATAL_FAILURE(openIn(dialog, 3));
    auto* tree = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    ASSERT_TRUE(tree && tree->isVisible());
    for (const Item& item : items) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(textOnceItReads(shownIndex(folder_ / item.name, 1), item.size), item.size);
        EXPECT_EQ(textOnceItReads(shownIndex(folder_ / item.name, 2), item.type), item.type);
        EXPECT_EQ(textOnceItReads(shownIndex(folder_ / item.name, 3), "18/12/2026 21:57"), "18/12/2026 21:57");
        // Each shows whole in the dialog as it opens: its cell holds the text with the view's
        // margins around it, and lies inside the view.
        for (int column : {1, 2, 3}) {
            const QModelIndex index = shownIndex(folder_ / item.name, column);
            const QRect cell = tree->visualRect(index);
            EXPECT_GE(cell.width(), tree->sizeHintForIndex(index).width()) << "column " << column;
            EXPECT_LE(cell.right(), tree->viewport()->width() - 1) << "column " << column;
        }
    }

    QDir().mkpath(PELIX_SCREENSHOT_DIR);
    EXPECT_TRUE(dialog.grab().save(PELIX_SCREENSHOT_DIR "/send-files-dialog-vietnamese-formats.png"));
    dialog.setViewMode(QFileDialog::List);
}

TEST_F(SendFilesDialogTexts, ToolTipsAndMenus) {
    SendFilesDialog dialog(nullptr, QStringLiteral("123 456 789"));
    ASSERT_NO_FATAL_FAILURE(openIn(dialog));
    struct Named {
        const char* object;
        const char* text;
    };
    const Named tips[] = {
        {"backButton", "Lùi"},
        {"forwardButton", "Tiến"},
        {"toParentButton", "Thư mục cha"},
        {"newFolderButton", "Tạo thư mục mới"},
        {"listModeButton", "Dạng danh sách"},
        {"detailModeButton", "Dạng chi tiết"},
    };
    for (const Named& tip : tips) {
        SCOPED_TRACE(tip.object);
        auto* button = dialog.findChild<QAbstractButton*>(QString::fromLatin1(tip.object));
        ASSERT_TRUE(button);
        EXPECT_EQ(button->toolTip().toStdString(), tip.text);
    }
    // The list's context menu.
    const Named items[] = {
        {"qt_rename_action", "Đổi &tên"},
        {"qt_delete_action", "&Xoá"},
        {"qt_show_hidden_action", "Hiện tệp ẩ&n"},
        {"qt_new_folder_action", "Thư mục &mới"},
    };
    for (const Named& item : items) {
        SCOPED_TRACE(item.object);
        auto* action = dialog.findChild<QAction*>(QString::fromLatin1(item.object));
        ASSERT_TRUE(action);
        EXPECT_EQ(action->text().toStdString(), item.text);
    }
    dialog.setViewMode(QFileDialog::List);
    QDir().mkpath(PELIX_SCREENSHOT_DIR);
    EXPECT_TRUE(dialog.grab().save(PELIX_SCREENSHOT_DIR "/send-files-dialog-list.png"));
}

}  // namespace
}  // namespace pelix
