// The other end of a real drag and drop for the viewer window's tests: a small window that starts
// dragging the files named on its command line as soon as the left button goes down in it. Prints
// "READY <window>" once shown, "DRAGGING" as the drag starts and "DRAG_END copy|none" after it.
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <cstdio>

namespace {

class DragSource : public QWidget {
public:
    QList<QUrl> urls;

protected:
    void mousePressEvent(QMouseEvent*) override {
        auto* drag = new QDrag(this);
        auto* data = new QMimeData;
        data->setUrls(urls);
        drag->setMimeData(data);
        std::printf("DRAGGING\n");
        std::fflush(stdout);
        const Qt::DropAction action = drag->exec(Qt::CopyAction);
        std::printf("DRAG_END %s\n", action == Qt::CopyAction ? "copy" : "none");
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    DragSource source;
    for (int i = 1; i < argc; ++i) source.urls << QUrl::fromLocalFile(QString::fromLocal8Bit(argv[i]));
    source.setWindowTitle("drag source");
    source.setGeometry(0, 0, 120, 120);
    source.show();
    QTimer::singleShot(0, &source, [&source] {
        std::printf("READY %llu\n", static_cast<unsigned long long>(source.winId()));
        std::fflush(stdout);
    });
    return app.exec();
}
