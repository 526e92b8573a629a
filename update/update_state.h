#pragma once

#include <stdexcept>
#include <string>

namespace pelix {

// What the updater publishes: one case, with a version (downloading, ready, installing) or a
// finished Vietnamese sentence for the user (failed) as payload. Compared by case and payload.
struct UpdateState {
    enum class Kind { downloading, ready, installing, failed, idle, checking, upToDate };

    Kind kind = Kind::idle;
    std::string payload;

    static UpdateState idle() { return {Kind::idle, {}}; }
    static UpdateState checking() { return {Kind::checking, {}}; }
    static UpdateState upToDate() { return {Kind::upToDate, {}}; }
    static UpdateState downloading(std::string version) { return {Kind::downloading, std::move(version)}; }
    static UpdateState ready(std::string version) { return {Kind::ready, std::move(version)}; }
    static UpdateState installing(std::string version) { return {Kind::installing, std::move(version)}; }
    static UpdateState failed(std::string message) { return {Kind::failed, std::move(message)}; }

    bool operator==(const UpdateState&) const = default;

    // The form of the UPDATE line: "idle", "checking", "upToDate", or the case name with the
    // payload as a quoted literal, e.g. downloading("1.1.0-\"\\"). Control characters are left for
    // the line writer to escape.
    std::string text() const;
};

// Text between double quotes, with a backslash before every inner double quote or backslash.
std::string quotedLiteral(const std::string& text);

// A failure the self-updater detects itself; what() is the Vietnamese description.
struct UpdateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace pelix
