/*
 * Reads the feed's JSON text into an UpdateFeed and reports bad input as UpdateError. The helpers
 * look up one key at a time: member treats a null value like a missing key, requiredText refuses
 * both, and optionalText returns nothing for them. parse goes key by key, so the first bad key
 * decides the message.
 */
#include "update/update_feed.h"

#include "update/update_state.h"

#include <nlohmann/json.hpp>

namespace pelix {
namespace {

using Json = nlohmann::json;

// The pointer refers into doc, so it is valid only while doc lives unchanged.
const Json* member(const Json& doc, const char* key) {
    auto it = doc.find(key);
    return it == doc.end() || it->is_null() ? nullptr : &*it;
}

std::string requiredText(const Json& doc, const char* key) {
    const Json* value = member(doc, key);
    if (!value) throw UpdateError(std::string("nguồn cập nhật thiếu \"") + key + "\"");
    if (!value->is_string()) throw UpdateError(std::string("nguồn cập nhật có \"") + key + "\" sai kiểu");
    return value->get<std::string>();
}

std::optional<std::string> optionalText(const Json& doc, const char* key) {
    const Json* value = member(doc, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) throw UpdateError(std::string("nguồn cập nhật có \"") + key + "\" sai kiểu");
    return value->get<std::string>();
}

}  // namespace

UpdateFeed UpdateFeed::parse(ByteView document) {
    Json doc;
    try {
        doc = Json::parse(document.begin(), document.end());
    } catch (const Json::exception& e) {
        throw UpdateError(e.what());
    }
    if (!doc.is_object()) throw UpdateError("nguồn cập nhật không phải một đối tượng JSON");

    UpdateFeed feed;
    feed.version = requiredText(doc, "version");
    feed.url = requiredText(doc, "url");
    const Json* size = member(doc, "size");
    if (!size) throw UpdateError("nguồn cập nhật thiếu \"size\"");
    if (!size->is_number_integer()) throw UpdateError("nguồn cập nhật có \"size\" sai kiểu");
    // A negative number is an integer but not unsigned, so size stays 0 and fails the range check
    // below; 1.5 has already failed the type check. The upper limit itself, 536870912, passes.
    if (size->is_number_unsigned()) feed.size = size->get<uint64_t>();
    if (feed.size < 1 || feed.size > kMaxArchiveBytes) {
        throw UpdateError("nguồn cập nhật có \"size\" ngoài khoảng 1 đến " + std::to_string(kMaxArchiveBytes) +
                          " byte");
    }
    feed.sha256 = requiredText(doc, "sha256");
    feed.signature = requiredText(doc, "signature");
    // Called only for the type check: a number here throws, a text is dropped.
    optionalText(doc, "notes");
    optionalText(doc, "dmg");
    feed.minimumSystem = optionalText(doc, "minimumSystem");
    return feed;
}

}  // namespace pelix
