/*
 * Sends hand-made Qt drag and drop events to a plain widget and checks how the drop target
 * attached to it answers them. The fixture wires the target's three callbacks to its own fields,
 * so each test sets whether files are welcome and then reads back the hover changes and dropped
 * paths. Events go through sendEvent, which returns after delivery, so no event loop has to run
 * before the checks.
 */
#include "app/ui/file_drop_target.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include <gtest/gtest.h>

namespace pelix::ui {
namespace {

// The widget is declared before the target that holds its address, so it is built first and
// destroyed last.
struct Drops : ::testing::Test {
    QWidget content;
    FileDropTarget target{&content};
    bool accepting = false;
    std::vector<bool> hover;
    std::vector<std::vector<std::string>> dropped;

    void SetUp() override {
        // Reads the field at each call, so a test can still set it after SetUp has run.
        target.canAcceptFiles = [this] { return accepting; };
        target.onDragHover = [this](bool on) { hover.push_back(on); };
        target.onDropFiles = [this](const std::vector<std::string>& paths) { dropped.push_back(paths); };
    }

    // The caller owns the returned data: the events merely borrow the pointer, so each test keeps
    // it in a unique_ptr that outlives them.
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
        // Needs both the accepted flag and a copy as the answer; false can mean that either is
        // missing.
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
    // Entering turns the hint on and the drop turns it off again, with no leave event in between.
    EXPECT_EQ(hover, (std::vector<bool>{true, false}));
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0], (std::vector<std::string>{"/tmp/a b.txt", "/tmp/dir"}));
}

TEST_F(Drops, AnOldHostShowsTheHintButRefusesTheDrop) {
    std::unique_ptr<QMimeData> data(files({"/tmp/a.txt"}));
    // Here `accepting` keeps its initial false: the hint still comes and goes, but the paths never
    // reach onDropFiles.
    EXPECT_FALSE(enter(data.get()));
    EXPECT_FALSE(drop(data.get()));
    EXPECT_EQ(hover, (std::vector<bool>{true, false}));
    EXPECT_TRUE(dropped.empty());
}

// A file manager proposes a move when Shift is held. Answering with a move would tell it that the
// files went away, and it may then delete them: every answer is a copy.
TEST_F(Drops, AProposedMoveIsAnsweredAsACopy) {
    accepting = true;
    std::unique_ptr<QMimeData> data(files({"/tmp/a.txt"}));
    const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction;
    QDragEnterEvent enter(QPoint(5, 5), offered, data.get(), Qt::LeftButton, Qt::ShiftModifier);
    // The event starts out as a move, so a target that accepted it without changing the action
    // would fail the dropAction check below.
    enter.setDropAction(Qt::MoveAction);
    QDragMoveEvent move(QPoint(6, 6), offered, data.get(), Qt::LeftButton, Qt::ShiftModifier);
    move.setDropAction(Qt::MoveAction);
    QDropEvent drop(QPointF(6, 6), offered, data.get(), Qt::LeftButton, Qt::ShiftModifier);
    drop.setDropAction(Qt::MoveAction);
    const struct {
        const char* what;
        QDropEvent* event;
    } answers[] = {{"enter", &enter}, {"move", &move}, {"drop", &drop}};
    for (const auto& a : answers) {
        ASSERT_EQ(a.event->proposedAction(), Qt::MoveAction) << a.what;
        QApplication::sendEvent(&content, a.event);
        EXPECT_TRUE(a.event->isAccepted()) << a.what;
        EXPECT_EQ(a.event->dropAction(), Qt::CopyAction) << a.what;
    }
    EXPECT_EQ(dropped.size(), 1u);

    // A source that offers only a move shows the hint but is refused: it cannot be answered with a copy.
    dropped.clear();
    // `accepting` is still true, so the refusals here come from the offered action alone.
    QDragEnterEvent enterOnly(QPoint(5, 5), Qt::MoveAction, data.get(), Qt::LeftButton, {});
    QApplication::sendEvent(&content, &enterOnly);
    EXPECT_EQ(enterOnly.dropAction(), Qt::IgnoreAction);
    QDragMoveEvent moveOnly(QPoint(6, 6), Qt::MoveAction, data.get(), Qt::LeftButton, {});
    QApplication::sendEvent(&content, &moveOnly);
    EXPECT_FALSE(moveOnly.isAccepted());
    QDropEvent dropOnly(QPointF(6, 6), Qt::MoveAction, data.get(), Qt::LeftButton, {});
    QApplication::sendEvent(&content, &dropOnly);
    EXPECT_FALSE(dropOnly.isAccepted());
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
    // Checked before the drop, so this covers the two enters: neither plain text that looks like a
    // path nor a web address may raise the hint.
    EXPECT_TRUE(hover.empty());
    EXPECT_FALSE(drop(web.get()));
    EXPECT_TRUE(dropped.empty());
}

}  // namespace
}  // namespace pelix::ui
