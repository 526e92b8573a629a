#include "app/app_delegate.h"

#include <QApplication>

namespace pelix {

int AppDelegate::run(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    return app.exec();
}

}  // namespace pelix
