/*
 * Tests the updater's download piece by piece and then as a whole: the checks on the archive's
 * bytes, the checks on an unpacked folder, the rule for version names, a full run against a local
 * HTTPS server, and the parsing of the feed. Three of the tests are tables whose rows name the
 * exact error text, where "" means success because errorOf returns that when nothing is thrown.
 * Signatures come from the test keys and are checked against the built-in public key.
 */
#include "update/archive_writer.h"
#include "update/update_download.h"
#include "update/update_fixtures.h"
#include "update/update_signing.h"
#include "update/update_state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace pelix {
namespace {

using testing::errorOf;

namespace fs = std::filesystem;
using testing::TempFolder;

TEST(UpdateDownload, ArchiveChecksLengthDigestAndSignature) {
    // Seven bytes that need not be a complete zip, since checkArchive looks at length, digest and
    // signature and the good row passes with them. They are the 7 in the size errors below.
    const Bytes archive = {'P', 'K', 3, 4, 'x', 'y', 'z'};
    const std::string key = UpdateSigning::builtInPublicKey();
    // Makes a new feed for each row, so that one row's change cannot reach the next.
    auto goodFeed = [&] {
        UpdateFeed feed;
        feed.version = "1.0.1";
        feed.size = archive.size();
        feed.sha256 = testing::sha256Hex(archive);
        feed.signature = UpdateSigning::signWithPemKey(testing::devKey(), archive);
        return feed;
    };
    struct Case {
        std::string name;
        std::function<void(UpdateFeed&)> change;
        std::string error;
    };
    // Each bad row spoils one field and leaves the others right, so the text tells which check
    // refused. The size error gives the received length first: 7 bytes with 7 + 1 announced reads
    // "7 ≠ 8".
    std::vector<Case> cases = {
        {"good", [](UpdateFeed&) {}, ""},
        {"upper-case digest",
         [](UpdateFeed& f) { std::transform(f.sha256.begin(), f.sha256.end(), f.sha256.begin(), ::toupper); }, ""},
        {"one byte more announced", [](UpdateFeed& f) { f.size += 1; }, "gói tải về sai kích thước (7 ≠ 8)"},
        {"one byte less announced", [](UpdateFeed& f) { f.size -= 1; }, "gói tải về sai kích thước (7 ≠ 6)"},
        {"wrong digest", [](UpdateFeed& f) { f.sha256[0] = f.sha256[0] == '0' ? '1' : '0'; }, "gói tải về sai mã SHA-256"},
        {"other key",
         [&](UpdateFeed& f) { f.signature = UpdateSigning::signWithPemKey(testing::otherKey(), archive); },
         "chữ ký gói cập nhật không hợp lệ"},
        {"signature not Base64", [](UpdateFeed& f) { f.signature = "***"; }, "chữ ký gói cập nhật không hợp lệ"},
    };
    for (const auto& c : cases) {
        UpdateFeed feed = goodFeed();
        c.change(feed);
        EXPECT_EQ(errorOf([&] { UpdateDownload::checkArchive(feed, archive, key); }), c.error) << c.name;
    }
}

TEST(UpdateDownload, UnpackedFolderMustHoldThisApplicationInTheAnnouncedVersion) {
    const std::string key = UpdateSigning::builtInPublicKey();
    struct Case {
        std::string name;
        std::function<void(const fs::path& folder)> make;
        std::string version;
        std::string error;
    };
    // Versions are compared as text: "2.1" inside does not match "2.1.0" announced, although the
    // numbers mean the same.
    std::vector<Case> cases = {
        {"good", [](const fs::path& f) { testing::makeBundle(f, "1.0.1"); }, "1.0.1", ""},
        {"app inside a folder",
         [](const fs::path& f) {
             // Only an app directly in the folder counts; one level further down it is reported as
             // no app at all.
             fs::create_directories(f / "dist");
             testing::makeBundle(f / "dist", "1.0.1");
         },
         "1.0.1", "gói cập nhật không chứa app"},
        {"other identifier", [](const fs::path& f) { testing::makeBundle(f, "1.0.1", {}, "app.other"); }, "1.0.1",
         "gói cập nhật không phải Pelix Remote"},
        {"other version inside", [](const fs::path& f) { testing::makeBundle(f, "2.1"); }, "2.1.0",
         "số phiên bản trong gói không khớp"},
        {"no version inside",
         [](const fs::path& f) {
             // makeBundle has already signed, so this rewrite spoils the signature as well. That
             // the version error comes out shows that the version is compared before the
             // signature; keep that order or the expected texts change.
             auto app = testing::makeBundle(f, "1.0.1");
             std::ofstream(app / "Info.json") << R"({"identifier": "app.pelix.remote", "build": "7"})";
         },
         "1.0.1", "số phiên bản trong gói không khớp"},
        {"numeric version inside",
         [](const fs::path& f) {
             // The number 101 prints just like the announced "101", so this row fails only because
             // the type is checked too.
             auto app = testing::makeBundle(f, "101");
             std::ofstream(app / "Info.json") << R"({"identifier": "app.pelix.remote", "version": 101, "build": "7"})";
         },
         "101", "số phiên bản trong gói không khớp"},
        {"Info.json not an object",
         [](const fs::path& f) {
             // The right strings are there, but an array has no "identifier" key, so it ends as
             // the wrong application.
             auto app = testing::makeBundle(f, "1.0.1");
             std::ofstream(app / "Info.json") << R"(["app.pelix.remote", "1.0.1"])";
         },
         "1.0.1", "gói cập nhật không phải Pelix Remote"},
        {"first app by name is checked",
         [](const fs::path& f) {
             // "A.app" sorts before "Pelix Remote.app" although it is made later, and it has no
             // Info.json. The error shows that the good app behind it is not tried instead.
             testing::makeBundle(f, "1.0.1");
             fs::create_directories(f / "A.app");
         },
         "1.0.1", "gói cập nhật không phải Pelix Remote"},
        {"changed after signing",
         [](const fs::path& f) {
             // Info.json stays as signed, so identifier and version pass and the signature check
             // is the one left to refuse.
             auto app = testing::makeBundle(f, "1.0.1");
             std::ofstream(app / "bin/pelix-remote", std::ios::app) << "rm -rf ~\n";
         },
         "1.0.1", "bản mới không mang chữ ký của Pelix (mã 7)"},
    };
    for (const auto& c : cases) {
        // A new folder for each row, because an app left by an earlier row could be the one that
        // is found.
        TempFolder temp;
        c.make(temp.path());
        EXPECT_EQ(errorOf([&] { UpdateDownload::checkUnpacked(temp.path(), c.version, key); }), c.error) << c.name;
    }
}

TEST(UpdateDownload, VersionMustNameOneFolder) {
    // The length 4 keeps the NUL in the string; built from the literal alone it would end at "1.0"
    // and test something else.
    for (const auto& [version, ok] : std::vector<std::pair<std::string, bool>>{
             {"1.0.1", true}, {"", false}, {".", false}, {"..", false}, {"1.0/..", false}, {std::string("1.0\0", 4), false},
             {"1.0.1\n", false}, {"1.0.1-\x7f", false}, {"1.0.1-beta", true}}) {
        EXPECT_EQ(UpdateDownload::isFolderName(version), ok) << version;
    }
}

// The whole path through a real HTTPS server: a good archive unpacks into the work folder; one
// whose signature fails leaves the earlier download as it was.
TEST(UpdateDownload, DownloadsIntoTheWorkFolderOnlyAfterTheArchiveIsProven) {
    TempFolder www;
    TempFolder build;
    auto app = testing::makeBundle(build.path(), "1.0.1");
    ArchiveWriter::zipFolder(app, www / "good.zip");
    testing::FeedServer server(www.path());
    UpdateFetcher fetcher("PelixRemote/test", server.authority());
    TempFolder cache;
    UpdateDownload download(fetcher, cache / "update", UpdateSigning::builtInPublicKey());

    auto feed = UpdateFeed::parse([&] {
        auto text = testing::feedFor(www / "good.zip", "1.0.1", server.url("good.zip"));
        return Bytes(text.begin(), text.end());
    }());
    fs::path unpacked = download.run(feed);
    // The result is work folder / version / app, so two steps up is the work folder. The test
    // takes its name from there and checks only that it lies directly in "update".
    const fs::path work = unpacked.parent_path().parent_path();
    EXPECT_EQ(work.parent_path(), cache / "update");
    EXPECT_EQ(unpacked, work / "1.0.1" / "Pelix Remote.app");
    EXPECT_FALSE(fs::exists(work / "update.zip"));
    EXPECT_TRUE(fs::exists(unpacked / "bin/pelix-remote"));

    // The same archive is served, so size and digest still fit and only the signature is wrong.
    // The count staying at 0 shows that the refusal comes before anything is thrown away.
    feed.signature = UpdateSigning::signWithPemKey(testing::otherKey(), testing::readBytes(www / "good.zip"));
    feed.version = "1.0.2";
    int replacing = 0;
    EXPECT_EQ(errorOf([&] { download.run(feed, [&] { ++replacing; }); }), "chữ ký gói cập nhật không hợp lệ");
    EXPECT_TRUE(fs::exists(unpacked / "bin/pelix-remote"));
    EXPECT_EQ(replacing, 0) << "the earlier download is still the one to install";

    // A signed archive announced under a version that is no folder name is never unpacked.
    feed = UpdateFeed::parse([&] {
        // feedFor signs with the known key, so the archive itself passes and only the version's
        // name stops this run. By then the callback has been called, taking the count from 0 to 1.
        auto text = testing::feedFor(www / "good.zip", "1.0.1/..", server.url("good.zip"));
        return Bytes(text.begin(), text.end());
    }());
    EXPECT_EQ(errorOf([&] { download.run(feed, [&] { ++replacing; }); }),
              "số phiên bản \"1.0.1/..\" không dùng làm tên thư mục được");
    // No entry at all: the earlier 1.0.1 folder is gone, and neither the archive nor a new folder
    // has taken its place.
    EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 0);
    EXPECT_EQ(replacing, 1) << "told before the earlier download went";

    // Once installed, the unpacked copy goes.
    feed = UpdateFeed::parse([&] {
        auto text = testing::feedFor(www / "good.zip", "1.0.1", server.url("good.zip"));
        return Bytes(text.begin(), text.end());
    }());
    // A refused run leaves the object usable: the same version unpacks again to the path it had at
    // first.
    EXPECT_EQ(download.run(feed), unpacked);
    download.clear();
    // is_empty throws for a path that does not exist, so clear() must empty the work folder and
    // keep the folder itself.
    EXPECT_TRUE(fs::is_empty(work));
}

TEST(UpdateFeed, RequiredKeysTypesAndSizeRange) {
    // "00" is no full SHA-256, yet the first rows parse: the feed's parser leaves the digest's and
    // signature's content to checkArchive.
    const std::string base = R"("url":"https://x/a.zip","sha256":"00","signature":"AA==")";
    struct Case {
        std::string json;
        std::string error;
    };
    // Both ends of the range are allowed: 1 and 536870912 (512 × 1024 × 1024) pass, 0 and
    // 536870913 do not. A negative size is out of range, while a size in quotes has the wrong
    // type. Optional notes may be null.
    for (const auto& c : std::vector<Case>{
             {"{" + base + R"(,"version":"1.0.1","size":1})", ""},
             {"{" + base + R"(,"version":"1.0.1","size":536870912,"notes":null,"minimumSystem":"2.31"})", ""},
             {"{" + base + R"(,"size":1})", "nguồn cập nhật thiếu \"version\""},
             {"{" + base + R"(,"version":1,"size":1})", "nguồn cập nhật có \"version\" sai kiểu"},
             {"{" + base + R"(,"version":"1","size":"1"})", "nguồn cập nhật có \"size\" sai kiểu"},
             {"{" + base + R"(,"version":"1","size":0})", "nguồn cập nhật có \"size\" ngoài khoảng 1 đến 536870912 byte"},
             {"{" + base + R"(,"version":"1","size":-5})", "nguồn cập nhật có \"size\" ngoài khoảng 1 đến 536870912 byte"},
             {"{" + base + R"(,"version":"1","size":536870913})", "nguồn cập nhật có \"size\" ngoài khoảng 1 đến 536870912 byte"},
             {"{" + base + R"(,"version":"1","size":1,"minimumSystem":2})", "nguồn cập nhật có \"minimumSystem\" sai kiểu"},
             {"[]", "nguồn cập nhật không phải một đối tượng JSON"}}) {
        Bytes bytes(c.json.begin(), c.json.end());
        EXPECT_EQ(errorOf([&] { UpdateFeed::parse(bytes); }), c.error) << c.json;
    }
}

}  // namespace
}  // namespace pelix
