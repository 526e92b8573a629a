#include "core/config/config_store.h"

#include "core/crypto/crypto_util.h"
#include "core/crypto/identity.h"
#include "core/support/log.h"
#include "core/wire/device_id.h"
#include "platform/file_io.h"
#include "platform/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>

namespace pelix {
namespace fs = std::filesystem;
namespace {

constexpr const char* kIdentityItem = "identity";
constexpr const char* kPasswordItem = "password";
constexpr std::string_view kPasswordAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";

constexpr std::string_view kHostItemPrefix = "host-";

std::string hostItem(uint32_t id) { return std::string(kHostItemPrefix) + std::to_string(id); }

// "222 333 444 (Lan)": the host as a log line names it; the name came from the host itself.
std::string describeHost(const KnownHost& host) {
    return formatDeviceId(host.id) + (host.name ? " (" + escapeControl(*host.name) + ")" : "");
}

uint32_t randomDeviceId() { return kMinDeviceId + CryptoUtil::randomBelow(900'000'000); }
std::string randomSalt() { return CryptoUtil::base64Encode(CryptoUtil::random(16)); }
std::string randomIdentityKey() { return CryptoUtil::base64Encode(Identity().rawPrivateKey()); }

bool saltUsable(const std::string& salt) {
    auto decoded = CryptoUtil::base64Decode(salt);
    return decoded && decoded->size() == 16;
}

// Creates the folder and its missing parents with mode 0700; existing folders keep theirs.
void makePrivateFolder(const fs::path& dir) {
    fs::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

}  // namespace

ConfigStore::ConfigStore(const std::string& profile)
    : directory_(paths::profileDir(profile)) {
    makePrivateFolder(directory_);
    credentials_ = openCredentialStore(profile, directory_);
    load();
}

ConfigStore::ConfigStore(fs::path directory, std::unique_ptr<CredentialStore> credentials)
    : directory_(std::move(directory)), credentials_(std::move(credentials)) {
    makePrivateFolder(directory_);
    load();
}

std::string credentialsLine(ConfigStore& store) {
    uint32_t id = store.config([](AppConfig& c) { return c.deviceId; });
    std::string password = store.config([](AppConfig& c) { return c.password; });
    return "ID=" + std::to_string(id) + " PASSWORD=" + password;
}

std::string ConfigStore::randomPassword() {
    std::string password;
    for (int i = 0; i < 8; ++i) password += kPasswordAlphabet[CryptoUtil::randomBelow(kPasswordAlphabet.size())];
    return password;
}

void ConfigStore::setAside(const std::string& why) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    fs::path aside = directory_ / (std::string("config.json.unreadable-") + stamp);
    std::error_code ec;
    fs::rename(directory_ / "config.json", aside, ec);
    Log::warn("Tệp cấu hình không đọc được (" + why + "), đã để riêng thành " + aside.filename().string() +
              " và tạo cấu hình mới");
}

void ConfigStore::makeFresh() {
    config_ = AppConfig{};
    config_.deviceId = randomDeviceId();
    config_.identityKey = randomIdentityKey();
    config_.password = randomPassword();
    config_.passwordSalt = randomSalt();
}

void ConfigStore::load() {
    if (credentials_->isFile()) {
        Log::warn("Không có Secret Service: khoá và mật khẩu được giữ trong credentials.json (quyền 0600) của hồ sơ");
    }
    const fs::path file = directory_ / "config.json";
    std::error_code ec;
    bool exists = fs::exists(file, ec);

    std::optional<DecodedConfig> decoded;
    if (exists) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        try {
            if (!in) throw std::runtime_error("read failed");
            decoded = decodeConfigFile(text.str());
        } catch (const std::exception& e) {
            setAside(e.what());
            keepUnlistedHostItems_ = true;
        }
    }

    bool mustSave = false;
    if (!decoded) {
        makeFresh();
        // A fresh profile has no stored secrets yet; an unavailable store still gets nothing written.
        secretsStored_ = credentials_->available();
    } else {
        config_ = std::move(decoded->config);
        fileSecrets_ = {decoded->hadIdentityKey, decoded->hadPassword, decoded->hadHostPasswords};
        mustSave = fileSecrets_.any();

        if (!isValidDeviceId(config_.deviceId)) {
            Log::warn("Mã máy trong tệp cấu hình không hợp lệ, đã cấp mã mới");
            config_.deviceId = randomDeviceId();
            mustSave = true;
        }
        if (!saltUsable(config_.passwordSalt)) {
            Log::warn("Muối mật khẩu trong tệp cấu hình không hợp lệ, đã tạo muối mới");
            config_.passwordSalt = randomSalt();
            mustSave = true;
        }

        bool unavailable = false;
        using Status = CredentialStore::Status;
        auto lookup = [&](const std::string& item, std::string& field, bool inFile) -> Status {
            if (inFile) return Status::found;
            auto found = credentials_->get(item);
            if (found.status == Status::found) field = found.secret;
            if (found.status == Status::unavailable) unavailable = true;
            return found.status;
        };

        if (lookup(kIdentityItem, config_.identityKey, decoded->hadIdentityKey) != Status::found) {
            // Never stored, or not readable now: either way this run needs a key. Only a key that is
            // known to be missing is saved; an unreadable store keeps its item.
            config_.identityKey = randomIdentityKey();
            mustSave = true;
        }
        if (lookup(kPasswordItem, config_.password, decoded->hadPassword) != Status::found) {
            config_.password = randomPassword();
            config_.passwordSalt = randomSalt();
            mustSave = true;
        }
        for (auto& host : config_.knownHosts) {
            const std::string item = hostItem(host.id);
            std::string secret;
            const Status status = lookup(item, secret, host.password.has_value());
            if (!host.password && status == Status::found) host.password = secret;
            if (status == Status::unavailable) unreadHostItems_[host.id] = host.lastUsed;
            if (status != Status::notFound) itemHolders_[item] = describeHost(host);
        }
        if (unavailable) {
            secretsStored_ = false;
            Log::error("Không đọc được kho mật khẩu của hồ sơ: lần chạy này dùng khoá và mật khẩu tạm, "
                       "không ghi đè khoá đã lưu");
        }
        if (!mustSave) return;
    }
    save();
}

void ConfigStore::save() {
    std::lock_guard saving(saveLock_);
    const AppConfig copy = snapshot();

    // Secrets go to the store first, so a config.json without them never exists before the store
    // holds them.
    const bool synced = syncCredentials(copy);

    // A file that still carries secrets keeps them until the store has them all, and only those: a
    // secret this run made for itself because the store did not answer must not pass for a stored one.
    const FileSecrets kept = synced ? FileSecrets{} : fileSecrets_;
    if (writeFileAtomically(directory_ / "config.json", encodeConfigFile(copy, kept), 0600) && synced) {
        fileSecrets_ = {};
    }
}

bool ConfigStore::syncCredentials(const AppConfig& copy) {
    // A store that did not answer at start is asked for nothing more in this save while it does not
    // list its items either.
    const auto accounts = credentials_->accounts();
    const bool answers = secretsStored_ || accounts;

    // The identity and the host password are written only over items that were read: a run that
    // could not read them works with secrets of its own that must not replace the stored ones.
    bool synced = secretsStored_ && credentials_->set(kIdentityItem, copy.identityKey) &&
                  credentials_->set(kPasswordItem, copy.password);

    std::set<std::string> remembered, listed, unread;
    for (const auto& host : copy.knownHosts) {
        const std::string item = hostItem(host.id);
        listed.insert(item);
        if (host.password || itemHolders_.count(item)) itemHolders_[item] = describeHost(host);
        if (auto it = unreadHostItems_.find(host.id); it != unreadHostItems_.end()) {
            if (!host.password && host.lastUsed == it->second) {
                unread.insert(item);
                continue;
            }
            unreadHostItems_.erase(it);  // reached again: what the user chose then counts
        }
        if (!host.password) continue;
        remembered.insert(item);
        reportedUnforgotten_.erase(item);  // a later forgetting is news again
        if (!answers || !credentials_->set(item, *host.password)) synced = false;
    }
    std::erase_if(unreadHostItems_, [&](const auto& entry) { return !listed.count(hostItem(entry.first)); });

    // Every host item of the profile that no listed host with a password owns goes: one whose
    // password this run forgot, also one of a host forgotten in a run that could not reach the
    // store, or edited out of the file. Removing loses no secret the run still needs, so it is tried
    // whatever the store did at start. An item not read yet stays; in a run that set config.json
    // aside, so do the items of the hosts it no longer lists, apart from those this run held itself.
    std::set<std::string> candidates;
    for (const auto& [item, host] : itemHolders_) candidates.insert(item);
    for (const std::string& account : accounts.value_or(std::vector<std::string>{})) {
        if (account.starts_with(kHostItemPrefix)) candidates.insert(account);
    }
    for (const std::string& item : candidates) {
        if (remembered.count(item) || unread.count(item)) continue;
        auto holder = itemHolders_.find(item);
        const bool held = holder != itemHolders_.end();
        if (keepUnlistedHostItems_ && !listed.count(item) && !held) continue;
        if (answers && credentials_->remove(item)) {
            if (held) itemHolders_.erase(holder);
            reportedUnforgotten_.erase(item);
        } else if (held && reportedUnforgotten_.insert(item).second) {
            Log::warn("Không xoá được mật khẩu đã nhớ của máy " + holder->second +
                      " khỏi kho mật khẩu: lần mở sau có thể vẫn dùng mật khẩu này");
        }
    }
    if (secretsStored_ && !synced) Log::warn("Không ghi được khoá và mật khẩu vào kho mật khẩu");
    return synced;
}

}  // namespace pelix
