/*
 * Builds each log line in memory and writes it whole to standard error and, when one is open, to
 * the log file. One process-wide lock covers both the descriptor swap in setup and the writing of
 * a line, so a line can't go to a descriptor that is being closed. Escaping is a separate pure
 * step that takes no lock; the writer itself doesn't apply it.
 */
#include "core/support/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace pelix {
namespace {

constexpr std::uintmax_t kRotateAbove = 5'000'000;

// Constructed on first use, so code that logs during static initialisation already finds a usable
// lock.
std::mutex& logLock() {
    static std::mutex lock;
    return lock;
}

int logFd = -1;

// Loops because write may take only part of the data. An interrupted call is repeated; any other
// error drops the rest of the line, since a logger has nowhere to report it.
void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

std::string Log::timestamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[40];
    size_t len = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    // strftime stops at seconds, so the milliseconds are appended at its end: 7,000,000 ns gives
    // ".007".
    std::snprintf(text + len, sizeof text - len, ".%03ld", now.tv_nsec / 1'000'000);
    return text;
}

void Log::setup(const std::filesystem::path& file) {
    std::lock_guard guard(logLock());
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);

    auto size = std::filesystem::file_size(file, ec);
    // A missing file sets ec, which skips the rotation. At most one older file is kept, because
    // the previous ".1" is removed before the rename.
    if (!ec && size > kRotateAbove) {
        auto older = file;
        older += ".1";
        std::filesystem::remove(older, ec);
        std::filesystem::rename(file, older, ec);
    }

    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // The old descriptor is closed even when the open failed; logFd is then -1 and write skips the
    // file.
    if (logFd >= 0) ::close(logFd);
    logFd = fd;
}

void Log::write(std::string_view level, std::string_view message) {
    // Taken before the time stamp is read, so lines appear in the order in which they were
    // stamped.
    std::lock_guard guard(logLock());
    std::string line = timestamp();
    line.reserve(line.size() + level.size() + message.size() + 3);
    line += ' ';
    line += level;
    line += ' ';
    line += message;
    line += '\n';
    writeAll(STDERR_FILENO, line.data(), line.size());
    if (logFd >= 0) writeAll(logFd, line.data(), line.size());
}

std::string escapeControl(std::string_view text, bool doubleBackslashes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += doubleBackslashes ? "\\\\" : "\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            // High half first, then low half: 0x1b becomes \x1b.
            out += hex[c >> 4];
            out += hex[c & 15];
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 controls (U+0080..U+009F), among them NEL, which some terminals take as a line end.
            auto c1 = static_cast<unsigned char>(text[i + 1]);
            out += "\\u{";
            out += hex[(c1 >> 4) & 15];
            out += hex[c1 & 15];
            out += '}';
            ++i;
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            // U+2028 / U+2029, the Unicode line and paragraph separators.
            out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u{2028}" : "\\u{2029}";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace pelix
