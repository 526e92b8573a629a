#pragma once

#include <filesystem>
#include <string_view>

namespace pelix::paths {

// The user's home folder ($HOME, else the password database).
std::filesystem::path home();

// $XDG_CONFIG_HOME when it holds an absolute path, else ~/.config: the user's configuration folder.
std::filesystem::path configHome();

// configHome()/Pelix Remote: the profile folders and defaults.json.
std::filesystem::path configRoot();
std::filesystem::path profileDir(std::string_view profile);

// $XDG_STATE_HOME/Pelix Remote (default ~/.local/state): one log file per profile.
std::filesystem::path logDir();

// $XDG_CACHE_HOME/app.pelix.remote (default ~/.cache).
std::filesystem::path cacheDir();

// The user's download folder (XDG_DOWNLOAD_DIR of user-dirs.dirs, else ~/Downloads) + "Pelix Remote".
std::filesystem::path receivedFilesDir();

// A profile name must be one plain path component: not empty, not "." or "..", no "/", no NUL
// and no control character.
bool isPlainPathComponent(std::string_view name);

}  // namespace pelix::paths
