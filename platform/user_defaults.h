#pragma once

#include <optional>
#include <string>

namespace pelix {

// The user's default settings ("server", "ws", "updateURL", "updatedFrom"), kept as one JSON
// object in defaults.json beside the profile folders. Read anew at every call.
struct UserDefaults {
    static std::optional<std::string> string(const std::string& key);
    // Returns false when the file could not be written.
    static bool setString(const std::string& key, const std::string& value);
    // Returns false when the file could not be written; a key that is not there is no failure.
    static bool remove(const std::string& key);
};

}  // namespace pelix
