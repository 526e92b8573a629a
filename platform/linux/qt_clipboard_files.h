#pragma once

#include "platform/clipboard_files.h"

#include <QMetaObject>

namespace pelix {

// The X11 CLIPBOARD selection through QClipboard. X11 keeps no change count: every change Qt
// reports is counted, and the content is read only when asked (after a change). Needs a
// QGuiApplication; main thread.
class QtClipboardFiles : public ClipboardFiles {
public:
    QtClipboardFiles();
    ~QtClipboardFiles() override;

    uint64_t changeCount() const override { return changes_; }
    std::vector<std::string> filePaths() override;

private:
    uint64_t changes_ = 0;
    QMetaObject::Connection connection_;
};

}  // namespace pelix
