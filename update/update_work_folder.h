#pragma once

#include <filesystem>
#include <optional>

namespace pelix {

// This process's own folder under the updater's cache folder ($XDG_CACHE_HOME/app.pelix.remote/
// update). Every running copy of the program (one per profile, and the new copy a relaunch starts
// while the old one ends) downloads and unpacks into a folder of its own, so that one copy
// emptying its folder never deletes what another is unpacking or waits to install.
//
// The folder is held with an exclusive flock for the life of the object and removed with it.
// Claiming one first removes everything under the root that no living process holds: folders of
// a copy that crashed, and what the older layout kept in the root itself. Claiming and that
// clean-up run under an exclusive flock on the root, so a folder is never removed between its
// creation and its lock. Not thread-safe: the updater's work queue only (the destructor aside).
class UpdateWorkFolder {
public:
    explicit UpdateWorkFolder(std::filesystem::path root) : root_(std::move(root)) {}
    ~UpdateWorkFolder();
    UpdateWorkFolder(const UpdateWorkFolder&) = delete;
    UpdateWorkFolder& operator=(const UpdateWorkFolder&) = delete;

    // The folder, claimed at the first call (throws std::filesystem::filesystem_error).
    const std::filesystem::path& path();

    // Removes everything inside the folder; the folder and its lock stay. Errors are ignored.
    void empty();

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
    std::optional<std::filesystem::path> path_;
    int lock_ = -1;  // the open folder, flocked
};

}  // namespace pelix
