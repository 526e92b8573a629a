#include "platform/linux/file_credential_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

namespace pelix {
namespace {

using nlohmann::json;

// The file's object; an empty object when there is no file; none when it cannot be used.
std::optional<json> readFile(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        if (ec) return std::nullopt;
        return json::object();
    }
    std::ifstream in(file);
    if (!in) return std::nullopt;
    auto doc = json::parse(in, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    for (auto& [key, value] : doc.items()) {
        if (!value.is_string()) return std::nullopt;
    }
    return doc;
}

bool writeFile(const std::filesystem::path& file, const json& doc) {
    auto tmp = file;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);
    std::string text = doc.dump(2) + "\n";
    const char* p = text.data();
    size_t left = text.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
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
    if (auto it = doc->find(account); it != doc->end() && *it == secret) return true;
    (*doc)[account] = secret;
    return writeFile(file_, *doc);
}

bool FileCredentialStore::remove(const std::string& account) {
    std::lock_guard guard(lock_);
    auto doc = readFile(file_);
    if (!doc) return false;
    if (doc->erase(account) == 0) return true;
    return writeFile(file_, *doc);
}

}  // namespace pelix
