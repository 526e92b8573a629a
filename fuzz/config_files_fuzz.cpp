// The profile's files: the input is config.json, then a NUL, then credentials.json. The text is
// decoded alone (what decodes must encode and decode to the same value), then both files are
// opened as a profile the way the program opens one. Whatever they hold, the profile comes up
// with a valid machine code, and once its secrets are in the credential store the config.json it
// leaves holds none of them and decodes again.
#include "core/config/app_config.h"
#include "core/config/config_store.h"
#include "core/wire/device_id.h"
#include "fuzz/fuzz_target.h"
#include "platform/linux/file_credential_store.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace pelix;
namespace fs = std::filesystem;

namespace {

const fs::path& profileFolder() {
    static const fs::path folder = [] {
        std::string pattern = fs::exists("/dev/shm") ? "/dev/shm/pelix-config-fuzz-XXXXXX"
                                                     : (fs::temp_directory_path() / "pelix-config-fuzz-XXXXXX").string();
        return fs::path(::mkdtemp(pattern.data()));
    }();
    return folder;
}

void write(const fs::path& file, std::string_view text) {
    std::ofstream(file, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Bytes files(const std::string& config, const std::string& credentials) {
    Bytes out(config.begin(), config.end());
    out.push_back(0);
    out.insert(out.end(), credentials.begin(), credentials.end());
    return out;
}

}  // namespace

std::vector<Bytes> fuzzSeeds() {
    AppConfig config;
    config.deviceId = 123456789;
    config.identityKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    config.password = "abcdefgh";
    config.passwordSalt = "AAECAwQFBgcICQoLDA0ODw==";
    config.keepAwake = true;
    config.maxLongEdge = 1920;
    config.knownHosts = {{987654321, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "máy", 7.5e8, "pw"},
                         {111222333, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", std::nullopt, 1.0, std::nullopt}};
    const std::string credentials = R"({"identity-key": "x", "password": "abcdefgh"})";
    return {files(encodeConfigFile(config), credentials), files(encodeConfigFile(config, FileSecrets::all()), "{}"),
            files(encodeConfigFile(AppConfig{}), "")};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string_view configText = input.substr(0, split);
    const std::string_view credentialsText = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

    try {
        const DecodedConfig decoded = decodeConfigFile(std::string(configText));
        if (decodeConfigFile(encodeConfigFile(decoded.config, FileSecrets::all())).config != decoded.config) __builtin_trap();
    } catch (const std::runtime_error&) {
    }

    const fs::path& folder = profileFolder();
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
    write(folder / "config.json", configText);
    if (split != std::string_view::npos) write(folder / "credentials.json", credentialsText);

    ConfigStore store(folder, std::make_unique<FileCredentialStore>(folder / "credentials.json"));
    if (!isValidDeviceId(store.snapshot().deviceId)) __builtin_trap();
    if (store.secretsStored() && fs::exists(folder / "config.json")) {
        const DecodedConfig left = decodeConfigFile(read(folder / "config.json"));
        if (left.hadIdentityKey || left.hadPassword || left.hadHostPasswords) __builtin_trap();
    }
    return 0;
}
