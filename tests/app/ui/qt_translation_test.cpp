// Qt's own texts in the windows — the fields' context menu, the message boxes' standard buttons —
// read Vietnamese once the application's translator is installed, as the program installs it.
#include "app/ui/main_window.h"
#include "app/ui/qt_translation.h"
#include "app/ui/remote_panel.h"
#include "support/time_scale.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace pelix::ui {
namespace {

void saveTranslated(QWidget& widget, const QString& name) {
    QDir().mkpath(PELIX_SCREENSHOT_DIR);
    EXPECT_TRUE(widget.grab().save(QString(PELIX_SCREENSHOT_DIR "/") + name + ".png")) << name.toStdString();
}

// The translator is the program's own, installed for one test and taken away after it, so that the
// other widget tests see Qt as they always have.
class QtTranslation : public ::testing::Test {
protected:
    void SetUp() override {
        translator_ = loadQtTranslation();
        ASSERT_TRUE(translator_);
        ASSERT_TRUE(QApplication::installTranslator(translator_.get()));
    }

private:
    std::unique_ptr<QTranslator> translator_;
};

// Each item of a context menu as shown, without the shortcut after the tab.
std::vector<std::string> contextItemTexts(const QMenu& menu) {
    std::vector<std::string> texts;
    for (QAction* action : menu.actions()) {
        if (!action->isSeparator()) texts.push_back(action->text().section(QLatin1Char('\t'), 0, 0).toStdString());
    }
    return texts;
}

TEST_F(QtTranslation, FieldsContextMenuIsVietnamese) {
    MainWindow window;
    window.show();
    // The same words as the window's Edit menu, with mnemonics of their own.
    const std::vector<std::string> expected = {"&Hoàn tác", "&Làm lại", "Cắ&t",    "&Chép",
                                               "&Dán",      "Xoá",      "Chọn hết"};
    struct Field {
        const char* name;
        QLineEdit* edit;
    };
    for (const Field& field : {Field{"machine-code", window.remote()->idField()},
                               Field{"password", window.remote()->passwordField()}}) {
        SCOPED_TRACE(field.name);
        field.edit->setText(QStringLiteral("123"));
        field.edit->selectAll();
        std::unique_ptr<QMenu> menu(field.edit->createStandardContextMenu());
        ASSERT_TRUE(menu);
        EXPECT_EQ(contextItemTexts(*menu), expected);
        // The shortcuts stay as the keyboard says them.
        EXPECT_TRUE(menu->actions().first()->text().endsWith(QStringLiteral("\tCtrl+Z")));
        menu->popup(field.edit->mapToGlobal(QPoint(0, field.edit->height())));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));
        saveTranslated(*menu, QStringLiteral("field-context-menu-%1").arg(field.name));
    }
}

TEST_F(QtTranslation, StandardButtonsAreVietnamese) {
    struct Case {
        QMessageBox::StandardButton button;
        const char* text;
    };
    const Case cases[] = {
        {QMessageBox::Ok, "OK"},
        {QMessageBox::Cancel, "Huỷ"},
        {QMessageBox::Close, "Đóng"},
        {QMessageBox::Yes, "&Có"},
        {QMessageBox::No, "&Không"},
        {QMessageBox::YesToAll, "Có cho &tất cả"},
        {QMessageBox::NoToAll, "Khô&ng cho tất cả"},
        {QMessageBox::Save, "Lưu"},
        {QMessageBox::Open, "Mở"},
        {QMessageBox::Retry, "Thử lại"},
        {QMessageBox::Ignore, "Bỏ qua"},
        {QMessageBox::Abort, "Huỷ bỏ"},
        {QMessageBox::Apply, "Áp dụng"},
        {QMessageBox::Help, "Trợ giúp"},
    };
    QMessageBox box;
    QDialogButtonBox buttons;
    for (const Case& c : cases) {
        box.addButton(c.button);
        buttons.addButton(static_cast<QDialogButtonBox::StandardButton>(c.button));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(box.button(c.button));
        EXPECT_EQ(box.button(c.button)->text().toStdString(), c.text);
        ASSERT_TRUE(buttons.button(static_cast<QDialogButtonBox::StandardButton>(c.button)));
        EXPECT_EQ(buttons.button(static_cast<QDialogButtonBox::StandardButton>(c.button))->text().toStdString(),
                  c.text);
    }
}

// The about box is a message box with Qt's own button; the picture is for the eye. The box is
// modal: choosing the item returns once the box is answered, so whatever stands in for a box that
// never comes is closed after a while and the test fails with a sentence rather than hanging.
TEST_F(QtTranslation, AboutBoxButton) {
    MainWindow window;
    window.show();
    QAction* about = nullptr;
    for (QAction* menu : window.menuBar()->actions()) {
        for (QAction* item : menu->menu()->actions()) {
            if (item->text() == QString::fromUtf8("Giới thiệu Pelix Remote")) about = item;
        }
    }
    ASSERT_TRUE(about);
    const std::chrono::milliseconds limit = scaled(std::chrono::seconds(10));
    std::vector<std::string> shown;
    bool gaveUp = false;
    QElapsedTimer waited;
    waited.start();
    QTimer answer;
    answer.setInterval(10);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); box && box->isVisible()) {
            for (QAbstractButton* b : box->buttons()) shown.push_back(b->text().toStdString());
            saveTranslated(*box, QStringLiteral("about-box"));
            box->accept();
            return;
        }
        if (!gaveUp && waited.elapsed() < limit.count()) return;
        // From now on every modal window that comes is closed, until the item's call returns.
        gaveUp = true;
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            dialog->reject();
        } else if (QWidget* modal = QApplication::activeModalWidget()) {
            modal->close();
        }
    });
    answer.start();
    about->trigger();
    answer.stop();
    ASSERT_FALSE(gaveUp) << "choosing \"Giới thiệu Pelix Remote\" waited " << limit.count()
                         << " ms on a modal window that was not the about box";
    EXPECT_EQ(shown, std::vector<std::string>{"OK"}) << "choosing \"Giới thiệu Pelix Remote\" showed no box";
}

}  // namespace
}  // namespace pelix::ui
