#pragma once

#include "platform/file_manager.h"

#include <QObject>

#include <functional>
#include <string>

namespace pelix {

// The file manager through org.freedesktop.FileManager1 (ShowItems, ShowFolders) on the session
// bus. When no file manager answers there, the folder itself, or the folder that holds the first
// item, is opened with the desktop's handler for folders. Items are only ever shown, never opened,
// and nothing goes through a shell: every URI is made with QUrl::fromLocalFile.
//
// The first failure goes to `warn`; later ones are silent. Main thread.
class DBusFileManager : public FileManager {
public:
    explicit DBusFileManager(std::function<void(const std::string&)> warn);

    void showItems(const std::vector<std::filesystem::path>& items) override;
    void showFolder(const std::filesystem::path& folder) override;

private:
    void call(const char* method, const std::vector<std::filesystem::path>& paths, std::filesystem::path fallback);
    void openFolder(const std::filesystem::path& folder);

    std::function<void(const std::string&)> warn_;
    bool warned_ = false;
    QObject context_;
};

}  // namespace pelix
