#include "app/test_pattern.h"

#include <QFont>
#include <QPainter>
#include <QTimer>
#include <QWidget>

namespace pelix {
namespace {

class PatternView : public QWidget {
public:
    PatternView() {
        setWindowTitle(QString::fromUtf8("Pelix Remote — mẫu thử chuyển động"));
        setWindowFlag(Qt::WindowStaysOnTopHint);
        setFixedSize(760, 440);
        move(80, 160);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            ++frameNo_;
            update();
        });
        timer_.start(1000 / 60);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const int w = width();
        const int h = height();
        p.fillRect(rect(), Qt::white);
        // Drawn with the origin at the top left: the bar spans y 70 … h − 40 from the top.
        double x = (w - 90) * ((frameNo_ % 120) / 120.0);
        p.fillRect(QRectF(x, 70, 90, h - 110), QColor(0, 122, 255));
        QFont font;
        font.setPixelSize(18);
        font.setWeight(QFont::DemiBold);
        p.setFont(font);
        p.setPen(Qt::black);
        p.drawText(QPointF(16, 44),
                   QString::fromUtf8("Khung ") + QString::number(frameNo_) +
                       QString::fromUtf8(" — chữ mẫu để thử độ nét: Điều khiển máy từ xa Pelix Remote"));
    }

private:
    QTimer timer_;
    long long frameNo_ = 0;
};

}  // namespace

void TestPattern::show() {
    // Lives until the process ends, like the window it stands for.
    static PatternView* view = nullptr;
    if (view) return;
    view = new PatternView();
    view->show();
    view->raise();
    view->activateWindow();
}

}  // namespace pelix
