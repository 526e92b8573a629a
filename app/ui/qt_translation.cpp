#include "app/ui/qt_translation.h"

namespace pelix::ui {

std::unique_ptr<QTranslator> loadQtTranslation() {
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QStringLiteral(":/pelix-remote/translations/qtbase_vi.qm"))) return nullptr;
    return translator;
}

}  // namespace pelix::ui
