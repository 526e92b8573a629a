#pragma once

#include "core/session/session_files.h"
#include "core/support/locked.h"
#include "platform/main_queue.h"
#include "transfer/clipboard_messages.h"
#include "transfer/file_link.h"
#include "transfer/file_transfer_info.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelix {

class HubCore;
class SerialQueue;
struct Options;

// The file-transfer endpoint of one peer session: pushes items chosen on the viewer into the
// host's received-files folder under its own rate control, verifies every file with SHA-256 and
// places the items without ever replacing anything.
//
// The session owns it (as its SessionFiles) for the session's whole life. Every public call
// returns at once; the work runs in order on the hub's serial queue "plxr.files" with a 2 ms tick
// while a transfer is unfinished. Every change of a transfer is posted as a FileTransferInfo to the
// process-wide observer list on the main queue (in the order the hub published them). The state
// lives in a core that queued steps hold, so the hub itself is never destroyed on its queue's
// behalf; destroying the hub ends what is unfinished (staging folders discarded, final states
// posted) before its queue stops.
class FileTransferHub : public SessionFiles, public std::enable_shared_from_this<FileTransferHub> {
public:
    enum class Role { viewer, host };

    struct Config {
        Role role = Role::viewer;
        uint32_t peerId = 0;
        std::string downloads;  // the received-files folder; not created until a receive
        // Test seams: the clock (Clock::nowUs), and no timer (the test calls tickForTest); the free
        // space of the received-files folder (IncomingStore::freeBytes); a step of placing received
        // items (IncomingStore::setPlaceHook), with the transfer's id; each item the walk of a
        // push's items comes to, with the push's id and the item's number (0 before the first
        // chosen location), on the walking thread, just before the walk asks whether to go on.
        std::function<uint64_t()> clock;
        bool manualTicks = false;
        std::function<std::optional<uint64_t>(const std::string& folder)> freeBytes;
        std::function<void(uint32_t id, size_t step)> placeHook;
        std::function<void(uint32_t id, size_t item)> walkHook;
    };

    // `main` must outlive the hub and everything it posted.
    static std::shared_ptr<FileTransferHub> create(std::shared_ptr<FileLink> link, Config config, MainQueue& main);
    FileTransferHub(std::shared_ptr<FileLink> link, Config config, MainQueue& main);
    ~FileTransferHub() override;

    // The hub of a real session: its role, peer and the received-files folder of the options
    // ("--downloads", "~" expanded; else the user's download folder + "Pelix Remote").
    static std::shared_ptr<FileTransferHub> forSession(const std::shared_ptr<PeerSession>& session,
                                                       const Options& options, MainQueue& main);
    // The folder received items go to without "--downloads".
    static std::string defaultDownloads();

    // Public operations; any thread.
    // Starts a push of these local paths and returns its transfer id.
    uint32_t send(std::vector<std::string> paths);
    // Stops the unfinished transfer with this id, either direction; an unknown id is ignored.
    void cancel(uint32_t id);
    // Host: tells the viewer which local items (paths of files and folders) are copied now; an
    // empty list says nothing is copied any more. Each call is a new generation.
    void announceClipboard(std::vector<std::string> paths);
    // Viewer: fetches the items of the host's announcement `generation` into the received-files
    // folder; returns a new transfer id at once. While a pull of that generation is unfinished
    // nothing new starts and the id names no transfer.
    uint32_t pull(uint32_t generation, int count, std::string title);
    // Viewer: the newest announcement with files; none when the newest one had none.
    std::optional<RemoteClipboardInfo> lastClipboard() const { return lastClipboard_->get(); }

    // SessionFiles.
    void handleChannel(uint8_t type, Bytes body, uint64_t receivedAt = 0) override;
    void handleMessage(uint8_t type, Bytes body) override;
    void sessionClosed(const std::string& reason) override;

    Role role() const { return config_.role; }
    uint32_t peerId() const { return config_.peerId; }
    const std::string& downloads() const { return config_.downloads; }

    // Test seams: one tick at `now` on the queue (with manualTicks), and a step on the queue; a
    // step posted to the queue after what was posted before it, not waited for (a tick from
    // there runs at once).
    void tickForTest(uint64_t now);
    void syncForTest();
    void postForTest(std::function<void()> step);

    // One change of a transfer, as the observers get it on the main queue.
    struct Change {
        std::weak_ptr<FileTransferHub> hub;
        Role role;
        FileTransferInfo info;
    };
    using Observer = std::function<void(const Change&)>;
    // Main thread. Returns a token for removeObserver.
    static uint64_t addObserver(Observer observer);
    static void removeObserver(uint64_t token);

    // A viewer's hub took a newer announcement of the host's copied files (also one with count 0).
    // Posted on the main queue after lastClipboard changed; registered in the same list as the
    // transfer observers, so removeObserver ends either kind.
    struct ClipboardChange {
        std::weak_ptr<FileTransferHub> hub;
        RemoteClipboardInfo info;
    };
    using ClipboardObserver = std::function<void(const ClipboardChange&)>;
    static uint64_t addClipboardObserver(ClipboardObserver observer);

    // Draws a transfer id uniformly in 1...0xFFFFFFFE.
    static uint32_t randomId();

private:
    const Config config_;
    std::shared_ptr<Locked<std::optional<RemoteClipboardInfo>>> lastClipboard_;
    std::unique_ptr<SerialQueue> q_;
    std::shared_ptr<HubCore> core_;
};

}  // namespace pelix
