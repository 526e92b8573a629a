#include "app/ui/file_drop_target.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

namespace pelix::ui {

namespace {

// Every drop is answered as a copy, whatever the source proposed: a file manager asked to move
// (Shift held) would otherwise be told that its files went away, and may delete them. A source
// that cannot copy is refused (Qt would quietly turn the copy back into its own proposal).
bool canCopy(const QDropEvent* e) { return e->possibleActions().testFlag(Qt::CopyAction); }

void answerCopy(QDropEvent* e) {
    e->setDropAction(Qt::CopyAction);
    e->accept();
}

}  // namespace

FileDropTarget::FileDropTarget(QWidget* content) : QObject(content) {
    content->setAcceptDrops(true);
    content->installEventFilter(this);
}

std::vector<std::string> FileDropTarget::filePaths(const QMimeData* data) {
    std::vector<std::string> paths;
    if (!data || !data->hasUrls()) return paths;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile() && !url.toLocalFile().isEmpty()) paths.push_back(url.toLocalFile().toStdString());
    }
    return paths;
}

bool FileDropTarget::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::DragEnter: {
            auto* e = static_cast<QDragEnterEvent*>(event);
            dragHasFiles_ = !filePaths(e->mimeData()).empty();
            if (!dragHasFiles_) {
                e->ignore();
                return true;
            }
            onDragHover(true);
            // Accepting the enter keeps the moves coming, so the hint stays until the drag leaves;
            // the action says whether a drop would be taken.
            e->accept();
            e->setDropAction(canAcceptFiles() && canCopy(e) ? Qt::CopyAction : Qt::IgnoreAction);
            return true;
        }
        case QEvent::DragMove: {
            auto* e = static_cast<QDragMoveEvent*>(event);
            if (dragHasFiles_ && canAcceptFiles() && canCopy(e)) answerCopy(e);
            else e->ignore();
            return true;
        }
        case QEvent::DragLeave:
            onDragHover(false);
            return true;
        case QEvent::Drop: {
            auto* e = static_cast<QDropEvent*>(event);
            onDragHover(false);
            const std::vector<std::string> paths = filePaths(e->mimeData());
            if (!paths.empty() && canAcceptFiles() && canCopy(e)) {
                answerCopy(e);
                onDropFiles(paths);
            } else {
                e->ignore();
            }
            return true;
        }
        default:
            break;
    }
    (void)watched;
    return QObject::eventFilter(watched, event);
}

}  // namespace pelix::ui
