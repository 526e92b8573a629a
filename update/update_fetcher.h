#pragma once

#include "core/support/byte_codec.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace pelix {

// The blocking HTTPS GET of the feed and the archive, over libcurl.
//
// Only https is fetched; http only from 127.0.0.1 or localhost. Redirects are followed here (at
// most five), and only to https. Certificates are always verified against the system's
// authorities; a test authority (a PEM file) may be added to them, never put in their place.
// The body is cut once more than maxBytes came, so a caller sees maxBytes + 1 bytes for anything
// longer and never holds an endless answer; an answer other than 200 is reported by its status,
// however long its page. The time-out is an idle time-out, as on the platform the updater was
// designed for: a transfer ends when nothing arrives for that long (or the connection is not made
// in that time), never because a slow but steady link needs longer as a whole.
//
// get() blocks the calling thread (the updater's work queue, never the main thread). abort() may
// be called from any thread: the running get and every later one end at once with an UpdateError.
class UpdateFetcher {
public:
    UpdateFetcher(std::string userAgent, std::optional<std::filesystem::path> extraAuthority);

    // Throws UpdateError: "địa chỉ tải hỏng", "địa chỉ tải không phải https", "máy chủ trả mã N",
    // or libcurl's description of a transport failure (an idle time-out among them).
    Bytes get(const std::string& url, double idleTimeoutSeconds, uint64_t maxBytes);

    void abort();

    // Whether the url is https, or http to 127.0.0.1 or localhost. Throws "địa chỉ tải hỏng" for
    // a text that is not a URL.
    static bool allowedScheme(const std::string& url, bool allowLocalHttp);

private:
    // Runs the transfer in a multi handle, so that abort() can wake its wait.
    int perform(void* easy);

    std::string userAgent_;
    std::optional<std::filesystem::path> extraAuthority_;
    std::atomic<bool> aborted_{false};
    std::mutex lock_;
    void* running_ = nullptr;  // the CURLM of the running transfer, under lock_
};

}  // namespace pelix
