#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelix {

// The desktop's text clipboard. A counter that grows on every change stands in for a change
// count. Main thread only.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual int64_t changeCount() const = 0;
    // The clipboard's plain text, or none when it holds no text.
    virtual std::optional<std::string> text() const = 0;
    // Replaces the clipboard's contents with plain text.
    virtual void setText(const std::string& text) = 0;
};

}  // namespace pelix
