/*
 * Fetches an address into memory with libcurl, up to a byte limit, and can be stopped from another
 * thread. get checks the address and makes one request per hop, following redirects itself;
 * perform drives each request through a multi handle while writeBody collects the answer. abort
 * sets aborted_ and wakes the handle published in running_, which lock_ guards. A successful
 * answer over the limit comes back one byte longer than allowed, so the caller can recognise it.
 */
#include "update/update_fetcher.h"

#include "update/update_state.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

namespace pelix {
namespace {

constexpr int kMaxRedirects = 5;

struct EasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct MultiFree {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void globalInit() {
    // curl_global_init is not thread-safe in every build of libcurl, so several fetchers share
    // this single call.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    CURL* easy = nullptr;
    Bytes body;
    uint64_t maxBytes = 0;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (transfer->body.empty()) {
        // One allocation for an announced length (never above the limit), instead of a buffer
        // that doubles its way up and briefly needs half as much again.
        curl_off_t announced = -1;
        curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced > 0) {
            transfer->body.reserve(static_cast<size_t>(
                std::min<uint64_t>(static_cast<uint64_t>(announced), transfer->maxBytes + 1)));
        }
    }
    // The buffer may hold one byte more than the limit, as proof of the excess. With maxBytes 10,
    // 8 bytes held and 5 arriving, room is 3; the body grows to 11 and the error return ends the
    // transfer.
    uint64_t room = transfer->maxBytes + 1 - transfer->body.size();
    size_t keep = n < room ? n : static_cast<size_t>(room);
    transfer->body.insert(transfer->body.end(), data, data + keep);
    // More than maxBytes came: stop here, the caller judges the length.
    return transfer->body.size() > transfer->maxBytes ? CURL_WRITEFUNC_ERROR : n;
}

// Adds every certificate of the PEM file to the context's store, beside the system's.
CURLcode addAuthority(CURL*, void* sslContext, void* user) {
    const auto* file = static_cast<const std::filesystem::path*>(user);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file->c_str(), "r"), BIO_free);
    if (!bio) return CURLE_SSL_CACERT_BADFILE;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    int added = 0;
    // The loop ends when no further certificate can be read. The store takes its own reference, so
    // cert is freed whether or not it was added.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
    }
    // A file that adds nothing fails the connection instead of going on with the system's
    // authorities alone.
    return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

struct ParsedUrl {
    std::string scheme;
    std::string host;
};

std::optional<ParsedUrl> parseUrl(const std::string& text) {
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    // Without flags, curl_url_set wants a scheme in the text, so a bare host name is refused
    // rather than completed.
    if (!url || text.empty() || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
        std::string out = value;
        curl_free(value);
        return out;
    };
    auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    if (!scheme || !host) return std::nullopt;
    return ParsedUrl{*scheme, *host};
}

}  // namespace

UpdateFetcher::UpdateFetcher(std::string userAgent, std::optional<std::filesystem::path> extraAuthority)
    : userAgent_(std::move(userAgent)), extraAuthority_(std::move(extraAuthority)) {
    globalInit();
}

bool UpdateFetcher::allowedScheme(const std::string& text, bool allowLocalHttp) {
    auto url = parseUrl(text);
    if (!url) throw UpdateError("địa chỉ tải hỏng");
    if (url->scheme == "https") return true;
    // Plain http passes only for these two host names, and only when the caller allows it. The
    // comparison is exact, so another loopback spelling fails.
    bool local = url->host == "127.0.0.1" || url->host == "localhost";
    return allowLocalHttp && local && url->scheme == "http";
}

int UpdateFetcher::perform(void* easy) {
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    {
        // Published under the lock so that abort can wake the handle; an abort that came earlier
        // is caught by the loop's test of aborted_.
        std::lock_guard guard(lock_);
        running_ = multi.get();
    }
    // Stays the result when the loop ends without a finished transfer.
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    int active = 1;
    while (!aborted_) {
        if (curl_multi_perform(multi.get(), &active) != CURLM_OK) break;
        if (active == 0) {
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
                if (message->msg == CURLMSG_DONE) result = message->data.result;
            }
            break;
        }
        // abort() wakes this wait at once.
        curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    {
        // Withdrawn before multi is destroyed. abort holds the same lock while it wakes the
        // handle, so it cannot touch a freed one.
        std::lock_guard guard(lock_);
        running_ = nullptr;
    }
    curl_multi_remove_handle(multi.get(), easy);
    return result;
}

void UpdateFetcher::abort() {
    // The flag is set before the wake-up, so the woken loop sees it. get does not clear it, so a
    // later get throws as well.
    aborted_ = true;
    std::lock_guard guard(lock_);
    if (running_) curl_multi_wakeup(static_cast<CURLM*>(running_));
}

Bytes UpdateFetcher::get(const std::string& firstUrl, double idleTimeoutSeconds, uint64_t maxBytes) {
    std::string url = firstUrl;
    // The first address may be local http (a test feed); a redirect must lead to https.
    if (!allowedScheme(url, true)) throw UpdateError("địa chỉ tải không phải https");

    for (int hop = 0;; ++hop) {
        if (aborted_) throw UpdateError("đã dừng");
        std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
        if (!easy) throw UpdateError("không tải được");
        Transfer transfer;
        transfer.easy = easy.get();
        transfer.maxBytes = maxBytes;
        char errorText[CURL_ERROR_SIZE] = {};
        std::unique_ptr<curl_slist, SlistFree> headers(curl_slist_append(nullptr, "Cache-Control: no-cache"));
        CURL* e = easy.get();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // libcurl must not follow redirects by itself, because each new address has to pass
        // allowedScheme below.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent_.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
        // No limit on the whole transfer: less than one byte a second for the idle time ends it.
        const long idleSeconds = std::max(1L, std::lround(idleTimeoutSeconds));
        // The value is at least 1, because curl takes 0 as its default connect timeout and as no
        // low-speed limit: 0.2 rounds to 0 and becomes 1.
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, idleSeconds);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, idleSeconds);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
        if (extraAuthority_) {
            curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, addAuthority);
            curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &*extraAuthority_);
        }

        auto result = static_cast<CURLcode>(perform(e));
        if (aborted_) throw UpdateError("đã dừng");
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        // The body's length tells a cut made by writeBody from other write errors.
        const bool cut = result == CURLE_WRITE_ERROR && transfer.body.size() > maxBytes;
        // A long error page is cut like any answer, and reported by its status below.
        if (cut && status == 200) return std::move(transfer.body);
        if (result != CURLE_OK && !cut) {
            throw UpdateError(errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(result)));
        }
        if (status >= 300 && status < 400) {
            char* location = nullptr;
            curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
            // Hops 0 to 4 may follow a redirect, which allows six requests in all. A redirect on
            // hop 5 falls through and is reported by its status, for example 302.
            if (location && hop < kMaxRedirects) {
                // The text is copied because location belongs to the easy handle, which is
                // destroyed when the loop continues.
                url = location;
                if (!allowedScheme(url, false)) throw UpdateError("địa chỉ tải không phải https");
                continue;
            }
        }
        if (status != 200) throw UpdateError("máy chủ trả mã " + std::to_string(status));
        return std::move(transfer.body);
    }
}

}  // namespace pelix
