#include "core/wire/ipv4_endpoint.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace pelix {
namespace {

struct EndpointCase {
    const char* text;
    const char* expected;  // description, or nullptr for none
};
void PrintTo(const EndpointCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class EndpointParse : public testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointParse, GivesExpectedEndpoint) {
    const auto& c = GetParam();
    auto endpoint = IPv4Endpoint::parse(c.text, 44165);
    if (!c.expected) {
        EXPECT_FALSE(endpoint.has_value()) << (endpoint ? endpoint->description() : "");
    } else {
        ASSERT_TRUE(endpoint.has_value());
        EXPECT_EQ(endpoint->description(), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EndpointParse,
    testing::Values(
        // Plain forms.
        EndpointCase{"10.0.0.5", "10.0.0.5:44165"}, EndpointCase{"10.0.0.5:9000", "10.0.0.5:9000"},
        EndpointCase{"0.0.0.0:1", "0.0.0.0:1"}, EndpointCase{"255.255.255.255:65535", "255.255.255.255:65535"},
        // Leading zeros are plain decimal, never octal.
        EndpointCase{"010.001.000.009:0080", "10.1.0.9:80"},
        // Empty pieces and non-numbers are skipped.
        EndpointCase{"10.0.0.5:", "10.0.0.5:44165"}, EndpointCase{":10.0.0.5", "10.0.0.5:44165"},
        EndpointCase{"10..0.0.5", "10.0.0.5:44165"}, EndpointCase{"10.0.0.5::9000", "10.0.0.5:9000"},
        EndpointCase{"10.0.x.0.5", "10.0.0.5:44165"},
        // Octets out of range or the wrong count.
        EndpointCase{"10.0.0.256", nullptr}, EndpointCase{"1.2.3.4.5", nullptr}, EndpointCase{"10.0.0", nullptr},
        EndpointCase{"1.2.3.99999999999999999999999", nullptr}, EndpointCase{"-1.2.3.4", nullptr},
        // Ports: zero is a number, too large or not a number is refused, three pieces are refused.
        EndpointCase{"10.0.0.5:0", "10.0.0.5:0"}, EndpointCase{"10.0.0.5:70000", nullptr},
        EndpointCase{"10.0.0.5:65536", nullptr}, EndpointCase{"10.0.0.5:99999999999999999999", nullptr},
        EndpointCase{"10.0.0.5:90a", nullptr}, EndpointCase{"10.0.0.5:-1", nullptr}, EndpointCase{"1:2:3", nullptr},
        // Blanks are not part of a number.
        EndpointCase{"", nullptr}, EndpointCase{" ", nullptr}, EndpointCase{" 10.0.0.5", nullptr},
        EndpointCase{"10.0.0.5 ", nullptr}, EndpointCase{"10.0.0.5: 9000", nullptr},
        // Host names have no numeric pieces.
        EndpointCase{"localhost", nullptr}, EndpointCase{"localhost:5000", nullptr},
        EndpointCase{"relay.example.org", nullptr}));

TEST(IPv4Endpoint, TextFormsUseHostOrderOctets) {
    IPv4Endpoint e{0xC0A80114, 50000};  // 192.168.1.20
    EXPECT_EQ(e.ipString(), "192.168.1.20");
    EXPECT_EQ(e.description(), "192.168.1.20:50000");
    EXPECT_EQ((IPv4Endpoint{0x0A000005, 0}).description(), "10.0.0.5:0");
}

TEST(IPv4Endpoint, EqualityAndHashCoverAddressAndPort) {
    const IPv4Endpoint a{0x0A000005, 9000};
    std::unordered_set<IPv4Endpoint> set{a, {0x0A000005, 9001}, {0x0A000006, 9000}};
    EXPECT_EQ(set.size(), 3u);
    EXPECT_TRUE(set.contains(IPv4Endpoint{0x0A000005, 9000}));
    EXPECT_FALSE(set.contains(IPv4Endpoint{0x0A000005, 1}));
    EXPECT_NE(a, (IPv4Endpoint{0x0A000005, 9001}));
}

}  // namespace
}  // namespace pelix
