// The send dialog is Qt's own file dialog: with the application's translator installed, as the
// program installs it, its columns, side entries, filter, tool tips and menus read Vietnamese too.
#include "app/ui/qt_translation.h"
#include "app/viewer/send_files_dialog.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QListView>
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

    // The dialog in the test's folder, once its model has listed both entries.
    void openIn(SendFilesDialog& dialog) {
        dialog.setDirectory(QString::fromStdString(folder_.string()));
        dialog.show();
        auto* list = dialog.findChild<QListView*>(QStringLiteral("listView"));
        ASSERT_TRUE(list);
        model_ = qobject_cast<QFileSystemModel*>(list->model());
        ASSERT_TRUE(model_);
        const QModelIndex root = model_->index(QString::fromStdString(folder_.string()));
        QElapsedTimer timer;
        timer.start();
        while (model_->rowCount(root) < 2 && timer.elapsed() < 10'000) QCoreApplication::processEvents();
        ASSERT_EQ(model_->rowCount(root), 2);
    }

    fs::path folder_;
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
