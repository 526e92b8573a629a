#include "update/update_fetcher.h"
#include "update/update_fixtures.h"
#include "update/update_state.h"
#include "support/time_scale.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

namespace pelix {
namespace {

using testing::errorOf;

using testing::TempFolder;

class UpdateFetcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(www / "feed.json") << R"({"version":"1.0.1"})";
        server = std::make_unique<testing::FeedServer>(www.path());
        fetcher = std::make_unique<UpdateFetcher>("PelixRemote/test", server->authority());
    }
    std::string port() const { return std::to_string(server->port()); }

    TempFolder www;
    std::unique_ptr<testing::FeedServer> server;
    std::unique_ptr<UpdateFetcher> fetcher;
};

TEST_F(UpdateFetcherTest, FetchesOverHttpsWithTheTestAuthorityAndOurUserAgent) {
    Bytes body = fetcher->get(server->url("feed.json"), 20, 1000);
    EXPECT_EQ(std::string(body.begin(), body.end()), R"({"version":"1.0.1"})");
    EXPECT_TRUE(server->process().waitForLine(ChildProcess::Stream::err, std::regex("^GET /feed.json PelixRemote/test$"),
                                              std::chrono::seconds(10)));
    // A redirect to https is followed.
    body = fetcher->get(server->url("to-https/feed.json"), 20, 1000);
    EXPECT_EQ(body.size(), 19u);
}

TEST_F(UpdateFetcherTest, RefusesWhatIsNotHttpsOrNotVerified) {
    struct Case {
        std::string url;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {server->url("missing.json"), "máy chủ trả mã 404"},
             // An error page longer than the limit is still an error page.
             {server->url("big404"), "máy chủ trả mã 404"},
             {"http://example.org/feed.json", "địa chỉ tải không phải https"},
             {"ftp://127.0.0.1/feed.json", "địa chỉ tải không phải https"},
             {server->url("to-http/feed.json"), "địa chỉ tải không phải https"},
             {"không phải địa chỉ", "địa chỉ tải hỏng"},
             {"", "địa chỉ tải hỏng"}}) {
        EXPECT_EQ(errorOf([&] { fetcher->get(c.url, 20, 1000); }), c.error) << c.url;
    }
    // Without the test authority the server's certificate is unknown.
    UpdateFetcher plain("PelixRemote/test", std::nullopt);
    EXPECT_NE(errorOf([&] { plain.get(server->url("feed.json"), 20, 1000); }).find("SSL certificate problem"),
              std::string::npos);
}

// Five redirects are followed; a sixth, or a pair of addresses that send the fetch back and forth,
// ends it with the redirect's status instead of running on.
TEST_F(UpdateFetcherTest, RedirectChainsEndAtFiveHops) {
    struct Case {
        std::string path;
        std::string error;  // "" when the feed is fetched
    };
    for (const auto& c : std::vector<Case>{{"hops/5/feed.json", ""},
                                           {"hops/6/feed.json", "máy chủ trả mã 302"},
                                           {"loop/a/feed.json", "máy chủ trả mã 302"}}) {
        UpdateFetcher own("PelixRemote/test", server->authority());
        Bytes body;
        auto error = std::async(std::launch::async,
                                [&] { return errorOf([&] { body = own.get(server->url(c.path), 20, 1000); }); });
        if (error.wait_for(scaled(std::chrono::seconds(30))) != std::future_status::ready) {
            own.abort();
            ADD_FAILURE() << c.path << ": still following redirects after 30 s";
        }
        EXPECT_EQ(error.get(), c.error) << c.path;
        if (c.error.empty()) EXPECT_EQ(std::string(body.begin(), body.end()), R"({"version":"1.0.1"})") << c.path;
    }
}

TEST_F(UpdateFetcherTest, StopsOnceMoreThanTheLimitCame) {
    Bytes body = fetcher->get(server->url("endless"), 20, 100000);
    EXPECT_EQ(body.size(), 100001u);
    body = fetcher->get(server->url("feed.json"), 20, 5);
    EXPECT_EQ(body.size(), 6u);
}

// The time-out is an idle one: a link that brings about 10 KB every second finishes a transfer
// that needs twice the time-out as a whole, and a server that sends nothing more is cut once the
// time-out has passed without a byte.
TEST_F(UpdateFetcherTest, SlowButSteadyLinksFinishAndStalledOnesAreCutAfterTheIdleTimeOut) {
    std::ofstream(www / "archive.zip") << std::string(64 * 1024, 'z');
    Bytes body = fetcher->get(server->url("slow/archive.zip"), 3, 1 << 20);
    EXPECT_EQ(body.size(), 64u * 1024);

    const auto start = std::chrono::steady_clock::now();
    std::string error = errorOf([&] { fetcher->get(server->url("stall"), 3, 1 << 20); });
    EXPECT_NE(error.find("Operation too slow"), std::string::npos) << error;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(UpdateFetcherTest, AbortEndsAStalledFetch) {
    auto result = std::async(std::launch::async, [&] { return errorOf([&] { fetcher->get(server->url("stall"), 300, 1 << 20); }); });
    ASSERT_TRUE(server->process().waitForLine(ChildProcess::Stream::err, std::regex("^GET /stall "), std::chrono::seconds(30)));
    fetcher->abort();
    EXPECT_EQ(result.get(), "đã dừng");
    EXPECT_EQ(errorOf([&] { fetcher->get(server->url("feed.json"), 20, 1000); }), "đã dừng");
}

}  // namespace
}  // namespace pelix
