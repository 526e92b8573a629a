/*
 * Counts the CLIPBOARD changes that Qt reports and extracts copied file paths from the content on
 * request. The signal handler only raises the count; filePaths reads the clipboard anew at each
 * call.
 */
#include "platform/linux/qt_clipboard_files.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace pelix {

QtClipboardFiles::QtClipboardFiles() {
    if (auto* clipboard = QGuiApplication::clipboard()) {
        connection_ = QObject::connect(clipboard, &QClipboard::changed, [this](QClipboard::Mode mode) {
            if (mode == QClipboard::Clipboard) ++changes_;
        });
    }
}

// The handler captures this, so the connection has to end before the object does.
QtClipboardFiles::~QtClipboardFiles() { QObject::disconnect(connection_); }

std::vector<std::string> QtClipboardFiles::filePaths() {
    auto* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return {};
    // Qt waits a bounded time for an owner that does not answer, then gives no data.
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    if (!data) return {};
    // Order matters: the first format that yields a path wins, and one that is present but yields
    // none falls through to the next.
    for (const char* type : {"x-special/gnome-copied-files", "text/uri-list"}) {
        if (!data->hasFormat(type)) continue;
        const QByteArray bytes = data->data(type);
        auto paths = parseCopiedFiles(type, std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
        if (!paths.empty()) return paths;
    }
    return {};
}

}  // namespace pelix
