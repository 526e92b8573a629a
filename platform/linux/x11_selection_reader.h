#pragma once

#include "platform/serial_queue.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelix {

// Reads the X11 CLIPBOARD selection on a thread of its own ("plxr.clipread") over a display
// connection of its own, so that an owner that is slow or never answers holds up nobody: QClipboard
// waits for the owner on the main thread, with every window frozen meanwhile. One read at a time,
// in call order; each waits for the owner at most the given time. Transfers too big for one
// property (INCR) are not read: the file lists it serves are small. Destroying the reader waits
// for the read under way.
class X11SelectionReader {
public:
    // The bytes of the first target the owner gives, with that target's name.
    struct Content {
        std::string target;
        std::string bytes;
    };
    using Done = std::function<void(std::optional<Content>)>;

    // None when the display (DISPLAY when empty) cannot be opened.
    static std::unique_ptr<X11SelectionReader> open(const std::string& display = {});
    ~X11SelectionReader();

    // Any thread; `done` runs on the reader's thread.
    void read(std::vector<std::string> targets, std::chrono::milliseconds wait, Done done);

private:
    using Clock = std::chrono::steady_clock;
    struct Connection;
    struct Converted {
        uint32_t type;
        uint8_t format;
        std::string bytes;
    };
    explicit X11SelectionReader(std::unique_ptr<Connection> connection);
    std::optional<Content> readNow(const std::vector<std::string>& targets, std::chrono::milliseconds wait);
    std::optional<Converted> convert(uint32_t target, Clock::time_point deadline, bool& timedOut);

    std::unique_ptr<Connection> connection_;
    SerialQueue queue_{"plxr.clipread"};
};

}  // namespace pelix
