/*
 * Works out the user's folders for settings, logs, cache and received files from the environment,
 * with defaults under the home folder. These functions only build paths and create nothing on
 * disk. Variables are read at each call, so a later change to the environment changes the answers.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace pelix::paths {
namespace fs = std::filesystem;
namespace {

// An XDG base folder: the variable when it holds an absolute path, else home + fallback.
fs::path xdgFolder(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    // An unset, empty or relative variable falls through to the default; a relative path would
    // depend on the working directory.
    if (value && value[0] == '/') return value;
    return home() / fallback;
}

}  // namespace

fs::path home() {
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') return h;
    // Without a usable HOME, the password database supplies the folder.
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

fs::path configHome() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }

fs::path configRoot() { return configHome() / "Pelix Remote"; }

fs::path profileDir(std::string_view profile) { return configRoot() / std::string(profile); }

fs::path logDir() { return xdgFolder("XDG_STATE_HOME", ".local/state") / "Pelix Remote"; }

fs::path cacheDir() { return xdgFolder("XDG_CACHE_HOME", ".cache") / "app.pelix.remote"; }

fs::path receivedFilesDir() {
    // user-dirs.dirs holds lines such as XDG_DOWNLOAD_DIR="$HOME/Downloads".
    fs::path downloads = home() / "Downloads";
    std::ifstream dirs(configHome() / "user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_DOWNLOAD_DIR=\"";
    while (std::getline(dirs, line)) {
        // The key is 18 characters long including its opening quote. A line of just those 18 would
        // pass its opening quote off as the closing one, and the length below, 18 - 18 - 1, would
        // wrap around.
        if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        if (value.rfind("$HOME", 0) == 0) {
            // Drops the 5 characters of $HOME: with home /home/an, $HOME/Tai becomes /home/an/Tai.
            // If several lines match, the last usable one wins.
            downloads = home().string() + value.substr(5);
        } else if (!value.empty() && value[0] == '/') {
            downloads = value;
        }
    }
    return downloads / "Pelix Remote";
}

// True for a name that stays a single entry inside its parent folder: no separator, no dot names,
// no control characters.
bool isPlainPathComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail the 0x20 test;
        // unsigned lets accented names through.
        auto u = static_cast<unsigned char>(c);
        if (c == '/' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

}  // namespace pelix::paths
