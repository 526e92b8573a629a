#pragma once

#include "core/support/byte_codec.h"
#include "core/support/unique_fd.h"
#include "transfer/file_entry.h"
#include "transfer/outgoing_manifest.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace pelix {

// The receiver's writer of one accepted transfer. Makes a hidden staging folder
// ".plxr-<id>-<random>" inside the received-files folder, builds the sender's tree in it with
// items created exclusively against their parent's descriptor, writes the byte stream into the
// files in order with one SHA-256 per file, marks every item with the quarantine attribute, and at
// the end moves the top-level items into place with an exclusive rename: nothing existing is ever
// replaced, and nothing leaves the staging folder before every byte was written back without an
// error. Every file is made durable (fdatasync) before it is closed, so placing is only renames.
// A failed or cancelled transfer removes its staging folder; ones left by a crash are removed after
// an hour unless another store still holds them (flock).
//
// Used on its transfer's hub queue only, except `finalize`, which the hub runs on its placing
// worker after the last byte while the queue may call `discard` at any moment: the two take turns
// under one lock, one rename at a time. A discard before the last rename moves back what was
// placed and removes everything; once the last rename is done the items are final and `discard`
// says so. Full blocks of 1 MiB are hashed and written on a thread of the store's own
// ("plxr.files.save") while the next block fills, so the hub's pump never waits for the disk unless
// that thread is a block behind; a failed write fails the next append or the file's close.
class IncomingStore {
public:
    // Throws FileTransferError.
    IncomingStore(const std::string& destination, uint32_t id, std::vector<FileEntry> entries);
    ~IncomingStore();
    IncomingStore(const IncomingStore&) = delete;
    IncomingStore& operator=(const IncomingStore&) = delete;

    // The next bytes of the stream, in order. Throws FileTransferError.
    void append(ByteView data);
    bool complete() const { return fd_ < 0 && cur_ == fileOrder_.size(); }
    const std::vector<Digest>& hashes() const { return hashes_; }
    std::vector<std::string> fileNames() const;
    // Moves the top-level items into the destination; returns the placed paths in entry order.
    // Throws FileTransferError; on failure, and when `discard` came first, nothing stays placed.
    std::vector<std::string> finalize();
    // Closes an open file and removes the staging folder, once, with whatever a running finalize
    // placed so far; never fails. False when finalize had already placed every item: they stay,
    // and `placedPaths` lists them.
    bool discard();
    // What finalize placed; empty until it has placed every item.
    std::vector<std::string> placedPaths() const;
    // Test seam: called on the finalizing thread, outside the lock, before the rename of each
    // top-level item (0, 1, …) and once more (with the item count) after the last one.
    void setPlaceHook(std::function<void(size_t step)> hook) { placeHook_ = std::move(hook); }

    const std::string& staging() const { return staging_; }

    // Free bytes on the volume of the folder (or its nearest existing ancestor); none when unknown.
    static std::optional<uint64_t> freeBytes(const std::string& folder);
    // The sentence for a failed file-system step: `doing` is a phrase like "ghi tệp".
    static std::string describe(int error, const std::string& doing);
    // Removes this process's view of which folders were already cleaned (tests).
    static void resetCleanupForTest();
    // The clean-up of left-over staging folders, once per folder per process.
    static void cleanupStale(const std::string& folder);

private:
    std::string createDirectory(const std::string& parent, const std::string& name, unsigned mode);
    void openCurrent();
    void flush();
    void closeCurrent();
    // Saving thread: hashes and writes the block handed over. Hub queue: waits until it is done and
    // throws its write error, if any.
    void save();
    static int writeAt(int fd, const Bytes& data, uint64_t at);
    void waitSaved();
    void stopSaving();
    void mark(int fd, const std::string& path, const std::string& name);
    std::string parentPath(const FileEntry& entry) const;
    void place(const std::string& from, const std::string& name, bool isDirectory, std::string& placedName);
    // Moves the items of an unfinished finalize back into the staging folder; placeLock_ held.
    void unplace();

    std::string destination_;
    std::string staging_;
    UniqueFd destFd_;
    UniqueFd stagingFd_;  // held with an exclusive flock while the store lives
    std::vector<FileEntry> entries_;
    std::vector<std::string> localPath_;
    std::vector<size_t> fileOrder_;
    size_t cur_ = 0;
    int fd_ = -1;
    uint64_t left_ = 0;
    uint64_t written_ = 0;  // bytes of the open file on disk
    Sha256 hasher_;  // the saving thread's while a block is handed over
    Bytes pending_;

    std::mutex saveLock_;
    std::condition_variable saveChanged_;
    Bytes saving_;       // the block handed over, written from saveAt_ to fd_
    uint64_t saveAt_ = 0;
    bool handed_ = false;
    int saveError_ = 0;  // errno of the first failed write
    bool saveStopping_ = false;
    std::thread saver_;
    std::vector<Digest> hashes_;
    std::string quarantine_;
    bool quarantineWarned_ = false;
    bool discarded_ = false;

    // Placement, shared by the finalizing worker and the hub queue.
    enum class Placement { open, placing, placed, discarded };
    mutable std::mutex placeLock_;
    Placement placement_ = Placement::open;
    std::vector<std::pair<std::string, std::string>> moved_;  // (placed name, staging name), in order
    std::vector<std::string> placedPaths_;
    std::function<void(size_t)> placeHook_;
};

}  // namespace pelix
