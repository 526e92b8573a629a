/*
 * Checks that a bundle is accepted only while it matches its signed list of lines, and that each
 * kind of difference gives its own message. Each case builds a signed bundle in a temporary
 * folder, changes it and runs the verification through verifyError(). The last test fixes the
 * format of the lines themselves, which the signature covers.
 */
#include "update/code_signature.h"
#include "update/update_fixtures.h"
#include "update/update_signing.h"
#include "update/update_state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace pelix {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// An empty result means the bundle was accepted. Only UpdateError is turned into text; another
// exception type escapes and fails the test.
std::string verifyError(const fs::path& app, const std::string& key = UpdateSigning::builtInPublicKey()) {
    try {
        CodeSignature::verify(app, key);
        return "";
    } catch (const UpdateError& e) {
        return e.what();
    }
}

TEST(CodeSignature, BuiltInKeyIsTheDevelopmentKeyOfTheTests) {
    // The other tests sign with the development key and verify against the built-in one by
    // default, so they depend on this equality.
    EXPECT_EQ(UpdateSigning::builtInPublicKey(), UpdateSigning::publicKeyOfPem(testing::devKey()));
}

TEST(CodeSignature, EveryDifferenceFromTheSignedListIsRefused) {
    // The number tells which check refused the bundle, so a case fails if the change is caught by
    // a different check than intended.
    auto unsignedWith = [](int n) { return "bản mới không mang chữ ký của Pelix (mã " + std::to_string(n) + ")"; };
    struct Case {
        std::string name;
        std::function<void(const fs::path& app)> change;
        std::string error;
    };
    std::vector<Case> cases = {
        {"unchanged", [](const fs::path&) {}, ""},
        {"other key", [](const fs::path& app) { testing::signBundle(app, testing::otherKey()); }, unsignedWith(1)},
        {"other identifier",
         [](const fs::path& app) {
             // Signs the altered list again with the accepted key, so the signature itself holds
             // and only the identifier can be refused. The signed text is each line followed by a
             // newline, and the same lines go into the JSON.
             auto lines = CodeSignature::lines(app);
             lines[0] = "app.other";
             std::string text;
             for (const auto& l : lines) text += l + "\n";
             nlohmann::json doc = {{"lines", lines},
                                   {"signature", UpdateSigning::signWithPemKey(testing::devKey(),
                                                                               ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()))}};
             std::ofstream(app / "CodeSignature.json") << doc.dump();
         },
         unsignedWith(2)},
        {"file removed", [](const fs::path& app) { fs::remove(app / "Info.json"); }, unsignedWith(3)},
        {"file added", [](const fs::path& app) { std::ofstream(app / "bin/extra") << "x"; }, unsignedWith(4)},
        {"link in place of a file",
         [](const fs::path& app) {
             // The path still exists afterwards, so the refusal has to come from the entry's type,
             // not from a missing file.
             fs::remove(app / "bin/pelix-remote");
             fs::create_symlink("/bin/sh", app / "bin/pelix-remote");
         },
         unsignedWith(5)},
        {"mode changed", [](const fs::path& app) { fs::permissions(app / "bin/pelix-remote", fs::perms(0775)); },
         unsignedWith(6)},
        // The bits above the permissions count too: a bundle that gains them after signing would
        // run with another user's or group's rights.
        {"setuid added to a file",
         [](const fs::path& app) { fs::permissions(app / "bin/pelix-remote", fs::perms(04755)); }, unsignedWith(6)},
        {"setgid added to a file", [](const fs::path& app) { fs::permissions(app / "Info.json", fs::perms(02644)); },
         unsignedWith(6)},
        {"sticky bit added to a folder", [](const fs::path& app) { fs::permissions(app / "bin", fs::perms(01755)); },
         unsignedWith(6)},
        {"setgid added to a folder", [](const fs::path& app) { fs::permissions(app / "bin", fs::perms(02755)); },
         unsignedWith(6)},
        {"size changed", [](const fs::path& app) { std::ofstream(app / "bin/pelix-remote", std::ios::app) << "\n"; },
         unsignedWith(7)},
        {"contents changed, same size",
         [](const fs::path& app) {
             // Opening for both reading and writing keeps the contents. One byte is overwritten
             // two before the end, so the length stays at 17 and only the digest can reveal the
             // change.
             std::fstream f(app / "bin/pelix-remote", std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(-2, std::ios::end);
             f << "1";
         },
         unsignedWith(8)},
        {"no signature file", [](const fs::path& app) { fs::remove(app / "CodeSignature.json"); },
         "không đọc được chữ ký mã của bản mới"},
        {"signature file not JSON", [](const fs::path& app) { std::ofstream(app / "CodeSignature.json") << "{"; },
         "không đọc được chữ ký mã của bản mới"},
    };
    for (const auto& c : cases) {
        // A fresh bundle for each case keeps changes from adding up, and the change comes after
        // signing.
        TempFolder temp;
        auto app = testing::makeBundle(temp.path(), "1.0.1");
        c.change(app);
        EXPECT_EQ(verifyError(app), c.error) << c.name;
    }
    TempFolder temp;
    auto app = testing::makeBundle(temp.path(), "1.0.1");
    // The bundle is intact here, so the error concerns the key text alone.
    EXPECT_EQ(verifyError(app, "kein Schlüssel"), "yêu cầu chữ ký mã hỏng");
}

TEST(CodeSignature, LinesAreSortedAndCarryModeSizeAndDigest) {
    TempFolder temp;
    auto app = testing::makeBundle(temp.path(), "1.0.1");
    auto lines = CodeSignature::lines(app);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "app.pelix.remote");
    // The prefix is 7 characters for type and mode, the digits of the size and one space: a
    // 120-byte file would compare 7 + 3 + 1 = 11 characters. The digest after it is not compared.
    EXPECT_EQ(lines[1].substr(0, 7 + std::to_string(fs::file_size(app / "Info.json")).size() + 1),
              "f 0644 " + std::to_string(fs::file_size(app / "Info.json")) + " ");
    EXPECT_EQ(lines[1].substr(lines[1].size() - 10), " Info.json");
    // A folder has no contents to measure, so its size is 0 and a dash takes the digest's place.
    EXPECT_EQ(lines[2], "d 0755 0 - bin");
    EXPECT_EQ(lines[3].substr(0, 10), "f 0755 17 ");
    EXPECT_EQ(lines[3].substr(lines[3].size() - 17), " bin/pelix-remote");
}

}  // namespace
}  // namespace pelix
