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

// Qt's own formatting in Vietnamese as well, whatever the desktop's locale: numbers, data sizes,
// dates and times, and the system's names of file types (the shared MIME database's comments,
// which Qt picks by this locale). Makes a Vietnamese (Vietnam) QLocale the default; the C
// library's locale stays as Qt sets it, and the program's printed lines and parsed numbers never
// go through QLocale, so they do not change. Qt's file model writes sizes and dates in the
// system's locale, not the default; the send dialog writes those itself. For the windowed program,
// before its application object.
void useVietnameseLocale();

}  // namespace pelix::ui
