/*
 * Feeds byte streams to an IncomingStore in temporary folders and compares the results on disk
 * with the list of entries it was given. The stream has no markers between files: the sizes in the
 * entries alone decide where one file ends and the next begins. A store works in a staging folder
 * inside the destination until finalize() places the items, or discard() drops them. The tests
 * also cover what surrounds that path: set-up that fails, staging folders left behind, and error
 * texts. Refusals are compared by their exact user-facing text.
 */
#include "transfer/incoming_store.h"

#include "transfer/file_messages.h"

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace pelix {
namespace {

using test::TempFolder;

// The fixed time is read back with stat after placement, so changing it here means changing that
// check too. The executable and private flags keep their defaults unless a test sets them.
FileEntry entry(FileEntry::Kind kind, uint32_t parent, uint64_t size, std::string name) {
    FileEntry e;
    e.kind = kind;
    e.parent = parent;
    e.size = size;
    e.name = std::move(name);
    e.mtime = 1'600'000'000;
    return e;
}
// A parent is either kTop or the index of a folder in the same entry list, so entry(kFile, 0, ...)
// puts the file inside the first entry.
constexpr auto kFile = FileEntry::Kind::file;
constexpr auto kDir = FileEntry::Kind::directory;
constexpr uint32_t kTop = FileEntry::kTopLevel;

// Hidden names are included, so a staging folder left behind shows up. A missing folder makes
// directory_iterator throw, so it can't pass for an empty one. Sorting is needed because the
// iterator's order is unspecified.
std::vector<std::string> listing(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Asks by trying, since support depends on the file system that holds the folder. The probe file
// is removed again, which keeps it out of later listings.
bool takesUserAttributes(const std::string& folder) {
    const std::string probe = folder + "/.probe";
    TempFolder::write(probe, "");
    const bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    std::filesystem::remove(probe);
    return ok;
}

// An empty result means that the step threw nothing. Exceptions of other types are not caught and
// fail the test that called it.
std::string errorOf(const std::function<void()>& step) {
    try {
        step();
    } catch (const FileTransferError& e) {
        return e.message();
    }
    return "";
}

// A packet with the last 600 bytes of one file and the first 500 of the next, with an empty file
// between them, closes the first, creates the empty one and opens the third in one append.
TEST(IncomingStore, StreamAcrossFileBoundariesAndPlacement) {
    TempFolder tmp;
    const std::string dest = tmp / "in";
    std::vector<FileEntry> entries = {
        entry(kDir, kTop, 0, "Album"), entry(kFile, 0, 600, "a-b.txt"), entry(kFile, 0, 0, "a-b.txt"),
        entry(kFile, 0, 500, "c"),     entry(kFile, kTop, 3, "x.ext"),
    };
    entries[1].executable = true;
    entries[3].privateMode = true;
    // These two items take the names of both top-level entries beforehand, so placement has to
    // pick "(1)" variants and leave the old ones untouched.
    TempFolder::write(std::filesystem::path(dest) / "x.ext", "old");
    std::filesystem::create_directories(std::filesystem::path(dest) / "Album");

    IncomingStore store(dest, 0x1234, entries);
    EXPECT_EQ(listing(dest).size(), 3u);  // Album, x.ext and the staging folder
    // 1100 of the 1103 expected bytes: 600 for the first file, none for the empty one, 500 for
    // "c". The three bytes of "x.ext" are still due.
    store.append(toBytes(std::string(600, 'A') + std::string(500, 'C')));
    EXPECT_FALSE(store.complete());
    // The early finalize() must fail without spoiling the store: the append that follows completes
    // it, and the second finalize() succeeds. The same goes for the surplus byte refused below.
    EXPECT_EQ(errorOf([&] { store.finalize(); }), "Chưa nhận đủ dữ liệu.");
    store.append(toBytes("new"));
    EXPECT_TRUE(store.complete());
    EXPECT_EQ(errorOf([&] { store.append(toBytes("!")); }), "Máy kia gửi thừa dữ liệu.");
    ASSERT_EQ(store.hashes().size(), 4u);
    // Digests are indexed by file, not by entry. The folder has none, so five entries give four
    // digests and index 1 is the empty file.
    EXPECT_EQ(store.hashes()[1], emptyDigest());
    // The names stay as offered, duplicates included; the variant "a-b (1).txt" appears only on
    // disk.
    EXPECT_EQ(store.fileNames(), (std::vector<std::string>{"a-b.txt", "a-b.txt", "c", "x.ext"}));

    // Only top-level items are returned, with the names they really got. The contents of "Album
    // (1)" are not listed separately.
    std::vector<std::string> placed = store.finalize();
    EXPECT_EQ(placed, (std::vector<std::string>{dest + "/Album (1)", dest + "/x (1).ext"}));
    EXPECT_EQ(listing(dest), (std::vector<std::string>{"Album", "Album (1)", "x (1).ext", "x.ext"}));
    EXPECT_EQ(TempFolder::read(std::filesystem::path(dest) / "x.ext"), "old");
    EXPECT_EQ(listing(std::filesystem::path(dest) / "Album (1)"),
              (std::vector<std::string>{"a-b (1).txt", "a-b.txt", "c"}));
    struct stat st {};
    stat((dest + "/Album (1)/a-b.txt").c_str(), &st);
    // 0100 is the owner's execute bit. The mask 077 further down covers every right of group and
    // others, none of which a private file may have.
    EXPECT_EQ(st.st_mode & 0100, 0100u);
    EXPECT_EQ(st.st_mtime, 1'600'000'000);
    stat((dest + "/Album (1)/c").c_str(), &st);
    EXPECT_EQ(st.st_mode & 077, 0u);
    // Every created item carries the mark where the volume takes user attributes.
    if (takesUserAttributes(dest)) {
        for (const char* item : {"Album (1)", "Album (1)/a-b.txt", "Album (1)/a-b (1).txt", "Album (1)/c", "x (1).ext"}) {
            SCOPED_TRACE(item);
            char value[128] = {};
            // lgetxattr returns the length and adds no terminator, so the string is built from n
            // bytes.
            const ssize_t n = lgetxattr((dest + "/" + item).c_str(), "user.pelix.quarantine", value, sizeof value);
            ASSERT_GT(n, 0);
            const std::string mark(value, static_cast<size_t>(n));
            EXPECT_TRUE(mark.starts_with("0081;")) << mark;
            EXPECT_TRUE(mark.ends_with(";Pelix Remote;")) << mark;
        }
    }
}

// Files of several blocks, sent in datagram-sized pieces: every byte lands where it belongs and
// every digest is the file's, whichever block boundaries the pieces cross.
TEST(IncomingStore, FilesOfManyBlocksArriveWhole) {
    TempFolder tmp;
    const std::string dest = tmp / "in";
    // The second file is exactly 1048576 bytes and the first runs 7 bytes past three times that,
    // so both an exact and an uneven end are covered.
    std::vector<std::string> contents = {std::string(3 * 1048576 + 7, 0), std::string(1048576, 0), "tail"};
    for (size_t f = 0; f < contents.size(); ++f) {
        // The pattern repeats every 251 bytes, which does not divide 1048576. Data displaced by
        // that distance differs by 7 * 149 % 251 = 39 steps, so a misplaced block can't go
        // unnoticed. Adding f sets the files apart.
        for (size_t i = 0; i < contents[f].size(); ++i) contents[f][i] = static_cast<char>((i * 7 + f) % 251);
    }
    std::vector<FileEntry> entries = {entry(kDir, kTop, 0, "d")};
    for (size_t f = 0; f < contents.size(); ++f) entries.push_back(entry(kFile, 0, contents[f].size(), "f" + std::to_string(f)));
    IncomingStore store(dest, 7, entries);
    std::string stream;
    for (const auto& c : contents) stream += c;
    // Pieces straddle both file ends. The one at 3144900 holds 835 bytes of the first file and 265
    // of the second; the last has 15 bytes, 11 for the second file and 4 for the third.
    for (size_t at = 0; at < stream.size(); at += 1100) {
        store.append(toBytes(stream.substr(at, 1100)));
    }
    ASSERT_TRUE(store.complete());
    for (size_t f = 0; f < contents.size(); ++f) {
        EXPECT_EQ(store.hashes()[f], toDigest(CryptoUtil::sha256(toBytes(contents[f])))) << f;
    }
    store.finalize();
    for (size_t f = 0; f < contents.size(); ++f) {
        EXPECT_TRUE(TempFolder::read(std::filesystem::path(dest) / "d" / ("f" + std::to_string(f))) == contents[f]) << f;
    }
}

// Folders of one offer whose names become the same once cleaned ("a:b.v2" and "a-b.v2") are both
// kept, the second under the folder variant of the name (no extension split off), in the staging
// folder and when placed; each keeps its own contents.
TEST(IncomingStore, FoldersNamedAlikeOnceCleanedGetFolderVariants) {
    struct Case {
        const char* label;
        uint32_t parent;  // of the two folders
        std::vector<std::string> top;
        std::vector<std::string> inner;  // the listing of "Top"
    };
    // The number follows the whole folder name, "a-b.v2 (1)", whereas a file gets it before the
    // extension, as in "a-b (1).txt".
    const Case cases[] = {
        {"inside a folder", 0, {"Top"}, {"a-b.v2", "a-b.v2 (1)"}},
        {"top level", kTop, {"Top", "a-b.v2", "a-b.v2 (1)"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempFolder tmp;
        const std::string dest = tmp / "in";
        FileOffer offer{5, false, 2, {}};
        // Both files are called "f" and hang on entries 1 and 2, the two folders. Of the stream
        // "12", the first folder's file gets "1" and the second's gets "2", which shows if the
        // folders were merged or swapped.
        offer.entries = {entry(kDir, kTop, 0, "Top"), entry(kDir, c.parent, 0, "a:b.v2"), entry(kDir, c.parent, 0, "a-b.v2"),
                         entry(kFile, 1, 1, "f"), entry(kFile, 2, 1, "f")};
        // Encoding and decoding is the step that cleans the names, so the store sees them as it
        // would after a real offer.
        const std::vector<FileEntry> received = FileOffer::decodeValidated(offer.encode()).entries;
        // Guards the premise: if the cleaned names differed, the rest would pass without any clash
        // being tested.
        ASSERT_EQ(received[1].name, received[2].name);

        IncomingStore store(dest, 5, received);
        store.append(toBytes("12"));
        store.finalize();
        EXPECT_EQ(listing(dest), c.top);
        const std::string parent = c.parent == kTop ? dest : dest + "/Top";
        if (c.parent != kTop) {
            EXPECT_EQ(listing(parent), c.inner);
        }
        EXPECT_EQ(TempFolder::read(parent + "/a-b.v2/f"), "1");
        EXPECT_EQ(TempFolder::read(parent + "/a-b.v2 (1)/f"), "2");
    }
}

// With no bytes due, the store is complete without a single append. Just one path is returned, as
// the empty file lies inside the folder.
TEST(IncomingStore, FoldersAndEmptyFilesOnlyAreCompleteAtOnce) {
    TempFolder tmp;
    IncomingStore store(tmp / "in", 1, {entry(kDir, kTop, 0, "d"), entry(kFile, 0, 0, "e")});
    EXPECT_TRUE(store.complete());
    EXPECT_EQ(store.finalize().size(), 1u);
    EXPECT_EQ(listing(tmp / "in"), (std::vector<std::string>{"d"}));
}

TEST(IncomingStore, RefusesALinkedDestinationAndDiscardsEverything) {
    TempFolder tmp;
    std::filesystem::create_directories(tmp / "real");
    symlink((tmp / "real").c_str(), (tmp / "link").c_str());
    // The refusal comes from the constructor, before anything is written through the link to the
    // real folder. The same folder given by its own path is accepted below.
    EXPECT_EQ(errorOf([&] { IncomingStore(tmp / "link", 1, {entry(kFile, kTop, 1, "f")}); }),
              "«" + (tmp / "link") + "» không phải thư mục thường (có thể là liên kết) — đã từ chối nhận.");
    EXPECT_TRUE(listing(tmp / "real").empty());

    IncomingStore store(tmp / "real", 2, {entry(kFile, kTop, 10, "f")});
    store.append(toBytes("12345"));
    // Discarding halfway, with 5 of 10 bytes received, removes the staging folder; a second call
    // must do no harm.
    store.discard();
    store.discard();
    EXPECT_TRUE(listing(tmp / "real").empty());
}

// Listing the folder opens a descriptor that is counted as well. It adds the same amount to each
// count, so only the difference between two counts means anything.
size_t openDescriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

// A peer may repeat an offer that fails while the store sets up; every failure gives back what it
// opened and leaves no staging folder.
TEST(IncomingStore, AFailedSetUpLeavesNoDescriptorAndNoFolder) {
    // Linux file systems commonly allow 255 bytes in a name, so creating this one fails.
    const std::string tooLong(300, 'x');
    struct Case {
        const char* what;
        std::vector<FileEntry> entries;
    };
    const Case cases[] = {
        {"a folder that cannot be made", {entry(kDir, kTop, 0, tooLong)}},
        {"an empty file that cannot be made", {entry(kDir, kTop, 0, "d"), entry(kFile, 0, 0, tooLong)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder tmp;
        // Counted after the temporary folder exists, so that only the stores can change the
        // number.
        const size_t before = openDescriptors();
        for (int i = 0; i < 20; ++i) {
            EXPECT_NE(errorOf([&] { IncomingStore(tmp / "in", 1, c.entries); }), "");
        }
        EXPECT_EQ(openDescriptors(), before);
        // The destination itself has to exist here, since listing() throws for a missing folder;
        // only the staging inside it must be gone.
        EXPECT_TRUE(listing(tmp / "in").empty());
    }
}

TEST(IncomingStore, CleanupOfLeftOverStagingFolders) {
    TempFolder tmp;
    const std::filesystem::path in = tmp.path() / "in";
    // The times are set last because creating "inner" would renew the folder's modification time.
    auto makeAged = [&](const std::string& name, int ageSeconds) {
        std::filesystem::create_directories(in / name / "inner");
        struct timespec t[2] = {{time(nullptr) - ageSeconds, 0}, {time(nullptr) - ageSeconds, 0}};
        utimensat(AT_FDCWD, (in / name).c_str(), t, 0);
    };
    // 3700 seconds is old enough to be removed, 59 minutes (3540 seconds) is not. The third folder
    // is the older of the kept ones at two hours, but its name lacks the second group, so it isn't
    // taken for staging.
    makeAged(".plxr-0001e240-9f3a", 3700);
    makeAged(".plxr-0001e240-aaaa", 59 * 60);
    makeAged(".plxr-1234", 7200);
    // One that a live store holds is skipped even when old.
    IncomingStore live(in.string(), 9, {entry(kFile, kTop, 1, "f")});
    struct timespec old[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
    utimensat(AT_FDCWD, live.staging().c_str(), old, 0);

    IncomingStore::resetCleanupForTest();
    IncomingStore::cleanupStale(in.string());
    auto names = listing(in);
    EXPECT_EQ(std::count(names.begin(), names.end(), ".plxr-0001e240-9f3a"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), ".plxr-0001e240-aaaa"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), ".plxr-1234"), 1);
    EXPECT_TRUE(std::filesystem::exists(live.staging()));
}

TEST(IncomingStore, Describe) {
    struct Case {
        int error;
        std::string text;
    };
    // The second argument completes the sentence with the action that failed. EACCES and EPERM
    // share one text, and EIO shows the fallback to the system's own description.
    const Case cases[] = {
        {EACCES, "Hệ thống chưa cho Pelix Remote ghi tệp."},
        {EPERM, "Hệ thống chưa cho Pelix Remote ghi tệp."},
        {ENOSPC, "Máy nhận hết dung lượng trống khi ghi tệp."},
        {ENAMETOOLONG, "Tên hoặc đường dẫn quá dài khi ghi tệp."},
        {EDQUOT, "Tài khoản ở máy nhận hết hạn mức dung lượng khi ghi tệp."},
        {EIO, std::string("Không ghi tệp được: ") + strerror(EIO) + "."},
    };
    for (const Case& c : cases) EXPECT_EQ(IncomingStore::describe(c.error, "ghi tệp"), c.text);
    // Free space must be known before the destination has been created.
    EXPECT_TRUE(IncomingStore::freeBytes("/tmp/does/not/exist/yet").has_value());
}

}  // namespace
}  // namespace pelix
