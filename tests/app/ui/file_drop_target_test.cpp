#include "app/ui/file_drop_target.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include <gtest/gtest.h>

namespace pelix::ui {
namespace {

struct Drops : ::testing::Test {
    QWidget content;
    FileDropTarget target{&content};
    bool accepting = false;
    std::vector<bool> hover;
    std::vector<std::vector<std::string>> dropped;

    void SetUp() override {
        target.canAcceptFiles = [this] { return accepting; };
        target.onDragHover = [this](bool on) { hover.push_back(on); };
        target.onDropFiles = [this](const std::vector<std::string>& paths) { dropped.push_back(paths); };
    }

    static QMimeData* files(std::initializer_list<const char*> paths) {
        auto* data = new QMimeData;
        QList<QUrl> urls;
        for (const char* p : paths) urls << QUrl::fromLocalFile(p);
        data->setUrls(urls);
        return data;
    }

    bool enter(QMimeData* data) {
        QDragEnterEvent e(QPoint(5, 5), Qt::CopyAction, data, Qt::LeftButton, {});
        QApplication::sendEvent(&content, &e);
        return e.isAccepted() && e.dropAction() == Qt::CopyAction;
    }
    bool drop(QMimeData* data) {
        QDropEvent e(QPointF(5, 5), Qt::CopyAction, data, Qt::LeftButton, {});
        QApplication::sendEvent(&content, &e);
        return e.isAccepted();
    }
};

TEST_F(Drops, FilesToAHostThatTakesThem) {
    accepting = true;
    std::unique_ptr<QMimeData> data(files({"/tmp/a b.txt", "/tmp/dir"}));
    EXPECT_TRUE(enter(data.get()));
    EXPECT_TRUE(drop(data.get()));
    EXPECT_EQ(hover, (std::vector<bool>{true, false}));
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0], (std::vector<std::string>{"/tmp/a b.txt", "/tmp/dir"}));
}

TEST_F(Drops, AnOldHostShowsTheHintButRefusesTheDrop) {
    std::unique_ptr<QMimeData> data(files({"/tmp/a.txt"}));
    EXPECT_FALSE(enter(data.get()));
    EXPECT_FALSE(drop(data.get()));
    EXPECT_EQ(hover, (std::vector<bool>{true, false}));
    EXPECT_TRUE(dropped.empty());
}

TEST_F(Drops, TextAndRemoteAddressesAreNoFiles) {
    accepting = true;
    std::unique_ptr<QMimeData> text(new QMimeData);
    text->setText("/tmp/a.txt");
    EXPECT_FALSE(enter(text.get()));
    std::unique_ptr<QMimeData> web(new QMimeData);
    web->setUrls({QUrl("https://example.org/a.txt")});
    EXPECT_FALSE(enter(web.get()));
    EXPECT_TRUE(hover.empty());
    EXPECT_FALSE(drop(web.get()));
    EXPECT_TRUE(dropped.empty());
}

}  // namespace
}  // namespace pelix::ui
