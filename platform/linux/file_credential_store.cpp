/*
 * Keeps secrets in a JSON file that maps account names to strings. Nothing is cached: each
 * operation reads the whole file, and changes write the whole file back. The lock spans both
 * steps, so two threads changing different accounts through one store can't overwrite each other's
 * result. A file that can't be used stops set() and remove() before they write, which leaves its
 * contents as they were.
 */
#include "platform/linux/file_credential_store.h"

#include "platform/file_io.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>

namespace pelix {
namespace {

using nlohmann::json;

// The file's object; an empty object when there is no file; none when it cannot be used.
std::optional<json> readFile(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        // exists() also returns false when the check itself fails; treating that as no file would
        // let the next set() replace secrets that are still there.
        if (ec) return std::nullopt;
        return json::object();
    }
    std::ifstream in(file);
    if (!in) return std::nullopt;
    // With exceptions off, a syntax error yields a discarded value, which is_object() rejects
    // along with arrays and plain values.
    auto doc = json::parse(in, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    // One value that isn't a string rejects the whole file, so get() can convert without a type
    // error.
    for (auto& [key, value] : doc.items()) {
        if (!value.is_string()) return std::nullopt;
    }
    return doc;
}

bool writeFile(const std::filesystem::path& file, const json& doc) {
    return writeFileAtomically(file, doc.dump(2) + "\n", 0600);
}

}  // namespace

FileCredentialStore::FileCredentialStore(std::filesystem::path file) : file_(std::move(file)) {}

CredentialStore::Lookup FileCredentialStore::get(const std::string& account) {
    std::lock_guard guard(lock_);
    auto doc = readFile(file_);
    if (!doc) return {Status::unavailable, {}};
    auto it = doc->find(account);
    if (it == doc->end()) return {Status::notFound, {}};
    return {Status::found, it->get<std::string>()};
}

bool FileCredentialStore::set(const std::string& account, const std::string& secret) {
    std::lock_guard guard(lock_);
    auto doc = readFile(file_);
    if (!doc) return false;
    // An unchanged secret counts as success without rewriting the file.
    if (auto it = doc->find(account); it != doc->end() && *it == secret) return true;
    (*doc)[account] = secret;
    return writeFile(file_, *doc);
}

bool FileCredentialStore::remove(const std::string& account) {
    std::lock_guard guard(lock_);
    auto doc = readFile(file_);
    if (!doc) return false;
    // Removing an account that isn't there succeeds, with no write.
    if (doc->erase(account) == 0) return true;
    return writeFile(file_, *doc);
}

std::optional<std::vector<std::string>> FileCredentialStore::accounts() {
    std::lock_guard guard(lock_);
    auto doc = readFile(file_);
    if (!doc) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& [key, value] : doc->items()) names.push_back(key);
    return names;
}

}  // namespace pelix
