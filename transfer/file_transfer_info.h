#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace pelix {

// The user-visible record of one transfer, posted with every change. Compared field by field.
struct FileTransferInfo {
    enum class Direction { send, receive };

    // `failed`, `cancelled` and `done` are final; failed and cancelled carry a finished sentence.
    struct Phase {
        enum Kind { failed, cancelled, preparing, queued, waiting, transferring, verifying, done };
        Kind kind = preparing;
        std::string text;

        bool isFinal() const { return kind == failed || kind == cancelled || kind == done; }
        // The case name: "transferring", "failed", ...
        const char* name() const;
        bool operator==(const Phase&) const = default;
    };

    uint32_t id = 0;
    Direction direction = Direction::send;
    bool isPull = false;
    uint32_t peerId = 0;
    std::string title;
    int itemCount = 0;
    int fileCount = 0;
    uint64_t totalBytes = 0;
    uint64_t doneBytes = 0;
    double bytesPerSecond = 0;
    Phase phase;
    std::vector<std::string> savedURLs;    // receiver: the final paths of the saved top-level items
    std::vector<std::string> remoteNames;  // sender: the names the peer saved them under
    std::chrono::system_clock::time_point startedAt{};

    bool operator==(const FileTransferInfo&) const = default;
};

}  // namespace pelix
