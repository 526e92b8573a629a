#pragma once

#include "platform/clipboard.h"
#include "platform/linux/x11_selection_reader.h"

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
    // On X11 read by a reader of its own off the main thread, so that an owner that never answers
    // does not freeze the windows; elsewhere as filePaths.
    void readFilePaths(std::function<void(std::vector<std::string>)> done) const override;

private:
    QMetaObject::Connection connection_;
    int64_t changes_ = 0;
    mutable std::unique_ptr<X11SelectionReader> reader_;
    mutable bool readerTried_ = false;
};

}  // namespace pelix
