#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pelix {

// A host this machine has reached as viewer. `lastUsed` is seconds (with fraction) since
// 2001-01-01 00:00:00 UTC, the form config.json stores.
struct KnownHost {
    uint32_t id = 0;
    std::string publicKey;  // Base64 of the pinned 32-byte Ed25519 public key
    std::optional<std::string> name;
    double lastUsed = 0;
    std::optional<std::string> password;  // only while the user asked to remember it

    bool operator==(const KnownHost&) const = default;

    // The current wall-clock time in the form of lastUsed.
    static double now();
};

// The persisted settings of one profile. The identity key and the passwords are ordinary fields
// here; ConfigStore keeps them in the credential store, never in config.json.
struct AppConfig {
    uint32_t deviceId = 0;
    std::string identityKey;   // Base64 of the 32-byte raw Ed25519 private key
    std::string password;      // the host password viewers must give
    std::string passwordSalt;  // Base64 of 16 bytes
    std::vector<KnownHost> knownHosts;  // most recently used first, at most 20
    std::optional<bool> keepAwake;
    std::optional<int64_t> maxLongEdge;

    bool operator==(const AppConfig&) const = default;
};

// The secrets a config.json carries itself, in the form of a file written without the credential
// store.
struct FileSecrets {
    bool identityKey = false;
    bool password = false;
    bool hostPasswords = false;

    bool any() const { return identityKey || password || hostPasswords; }
    static FileSecrets all() { return {true, true, true}; }
};

// config.json with the given secrets only (none by default), keys sorted, optional values left out.
std::string encodeConfigFile(const AppConfig& config, FileSecrets secrets = {});

// Decodes config.json. Throws std::runtime_error when a required key is missing or any listed
// key has the wrong JSON type (one bad host entry fails the whole file). Secrets present in the
// file are returned in the value; absent ones stay empty / none.
struct DecodedConfig {
    AppConfig config;
    bool hadIdentityKey = false;
    bool hadPassword = false;
    bool hadHostPasswords = false;
};
DecodedConfig decodeConfigFile(const std::string& text);

}  // namespace pelix
