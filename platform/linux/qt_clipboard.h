#pragma once

#include "platform/clipboard.h"

#include <QObject>

namespace pelix {

// The X11 CLIPBOARD selection through QClipboard. Needs a QGuiApplication; main thread only.
class QtClipboard : public Clipboard {
public:
    QtClipboard();
    ~QtClipboard() override;

    int64_t changeCount() const override { return changes_; }
    std::optional<std::string> text() const override;
    void setText(const std::string& text) override;
    // From x-special/gnome-copied-files, else text/uri-list.
    std::vector<std::string> filePaths() const override;

private:
    QMetaObject::Connection connection_;
    int64_t changes_ = 0;
};

}  // namespace pelix
