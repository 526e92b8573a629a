/*
 * Builds the real things the update tests work on: temporary folders, signed bundles, hand-made
 * zips, feed documents and a local HTTPS server. A bundle is laid out first and signed last, and a
 * feed is computed from the finished archive, so a later change to either no longer fits its
 * signature. ZipBuilder only collects entries; nothing reaches the disk until write.
 */
#include "update/update_fixtures.h"

#include "core/crypto/crypto_util.h"
#include "update/archive_writer.h"
#include "update/code_signature.h"
#include "update/update_signing.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace pelix::testing {
namespace fs = std::filesystem;

TempFolder::TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "pelix-update-XXXXXX").string();
    // mkdtemp replaces the six X in place, so pattern holds the real path afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // Folders a test made read-only must be writable again before they can be emptied.
    for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::recursive_directory_iterator(); ++it) {
        // Links are passed over because permissions would follow them and change a folder that may
        // lie outside this one. The rights are added while the iterator stands on the folder,
        // before the next step goes into it.
        if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

fs::path devKey() { return fs::path(PELIX_TEST_DATA) / "update_dev_key.pem"; }
fs::path otherKey() { return fs::path(PELIX_TEST_DATA) / "update_other_key.pem"; }

void signBundle(const fs::path& app, const fs::path& key) {
    CodeSignature::write(app, [&](const std::string& text) {
        return UpdateSigning::signWithPemKey(key, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    });
}

// Modes are set outright because new files and folders are subject to the umask. With a program
// given, copy_file throws if the folder already holds a bundle's executable; the built-in script
// just overwrites it.
fs::path makeBundle(const fs::path& folder, const std::string& version, const fs::path& program,
                    const std::string& identifier, const fs::path& key) {
    fs::path app = folder / "Pelix Remote.app";
    fs::create_directories(app / "bin");
    fs::permissions(app, fs::perms(0755));
    fs::permissions(app / "bin", fs::perms(0755));
    fs::path exe = app / "bin" / "pelix-remote";
    if (program.empty()) {
        std::ofstream(exe) << "#!/bin/sh\nexit 0\n";
    } else {
        fs::copy_file(program, exe);
    }
    fs::permissions(exe, fs::perms(0755));
    nlohmann::json info = {{"identifier", identifier}, {"version", version}, {"build", "7"}};
    std::ofstream(app / "Info.json") << info.dump(2) << "\n";
    fs::permissions(app / "Info.json", fs::perms(0644));
    signBundle(app, key);
    return app;
}

ZipBuilder& ZipBuilder::file(const std::string& name, const std::string& contents, unsigned mode) {
    entries_.push_back({name, contents, mode, {}});
    return *this;
}

ZipBuilder& ZipBuilder::folder(const std::string& name, unsigned mode) {
    entries_.push_back({name, {}, mode, {}});
    return *this;
}

ZipBuilder& ZipBuilder::link(const std::string& name, const std::string& target) {
    // 0120777 is the symbolic link type with rights 0777; a zip keeps a link's target as the
    // entry's contents.
    entries_.push_back({name, target, 0120777, {}});
    return *this;
}

ZipBuilder& ZipBuilder::folderTree(const fs::path& root) {
    // The iterator does not yield the root itself, so it is put in first.
    std::vector<fs::path> items{root};
    for (const auto& entry : fs::recursive_directory_iterator(root)) items.push_back(entry.path());
    for (const auto& item : items) {
        struct stat st;
        ::lstat(item.c_str(), &st);
        // Names start at the root's own name: for "/t/Pelix Remote.app" the entries are "Pelix
        // Remote.app/", "Pelix Remote.app/bin/" and so on.
        std::string name = item.lexically_relative(root.parent_path()).generic_string();
        if (S_ISDIR(st.st_mode)) {
            entries_.push_back({name + "/", {}, st.st_mode, {}});
        } else {
            entries_.push_back({name, {}, st.st_mode, item});
        }
    }
    return *this;
}

void ZipBuilder::write(const fs::path& archivePath) const {
    int error = 0;
    std::error_code ec;
    // ZIP_EXCL refuses a file that exists, so an earlier archive has to go first.
    fs::remove(archivePath, ec);
    zip_t* archive = zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
    if (!archive) throw std::runtime_error("zip_open failed");
    for (const auto& entry : entries_) {
        zip_int64_t index;
        // The type bits in mode choose the branch, not the method that added the entry: a folder
        // given a mode without S_IFDIR would be added as a file.
        if (S_ISDIR(entry.mode)) {
            // zip_dir_add insists on its own trailing slash.
            std::string name = entry.name;
            if (!name.empty() && name.back() == '/') name.pop_back();
            index = zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            // An empty source path means the bytes are in contents. libzip neither copies nor
            // frees that buffer (the last 0) and reads it in zip_close, so entries_ must stay
            // unchanged until then. The -1 reads a file to its end.
            zip_source_t* source = entry.source.empty()
                                       ? zip_source_buffer(archive, entry.contents.data(), entry.contents.size(), 0)
                                       : zip_source_file(archive, entry.source.c_str(), 0, -1);
            index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
        }
        if (index < 0) {
            // Copied before zip_discard, which frees the archive and the text that belongs to it.
            std::string message = zip_strerror(archive);
            zip_discard(archive);
            throw std::runtime_error("cannot add " + entry.name + ": " + message);
        }
        // Unix modes sit in the upper 16 bits: 0100644 is 0x81A4 and is stored as 0x81A40000.
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(entry.mode) << 16);
    }
    // libzip does the writing here, so a source file that cannot be read may fail only at this
    // point.
    if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

// An exception with an empty text would look like success, and one not derived from std::exception
// passes through to the caller.
std::string errorOf(const std::function<void()>& step) {
    try {
        step();
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// A file that cannot be opened gives empty bytes, not an error.
Bytes readBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string sha256Hex(ByteView bytes) { return UpdateSigning::sha256Hex(bytes); }

std::string feedFor(const fs::path& archive, const std::string& version, const std::string& url, const fs::path& key) {
    Bytes bytes = readBytes(archive);
    nlohmann::json feed = {{"version", version},
                           {"url", url},
                           {"size", bytes.size()},
                           {"sha256", sha256Hex(bytes)},
                           {"signature", UpdateSigning::signWithPemKey(key, bytes)}};
    return feed.dump();
}

FeedServer::FeedServer(const fs::path& root, bool unknownAuthority) {
    ChildProcess::Options options;
    options.program = "python3";
    options.args = {std::string(PELIX_TEST_SOURCE) + "/update/feed_server.py", "--root", root.string(), "--certs",
                    certs_.path().string()};
    if (unknownAuthority) options.args.push_back("--other-ca");
    process_ = std::make_unique<ChildProcess>(std::move(options));
    // The server prints its port once it is up, so "READY 40123" sets port_ to 40123. Until that
    // line comes url() has no valid port, which is why the constructor waits and throws with the
    // process's output if it fails to come.
    auto ready = process_->waitForLine(ChildProcess::Stream::out, std::regex("^READY ([0-9]+)$"),
                                       std::chrono::seconds(30));
    if (!ready) throw std::runtime_error("feed server did not start:\n" + process_->transcript());
    port_ = static_cast<uint16_t>(std::stoi(ready->groups[1]));
}

std::string FeedServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

}  // namespace pelix::testing
