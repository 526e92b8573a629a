/*
 * Turns the argument list into an Options value in one pass. The constructor first fills the two
 * rendezvous endpoints, then parse() looks each argument up in two tables, one for bare switches
 * and one for options that take the next argument, and the matching lambda writes the field.
 * Numbers go through parseDecimal and parseInteger, which accept a text only as a whole, so a
 * malformed number ends as none (or as 0 for the start delay) and never stops the parse. The test
 * file options collect their values when repeated.
 */
#include "core/config/options.h"

#include "core/wire/device_id.h"
#include "platform/user_defaults.h"

#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <unordered_map>

#ifndef PELIX_DEFAULT_SERVER
// Used only when the build does not define the macro itself.
#define PELIX_DEFAULT_SERVER "127.0.0.1:44165"
#endif
#ifndef PELIX_DEFAULT_WS
#define PELIX_DEFAULT_WS "ws://127.0.0.1:44165/pelix-remote/ws"
#endif

namespace pelix {
namespace {

// The environment variable when set (even empty), else the user default, else the built-in value.
std::string settingDefault(const char* variable, const char* key, const char* builtIn) {
    if (const char* value = std::getenv(variable)) return value;
    if (auto stored = UserDefaults::string(key)) return *stored;
    return builtIn;
}

}  // namespace

std::optional<double> parseDecimal(const std::string& text) {
    // from_chars reads the C locale's form whatever the user's locale, and refuses leading blanks.
    std::string_view s = text;
    // from_chars takes a minus sign but no plus, so one plus is dropped here: "+1.5" is read as
    // "1.5".
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // The first character keeps out "inf" and "nan", which from_chars would accept. "-inf" passes
    // here and is caught by isfinite below.
    if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s.front())) || s.front() == '.' || s.front() == '-'))
        return std::nullopt;
    // With its plus removed, "+-5" would read as -5, so the original text is looked at again.
    if (text.front() == '+' && s.front() == '-') return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // `end` must reach the end of the text: "10s" stops at the "s" and gives none, and so does
    // "1e999", which is out of range.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<int64_t> parseInteger(const std::string& text) {
    std::string_view s = text;
    bool plus = !s.empty() && s.front() == '+';
    if (plus) s.remove_prefix(1);
    if (s.empty() || (plus && !std::isdigit(static_cast<unsigned char>(s.front())))) return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
    // "12.5" stops at the dot and a number beyond 64 bits sets `ec`; both give none.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

Options::Options()
    : server(settingDefault("PLXR_SERVER", "server", PELIX_DEFAULT_SERVER)),
      ws(settingDefault("PLXR_WS", "ws", PELIX_DEFAULT_WS)) {}

Options Options::parse(const std::vector<std::string>& args) {
    Options o;
    using Flag = std::function<void(Options&)>;
    // A value option gets the next argument, or none when it is the last one.
    using Value = std::function<void(Options&, const std::string*)>;

    // Both tables are built on the first call and shared by later ones. The lambdas capture
    // nothing and get the Options as an argument, and the keys view string literals, which outlive
    // the tables.
    static const std::unordered_map<std::string_view, Flag> flags = {
        {"--no-udp", [](Options& x) { x.allowUDP = false; }},
        {"--no-ws", [](Options& x) { x.allowWS = false; }},
        {"--force-relay", [](Options& x) { x.forceRelay = true; }},
        {"--headless", [](Options& x) { x.headless = true; }},
        {"--print-credentials", [](Options& x) { x.printCredentials = true; }},
        {"--test-pattern", [](Options& x) { x.testPattern = true; }},
        {"--test-input", [](Options& x) { x.testInput = true; }},
        {"--dry-run-input", [](Options& x) { x.dryRunInput = true; }},
        {"--verbose", [](Options& x) { x.verbose = true; }},
        {"--background", [](Options& x) { x.background = true; }},
        {"--loopback", [](Options& x) { x.loopback = true; }},
        {"--test-pull", [](Options& x) { x.testPull = true; }},
    };
    static const std::unordered_map<std::string_view, Value> values = {
        {"--profile", [](Options& x, const std::string* v) { if (v) x.profile = *v; }},
        {"--server", [](Options& x, const std::string* v) { if (v) x.server = *v; }},
        {"--ws", [](Options& x, const std::string* v) { if (v) x.ws = *v; }},
        {"--connect", [](Options& x, const std::string* v) {
             // A missing value resets the id to none even after an earlier --connect, whereas
             // --profile without one keeps what it had.
             x.connectId = v ? parseDeviceId(*v) : std::nullopt;
         }},
        {"--password", [](Options& x, const std::string* v) {
             x.connectPassword = v ? std::optional<std::string>(*v) : std::nullopt;
         }},
        {"--seconds", [](Options& x, const std::string* v) { x.seconds = v ? parseDecimal(*v) : std::nullopt; }},
        {"--max-edge", [](Options& x, const std::string* v) { x.maxEdge = v ? parseInteger(*v) : std::nullopt; }},
        {"--downloads", [](Options& x, const std::string* v) {
             x.downloadsDir = v ? std::optional<std::string>(*v) : std::nullopt;
         }},
        {"--test-send-file", [](Options& x, const std::string* v) { if (v) x.testSendFiles.push_back(*v); }},
        {"--test-start-after", [](Options& x, const std::string* v) {
             x.testStartAfter = v ? parseDecimal(*v).value_or(0) : 0;
         }},
        {"--test-cancel-after", [](Options& x, const std::string* v) {
             x.testCancelAfter = v ? parseDecimal(*v) : std::nullopt;
         }},
        {"--test-clipboard-files", [](Options& x, const std::string* v) {
             if (v) x.testClipboardFiles.push_back(*v);
         }},
    };

    for (size_t i = 1; i < args.size(); ++i) {
        if (auto f = flags.find(args[i]); f != flags.end()) {
            f->second(o);
        } else if (auto v = values.find(args[i]); v != values.end()) {
            // The next argument is taken whatever it looks like: "--password --verbose" sets the
            // password to "--verbose" and leaves verbose false.
            const std::string* value = i + 1 < args.size() ? &args[i + 1] : nullptr;
            v->second(o, value);
            // Steps over the value so that it is not looked up as an option too. After a last
            // option without a value this only moves past the end, and the loop stops.
            ++i;
        }
    }
    return o;
}

}  // namespace pelix
