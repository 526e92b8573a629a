/*
 * Builds manifests from chosen paths in a temporary folder and reads their files back as one
 * continuous stream. OutgoingManifest::build walks the paths once and records entries and files;
 * SourceReader then takes those files and hands out chunks, followed by finish() and the digests.
 * Time passes between walk and reading, so many tests change a source in that gap and expect the
 * reader to refuse it. Limits are tried on both sides where that matters: the largest accepted
 * case and the first refused one.
 */
#include "transfer/outgoing_manifest.h"

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <fcntl.h>
#include <unistd.h>

namespace pelix {
namespace {

using test::TempFolder;

// An empty string means that the manifest was built, which is how the largest allowed file is
// checked below.
std::string buildError(const std::vector<std::string>& paths) {
    try {
        OutgoingManifest::build(paths);
    } catch (const FileTransferError& e) {
        return e.message();
    }
    return "";
}

TEST(OutgoingManifest, WalksFoldersAndLeavesOutLinksAndFinderFiles) {
    TempFolder tmp;
    TempFolder::write(tmp.path() / "Album/.hidden", "h");
    TempFolder::write(tmp.path() / "Album/.DS_Store", "x");
    TempFolder::write(tmp.path() / "Album/sub/a.txt", "abc");
    std::filesystem::create_directories(tmp.path() / "Album/empty");
    symlink("/etc/passwd", (tmp / "Album/link").c_str());
    TempFolder::write(tmp.path() / "Báo cáo.pdf", "pdf");
    chmod((tmp / "Báo cáo.pdf").c_str(), 0700);
    // A link picked by the user is followed and sent under its own name, while the link inside
    // "Album" is left out.
    symlink((tmp / "Album").c_str(), (tmp / "Chosen link").c_str());

    OutgoingManifest one = OutgoingManifest::build({tmp / "Báo cáo.pdf"});
    ASSERT_EQ(one.entries.size(), 1u);
    EXPECT_EQ(one.title(), "Báo cáo.pdf");
    // Mode 0700 sets both flags: the owner may execute, and group and others have no rights.
    EXPECT_TRUE(one.entries[0].executable);
    EXPECT_TRUE(one.entries[0].privateMode);
    EXPECT_EQ(one.entries[0].parent, FileEntry::kTopLevel);

    OutgoingManifest m = OutgoingManifest::build({tmp / "Album", tmp / "Báo cáo.pdf", tmp / "Chosen link"});
    // One item is titled by its name, several by their number. The chosen paths count here, not
    // the entries found below them.
    EXPECT_EQ(m.title(), "3 mục");
    std::vector<std::string> names;
    for (auto& e : m.entries) names.push_back(e.name);
    // Each folder comes before its contents and siblings are sorted by name, so a parent's index
    // is always lower than its children's. The album appears twice, once through the link.
    EXPECT_EQ(names, (std::vector<std::string>{"Album", ".hidden", "empty", "sub", "a.txt", "Báo cáo.pdf",
                                               "Chosen link", ".hidden", "empty", "sub", "a.txt"}));
    // Entry 4 is "a.txt" and entry 3 is "sub", the folder that holds it.
    EXPECT_EQ(m.entries[4].parent, 3u);
    // Each pass over the album adds 1 byte for ".hidden" and 3 for "a.txt", and the PDF adds 3: 11
    // in all.
    EXPECT_EQ(m.totalBytes, 2 * (1 + 3) + 3u);
    // Folders are entries but not files: two files per album pass plus the PDF.
    EXPECT_EQ(m.files.size(), 5u);
}

TEST(OutgoingManifest, Refusals) {
    TempFolder tmp;
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang; the walk has to
    // refuse it by its type.
    mkfifo((tmp / "pipe").c_str(), 0600);
    TempFolder::write(tmp.path() / "secret", "s");
    chmod((tmp / "secret").c_str(), 0);
    std::filesystem::path deep = tmp.path() / "deep";
    // 64 folders below "deep" make 65 levels with "deep" itself, one more than allowed.
    for (int i = 0; i < 64; ++i) deep /= "d";
    std::filesystem::create_directories(deep);
    int big = ::open((tmp / "big").c_str(), O_CREAT | O_WRONLY, 0644);
    // Setting the length alone makes a sparse file, so these sizes need hardly any disk space.
    // This one is a single byte over the limit; "edge" is exactly 4294967296 bytes.
    ftruncate(big, (1ll << 32) + 1);
    ::close(big);
    int edge = ::open((tmp / "edge").c_str(), O_CREAT | O_WRONLY, 0644);
    ftruncate(edge, 1ll << 32);
    ::close(edge);

    EXPECT_EQ(buildError({}), "Không có gì để gửi.");
    EXPECT_EQ(buildError({tmp / "missing"}), "Không đọc được «missing».");
    EXPECT_EQ(buildError({tmp / "pipe"}), "«pipe» không phải tệp hay thư mục thường — không gửi được.");
    // Root can read a file of mode 0, so the refusal can't be provoked there.
    if (geteuid() != 0) {
        EXPECT_EQ(buildError({tmp / "secret"}), "Không có quyền đọc «secret».");
    }
    EXPECT_EQ(buildError({tmp / "deep"}), "Thư mục lồng quá sâu (hơn 64 cấp).");
    // The size is shown in decimal units, 4294967297 bytes being 4,3 GB, although the limit itself
    // is 2^32 bytes.
    EXPECT_EQ(buildError({tmp / "big"}), "«big» nặng 4,3 GB — mỗi tệp tối đa 4 GB.");
    EXPECT_EQ(buildError({tmp / "edge"}), "");
}

// Three files of 1000, 0 and 150 bytes in chunks of 1100: the stream runs across file boundaries.
TEST(SourceReader, ChunksRunAcrossFiles) {
    TempFolder tmp;
    TempFolder::write(tmp.path() / "a", std::string(1000, 'a'));
    TempFolder::write(tmp.path() / "b", "");
    TempFolder::write(tmp.path() / "c", std::string(150, 'c'));
    OutgoingManifest m = OutgoingManifest::build({tmp / "a", tmp / "b", tmp / "c"});
    SourceReader reader(m.files);
    // The first chunk takes all 1000 bytes of "a", nothing from "b" and 100 from "c", which leaves
    // 50 for the second. An empty chunk then marks the end of the stream.
    Bytes first = reader.next(1100);
    EXPECT_EQ(first.size(), 1100u);
    EXPECT_EQ(first[999], 'a');
    EXPECT_EQ(first[1000], 'c');
    EXPECT_EQ(reader.next(1100).size(), 50u);
    EXPECT_TRUE(reader.next(1100).empty());
    reader.finish();
    ASSERT_EQ(reader.hashes().size(), 3u);
    // An empty file adds no bytes to the stream but keeps its place among the digests, so the
    // indexes match the file list.
    EXPECT_EQ(reader.hashes()[1], emptyDigest());
    const std::string a(1000, 'a');
    EXPECT_EQ(reader.hashes()[0], toDigest(CryptoUtil::sha256(toBytes(a))));
}

// Streams longer than the blocks read ahead, and more finished files than may wait open: the
// chunks run across every boundary in order and each file gets its own digest. A reader dropped
// in the middle of its stream stops its reading at once.
TEST(SourceReader, ReadsAheadAcrossBlocksAndManyFiles) {
    TempFolder tmp;
    std::vector<std::string> paths, contents;
    // Paths and contents grow together, so digest i can be compared with contents[i].
    auto add = [&](const std::string& name, std::string content) {
        TempFolder::write(tmp.path() / name, content);
        paths.push_back(tmp / name);
        contents.push_back(std::move(content));
    };
    std::string big(3 * 1048576 + 5, 'x');
    // The marks are 4099 bytes apart, which does not divide 1048576, so they fall at different
    // offsets in each stretch of that length. Swapped or repeated blocks would therefore change
    // the result.
    for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>(i / 4099);
    add("big", big);
    // Every third file is empty, 14 of the 40, so the stream also crosses several files within one
    // chunk.
    for (int i = 0; i < 40; ++i) add("small" + std::to_string(i), i % 3 == 0 ? "" : std::string(i, 'a' + i % 26));
    add("last", std::string(1048576, 'z'));
    const auto files = OutgoingManifest::build(paths).files;
    std::string all;
    for (const auto& c : contents) all += c;

    SourceReader reader(files);
    std::string read;
    Bytes chunk;
    // The same buffer is filled again on each pass, and an empty one ends the loop.
    for (reader.next(1100, chunk); !chunk.empty(); reader.next(1100, chunk)) {
        // A short chunk is allowed only at the very end. The chunk isn't appended yet, so its size
        // is added before comparing with the total.
        ASSERT_TRUE(chunk.size() == 1100 || read.size() + chunk.size() == all.size());
        read.append(chunk.begin(), chunk.end());
    }
    reader.finish();
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
    EXPECT_TRUE(read == all);
    ASSERT_EQ(reader.hashes().size(), contents.size());
    for (size_t i = 0; i < contents.size(); ++i) {
        EXPECT_EQ(reader.hashes()[i], toDigest(CryptoUtil::sha256(toBytes(contents[i])))) << i;
    }

    // Goes out of scope with nearly the whole stream unread. It is destroyed before the temporary
    // folder, which was declared first, so the sources are still there when it stops.
    SourceReader dropped(files);
    EXPECT_EQ(dropped.next(1100).size(), 1100u);
}

TEST(SourceReader, ChangedSources) {
    TempFolder tmp;
    const std::string grown = "«f» đã bị sửa trong lúc gửi — lưu xong tệp rồi gửi lại.";
    // Drains the stream and returns the error text, or an empty string on success. finish() is
    // inside the try block so that a change reported only there counts too.
    auto readAll = [](SourceReader& r) {
        try {
            while (!r.next(1100).empty()) {
            }
            r.finish();
        } catch (const FileTransferError& e) {
            return e.message();
        }
        return std::string();
    };
    {
        TempFolder::write(tmp.path() / "f", "12345");
        SourceReader r(OutgoingManifest::build({tmp / "f"}).files);
        // The file grows by one byte after the walk recorded 5, so the size gives the change away.
        TempFolder::write(tmp.path() / "f", "123456");
        EXPECT_EQ(readAll(r), grown);
    }
    {
        TempFolder::write(tmp.path() / "f", "12345");
        auto files = OutgoingManifest::build({tmp / "f"}).files;
        SourceReader r(files);
        EXPECT_EQ(r.next(2).size(), 2u);
        // Only the modification time changes; size and contents stay the same. UTIME_OMIT leaves
        // the access time alone, and two bytes were already handed out, so a change in mid-stream
        // must be noticed as well.
        struct timespec later[2] = {{0, UTIME_OMIT}, {123, 0}};
        utimensat(AT_FDCWD, (tmp / "f").c_str(), later, 0);
        EXPECT_EQ(readAll(r), grown);
    }
    {
        TempFolder::write(tmp.path() / "f", "12345");
        auto files = OutgoingManifest::build({tmp / "f"}).files;
        files[0].size = 9;  // the file is shorter than the walk saw
        SourceReader r(files);
        // A wrong size from the start gives the general "edited" text, not the "shorter" one of
        // the next case.
        EXPECT_EQ(readAll(r), grown);
    }
    {
        // Cut short while it is read: the reading meets the end of the file before its size.
        TempFolder::write(tmp.path() / "f", std::string(8 << 20, 'x'));
        SourceReader r(OutgoingManifest::build({tmp / "f"}).files);
        EXPECT_EQ(r.next(1100).size(), 1100u);
        // The cut has to come while reading is still under way, hence 8 << 20 = 8388608 bytes with
        // only 1100 taken so far.
        std::filesystem::resize_file(tmp / "f", 1);
        EXPECT_EQ(readAll(r), "«f» đã bị sửa (ngắn đi) trong lúc gửi.");
    }
    {
        // A link or a FIFO swapped in after the walk is refused.
        TempFolder::write(tmp.path() / "f", "12345");
        auto files = OutgoingManifest::build({tmp / "f"}).files;
        std::filesystem::remove(tmp / "f");
        // The link's target gets the same five bytes as the old file, so size and contents offer
        // no reason to refuse: being a link has to be enough.
        symlink((tmp / "other").c_str(), (tmp / "f").c_str());
        TempFolder::write(tmp.path() / "other", "12345");
        SourceReader r(files);
        EXPECT_EQ(readAll(r), "Không mở được «f» để đọc.");
        std::filesystem::remove(tmp / "f");
        // With no writer, opening the FIFO in the ordinary way would wait forever. The reader must
        // fail with the same text instead of hanging.
        mkfifo((tmp / "f").c_str(), 0600);
        SourceReader fifo(files);
        EXPECT_EQ(readAll(fifo), "Không mở được «f» để đọc.");
    }
}

// A walk takes at most 10,000 entries, the folders counted.
TEST(OutgoingManifest, TenThousandEntriesAtMost) {
    TempFolder tmp;
    const auto folder = tmp.path() / "many";
    std::filesystem::create_directories(folder);
    // 9,999 files and their folder make exactly 10,000 entries, the most that is accepted. One
    // more file brings the refusal.
    for (int i = 0; i < 9'999; ++i) {
        const int fd = ::open((folder / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        // A file that could not be created would lower the count and make the limit check
        // meaningless, so the test stops here.
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    EXPECT_EQ(OutgoingManifest::build({folder.string()}).entries.size(), 10'000u);
    TempFolder::write(folder / "one more", "");
    try {
        OutgoingManifest::build({folder.string()});
        // Reached only when build() doesn't throw; without it, a missing refusal would pass
        // unnoticed because the catch block never runs.
        ADD_FAILURE() << "10,001 entries were taken";
    } catch (const FileTransferError& e) {
        EXPECT_EQ(e.message(), "Quá nhiều tệp (hơn 10 000 mục) — hãy nén thư mục thành tệp .zip rồi gửi.");
    }
}

}  // namespace
}  // namespace pelix
