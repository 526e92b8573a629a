/*
 * Checks the shortening of a version at its dash and the label built from version and build.
 */
#include "core/support/version.h"

#include <gtest/gtest.h>

namespace pelix {
namespace {

TEST(Version, MarketingVersionDropsPreRelease) {
    EXPECT_EQ(marketingVersionOf("1.4.2-beta.3"), "1.4.2");
    EXPECT_EQ(marketingVersionOf("1.4.2"), "1.4.2");
    EXPECT_EQ(marketingVersionOf("---"), "---");
    EXPECT_EQ(marketingVersionOf(""), "");
    // A leading dash yields no empty result: the first non-empty piece, 2.0, is taken.
    EXPECT_EQ(marketingVersionOf("-2.0-rc"), "2.0");
}

TEST(Version, LabelAddsBuildOnlyWhenPresent) {
    EXPECT_EQ(versionLabelOf("1.4.2-beta.3", "87"), "v1.4.2 · bản 87");
    EXPECT_EQ(versionLabelOf("1.4.2", ""), "v1.4.2");
    EXPECT_EQ(versionLabelOf("dev", ""), "vdev");
}

}  // namespace
}  // namespace pelix
