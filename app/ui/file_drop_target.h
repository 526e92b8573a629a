#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <string>
#include <vector>

class QMimeData;
class QWidget;

namespace pelix::ui {

// Makes a viewer window's content a drop target for files and folders: a drag that carries local
// files shows the hint (onDragHover true) and is taken only while canAcceptFiles says so; leaving,
// ending or dropping hides the hint; a taken drop hands the local paths to onDropFiles. Drags
// without local files are refused and show nothing. A taken drag is always answered as a copy,
// never as the move a source may propose. Installed on the widget as an event filter; main thread
// only.
class FileDropTarget : public QObject {
    Q_OBJECT
public:
    explicit FileDropTarget(QWidget* content);

    std::function<bool()> canAcceptFiles = [] { return false; };
    std::function<void(bool)> onDragHover = [](bool) {};
    std::function<void(const std::vector<std::string>&)> onDropFiles = [](const std::vector<std::string>&) {};

    // The local files a drag carries; empty when it carries none.
    static std::vector<std::string> filePaths(const QMimeData* data);
    bool dragHasFiles() const { return dragHasFiles_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool dragHasFiles_ = false;
};

}  // namespace pelix::ui
