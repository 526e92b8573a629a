#include "core/net/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <deque>
#include <optional>

namespace pelix {
namespace {

struct ResolveCase {
    const char* text;
    const char* expected;  // description, or nullptr for none
};
void PrintTo(const ResolveCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class ResolveEndpoint : public testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveEndpoint, GivesExpectedEndpoint) {
    const auto& c = GetParam();
    auto endpoint = resolveEndpoint(c.text, 44165);
    if (!c.expected) {
        EXPECT_FALSE(endpoint.has_value()) << (endpoint ? endpoint->description() : "");
    } else {
        ASSERT_TRUE(endpoint.has_value());
        EXPECT_EQ(endpoint->description(), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ResolveEndpoint,
    testing::Values(
        // Dotted forms are taken as they stand, without a lookup.
        ResolveCase{"127.0.0.1", "127.0.0.1:44165"}, ResolveCase{"10.0.0.5:9000", "10.0.0.5:9000"},
        // Names are looked up without their port.
        ResolveCase{"localhost", "127.0.0.1:44165"}, ResolveCase{"localhost:5000", "127.0.0.1:5000"},
        ResolveCase{"localhost:05000", "127.0.0.1:5000"},
        // Text after the last colon that is not a port stays part of the name, which then fails.
        ResolveCase{"localhost:abc", nullptr}, ResolveCase{"localhost:70000", nullptr},
        ResolveCase{"localhost:", nullptr},
        // Nothing to look up, or a name that does not exist.
        ResolveCase{"", nullptr}, ResolveCase{":5000", nullptr}, ResolveCase{"no-such-host.invalid", nullptr},
        ResolveCase{"no-such-host.invalid:5000", nullptr}));

TEST(ResolveEndpointName, StopsAtEmbeddedNul) {
    using namespace std::string_view_literals;
    EXPECT_FALSE(resolveEndpoint("localhost\0.evil"sv, 44165).has_value());
}

// A hand-built interface list, in the shape getifaddrs returns.
class FakeInterfaces {
public:
    FakeInterfaces& add(const char* name, unsigned flags, const char* ip, const char* mask, int family = AF_INET) {
        Entry& e = entries_.emplace_back();
        e.name = name;
        e.node.ifa_name = e.name.data();
        e.node.ifa_flags = flags;
        if (ip) {
            e.address.sin_family = static_cast<sa_family_t>(family);
            inet_pton(AF_INET, ip, &e.address.sin_addr);
            e.node.ifa_addr = reinterpret_cast<sockaddr*>(&e.address);
        }
        if (mask) {
            e.mask.sin_family = AF_INET;
            inet_pton(AF_INET, mask, &e.mask.sin_addr);
            e.node.ifa_netmask = reinterpret_cast<sockaddr*>(&e.mask);
        }
        if (entries_.size() > 1) entries_[entries_.size() - 2].node.ifa_next = &e.node;
        return *this;
    }
    const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front().node; }

private:
    struct Entry {
        std::string name;
        ifaddrs node{};
        sockaddr_in address{};
        sockaddr_in mask{};
    };
    std::deque<Entry> entries_;  // stable addresses for the links between entries
};

constexpr unsigned kLive = IFF_UP | IFF_RUNNING;

std::vector<std::string> describe(const std::vector<LocalInterface>& list) {
    std::vector<std::string> out;
    for (const auto& i : list) {
        out.push_back(i.name + " " + IPv4Endpoint{i.ip, 0}.ipString() + "/" + IPv4Endpoint{i.mask, 0}.ipString());
    }
    return out;
}

TEST(LocalIPv4Interfaces, KeepsLiveNonLoopbackIPv4InSystemOrder) {
    FakeInterfaces fake;
    fake.add("lo", kLive | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0")
        .add("eth0", kLive, "192.168.1.20", "255.255.255.0")
        .add("eth0", kLive, "10.8.0.2", "255.255.0.0")  // a second address on the same interface
        .add("down0", IFF_UP, "10.1.1.1", "255.0.0.0")   // up but not running
        .add("off0", IFF_RUNNING, "10.2.2.2", "255.0.0.0")
        .add("ll0", kLive, "169.254.7.9", "255.255.0.0")
        .add("v6", kLive, "10.3.3.3", "255.0.0.0", AF_INET6)
        .add("noaddr", kLive, nullptr, "255.0.0.0")
        .add("tun0", kLive, "172.16.5.1", nullptr)  // no mask reported
        .add("wlan0", kLive, "169.253.255.1", "255.255.255.0");
    EXPECT_EQ(describe(localIPv4Interfaces(fake.head())),
              (std::vector<std::string>{"eth0 192.168.1.20/255.255.255.0", "eth0 10.8.0.2/255.255.0.0",
                                        "tun0 172.16.5.1/255.255.255.0", "wlan0 169.253.255.1/255.255.255.0"}));
}

TEST(LocalIPv4Interfaces, OnlyLoopbackAndLinkLocalGiveNothing) {
    FakeInterfaces fake;
    fake.add("lo", kLive | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0").add("eth0", kLive, "169.254.0.1", "255.255.0.0");
    EXPECT_TRUE(localIPv4Interfaces(fake.head()).empty());
    EXPECT_TRUE(localIPv4Interfaces(nullptr).empty());
}

TEST(LocalIPv4Interfaces, SystemListIsSane) {
    for (const auto& i : localIPv4Interfaces()) {
        SCOPED_TRACE(i.name);
        EXPECT_FALSE(i.name.empty());
        EXPECT_NE(i.ip >> 16, 0xA9FEu);
        EXPECT_NE(i.ip, 0x7F000001u) << "loopback is never a candidate";
        // A network mask is a run of ones followed by zeros.
        EXPECT_EQ((~i.mask) & ((~i.mask) + 1), 0u) << std::hex << i.mask;
    }
}

}  // namespace
}  // namespace pelix
