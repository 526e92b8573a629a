#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelix {

// What Info.json at the top of an application folder says about it.
struct BundleInfo {
    std::string identifier;
    std::string version;
    std::string build;
};

// The identifier every Pelix Remote bundle carries in its Info.json.
inline constexpr const char* kBundleIdentifier = "app.pelix.remote";

// The string fields of "<app>/Info.json", each none where it is missing or not a string, for
// checks that must tell which one is wrong.
struct BundleFields {
    std::optional<std::string> identifier;
    std::optional<std::string> version;
    std::optional<std::string> build;
};

// Reads "<app>/Info.json"; none when the file cannot be read or is not a JSON object.
std::optional<BundleFields> readBundleFields(const std::filesystem::path& app);

// Reads "<app>/Info.json": an object whose "identifier", "version" and "build" are strings (a
// missing or non-string "build" counts as empty). None when the file cannot be read, is not such
// an object, or lacks a string "identifier" or "version".
std::optional<BundleInfo> readBundleInfo(const std::filesystem::path& app);

// The installed application folder the program runs from: "<name>.app/bin/pelix-remote" beside
// "<name>.app/Info.json" with the identifier "app.pelix.remote".
//
// It is found once, from /proc/self/exe, the first time running() is called; main calls it
// before anything else. Never looked up again: once a self-update has swapped the folder,
// /proc/self/exe names the old copy, while the path taken at start names the installed place.
struct AppBundle {
    std::filesystem::path path;  // the ".app" folder
    BundleInfo info;

    std::filesystem::path executable() const { return path / "bin" / "pelix-remote"; }

    // The bundle that holds this executable path, or none when it is not in one.
    static std::optional<AppBundle> containing(const std::filesystem::path& executable);

    // The bundle of the running program, or none outside a bundle. Any thread.
    static const std::optional<AppBundle>& running();
};

// The command line as main received it, before any library took its own arguments out. Recorded
// once at the start of main; read by the self-update relaunch.
void recordLaunchArguments(int argc, char** argv);
const std::vector<std::string>& launchArguments();

}  // namespace pelix
