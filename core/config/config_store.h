#pragma once

#include "core/config/app_config.h"
#include "platform/credential_store.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace pelix {

class ConfigStore;

// "ID=<machine code> PASSWORD=<host password>": the credentials line of "--print-credentials",
// from two reads under the configuration lock.
std::string credentialsLine(ConfigStore& store);

// The profile folder and its configuration. Memory is the master copy; config.json and the
// credential store follow it at every save(). Callers read and change the value with config()
// (under the lock, doing nothing else meanwhile) and call save() afterwards. Used from the main
// thread and the engine queue.
//
// Secrets never go to config.json. When the credential store cannot be read at start, nothing is
// made anew in its place: the run goes on with secrets that live only in memory and never writes
// the identity or the host password item it could not read. Forgetting still reaches the store: every
// save tries to remove the items of the passwords this run forgot, and says in the log which one it
// could not.
class ConfigStore {
public:
    // Opens the profile folder under the user's configuration folder.
    explicit ConfigStore(const std::string& profile);
    // Opens a given folder with a given credential store (tests, tools).
    ConfigStore(std::filesystem::path directory, std::unique_ptr<CredentialStore> credentials);

    template <class Step>
    decltype(auto) config(Step&& step) {
        std::lock_guard guard(lock_);
        return std::forward<Step>(step)(config_);
    }
    AppConfig snapshot() const {
        std::lock_guard guard(lock_);
        return config_;
    }

    // Writes config.json atomically (0600) and brings the credential store in line. Saves never
    // overlap, so the newest copy is always the one left on disk.
    void save();

    // Eight characters from "abcdefghjkmnpqrstuvwxyz23456789", uniformly drawn.
    static std::string randomPassword();

    const std::filesystem::path& directory() const { return directory_; }
    // False when the credential store did not answer at start; secrets then live in memory only.
    bool secretsStored() const { return secretsStored_; }

private:
    void load();
    void makeFresh();
    void setAside(const std::string& why);
    // Brings the credential store in line with `copy`; true when the store holds all its secrets.
    bool syncCredentials(const AppConfig& copy);

    std::filesystem::path directory_;
    std::unique_ptr<CredentialStore> credentials_;
    mutable std::mutex lock_;
    AppConfig config_;

    std::mutex saveLock_;  // serialises copy, write and credential sync of save()
    bool secretsStored_ = true;
    FileSecrets fileSecrets_;  // what config.json still carries that the store does not hold yet
    // The hosts of a config.json set aside this run may still own items: they stay until the next run.
    bool keepUnlistedHostItems_ = false;
    // Guarded by saveLock_ once loaded. The hosts listed at start whose item could not be read, with
    // the lastUsed they were loaded with: such an item keeps what the user last chose until this run
    // reaches the host again or forgets it.
    std::map<uint32_t, double> unreadHostItems_;
    // The items that may hold a remembered password, with the host as the log names it. One whose
    // password this run forgot stays here until the store has let it go.
    std::map<std::string, std::string> itemHolders_;
    std::set<std::string> reportedUnforgotten_;
};

}  // namespace pelix
