#pragma once

#include "core/byte_codec.h"
#include "core/crypto_util.h"
#include "transfer/file_entry.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace pelix {

using Digest = std::array<uint8_t, 32>;

// A file's digest, and the conversion from the hasher's result.
Digest toDigest(const Bytes& bytes);
Digest emptyDigest();

// The sender's entry list of one transfer, walked from the chosen locations, with where each file
// lives on disk. Built once off the hub's queue, then only read.
struct OutgoingManifest {
    struct SourceFile {
        std::string path;
        uint64_t size = 0;
        std::string name;
    };

    std::vector<FileEntry> entries;
    std::vector<SourceFile> files;
    uint64_t totalBytes = 0;
    std::vector<std::string> topNames;

    static constexpr size_t kMaxEntries = 10'000;
    static constexpr uint64_t kMaxFileSize = 1ull << 32;
    static constexpr uint64_t kMaxTotal = 1ull << 40;
    static constexpr int kMaxDepth = 64;

    // Walks the locations (a chosen link is followed; links inside folders are left out). Throws
    // FileTransferError with the sentence of the first refusal.
    static OutgoingManifest build(const std::vector<std::string>& locations);

    // One name, or "<count> mục".
    std::string title() const;

private:
    void addFile(const std::string& path, const struct stat& st, uint32_t parent, const std::string& name);
    uint32_t addDirectory(const struct stat& st, uint32_t parent, const std::string& name);
    void addContents(const std::string& folder, uint32_t index);
    void walk(const std::string& folder, uint32_t index, int depth);
};

// Reads the files of a manifest as one continuous byte stream in chunks of any size, with one
// SHA-256 per file computed on the same pass, and fails as soon as a file turns out to have
// changed since the walk. Keeps at most one open file and one block of 1 MiB. Used on its
// transfer's hub queue only.
//
// Files open without following a final link and without blocking, and must be regular: a link or
// a FIFO swapped in after the walk is refused.
class SourceReader {
public:
    explicit SourceReader(std::vector<OutgoingManifest::SourceFile> files);
    ~SourceReader();
    SourceReader(const SourceReader&) = delete;
    SourceReader& operator=(const SourceReader&) = delete;

    // The next at most `max` bytes; shorter only at the end of the stream, empty once exhausted.
    // Throws FileTransferError.
    Bytes next(size_t max);
    // The same into `out`, whose capacity is reused.
    void next(size_t max, Bytes& out);
    // Closes and checks the last file and proves the stream exhausted. Throws FileTransferError.
    void finish();

    const std::vector<Digest>& hashes() const { return hashes_; }

private:
    bool openNext();
    void refill();
    void finishFile();
    void closeHandle();
    const std::string& name() const { return files_[static_cast<size_t>(index_)].name; }

    std::vector<OutgoingManifest::SourceFile> files_;
    long index_ = -1;
    int fd_ = -1;
    uint64_t toRead_ = 0;
    Bytes buf_;
    size_t bufPos_ = 0;
    Sha256 hasher_;
    int64_t openedSec_ = 0;
    long openedNsec_ = 0;
    std::vector<Digest> hashes_;
};

}  // namespace pelix
