#include "app/viewer/clipboard_exchange.h"

#include "core/support/log.h"

#include <QClipboard>
#include <QGuiApplication>

namespace pelix {

namespace {

int& counter() {
    static int count = 0;
    return count;
}

// Every change of the CLIPBOARD selection counts, this process's own writes included: a text one
// viewer window wrote for its host is a local change for every other window.
void startCounting() {
    static bool started = false;
    if (started || !qApp) return;
    started = true;
    QClipboard* clipboard = QGuiApplication::clipboard();
    QObject::connect(clipboard, &QClipboard::changed, qApp, [](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard) ++counter();
    });
}

}  // namespace

int ClipboardExchange::changeCount() {
    startCounting();
    return counter();
}

ClipboardExchange::ClipboardExchange() : lastLocal_(changeCount()) {}

void ClipboardExchange::writeHostText(const std::string& utf8) {
    startCounting();
    // Qt reports its own write at once, inside setText.
    QGuiApplication::clipboard()->setText(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())),
                                          QClipboard::Clipboard);
    ignore_ = lastLocal_ = changeCount();
}

std::optional<std::string> ClipboardExchange::textToSend() {
    int count = changeCount();
    if (count == lastLocal_) return std::nullopt;
    lastLocal_ = count;
    if (count == ignore_) return std::nullopt;
    QByteArray text = QGuiApplication::clipboard()->text(QClipboard::Clipboard).toUtf8();
    if (text.isEmpty()) return std::nullopt;
    if (static_cast<size_t>(text.size()) > kMaxTextBytes) {
        Log::debug("Chữ đã chép dài " + std::to_string(text.size()) + " byte, quá giới hạn: không gửi");
        return std::nullopt;
    }
    Log::debug("Gửi chữ đã chép sang máy kia: " + std::to_string(text.size()) + " byte");
    return text.toStdString();
}

}  // namespace pelix
