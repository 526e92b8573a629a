/*
 * Locates the application folder around an executable by checking the shape of its path first and
 * the contents of Info.json second, so a path of the wrong shape costs no file access. Failures
 * come back as none at each step, and the process-wide results live in function-local statics.
 */
#include "core/support/app_bundle.h"

#include <nlohmann/json.hpp>

#include <fstream>

namespace pelix {
namespace fs = std::filesystem;

std::optional<BundleFields> readBundleFields(const fs::path& app) {
    std::ifstream in(app / "Info.json", std::ios::binary);
    if (!in) return std::nullopt;
    // The false argument turns parse exceptions off: bad JSON gives a discarded value, which is
    // not an object and so fails the next check.
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    return BundleFields{text("identifier"), text("version"), text("build")};
}

std::optional<BundleInfo> readBundleInfo(const fs::path& app) {
    auto fields = readBundleFields(app);
    if (!fields || !fields->identifier || !fields->version) return std::nullopt;
    return BundleInfo{*fields->identifier, *fields->version, fields->build.value_or("")};
}

std::optional<AppBundle> AppBundle::containing(const fs::path& executable) {
    fs::path bin = executable.parent_path();
    // Compares path text only, without resolving links: "/opt/X.app/bin/pelix-remote" gives bin
    // "/opt/X.app/bin" and app "/opt/X.app".
    if (executable.filename() != "pelix-remote" || bin.filename() != "bin") return std::nullopt;
    fs::path app = bin.parent_path();
    if (app.extension() != ".app") return std::nullopt;
    auto info = readBundleInfo(app);
    if (!info || info->identifier != kBundleIdentifier) return std::nullopt;
    return AppBundle{app, *info};
}

const std::optional<AppBundle>& AppBundle::running() {
    // Initialised once even when threads race here; a none result is kept too, with no retry.
    static const std::optional<AppBundle> bundle = [] {
        std::error_code ec;
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        return ec ? std::nullopt : containing(exe);
    }();
    return bundle;
}

namespace {
std::vector<std::string>& recordedArguments() {
    static std::vector<std::string> arguments;
    return arguments;
}
}  // namespace

// Copies the strings, replacing any earlier record. Nothing locks the vector, so record before
// other threads read it.
void recordLaunchArguments(int argc, char** argv) { recordedArguments().assign(argv, argv + argc); }

const std::vector<std::string>& launchArguments() { return recordedArguments(); }

}  // namespace pelix
