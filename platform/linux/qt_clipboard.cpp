/*
 * Reads and writes the desktop clipboard through Qt and counts its changes. File lists can be had
 * in two ways: filePaths() asks Qt and waits, while readFilePaths() hands the result to a callback
 * and uses a separate X11 reader where one opens. Both prefer the GNOME format to the plain URI
 * list.
 */
#include "platform/linux/qt_clipboard.h"

#include "platform/clipboard_files.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>

namespace pelix {

QtClipboard::QtClipboard() {
    // The lambda has no receiver object to end the connection, so the destructor must cut it
    // before this goes away.
    connection_ = QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, [this](QClipboard::Mode mode) {
        // Other modes, such as the X11 mouse selection, don't count as a change.
        if (mode == QClipboard::Clipboard) ++changes_;
    });
}

QtClipboard::~QtClipboard() { QObject::disconnect(connection_); }

std::optional<std::string> QtClipboard::text() const {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasText()) return std::nullopt;
    return data->text().toStdString();
}

std::vector<std::string> QtClipboard::filePaths() const {
    // Qt waits a bounded time for an owner that does not answer, then gives no data.
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!data) return {};
    // A format that is present but yields no paths doesn't end the search; the next one is tried.
    for (const char* type : {"x-special/gnome-copied-files", "text/uri-list"}) {
        if (!data->hasFormat(type)) continue;
        const QByteArray bytes = data->data(type);
        auto paths = parseCopiedFiles(type, std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
        if (!paths.empty()) return paths;
    }
    return {};
}

void QtClipboard::readFilePaths(std::function<void(std::vector<std::string>)> done) const {
    // The reader is opened on first use and tried once: if that fails, later calls go straight to
    // Qt.
    if (!readerTried_) {
        readerTried_ = true;
        if (QGuiApplication::platformName() == "xcb") reader_ = X11SelectionReader::open();
    }
    if (!reader_) {
        // On this route done runs before readFilePaths() returns, unlike the queued call below.
        done(filePaths());
        return;
    }
    reader_->read({"x-special/gnome-copied-files", "text/uri-list"}, std::chrono::seconds(2),
                  [done = std::move(done)](std::optional<X11SelectionReader::Content> content) {
                      std::vector<std::string> paths;
                      // No content leaves the list empty, so done is still told.
                      if (content) paths = parseCopiedFiles(content->target, content->bytes);
                      // Queued to the application object, so done runs in its thread's event loop,
                      // whichever thread the reader calls back on.
                      QMetaObject::invokeMethod(
                          QCoreApplication::instance(), [done, paths = std::move(paths)] { done(paths); },
                          Qt::QueuedConnection);
                  });
}

void QtClipboard::setText(const std::string& text) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
}

}  // namespace pelix
