#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

namespace pelix {

// The process-wide line logger. Every line goes to standard error and, once setup() has opened
// the profile's log file, is appended there too. Lines from different threads never interleave.
// Callable from any thread; owns no thread. Messages are written unchanged: callers escape text
// that comes from the network (see escapeControl) before they log it.
class Log {
public:
    // Set once at start, before other threads exist; only read afterwards.
    static inline bool verbose = false;

    // Opens (creating folders as needed) the log file for appending; a file above 5,000,000 bytes
    // is first moved aside to the same name with ".1". Never fails: on any error lines go to
    // standard error only.
    static void setup(const std::filesystem::path& file);

    static void info(std::string_view message) { write("INFO", message); }
    static void warn(std::string_view message) { write("WARN", message); }
    static void error(std::string_view message) { write("LOI ", message); }

    // Written only while verbose is true. Pass a callable to build costly texts only then.
    static void debug(std::string_view message) {
        if (verbose) write("DBG ", message);
    }
    template <class MakeText>
        requires std::is_invocable_v<MakeText>
    static void debug(MakeText&& makeText) {
        if (verbose) write("DBG ", std::string_view(std::string(makeText())));
    }

    // The time stamp of a line: local time "yyyy-MM-dd HH:mm:ss.SSS".
    static std::string timestamp();

private:
    static void write(std::string_view level, std::string_view message);
};

// Text that came from outside (the network, a peer) made safe for one log or output line:
// control characters (C0, DEL, and C1 in UTF-8) become \n, \r, \t or \xHH / \u{HHHH}, and a
// backslash is doubled, so the text can never end a line or forge another one. Text whose
// backslashes already escape something (a quoted literal) keeps them with doubleBackslashes false.
std::string escapeControl(std::string_view text, bool doubleBackslashes = true);

}  // namespace pelix
