/*
 * Feeds HostInfo::takesFiles a table of host descriptions and checks each answer, printing the
 * JSON text where one differs.
 */
#include "streaming/host_messages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pelix {
namespace {

// One entry that is not a text spoils the whole list: ["files", 1] gives false although "files"
// comes first.
TEST(HostInfoTest, TakesFilesOnlyFromAListOfTextsHoldingFiles) {
    struct Case {
        const char* json;
        bool takesFiles;
    };
    const Case cases[] = {
        {R"({"features": ["files"]})", true},
        {R"({"features": ["video", "files"]})", true},
        {R"({"features": []})", false},
        {R"({"features": ["video"]})", false},
        {R"({"features": ["files", 1]})", false},
        {R"({"features": "files"})", false},
        {R"({"features": {"files": true}})", false},
        {R"({"name": "x"})", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HostInfo::takesFiles(nlohmann::json::parse(c.json)), c.takesFiles) << c.json;
    }
}

}  // namespace
}  // namespace pelix
