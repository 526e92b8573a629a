// The application's start-up installs the Vietnamese of Qt's own texts before its first window, and
// its end takes it away again.
#include "app/app_test_support.h"

#include "app/ui/main_window.h"
#include "app/ui/remote_panel.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>

#include <memory>
#include <string>

namespace pelix {
namespace {

// The first item of the field's context menu, without its shortcut.
std::string firstMenuItem(QLineEdit& field) {
    std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    return menu->actions().first()->text().section(QLatin1Char('\t'), 0, 0).toStdString();
}

TEST_F(AppTest, StartUpGivesQtsOwnTextsInVietnamese) {
    startApp();
    ui::MainWindow* window = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* main = qobject_cast<ui::MainWindow*>(widget)) window = main;
    }
    ASSERT_TRUE(window);
    EXPECT_EQ(firstMenuItem(*window->remote()->idField()), "&Hoàn tác");

    app.reset();
    QLineEdit field;
    EXPECT_EQ(firstMenuItem(field), "&Undo");
}

}  // namespace
}  // namespace pelix
