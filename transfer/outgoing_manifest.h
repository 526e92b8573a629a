#pragma once

#include "core/crypto/crypto_util.h"
#include "core/support/byte_codec.h"
#include "transfer/file_entry.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
    // FileTransferError with the sentence of the first refusal. `stopped`, asked before each
    // item, gives up a walk whose result nobody wants any more (it throws as well).
    using Stopped = std::function<bool()>;
    static OutgoingManifest build(const std::vector<std::string>& locations, const Stopped& stopped = {});

    // One name, or "<count> mục".
    std::string title() const;

private:
    void addFile(const std::string& path, const struct stat& st, uint32_t parent, const std::string& name);
    uint32_t addDirectory(const struct stat& st, uint32_t parent, const std::string& name);
    void addContents(const std::string& folder, uint32_t index, const Stopped& stopped);
    void walk(const std::string& folder, uint32_t index, int depth, const Stopped& stopped);
};

// Reads the files of a manifest as one continuous byte stream in chunks of any size, with one
// SHA-256 per file computed on the same pass, and fails as soon as a file turns out to have
// changed since the walk. Used on its transfer's hub queue only.
//
// The reading and hashing run ahead on a thread of the reader's own ("plxr.files.read"), at most
// two blocks of 1 MiB, so that the sender's pump only copies chunks out of memory. Everything is
// still decided where the stream stands: an error is thrown once the chunks before it have been
// taken, and a file is closed and checked for changes when the stream passes its end (the reading
// keeps it open until then, with at most 16 finished files waiting).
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
    // What the reading hands over: a block of a file's bytes, or the end of a file (its descriptor
    // still open, -1 for an empty file) with its digest.
    struct Piece {
        Bytes data;
        bool fileEnd = false;
        size_t file = 0;
        int fd = -1;
        Digest digest{};
        int64_t sec = 0;
        long nsec = 0;
    };

    // Reading thread.
    void read();
    bool openNext();
    // False once the reader is being destroyed.
    bool hand(Piece piece);
    // Hub queue.
    bool advance();
    void passFileEnd(Piece& end);

    static void closeQuietly(int fd);

    const std::vector<OutgoingManifest::SourceFile> files_;
    std::vector<Digest> hashes_;  // hub queue
    Bytes current_;               // hub queue: the block being taken apart
    size_t currentPos_ = 0;

    // Reading thread only.
    long index_ = -1;
    int fd_ = -1;
    uint64_t toRead_ = 0;
    Sha256 hasher_;
    int64_t openedSec_ = 0;
    long openedNsec_ = 0;

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Piece> ready_;   // handed over, not yet taken
    std::vector<Bytes> spare_;  // emptied blocks for the reading to fill again
    size_t blocks_ = 0;         // blocks in existence (at most two)
    size_t waitingEnds_ = 0;    // file ends in ready_
    bool exhausted_ = false;    // the reading has handed over the whole stream
    std::exception_ptr error_;  // the reading stopped with this after what is in ready_
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace pelix
