/*
 * Drives the file logger through real files in a temporary directory and reads back what it wrote;
 * one more test covers the escaping of control characters. Log is used through static calls, so
 * its target file and verbose flag outlast a test: tests that log call setup() first, and the one
 * that turns verbose on turns it off again.
 */
#include "core/support/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace pelix {
namespace {

namespace fs = std::filesystem;

class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("pelix-log-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left behind by a run with the same process id would otherwise bring old log
        // text into this test.
        fs::remove_all(dir_);
        // Neither directory exists yet, so the logger has to create both before its first line can
        // be written.
        file_ = dir_ / "nested" / "default.log";
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void fill(const fs::path& p, size_t size) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << std::string(size, 'x');
    }

    fs::path dir_;
    fs::path file_;
};

TEST_F(LogFile, LinesHaveTimeLevelAndMessage) {
    Log::setup(file_);
    Log::info("xin chào");
    Log::error("hỏng");
    std::string text = read(file_);
    std::regex line(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) (INFO|LOI ) (.*)\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, line)) << text;
    EXPECT_NE(text.find(" INFO xin chào\n"), std::string::npos);
    EXPECT_NE(text.find(" LOI  hỏng\n"), std::string::npos);  // the level is "LOI " and a blank follows
}

TEST_F(LogFile, RotatesOnlyAboveFiveMillionBytes) {
    // Exactly at the limit the file is kept and appended to; one byte more moves it to .1,
    // replacing the 10-byte file placed there below.
    fill(file_, 5'000'000);
    Log::setup(file_);
    Log::info("appended");
    EXPECT_FALSE(fs::exists(fs::path(file_.string() + ".1")));
    EXPECT_GT(fs::file_size(file_), 5'000'000u);

    fill(file_, 5'000'001);
    fill(fs::path(file_.string() + ".1"), 10);
    Log::setup(file_);
    Log::info("fresh");
    EXPECT_EQ(fs::file_size(fs::path(file_.string() + ".1")), 5'000'001u);
    EXPECT_EQ(read(file_).find("fresh") != std::string::npos, true);
    EXPECT_LT(fs::file_size(file_), 100u);
}

TEST_F(LogFile, DebugIsNeitherBuiltNorWrittenUnlessVerbose) {
    Log::setup(file_);
    bool built = false;
    Log::verbose = false;
    // The text sits in a callable, so with verbose off it is not even built, let alone written.
    Log::debug([&] {
        built = true;
        return std::string("hidden");
    });
    EXPECT_FALSE(built);
    Log::verbose = true;
    Log::debug([&] {
        built = true;
        return std::string("shown");
    });
    Log::verbose = false;
    EXPECT_TRUE(built);
    std::string text = read(file_);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find(" DBG  shown\n"), std::string::npos);
}

TEST(EscapeControl, NeverLetsTextEndALine) {
    EXPECT_EQ(escapeControl("a\nb"), "a\\nb");
    EXPECT_EQ(escapeControl("x\r\ty"), "x\\r\\ty");
    // The explicit length keeps the embedded NUL, which would end a plain C string after z.
    EXPECT_EQ(escapeControl(std::string("z\0\x1b", 3)), "z\\x00\\x1b");
    EXPECT_EQ(escapeControl("back\\slash"), "back\\\\slash");
    EXPECT_EQ(escapeControl("\xc2\x85"), "\\u{85}");  // NEL
    EXPECT_EQ(escapeControl("Máy của Lan"), "Máy của Lan");
}

}  // namespace
}  // namespace pelix
