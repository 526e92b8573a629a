#pragma once

#include <filesystem>
#include <vector>

namespace pelix {

// Shows items and folders in the user's file manager. Never opens or runs an item itself. Main
// thread; errors are logged, never reported back.
class FileManager {
public:
    virtual ~FileManager() = default;
    // Opens a file-manager window with exactly these items selected.
    virtual void showItems(const std::vector<std::filesystem::path>& items) = 0;
    virtual void showFolder(const std::filesystem::path& folder) = 0;
};

}  // namespace pelix
