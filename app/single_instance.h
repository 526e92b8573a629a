#pragma once

#include <QLocalServer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace pelix {

// One running application per profile. The first interactive start claims the profile (an
// advisory lock that the system drops with the process) and listens on a local socket; a later
// interactive start of the same profile asks the owner to come forward, as a click on the
// application's icon would, and ends. The lock file and the socket sit in $XDG_RUNTIME_DIR (else
// the cache folder) under a name made from the profile folder. The socket is the user's only.
// Main thread.
class SingleInstance {
public:
    // Claims the profile; none when another process holds it. `onReopen` runs on the main thread
    // for every later start that asks. Needs the Qt application object.
    static std::unique_ptr<SingleInstance> claim(const std::filesystem::path& profileDir, std::function<void()> onReopen);
    // As claim, but waits up to `patience` for the holder to let go (a copy the updater has just
    // started while the old one is still ending).
    static std::unique_ptr<SingleInstance> claimWaiting(const std::filesystem::path& profileDir,
                                                        std::function<void()> onReopen,
                                                        std::chrono::milliseconds patience);
    // Asks the profile's running instance to come forward; true once it has acknowledged.
    static bool askReopen(const std::filesystem::path& profileDir, std::chrono::milliseconds timeout);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

private:
    SingleInstance(int lockFd, std::function<void()> onReopen);
    bool listen(const QString& socketPath);

    int lockFd_;
    std::function<void()> onReopen_;
    QLocalServer server_;
};

}  // namespace pelix
