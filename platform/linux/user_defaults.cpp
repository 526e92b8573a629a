/*
 * Keeps string settings in one JSON object in a file under the configuration root. Each call reads
 * the file anew, and a change writes the whole object back.
 */
#include "platform/user_defaults.h"

#include "platform/file_io.h"
#include "platform/paths.h"

#include <nlohmann/json.hpp>

#include <fstream>

namespace pelix {
namespace {

std::filesystem::path defaultsFile() { return paths::configRoot() / "defaults.json"; }

nlohmann::json readDefaults() {
    std::ifstream in(defaultsFile());
    if (!in) return nlohmann::json::object();
    // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
    // reads as no settings.
    auto doc = nlohmann::json::parse(in, nullptr, false);
    return doc.is_object() ? doc : nlohmann::json::object();
}

}  // namespace

std::optional<std::string> UserDefaults::string(const std::string& key) {
    auto doc = readDefaults();
    auto it = doc.find(key);
    // A value of another JSON type counts as absent.
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool UserDefaults::setString(const std::string& key, const std::string& value) {
    auto doc = readDefaults();
    doc[key] = value;
    std::error_code ec;
    std::filesystem::create_directories(defaultsFile().parent_path(), ec);
    return writeFileAtomically(defaultsFile(), doc.dump(2) + "\n", 0600);
}

bool UserDefaults::remove(const std::string& key) {
    auto doc = readDefaults();
    // Removing an absent key succeeds without touching the file.
    if (!doc.contains(key)) return true;
    doc.erase(key);
    return writeFileAtomically(defaultsFile(), doc.dump(2) + "\n", 0600);
}

}  // namespace pelix
