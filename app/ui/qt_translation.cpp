/*
 * Gives Qt's own texts and formatting their Vietnamese form through two independent calls: one
 * returns a translator, the other changes the process-wide default locale.
 */
#include "app/ui/qt_translation.h"

#include <QLocale>

namespace pelix::ui {

std::unique_ptr<QTranslator> loadQtTranslation() {
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QStringLiteral(":/pelix-remote/translations/qtbase_vi.qm"))) return nullptr;
    return translator;
}

void useVietnameseLocale() { QLocale::setDefault(QLocale(QLocale::Vietnamese, QLocale::Vietnam)); }

}  // namespace pelix::ui
