/*
 * Checks how byte counts are written for people and how file names and texts from the peer are
 * cleaned, shortened, numbered and taken from paths. Most tests run a table of inputs and expected
 * results through one function. The byte count table runs twice, the second time under another
 * numeric locale; that test changes the locale and environment of the whole process and puts both
 * back before it ends.
 */
#include "transfer/file_entry.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace pelix {
namespace {

void expectDecimalUnitsWithComma() {
    struct Case {
        uint64_t n;
        const char* text;
    };
    // Units are powers of 1000. The unit is chosen before rounding, so 999 999 is 999.999 KB and
    // shows as "1000 KB", not "1,0 MB". 2^32 is 4.29 GB and gives "4,3 GB", while 100 KB has no
    // decimal. Very large values stay in TB.
    const Case cases[] = {
        {0, "0 byte"},           {999, "999 byte"},           {1000, "1,0 KB"},
        {1500, "1,5 KB"},        {100'000, "100 KB"},         {999'999, "1000 KB"},
        {1'234'567, "1,2 MB"},   {1ull << 32, "4,3 GB"},      {5'000'000'000'000'000ull, "5000 TB"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatBytes(c.n), c.text) << c.n;
}

TEST(FormatBytes, DecimalUnitsWithComma) { expectDecimalUnitsWithComma(); }

// Qt sets LC_NUMERIC from the user's settings. Pashto's decimal separator is U+066B, neither the
// point nor the comma; the locale is compiled into a folder of the test's own.
TEST(FormatBytes, TheSameWhateverTheNumericLocale) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/pelix-locale-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    const std::string compile = "localedef -i ps_AF -f UTF-8 '" + (folder / "ps_AF.UTF-8").string() + "' >/dev/null 2>&1";
    const int compiled = std::system(compile.c_str());
    const char* oldPath = std::getenv("LOCPATH");
    // Copied, since the setenv below may invalidate the pointer getenv returned.
    const std::optional<std::string> savedPath = oldPath ? std::optional<std::string>(oldPath) : std::nullopt;
    setenv("LOCPATH", folder.c_str(), 1);
    // With a null locale setlocale only reports the current one. Its string may be overwritten by
    // the next call, hence the copy.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    // The locale is tried only if it was compiled, and LOCPATH has to be set by then for it to be
    // found.
    const bool switched = compiled == 0 && std::setlocale(LC_NUMERIC, "ps_AF.UTF-8") != nullptr;
    if (switched) {
        // Proves that the locale really took effect, without which the table would test nothing
        // new. An expectation and not an assertion, so that a failure still reaches the restoring
        // code below.
        EXPECT_STREQ(std::localeconv()->decimal_point, "\u066B");
        expectDecimalUnitsWithComma();
    }
    std::setlocale(LC_NUMERIC, previous.c_str());
    if (savedPath) {
        setenv("LOCPATH", savedPath->c_str(), 1);
    } else {
        unsetenv("LOCPATH");
    }
    std::filesystem::remove_all(folder);
    // Skipping leaves the test at once, so it comes after everything has been restored and
    // removed.
    if (!switched) GTEST_SKIP() << "localedef cannot build ps_AF.UTF-8 here (Debian package locales missing?)";
}

TEST(FileNames, Sanitize) {
    struct Case {
        std::string name;
        bool topLevel;
        std::string expected;
    };
    // The flag decides about leading dots: " .profile " becomes "profile" at the top level and
    // ".profile" inside a folder. Some literals are split because a following a or b would be read
    // as part of the hex escape.
    const Case cases[] = {
        {"a/b:c", true, "a-b-c"},
        {"a\\b", false, "a-b"},
        {"\x01\x02\x1f", true, "Không tên"},
        {"", false, "Không tên"},
        {".", false, "Không tên"},
        {"..", true, "Không tên"},
        {" .profile ", true, "profile"},
        {" .profile ", false, ".profile"},
        {"...", false, "..."},
        {"...", true, "Không tên"},
        {"e\xCC\x81", true, "\xC3\xA9"},                          // e + combining acute → é
        {"a\xE2\x80\xAE" "b\xE2\x80\x8B", true, "ab"},             // U+202E, U+200B dropped
        {"a\xE2\x80\x8D" "b", true, "a\xE2\x80\x8D" "b"},           // U+200D kept
        {"\xC2\xA0x\xC2\xA0", true, "x"},                          // no-break spaces trimmed
        {"\xFF" "bad", true, "\xEF\xBF\xBD" "bad"},                // invalid UTF-8 repaired
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileNames::sanitize(c.name, c.topLevel), c.expected) << c.name << " top=" << c.topLevel;
    }
}

TEST(FileNames, TruncateKeepsShortExtensionAndWholeCharacters) {
    std::string longTxt = std::string(296, 'a') + ".txt";
    std::string cut = FileNames::truncate(longTxt, 255);
    // 300 bytes are cut to 255 by shortening the stem: 251 letters and the 4 bytes of ".txt".
    EXPECT_EQ(cut, std::string(251, 'a') + ".txt");

    std::string longExt = std::string(280, 'b') + "." + std::string(20, 'x');
    // An extension of 20 letters is too long to be kept, so the name is simply cut at the end.
    EXPECT_EQ(FileNames::truncate(longExt, 255), longExt.substr(0, 255));

    std::string twoByte;
    for (int i = 0; i < 200; ++i) twoByte += "\xC3\xA9";
    // 127 characters of two bytes make 254; byte 255 would be half a character.
    EXPECT_EQ(FileNames::truncate(twoByte, 255).size(), 254u);

    // A letter with a combining mark is one character and is never split.
    std::string clusters;
    for (int i = 0; i < 100; ++i) clusters += "e\xCC\x81";  // 3 bytes each
    std::string c = FileNames::truncate(clusters, 10);
    // Three clusters take 9 bytes. The tenth byte would be a bare "e", valid UTF-8 but without its
    // mark.
    EXPECT_EQ(c.size(), 9u);
    EXPECT_EQ(FileNames::sanitize(std::string(300, 'z'), true).size(), 255u);
}

TEST(FileNames, Variant) {
    struct Case {
        std::string name;
        int n;
        bool dir;
        std::string expected;
    };
    // The number goes before the last extension only. A folder's dot starts no extension, and
    // neither does the leading dot of ".pdf".
    const Case cases[] = {
        {"report.pdf", 1, false, "report (1).pdf"},
        {"a.txt", 1, false, "a (1).txt"},
        {"Album 1.2", 1, true, "Album 1.2 (1)"},
        {"archive.tar.gz", 3, false, "archive.tar (3).gz"},
        {".pdf", 2, false, ".pdf (2)"},
        {"x", 12, false, "x (12)"},
    };
    for (const Case& c : cases) EXPECT_EQ(FileNames::variant(c.name, c.n, c.dir), c.expected);
    // Already 255 bytes long, so the stem has to give way to the four bytes of " (7)". The ending
    // compared below is 8 bytes.
    std::string full = std::string(251, 'n') + ".txt";
    std::string v = FileNames::variant(full, 7, false);
    EXPECT_LE(v.size(), 255u);
    EXPECT_EQ(v.substr(v.size() - 8), " (7).txt");
}

// A chosen folder given with a trailing slash is still named by its own last component.
TEST(FileNames, LastComponent) {
    const std::pair<std::string, std::string> cases[] = {
        {"/home/an/Album/", "Album"}, {"/home/an/a.txt", "a.txt"}, {"a.txt", "a.txt"},
        {"Album//", "Album"},         {"/a", "a"},                 {"/", ""},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(FileNames::lastComponent(path), expected) << path;
}

TEST(FileNames, CleanText) {
    EXPECT_EQ(FileNames::cleanText("  H\xE1\xBA\xBFt\tdung\n\nl\xC6\xB0\xE1\xBB\xA3ng  ", 200),
              "H\xE1\xBA\xBFt dung l\xC6\xB0\xE1\xBB\xA3ng");
    EXPECT_EQ(FileNames::cleanText("a\xC2\xA0 b", 200), "a\xC2\xA0 b");  // only U+0020 collapses
    std::string longText(250, 'x');
    std::string cut = FileNames::cleanText(longText, 200);
    // The ellipsis comes on top of the limit: 200 letters and its three bytes.
    EXPECT_EQ(cut, std::string(200, 'x') + "\xE2\x80\xA6");
    EXPECT_EQ(FileNames::cleanText("", 10), "");
}

// The invisible characters that the other cases do not reach: a peer text shows a blank in their
// place, a name drops them.
TEST(FileNames, InvisibleCharactersLeaveNamesAndPeerTexts) {
    const std::pair<const char*, std::string> cases[] = {
        {"U+061C Arabic letter mark", "\xD8\x9C"},
        {"U+200E left-to-right mark", "\xE2\x80\x8E"},
        {"U+2028 line separator", "\xE2\x80\xA8"},
        {"U+FEFF zero-width no-break space", "\xEF\xBB\xBF"},
    };
    for (const auto& [label, character] : cases) {
        SCOPED_TRACE(label);
        // The character stands between two letters because a blank at either end would be trimmed
        // and not show.
        EXPECT_EQ(FileNames::cleanText("a" + character + "b", 200), "a b");
        EXPECT_EQ(FileNames::sanitize("a" + character + "b", true), "ab");
    }
}

}  // namespace
}  // namespace pelix
