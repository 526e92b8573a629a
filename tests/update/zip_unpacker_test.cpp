/*
 * Feeds hand-built archives to ZipUnpacker and looks at what reaches the disk. Refused archives
 * must throw an UpdateError with the exact message for the entry at fault and leave nothing
 * outside the destination; accepted ones must keep their content and permission bits. Each archive
 * is written into a temporary folder and unpacked into "out" beside it, so an entry that climbed
 * out would land where the tests look.
 */
#include "update/update_fixtures.h"
#include "update/update_state.h"
#include "update/zip_unpacker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace pelix {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::ZipBuilder;

// Each archive has one thing wrong with it, so the message shows which rule caught it.
TEST(ZipUnpacker, RefusesEverythingThatIsNotAPlainFileOrFolderBelowTheDestination) {
    struct Case {
        std::string name;
        ZipBuilder zip;
        std::string error;
        // Entry count first, then total unpacked bytes. Three entries break {2, 100}; 6 + 6 = 12
        // bytes break {100, 10}. The other cases use the defaults.
        ZipUnpacker::Limits limits{};
    };
    // Names are compared as paths: "x" and "x/" collide, and "a/b" already claims "a" as a folder,
    // so a later file "a" is a duplicate. In the modes, the leading octal digits give the file
    // type: 02 a character device, 01 a pipe, 04 a folder, 010 a plain file.
    std::vector<Case> cases = {
        {"absolute", ZipBuilder().file("/tmp/evil", "x"), "gói cập nhật có mục không an toàn: /tmp/evil"},
        {"parent", ZipBuilder().file("../evil", "x"), "gói cập nhật có mục không an toàn: ../evil"},
        {"nested parent", ZipBuilder().file("a/../../evil", "x"), "gói cập nhật có mục không an toàn: a/../../evil"},
        {"dot", ZipBuilder().file("a/./b", "x"), "gói cập nhật có mục không an toàn: a/./b"},
        {"empty component", ZipBuilder().file("a//b", "x"), "gói cập nhật có mục không an toàn: a//b"},
        {"control character", ZipBuilder().file("a\x01" "b", "x"), "gói cập nhật có mục không an toàn: a\x01" "b"},
        {"link", ZipBuilder().link("A.app/bin", "/usr/bin"), "gói cập nhật có liên kết hoặc tệp đặc biệt: A.app/bin"},
        {"device", ZipBuilder().file("dev", "", 020644), "gói cập nhật có liên kết hoặc tệp đặc biệt: dev"},
        {"pipe", ZipBuilder().file("fifo", "", 010644), "gói cập nhật có liên kết hoặc tệp đặc biệt: fifo"},
        {"setuid", ZipBuilder().file("A.app/bin/x", "x", 0104755), "gói cập nhật có quyền setuid, setgid hoặc sticky: A.app/bin/x"},
        {"setgid", ZipBuilder().file("x", "x", 0102755), "gói cập nhật có quyền setuid, setgid hoặc sticky: x"},
        {"sticky folder", ZipBuilder().folder("tmp/", 041777), "gói cập nhật có quyền setuid, setgid hoặc sticky: tmp/"},
        {"duplicate", ZipBuilder().file("x", "1").folder("x/"), "gói cập nhật có mục trùng tên: x/"},
        {"file over implied folder", ZipBuilder().file("a/b", "1").file("a", "2"), "gói cập nhật có mục trùng tên: a"},
        {"too many entries", ZipBuilder().file("a", "").file("b", "").file("c", ""), "gói cập nhật có quá nhiều mục", {2, 100}},
        {"too many bytes", ZipBuilder().file("a", std::string(6, 'x')).file("b", std::string(6, 'x')),
         "gói cập nhật giải nén ra quá lớn", {100, 10}},
    };
    for (const auto& c : cases) {
        TempFolder temp;
        c.zip.write(temp / "a.zip");
        try {
            ZipUnpacker::unpack(temp / "a.zip", temp / "out", c.limits);
            ADD_FAILURE() << c.name << ": unpacked";
        } catch (const UpdateError& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.name;
        }
        // Nothing escaped the destination.
        EXPECT_FALSE(fs::exists(temp / "evil")) << c.name;
        // One level higher, for a name that climbs out of the temporary folder too.
        EXPECT_FALSE(fs::exists(temp.path().parent_path() / "evil")) << c.name;
    }
}

// "A.app/bin" has no entry of its own and gets 0755; a file with no Unix mode gets 0644.
TEST(ZipUnpacker, KeepsPermissionBitsAndMakesImpliedFolders) {
    TempFolder temp;
    ZipBuilder()
        .folder("A.app/", 040750)
        .file("A.app/bin/run", "#!/bin/sh\n", 0100755)
        .file("A.app/Info.json", "{}", 0100600)
        .file("plain", "no unix attributes", 0)
        .folder("A.app/locked/", 040500)
        .write(temp / "a.zip");
    ZipUnpacker::unpack(temp / "a.zip", temp / "out");
    auto mode = [&](const std::string& path) {
        // lstat does not follow links, so a link in place of a file would show its own mode.
        struct stat st;
        EXPECT_EQ(::lstat((temp.path() / "out" / path).c_str(), &st), 0) << path;
        // Drops the file type and keeps setuid, setgid and sticky in view: 0100755 becomes 0755.
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode("A.app"), 0750u);
    EXPECT_EQ(mode("A.app/bin"), 0755u);
    EXPECT_EQ(mode("A.app/bin/run"), 0755u);
    EXPECT_EQ(mode("A.app/Info.json"), 0600u);
    EXPECT_EQ(mode("plain"), 0644u);
    EXPECT_EQ(mode("A.app/locked"), 0500u);
    std::ifstream in(temp.path() / "out/A.app/bin/run");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "#!/bin/sh\n");
}

TEST(ZipUnpacker, NotAnArchive) {
    TempFolder temp;
    // The temporary stream closes at the end of the statement, so the bytes are on file before
    // unpacking starts.
    std::ofstream(temp / "a.zip") << "not a zip";
    EXPECT_THROW(ZipUnpacker::unpack(temp / "a.zip", temp / "out"), UpdateError);
}

}  // namespace
}  // namespace pelix
