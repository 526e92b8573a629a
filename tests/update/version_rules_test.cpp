/*
 * Pins down the rules that decide whether a version is newer, whether the system can run it, how
 * long the first check waits and how a state is written as text. Each test walks a table of inputs
 * and expected results and calls static functions with no shared state, so rows can be added or
 * moved freely. The ordering rows rest on the key rows: two versions compare as their four-number
 * keys do.
 */
#include "core/support/log.h"
#include "update/update_state.h"
#include "update/version_rules.h"

#include <gtest/gtest.h>

namespace pelix {
namespace {

TEST(VersionRules, VersionKey) {
    struct Case {
        std::string text;
        std::array<long long, 4> key;
    };
    for (const auto& c : std::vector<Case>{{"2.1", {2, 1, 0, 0}},
                                           {"2.1.3-45", {2, 1, 3, 45}},
                                           {"2.1.3.9", {2, 1, 3, 0}},
                                           {"2.1-beta", {2, 1, 0, 0}},
                                           {"dev", {0, 0, 0, 0}},
                                           {"", {0, 0, 0, 0}},
                                           {"1..2", {1, 2, 0, 0}},
                                           {"1.x.3", {1, 0, 3, 0}},
                                           {"1.2.3-4-5", {1, 2, 3, 0}},
                                           {"-7", {0, 0, 0, 7}}}) {
        EXPECT_EQ(VersionRules::versionKey(c.text), c.key) << c.text;
    }
}

TEST(VersionRules, IsNewer) {
    struct Case {
        std::string a, b;
        bool newer;
    };
    for (const auto& c : std::vector<Case>{{"2.1.0", "2.1.0", false},
                                           {"2.1.0.1", "2.1.0", false},
                                           {"2.1.0-beta", "2.1.0", false},
                                           {"2.1.0-3", "2.1.0", true},
                                           {"2.1.0", "2.1.0-3", false},
                                           {"1.0.1", "1.0.0", true},
                                           {"1.0.0", "1.0.1", false},
                                           {"1.10", "1.9", true},
                                           {"1.0.0", "dev", true},
                                           {"..", "1.0.0", false}}) {
        EXPECT_EQ(VersionRules::isNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
    }
}

// Equal versions pass. Missing parts count as 0, so a minimum of "2" accepts 2.36, while "2.36.1"
// refuses it.
TEST(VersionRules, SystemAtLeastComparesGlibcVersions) {
    struct Case {
        std::string minimum, running;
        bool ok;
    };
    for (const auto& c : std::vector<Case>{{"2.36", "2.36", true},
                                           {"2.37", "2.36", false},
                                           {"2.31", "2.36", true},
                                           {"99", "2.36", false},
                                           {"2", "2.36", true},
                                           {"2.36.1", "2.36", false},
                                           {"", "2.36", true}}) {
        EXPECT_EQ(VersionRules::systemAtLeast(c.minimum, c.running), c.ok) << c.minimum << " on " << c.running;
    }
    // Without a second argument the minimum is measured against the system that runs the test, so
    // the two values lie far apart.
    EXPECT_TRUE(VersionRules::systemAtLeast("2.0"));
    EXPECT_FALSE(VersionRules::systemAtLeast("99"));
}

// The whole text must be a finite number of at least 0; anything else falls back to one second.
// "5s" is not read as 5, nor is the leading space in " 2" skipped.
TEST(VersionRules, FirstCheckDelay) {
    struct Case {
        std::optional<std::string> value;
        double seconds;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, 1.0},
                                           {"0", 0.0},
                                           {"2.5", 2.5},
                                           {" 2", 1.0},
                                           {"5s", 1.0},
                                           {"", 1.0},
                                           {"-1", 1.0},
                                           {"nan", 1.0},
                                           {"inf", 1.0}}) {
        // Exact comparison works because these values have exact binary forms. A NaN let through
        // would fail here, as it equals nothing.
        EXPECT_EQ(VersionRules::firstCheckDelay(c.value).count(), c.seconds) << c.value.value_or("(absent)");
    }
}

TEST(UpdateState, LineTextQuotesPayloads) {
    struct Case {
        UpdateState state;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{{UpdateState::idle(), "idle"},
                                           {UpdateState::checking(), "checking"},
                                           {UpdateState::upToDate(), "upToDate"},
                                           {UpdateState::downloading("1.1.0-\"\\"), "downloading(\"1.1.0-\\\"\\\\\")"},
                                           {UpdateState::ready("1.0.1"), "ready(\"1.0.1\")"},
                                           {UpdateState::installing("1.0.1"), "installing(\"1.0.1\")"},
                                           {UpdateState::failed("Lỗi \"x\""), "failed(\"Lỗi \\\"x\\\"\")"}}) {
        EXPECT_EQ(c.state.text(), c.text);
    }
    // The line writer escapes control characters but leaves the literal's backslashes alone.
    EXPECT_EQ(escapeControl(UpdateState::downloading("1.1.0-\"\\\n").text(), false),
              "downloading(\"1.1.0-\\\"\\\\\\n\")");
}

}  // namespace
}  // namespace pelix
