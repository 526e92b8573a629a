/*
 * Asks the desktop's file manager over D-Bus to show files or a folder, and opens a folder through
 * Qt when that call fails. Both public methods go through call(), which sends the request without
 * waiting and leaves the rest to a watcher's handler. The fallback folder travels with that
 * handler, so requests that overlap each keep their own.
 */
#include "platform/linux/desktop/dbus_file_manager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

namespace pelix {

namespace {

// How long a call may stay unanswered before it counts as failed and the fallback folder opens.
constexpr int kFileManagerTimeoutMs = 5000;

QString uri(const std::filesystem::path& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path.string())).toString(QUrl::FullyEncoded);
}

}  // namespace

DBusFileManager::DBusFileManager(std::function<void(const std::string&)> warn) : warn_(std::move(warn)) {}

void DBusFileManager::showItems(const std::vector<std::filesystem::path>& items) {
    // front() below needs at least one item.
    if (items.empty()) return;
    call("ShowItems", items, items.front().parent_path());
}

void DBusFileManager::showFolder(const std::filesystem::path& folder) { call("ShowFolders", {folder}, folder); }

void DBusFileManager::call(const char* method, const std::vector<std::filesystem::path>& paths,
                           std::filesystem::path fallback) {
    QStringList uris;
    for (const auto& path : paths) uris << uri(path);
    QDBusMessage message = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                          "org.freedesktop.FileManager1", method);
    message << uris << QString();
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message, kFileManagerTimeoutMs), &context_);
    // context_ is the watcher's parent and the handler's receiver, so once this object is gone the
    // handler can't run on a dangling this.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &context_,
                     [this, watcher, fallback = std::move(fallback)] {
                         // The watcher is emitting its own signal here, so it can't be deleted on
                         // the spot.
                         watcher->deleteLater();
                         if (!watcher->isError()) return;
                         if (!warned_ && warn_) {
                             warned_ = true;
                             warn_("Không gọi được trình quản lý tệp: " + watcher->error().message().toStdString());
                         }
                         openFolder(fallback);
                     });
}

void DBusFileManager::openFolder(const std::filesystem::path& folder) {
    std::error_code error;
    // The error_code overload makes a missing or unreadable path count as no directory instead of
    // throwing. The check also keeps openUrl from launching a program on a regular file.
    if (!std::filesystem::is_directory(folder, error)) return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}

}  // namespace pelix
