#pragma once

#include "platform/credential_store.h"

#include <mutex>

namespace pelix {

// Secrets as one JSON object in credentials.json, mode 0600, written atomically. A file that
// exists but cannot be read or parsed makes the store unavailable, never empty.
class FileCredentialStore : public CredentialStore {
public:
    explicit FileCredentialStore(std::filesystem::path file);

    Lookup get(const std::string& account) override;
    bool set(const std::string& account, const std::string& secret) override;
    bool remove(const std::string& account) override;
    std::optional<std::vector<std::string>> accounts() override;
    bool available() const override { return true; }
    bool isFile() const override { return true; }

private:
    std::mutex lock_;
    std::filesystem::path file_;
};

}  // namespace pelix
