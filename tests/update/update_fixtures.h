#pragma once

#include "core/support/byte_codec.h"
#include "support/child_process.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pelix::testing {

// A folder under the temporary folder, removed with everything in it at the end of the test.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::filesystem::path devKey();    // tests/data/update_dev_key.pem (the built-in key's private half)
std::filesystem::path otherKey();  // a key the program does not know

// "<folder>/Pelix Remote.app" with Info.json, bin/pelix-remote (the given program, or a shell
// script that exits 0) and a CodeSignature.json signed with the key.
std::filesystem::path makeBundle(const std::filesystem::path& folder, const std::string& version,
                                 const std::filesystem::path& program = {},
                                 const std::string& identifier = "app.pelix.remote",
                                 const std::filesystem::path& key = devKey());
void signBundle(const std::filesystem::path& app, const std::filesystem::path& key = devKey());

// A zip written entry by entry, for archives no honest tool makes.
class ZipBuilder {
public:
    // mode carries the type bits (S_IFREG, S_IFDIR, S_IFLNK, ...) as Unix tools store them.
    ZipBuilder& file(const std::string& name, const std::string& contents, unsigned mode = 0100644);
    ZipBuilder& folder(const std::string& name, unsigned mode = 040755);
    ZipBuilder& link(const std::string& name, const std::string& target);
    ZipBuilder& folderTree(const std::filesystem::path& folder);  // a real folder, as the bundle tool zips it
    void write(const std::filesystem::path& archive) const;

private:
    struct Entry {
        std::string name;
        std::string contents;
        unsigned mode;
        std::filesystem::path source;
    };
    std::vector<Entry> entries_;
};

// The description of what the step threw, or "" when it threw nothing.
std::string errorOf(const std::function<void()>& step);

Bytes readBytes(const std::filesystem::path& file);
std::string sha256Hex(ByteView bytes);

// The feed document for an archive: version, url, size, sha256 and a signature with the key.
std::string feedFor(const std::filesystem::path& archive, const std::string& version, const std::string& url,
                    const std::filesystem::path& key = devKey());

// tests/update/feed_server.py over HTTPS on a free loopback port, serving the root folder, with
// its throw-away CA written to certs/ca.pem.
class FeedServer {
public:
    explicit FeedServer(const std::filesystem::path& root, bool unknownAuthority = false);
    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;  // https://127.0.0.1:<port>/<path>
    std::filesystem::path authority() const { return certs_.path() / "ca.pem"; }
    ChildProcess& process() { return *process_; }

private:
    TempFolder certs_;
    std::unique_ptr<ChildProcess> process_;
    uint16_t port_ = 0;
};

}  // namespace pelix::testing
