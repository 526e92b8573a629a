#pragma once

#include <QString>

#include <optional>
#include <string>

namespace pelix {

// The clipboard text exchange of one viewer window: the host's text is written to the local
// CLIPBOARD selection, and local text is offered to the host each time the window becomes active
// again. X11 has no change count, so one is kept for the whole process: it counts every change of
// the CLIPBOARD selection, this process's own writes included. Each window remembers the count it
// last saw and the count of its own write of its host's text, so its host's text never goes back
// to that host, while text that another window wrote for its host goes to this one. Main thread
// only.
class ClipboardExchange {
public:
    static constexpr size_t kMaxTextBytes = 2'000'000;

    // Starts counting for the process (first call) and notes the count now: what the clipboard
    // holds at creation is never sent.
    ClipboardExchange();

    // Changes of the CLIPBOARD selection since the process began counting.
    static int changeCount();

    // The host's text, written locally.
    void writeHostText(const std::string& utf8);
    // The local text to send as the window becomes active: none when nothing changed since the
    // last look, when the change was the host's own text, or when the text is empty or longer than
    // kMaxTextBytes in UTF-8.
    std::optional<std::string> textToSend();

private:
    int lastLocal_;
    int ignore_ = -1;
};

}  // namespace pelix
