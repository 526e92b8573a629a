#pragma once

#include <QTranslator>

#include <memory>

namespace pelix::ui {

// Qt's own texts that the windows can show — the fields' context menu (Hoàn tác, Cắt, Chép, …),
// the file dialog with its columns, side entries and tool tips, the message boxes' standard
// buttons — in Vietnamese, like every text of ours. Debian's Qt has no Vietnamese of them, so the
// program carries its own, embedded, and loads it whatever the system's language. Null when the
// embedded file cannot be read; the caller installs it on the application before the first window
// and keeps it for the application's life. Main thread.
std::unique_ptr<QTranslator> loadQtTranslation();

}  // namespace pelix::ui
