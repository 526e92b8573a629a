/*
 * Chooses where a profile's credentials are kept, in the Secret Service or in a file, and
 * implements the Secret Service side through libsecret. openCredentialStore goes by a forced
 * choice first, then by a marker in the profile directory, then by a probe of the service, whose
 * outcome it records for later runs. The store makes synchronous libsecret calls, which block the
 * calling thread, and finds its items by profile and account. Reading a secret depends on the
 * probe's result, while changing or listing items needs only a session bus address.
 */
#include "platform/credential_store.h"

#include "platform/linux/file_credential_store.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <fstream>

namespace pelix {
namespace {

// The attribute names given to the libsecret calls below have to match this list, which ends at
// the null name. With SECRET_SCHEMA_NONE the schema's name is matched as well, so items stored
// under another name would not be found.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "app.pelix.remote.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"profile", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SecretSchemaAttributeType(0)},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// unique_ptr runs this only for a non-null pointer, so a call that set no error frees nothing.
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Without a session bus address libsecret would try to start a bus of its own.
bool sessionBusSet() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A variable that is set but empty counts as no address.
    return bus && *bus;
}

// Items of the Secret Service: one per profile and account, in the default collection. A service
// that did not answer at opening is not read in that run, but changes are tried again at every
// call, so that a run can still forget a remembered password once the service answers.
class SecretServiceStore : public CredentialStore {
public:
    SecretServiceStore(std::string profile, bool available) : profile_(std::move(profile)), available_(available) {}

    Lookup get(const std::string& account) override {
        if (!available_) return {Status::unavailable, {}};
        GError* raw = nullptr;
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &raw, "profile", profile_.c_str(),
                                                    "account", account.c_str(), nullptr);
        ErrorPtr error(raw);
        // An error says nothing about the item, so it is kept apart from notFound, which needs a
        // null secret without an error.
        if (error) return {Status::unavailable, {}};
        if (!secret) return {Status::notFound, {}};
        // The copy has to come first: secret_password_free wipes and releases libsecret's buffer.
        std::string value = secret;
        secret_password_free(secret);
        return {Status::found, value};
    }

    bool set(const std::string& account, const std::string& secret) override {
        if (!sessionBusSet()) return false;
        std::string label = "Pelix Remote (" + profile_ + "): " + account;
        GError* raw = nullptr;
        // Storing again with the same profile and account replaces the item. The label is only for
        // display; lookups go by the attributes.
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                 nullptr, &raw, "profile", profile_.c_str(), "account",
                                                 account.c_str(), nullptr);
        ErrorPtr error(raw);
        return ok && !error;
    }

    bool remove(const std::string& account) override {
        if (!sessionBusSet()) return false;
        GError* raw = nullptr;
        // The call's own result is also false when nothing matched, so only the error decides:
        // removing an account that has no item succeeds.
        secret_password_clear_sync(schema(), nullptr, &raw, "profile", profile_.c_str(), "account",
                                   account.c_str(), nullptr);
        ErrorPtr error(raw);
        return !error;
    }

    // An empty list means that the profile has no items; nullopt means that they could not be
    // listed.
    std::optional<std::vector<std::string>> accounts() override {
        if (!sessionBusSet()) return std::nullopt;
        GError* raw = nullptr;
        // Attributes are readable without unlocking the items.
        GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &raw, "profile",
                                                   profile_.c_str(), nullptr);
        ErrorPtr error(raw);
        if (error) {
            g_list_free_full(items, g_object_unref);
            return std::nullopt;
        }
        std::vector<std::string> names;
        for (GList* it = items; it; it = it->next) {
            GHashTable* attributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(it->data));
            if (!attributes) continue;
            // The string belongs to the table, so it is copied into names before the table is
            // released.
            if (const auto* account = static_cast<const char*>(g_hash_table_lookup(attributes, "account"))) {
                names.emplace_back(account);
            }
            g_hash_table_unref(attributes);
        }
        g_list_free_full(items, g_object_unref);
        return names;
    }

    bool available() const override { return available_; }
    bool isFile() const override { return false; }

private:
    std::string profile_;
    bool available_;
};

// Whether a Secret Service answers: a lookup that fails with an error means no.
bool secretServiceAnswers(const std::string& profile) {
    if (!sessionBusSet()) return false;
    GError* raw = nullptr;
    // The account asked for need not exist: a missing item gives null without an error, which
    // still counts as an answer.
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &raw, "profile", profile.c_str(), "account",
                                                "probe", nullptr);
    ErrorPtr error(raw);
    if (secret) secret_password_free(secret);
    return !error;
}

// A file that cannot be read gives an empty string, which openCredentialStore takes as no choice
// made yet. getline drops the newline that writeMarker adds.
std::string readMarker(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string kind;
    std::getline(in, kind);
    return kind;
}

void writeMarker(const std::filesystem::path& file, const std::string& kind) {
    std::ofstream out(file, std::ios::trunc);
    out << kind << '\n';
}

}  // namespace

std::unique_ptr<CredentialStore> openCredentialStore(const std::string& profile,
                                                     const std::filesystem::path& profileDir) {
    const auto markerFile = profileDir / "credential-store";
    const auto file = profileDir / "credentials.json";
    const char* forced = std::getenv("PLXR_CREDENTIAL_STORE");
    // The marker is neither read nor written here, so a run without the variable goes by the
    // earlier choice again.
    if (forced && std::string(forced) == "file") return std::make_unique<FileCredentialStore>(file);

    std::string marker = readMarker(markerFile);
    // Once a profile is on the file it stays there, even if a service would answer now, because
    // its credentials are in that file.
    if (marker == "file") return std::make_unique<FileCredentialStore>(file);

    bool answers = secretServiceAnswers(profile);
    if (answers) {
        if (marker != "secret-service") writeMarker(markerFile, "secret-service");
        return std::make_unique<SecretServiceStore>(profile, true);
    }
    if (marker == "secret-service") {
        // The secrets are in a service that does not answer now: never fall back to an empty file.
        return std::make_unique<SecretServiceStore>(profile, false);
    }
    // Reached only if no service answers and the marker names neither store. From the next run on,
    // the marker settles the choice without a probe.
    writeMarker(markerFile, "file");
    return std::make_unique<FileCredentialStore>(file);
}

}  // namespace pelix
