#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelix {

// The per-user store of secrets (identity key, host password, remembered host passwords) of one
// profile. "Not found" and "unavailable" are different answers: a caller must never make a new
// secret because the store could not be read.
class CredentialStore {
public:
    enum class Status { found, notFound, unavailable };
    struct Lookup {
        Status status = Status::notFound;
        std::string secret;
    };

    virtual ~CredentialStore() = default;
    virtual Lookup get(const std::string& account) = 0;
    // Both return false when the store could not be changed.
    virtual bool set(const std::string& account, const std::string& secret) = 0;
    virtual bool remove(const std::string& account) = 0;
    // The accounts of every item this profile holds; none when the store could not be read.
    virtual std::optional<std::vector<std::string>> accounts() = 0;
    // Whether the store answered when it was opened.
    virtual bool available() const = 0;
    // Whether secrets sit in a plain file (the fallback without a Secret Service).
    virtual bool isFile() const = 0;
};

// Opens the store of a profile: the Secret Service when one answers on the session bus, else a
// 0600 credentials.json in the 0700 profile folder (with one warning). The profile keeps the kind
// it first used: a profile whose secrets live in the Secret Service gets an unavailable store
// while that service does not answer. PLXR_CREDENTIAL_STORE=file forces the file store.
std::unique_ptr<CredentialStore> openCredentialStore(const std::string& profile,
                                                     const std::filesystem::path& profileDir);

}  // namespace pelix
