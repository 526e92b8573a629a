/*
 * Keeps one running process per profile folder: a file lock decides who owns the profile, and a
 * local socket next to it carries one-line requests to the owner. The owner takes the lock first,
 * and only then clears a leftover socket and listens. A process that did not get the lock can send
 * its request and wait for the reply. Both sides work out the same path from the profile folder's
 * text and share nothing else.
 */
#include "app/single_instance.h"

#include "core/support/log.h"
#include "platform/paths.h"

#include <QCryptographicHash>
#include <QLocalSocket>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>

namespace pelix {

namespace {

// The newline is part of the protocol: both sides read only once a full line is there, so a
// message that arrives in pieces is not misread.
constexpr char kReopen[] = "reopen\n";
constexpr char kDone[] = "ok\n";

// The lock and socket path without extension; stable across builds, so an updated copy finds the
// old one's.
std::filesystem::path basePath(const std::filesystem::path& profileDir) {
    std::filesystem::path folder;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code error;
    // An unset or relative value, or one that names no directory, falls through to the cache
    // folder. The overload with an error code reports failure as false instead of throwing.
    if (runtime && *runtime == '/' && std::filesystem::is_directory(runtime, error)) {
        folder = runtime;
    } else {
        folder = paths::cacheDir();
        std::filesystem::create_directories(folder, error);
    }
    // The path's text is hashed as it stands, so every start has to spell the profile folder the
    // same way to meet the same lock. Sixteen hex digits keep the name short however long the
    // folder is, which matters because socket paths have a small length limit.
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(profileDir.string()), QCryptographicHash::Sha256).toHex();
    return folder / ("pelix-remote-" + digest.left(16).toStdString());
}

QString socketPath(const std::filesystem::path& profileDir) {
    return QString::fromStdString(basePath(profileDir).string() + ".sock");
}

// The profile's lock, taken without waiting; -1 when another process holds it.
int tryLock(const std::filesystem::path& profileDir) {
    const std::string path = basePath(profileDir).string() + ".lock";
    // Close-on-exec matters: the lock lasts while any descriptor of this open file remains, so a
    // child program that inherited it would keep the profile locked after this process ended.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Nowhere to keep a lock: run anyway rather than refuse to start.
        Log::warn("Không tạo được khoá hồ sơ " + path + ": " + std::generic_category().message(errno));
        return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

SingleInstance::SingleInstance(int lockFd, std::function<void()> onReopen)
    : lockFd_(lockFd), onReopen_(std::move(onReopen)) {}

SingleInstance::~SingleInstance() {
    // The socket goes first, while the lock is still held. In the other order a new owner could
    // already be listening at this path when close removes the socket file.
    server_.close();
    ::close(lockFd_);
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::filesystem::path& profileDir,
                                                      std::function<void()> onReopen) {
    const int fd = tryLock(profileDir);
    if (fd < 0) return nullptr;
    std::unique_ptr<SingleInstance> instance(new SingleInstance(fd, std::move(onReopen)));
    // A failed listen does not undo the claim: the lock still keeps other processes out, and only
    // reopen requests find no one to answer.
    if (!instance->listen(socketPath(profileDir))) {
        Log::warn("Không mở được cổng nhận lệnh mở lại: " + instance->server_.errorString().toStdString());
    }
    return instance;
}

std::unique_ptr<SingleInstance> SingleInstance::claimWaiting(const std::filesystem::path& profileDir,
                                                             std::function<void()> onReopen,
                                                             std::chrono::milliseconds patience) {
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    for (;;) {
        // The callback is copied into each try, since a failed one uses its copy up. Trying before
        // looking at the clock gives one attempt even with no patience; with 250 ms the tries come
        // at about 0, 100, 200 and 300 ms, and the last failure returns null.
        if (auto instance = claim(profileDir, onReopen)) return instance;
        if (std::chrono::steady_clock::now() >= giveUp) return nullptr;
        // The old copy ends on its own; there is nothing to wait on but its lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool SingleInstance::listen(const QString& path) {
    // We hold the lock: a socket left at this path belongs to an instance that has ended.
    QLocalServer::removeServer(path);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(&server_, &QLocalServer::newConnection, &server_, [this] {
        // One signal may stand for several waiting connections, so the queue is emptied each time.
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                if (!socket->canReadLine()) {
                    // Without a newline the data may be a request still arriving, so it waits for
                    // more; past 64 bytes it cannot be the 7-byte request and the connection is
                    // dropped.
                    if (socket->bytesAvailable() > 64) socket->abort();
                    return;
                }
                const QByteArray line = socket->readLine(64);
                if (line == kReopen) {
                    // The reply is pushed out before the callback runs, so a slow callback does
                    // not use up the asker's timeout.
                    socket->write(kDone);
                    socket->flush();
                    if (onReopen_) onReopen_();
                }
                // Any other line is closed without a reply, which askReopen reports as false.
                socket->disconnectFromServer();
            });
        }
    });
    return server_.listen(path);
}

bool SingleInstance::askReopen(const std::filesystem::path& profileDir, std::chrono::milliseconds timeout) {
    QLocalSocket socket;
    socket.connectToServer(socketPath(profileDir));
    // The timeout applies to each step anew: connecting, writing and every wait for a piece of the
    // reply, so the whole call may take longer than one timeout.
    const int ms = static_cast<int>(timeout.count());
    if (!socket.waitForConnected(ms)) return false;
    socket.write(kReopen);
    if (!socket.waitForBytesWritten(ms)) return false;
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(ms)) return false;
    }
    return socket.readLine(64) == kDone;
}

}  // namespace pelix
