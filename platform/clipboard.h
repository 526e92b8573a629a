#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelix {

// The desktop's clipboard: its text, and the local files and folders copied to it. A counter that
// grows on every change stands in for a change count; nothing is read to count. Main thread only.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual int64_t changeCount() const = 0;
    // The clipboard's plain text, or none when it holds no text.
    virtual std::optional<std::string> text() const = 0;
    // Replaces the clipboard's contents with plain text.
    virtual void setText(const std::string& text) = 0;
    // The copied local paths, in order; empty when no file list is copied or reading fails.
    virtual std::vector<std::string> filePaths() const { return {}; }
    // The same without holding up the main thread where the platform can: `done` runs on the main
    // thread, at once or later. An owner that never answers gives an empty list after a bounded
    // wait.
    virtual void readFilePaths(std::function<void(std::vector<std::string>)> done) const { done(filePaths()); }
};

}  // namespace pelix
