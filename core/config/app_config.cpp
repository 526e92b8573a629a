/*
 * Turns the settings of a profile into JSON text and back. Encoding leaves out unset optional
 * values and writes secrets only where the caller's flags ask for them. Decoding checks the type
 * of each value it reads, ignores keys it doesn't know, and stops at the first bad one by
 * throwing, so a caller never gets a half-filled result. It also reports which kinds of secret the
 * text held.
 */
#include "core/config/app_config.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <stdexcept>

namespace pelix {
namespace {

using nlohmann::json;

// Seconds between 1970-01-01 and 2001-01-01.
constexpr double kReferenceDateOffset = 978307200.0;

[[noreturn]] void unreadable(const std::string& what) { throw std::runtime_error("config.json: " + what); }

// A key holding null counts as present here, so it fails in the caller's type check as "bad", not
// "missing". The reference points into the parsed document and is valid only as long as that is.
const json& required(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) unreadable(std::string("missing ") + key);
    return *it;
}

// The value of an optional key: none when absent or null.
const json* optional(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// The parser stores non-negative integers as unsigned, so -1, 5.0 and "5" are all refused.
// 4294967296 is refused too instead of wrapping to 0.
uint32_t readUInt32(const json& v, const char* key) {
    if (v.is_number_unsigned()) {
        auto n = v.get<uint64_t>();
        if (n <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(n);
    }
    unreadable(std::string("bad ") + key);
}

std::string readString(const json& v, const char* key) {
    if (!v.is_string()) unreadable(std::string("bad ") + key);
    return v.get<std::string>();
}

}  // namespace

double KnownHost::now() {
    using namespace std::chrono;
    // Unix time 978307260.5 gives 60.5.
    return duration<double>(system_clock::now().time_since_epoch()).count() - kReferenceDateOffset;
}

std::string encodeConfigFile(const AppConfig& c, FileSecrets secrets) {
    // Starts as an array so that an empty list is written as [], which decoding accepts; a null
    // would fail there.
    json hosts = json::array();
    for (const auto& h : c.knownHosts) {
        json e = {{"id", h.id}, {"publicKey", h.publicKey}, {"lastUsed", h.lastUsed}};
        if (h.name) e["name"] = *h.name;
        if (secrets.hostPasswords && h.password) e["password"] = *h.password;
        hosts.push_back(std::move(e));
    }
    json doc = {{"deviceId", c.deviceId}, {"passwordSalt", c.passwordSalt}, {"knownHosts", std::move(hosts)}};
    if (c.keepAwake) doc["keepAwake"] = *c.keepAwake;
    if (c.maxLongEdge) doc["maxLongEdge"] = *c.maxLongEdge;
    if (secrets.identityKey) doc["identityKey"] = c.identityKey;
    if (secrets.password) doc["password"] = c.password;
    // json objects keep their keys sorted.
    return doc.dump(2) + "\n";
}

DecodedConfig decodeConfigFile(const std::string& text) {
    // With exceptions off, broken syntax gives a discarded value, which the next line reports like
    // any other non-object.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) unreadable("not a JSON object");

    DecodedConfig out;
    AppConfig& c = out.config;
    c.deviceId = readUInt32(required(doc, "deviceId"), "deviceId");
    c.passwordSalt = readString(required(doc, "passwordSalt"), "passwordSalt");
    if (const json* v = optional(doc, "identityKey")) {
        c.identityKey = readString(*v, "identityKey");
        // Records presence, not content: an empty string counts as well.
        out.hadIdentityKey = true;
    }
    if (const json* v = optional(doc, "password")) {
        c.password = readString(*v, "password");
        out.hadPassword = true;
    }
    if (const json* v = optional(doc, "keepAwake")) {
        if (!v->is_boolean()) unreadable("bad keepAwake");
        c.keepAwake = v->get<bool>();
    }
    if (const json* v = optional(doc, "maxLongEdge")) {
        // True for signed and unsigned integers, but not for 1920.0.
        if (!v->is_number_integer()) unreadable("bad maxLongEdge");
        c.maxLongEdge = v->get<int64_t>();
    }
    const json& hosts = required(doc, "knownHosts");
    if (!hosts.is_array()) unreadable("bad knownHosts");
    for (const json& e : hosts) {
        if (!e.is_object()) unreadable("bad host entry");
        KnownHost h;
        h.id = readUInt32(required(e, "id"), "id");
        h.publicKey = readString(required(e, "publicKey"), "publicKey");
        const json& lastUsed = required(e, "lastUsed");
        if (!lastUsed.is_number()) unreadable("bad lastUsed");
        h.lastUsed = lastUsed.get<double>();
        if (const json* v = optional(e, "name")) h.name = readString(*v, "name");
        if (const json* v = optional(e, "password")) {
            h.password = readString(*v, "password");
            // One host with a password is enough to set this for the whole file.
            out.hadHostPasswords = true;
        }
        // Keeps the file's order and any repeated ids.
        c.knownHosts.push_back(std::move(h));
    }
    return out;
}

}  // namespace pelix
