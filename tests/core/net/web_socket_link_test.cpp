/*
 * Runs WebSocketLink against a real blocking server on the loopback address and checks what the
 * link reports: opening, binary messages and one close with its reason. A test hands TestServer a
 * script, which runs against a Peer on a thread of its own for each connection, while LinkReports
 * records the link's callbacks as strings. Test, server and queue threads meet through Signal,
 * whose mutex guards the values they share. Callbacks are attached before start, and tests that
 * look for late reports wait for the server side to end and then pass once through the queue. The
 * last part makes a self-signed certificate and checks the link over TLS.
 */
#include "core/net/web_socket_link.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <list>
#include <mutex>
#include <set>
#include <thread>

namespace pelix {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Waits end as soon as their condition holds, so only a failing test spends the whole time.
constexpr auto kPatience = 20s;

// Waits for a condition over values written by other threads.
class Signal {
public:
    // The step runs under the mutex, so a waiter sees its changes whole. Calling update or
    // waitUntil on the same Signal from inside a step would deadlock, as the mutex is not
    // recursive.
    template <class Step>
    void update(Step&& step) {
        std::lock_guard lock(mutex_);
        step();
        changed_.notify_all();
    }
    template <class Pred>
    bool waitUntil(Pred&& pred) {
        std::unique_lock lock(mutex_);
        // The predicate is checked under the lock and again after each wake-up. False means it
        // still did not hold when the time ran out.
        return changed_.wait_for(lock, kPatience, pred);
    }
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

// ---------------------------------------------------------------------------------------------
// The server side: a blocking WebSocket server on 127.0.0.1 that runs a test's script for every
// connection on its own thread.

class Peer {
public:
    virtual ~Peer() = default;
    // Reads the upgrade request (after TLS, when used) and accepts it.
    virtual void accept() = 0;
    // Reads the upgrade request and answers it with a plain HTTP status instead.
    virtual void refuse(http::status status) = 0;
    // The next message; throws when the connection ends.
    virtual std::pair<std::string, bool> read() = 0;
    virtual void write(const std::string& text, bool binary) = 0;
    virtual void closeWithFrame() = 0;
    // Ends the TCP connection without a WebSocket close frame.
    virtual void drop() = 0;
    // Reads raw bytes, answering nothing, until the client goes away.
    virtual void idle() = 0;
    // Writes bytes under the WebSocket framing.
    virtual void writeRaw(const std::string& bytes) = 0;

    // Reads until the connection ends; true when it ended.
    bool drainUntilEnd() {
        try {
            // Only an exception from read leaves this loop. Reading also lets the stream handle
            // control frames, such as answering a close, which would otherwise sit unprocessed.
            for (;;) read();
        } catch (const std::exception&) {
            return true;
        }
    }

    // Filled while the upgrade request is read, so they are empty before accept or refuse.
    // serverName stays empty without TLS or when the client names no host.
    std::string target, host, serverName;
    std::atomic<int> pings{0};
};

// Next is the layer beneath the WebSocket framing, a plain TCP socket or a TLS stream over one, so
// the same script can run on both.
template <class Next>
class PeerOver final : public Peer {
public:
    template <class... Args>
    explicit PeerOver(Args&&... args) : ws_(std::forward<Args>(args)...) {}

    void accept() override {
        auto request = readRequest();
        // The stream calls this from within its reads, so a ping is counted when the script next
        // reads, not when it arrives.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) ++pings;
        });
        // The request has already been read to record its fields, so it is passed in; a plain
        // accept() would wait for a second one.
        ws_.accept(request);
    }

    void refuse(http::status status) override {
        readRequest();
        http::response<http::string_body> response{status, 11};
        response.body() = "not here";
        response.prepare_payload();
        // Written to the layer below because no WebSocket session exists yet; the client sees an
        // ordinary HTTP answer.
        http::write(ws_.next_layer(), response);
        drop();
    }

    std::pair<std::string, bool> read() override {
        // read appends to its buffer, so a fresh one for each call keeps messages apart.
        beast::flat_buffer buffer;
        ws_.read(buffer);
        return {beast::buffers_to_string(buffer.cdata()), ws_.got_binary()};
    }

    void write(const std::string& text, bool binary) override {
        // The stream keeps this setting between writes, so it is set every time.
        ws_.binary(binary);
        ws_.write(asio::buffer(text));
    }

    // Sends the close frame and then blocks until the client's own close frame arrives or the
    // connection fails.
    void closeWithFrame() override { ws_.close(websocket::close_code::normal); }

    void drop() override {
        boost::system::error_code ignored;
        // Shuts the connection down without closing the descriptor, so its number still belongs to
        // this session while TestServer has it listed. Under TLS no closing alert is sent either.
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    }

    void writeRaw(const std::string& bytes) override { asio::write(ws_.next_layer(), asio::buffer(bytes)); }

    // Reads beneath both TLS and WebSocket, so requests, pings and close frames get no answer. The
    // loop ends when the client closes or the server's destructor shuts the socket down.
    void idle() override {
        char scratch[512];
        boost::system::error_code ec;
        while (!ec) beast::get_lowest_layer(ws_).read_some(asio::buffer(scratch), ec);
    }

private:
    http::request<http::string_body> readRequest() {
        // Decided at compile time, because a plain socket has no handshake to call. The TLS
        // handshake must finish before the HTTP request can be read.
        if constexpr (std::is_same_v<Next, asio::ssl::stream<tcp::socket>>) {
            ws_.next_layer().handshake(asio::ssl::stream_base::server);
            // Null when the client sent no server name, hence the check before it becomes a
            // string.
            const char* name = SSL_get_servername(ws_.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
            serverName = name ? name : "";
        }
        http::request<http::string_body> request;
        http::read(ws_.next_layer(), buffer_, request);
        target = std::string(request.target());
        host = std::string(request[http::field::host]);
        return request;
    }

    websocket::stream<Next> ws_;
    beast::flat_buffer buffer_;
};

// One thread accepts and each connection gets another; mutex_ guards fds_ and sessions_. The
// destructor joins them all, so whatever a script captures by reference must be declared before
// the server. The TLS context is borrowed and must outlive it too.
class TestServer {
public:
    using Script = std::function<void(Peer&)>;

    explicit TestServer(Script script, asio::ssl::context* tls = nullptr)
        : script_(std::move(script)), tls_(tls), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        // Port 0 lets the system choose a free port, which is read back here. The acceptor is
        // already listening, so clients may connect before the thread reaches accept.
        port_ = acceptor_.local_endpoint().port();
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }

    ~TestServer() {
        // Set before the wake-up connection, so the accept loop finds it set when that connection
        // arrives.
        stopping_ = true;
        // Wake the blocking accept with a connection of our own.
        try {
            asio::io_context io;
            tcp::socket wake(io);
            wake.connect({asio::ip::make_address("127.0.0.1"), port_});
        } catch (const std::exception&) {
        }
        // After this join no session can be added, which is why sessions_ is walked below without
        // the lock.
        acceptThread_.join();
        {
            // Only descriptors of sessions still running: a finished session's number may
            // already belong to someone else.
            std::lock_guard lock(mutex_);
            // A script blocked in a read or write then fails with an exception, which lets its
            // thread finish.
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        // Joined outside the lock, because each session takes mutex_ to remove its descriptor and
        // would otherwise deadlock with this thread.
        for (auto& t : sessions_) t.join();
    }

    uint16_t port() const { return port_; }
    std::string url(const std::string& pathAndQuery = "/") const {
        return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
    }

    // Connections whose script has returned or thrown.
    Signal ended;
    // Guarded by the mutex inside ended, not by mutex_, so read it in a predicate given to
    // ended.waitUntil.
    int endedCount = 0;

private:
    void acceptLoop() {
        for (;;) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            // Checked before the error, so the destructor's own connection is dropped without
            // running a script.
            if (stopping_) return;
            if (ec) continue;
            std::lock_guard lock(mutex_);
            // Recorded before the thread starts, so the session cannot try to erase a number that
            // is not there yet.
            fds_.insert(socket.native_handle());
            sessions_.emplace_back([this, s = std::move(socket)]() mutable { run(std::move(s)); });
        }
    }

    void run(tcp::socket socket) {
        // Kept now, because the socket is moved into the peer below.
        const int fd = socket.native_handle();
        std::unique_ptr<Peer> peer;
        if (tls_) {
            peer = std::make_unique<PeerOver<asio::ssl::stream<tcp::socket>>>(std::move(socket), *tls_);
        } else {
            peer = std::make_unique<PeerOver<tcp::socket>>(std::move(socket));
        }
        // An exception is a normal way for a script to end, for example when the client goes away
        // during a read. Escaping the thread, it would terminate the whole test program.
        try {
            script_(*peer);
        } catch (const std::exception&) {
        }
        {
            // The number must leave the set before the peer is destroyed and the descriptor
            // closed. Afterwards the system may give it to another socket, which the destructor
            // would then shut down by mistake.
            std::lock_guard lock(mutex_);
            fds_.erase(fd);
        }
        peer.reset();
        // Counted after the peer is gone, so a test that sees the number rise knows the server's
        // end is closed.
        ended.update([&] { ++endedCount; });
    }

    Script script_;
    asio::ssl::context* tls_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::set<int> fds_;
    std::list<std::thread> sessions_;
};

// ---------------------------------------------------------------------------------------------
// The client side.

// Everything a link reports, in order, as "open", "msg:<text>" and "close:<reason>".
struct LinkReports {
    Signal signal;
    std::vector<std::string> events;
    bool offQueue = false;

    // The callbacks hold plain references to this object and the queue, so both must outlive the
    // last report. Attach before start, or early events are lost.
    void attach(WebSocketLink& link, SerialQueue& queue) {
        link.onOpen = [this, &queue] { add("open", queue); };
        link.onMessage = [this, &queue](Bytes bytes) { add("msg:" + std::string(bytes.begin(), bytes.end()), queue); };
        link.onClose = [this, &queue](const std::string& reason) { add("close:" + reason, queue); };
    }
    void add(std::string event, SerialQueue& queue) {
        signal.update([&] {
            // Evaluated on the thread that runs the callback, and it stays true once set, so one
            // stray callback is enough to fail a test.
            offQueue = offQueue || !queue.isCurrent();
            events.push_back(std::move(event));
        });
    }
    bool waitForCount(size_t n) {
        return signal.waitUntil([&] { return events.size() >= n; });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(signal.mutex());
        return events;
    }
};

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

class WebSocketLinkTest : public testing::Test {
protected:
    // All links made here share the fixture's queue and reports, so events of two links in one
    // test land in the same list.
    std::shared_ptr<WebSocketLink> makeLink(const std::string& url, WebSocketSettings settings = {}) {
        auto link = std::make_shared<WebSocketLink>(url, queue, settings);
        reports.attach(*link, queue);
        return link;
    }
    // Lets everything already posted to the queue run.
    void settle() {
        queue.sync([] {});
    }

    SerialQueue queue{"plxr.net"};
    LinkReports reports;
};

TEST_F(WebSocketLinkTest, ExchangesBinaryMessagesInOrderIncludingThoseSentBeforeOpen) {
    Signal serverSide;
    std::vector<std::string> received;
    TestServer server([&](Peer& peer) {
        peer.accept();
        for (int i = 0; i < 3; ++i) {
            auto [text, binary] = peer.read();
            // Marks text frames, so a message sent with the wrong type fails the comparison below.
            serverSide.update([&] { received.push_back(text + (binary ? "" : " (text)")); });
        }
        peer.write("one", true);
        peer.write("ignored text", false);
        peer.write("", true);
        peer.write("two", true);
        peer.drainUntilEnd();
    });
    auto link = makeLink(server.url("/pelix-remote/ws?x=1&batch=1"));
    link->send(bytesOf("a"));  // before start
    link->start();
    link->send(bytesOf("b"));  // while connecting
    // Joined at once, so "c" is sent from another thread yet certainly after "b".
    std::thread([&] { link->send(bytesOf("c")); }).join();

    // Three events are the opening and the two non-empty binary messages. The text message and the
    // empty one lie between them, so either would show up in the list if reported.
    ASSERT_TRUE(reports.waitForCount(3));
    EXPECT_EQ(reports.snapshot(), (std::vector<std::string>{"open", "msg:one", "msg:two"}));
    ASSERT_TRUE(serverSide.waitUntil([&] { return received.size() == 3; }));
    EXPECT_EQ(received, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(reports.offQueue);
}

TEST_F(WebSocketLinkTest, RequestCarriesPathQueryAndHost) {
    Signal seen;
    std::string target, host;
    TestServer server([&](Peer& peer) {
        peer.accept();
        seen.update([&] {
            target = peer.target;
            host = peer.host;
        });
        peer.drainUntilEnd();
    });
    // The fragment after # belongs to the client alone and must not appear in the request.
    auto link = makeLink(server.url("/pelix-remote/ws?x=1&batch=1#ignored"));
    link->start();
    ASSERT_TRUE(seen.waitUntil([&] { return !target.empty(); }));
    EXPECT_EQ(target, "/pelix-remote/ws?x=1&batch=1");
    EXPECT_EQ(host, "127.0.0.1:" + std::to_string(server.port()));

    auto bare = makeLink("ws://127.0.0.1:" + std::to_string(server.port()));
    // The first script has already stored its values, so clearing makes the next wait respond to
    // the second connection.
    target.clear();
    bare->start();
    ASSERT_TRUE(seen.waitUntil([&] { return !target.empty(); }));
    EXPECT_EQ(target, "/");
}

TEST_F(WebSocketLinkTest, LargeMessagesAndPingsGoOutOneAtATime) {
    Signal serverSide;
    std::vector<size_t> sizes;
    int pings = 0;
    TestServer server([&](Peer& peer) {
        peer.accept();
        for (int i = 0; i < 4; ++i) {
            auto [text, binary] = peer.read();
            serverSide.update([&] {
                sizes.push_back(text.size());
                // Pings are handled during reads, so one sent before the 10-byte message is
                // counted by the time that message is returned.
                pings = peer.pings;
            });
        }
        peer.drainUntilEnd();
    });
    auto link = makeLink(server.url());
    link->start();
    ASSERT_TRUE(reports.waitForCount(1));
    // Writes made back to back from two threads: each thread's own order holds.
    std::thread other([&] {
        link->send(Bytes(700'000, 1));
        link->ping();
        link->send(Bytes(10, 2));
    });
    link->send(Bytes(300'000, 3));
    link->send(Bytes(20, 4));
    other.join();
    ASSERT_TRUE(serverSide.waitUntil([&] { return sizes.size() == 4; }));
    // The four sizes differ, so each identifies its message and its place in the order of arrival.
    // Order between the two threads is left open.
    auto at = [&](size_t n) { return std::find(sizes.begin(), sizes.end(), n) - sizes.begin(); };
    EXPECT_LT(at(700'000), at(10));
    EXPECT_LT(at(300'000), at(20));
    EXPECT_EQ(pings, 1);
}

struct EndingCase {
    const char* name;
    std::function<void(Peer&)> script;
    bool opens;
    // Only the beginning of the reason after "close:", since the rest can be text from the system.
    std::string reasonStart;
};
void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

class WebSocketLinkEnding : public WebSocketLinkTest, public testing::WithParamInterface<EndingCase> {};

TEST_P(WebSocketLinkEnding, ReportsOneCloseWithReason) {
    const auto& c = GetParam();
    TestServer server(c.script);
    WebSocketSettings settings;
    // Short, so that the case where the server stays silent ends quickly.
    settings.connectTimeout = 500ms;
    auto link = makeLink(server.url(), settings);
    link->start();
    const size_t expected = c.opens ? 2 : 1;
    ASSERT_TRUE(reports.waitForCount(expected));
    // Whatever the platform does afterwards, nothing more is reported.
    ASSERT_TRUE(server.ended.waitUntil([&] { return server.endedCount >= 1; }));
    // The script has ended, which for the idle ones means the link really closed its connection.
    // Passing through the queue then lets any surplus report appear before the count is checked.
    settle();
    auto events = reports.snapshot();
    ASSERT_EQ(events.size(), expected) << testing::PrintToString(events);
    if (c.opens) {
        EXPECT_EQ(events[0], "open");
    }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(events.back().rfind("close:" + c.reasonStart, 0), 0u) << events.back();
    EXPECT_TRUE(link->finished());
    EXPECT_FALSE(reports.offQueue);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, WebSocketLinkEnding,
    testing::Values(
        EndingCase{"ServerClosesWithFrame",
                   [](Peer& p) {
                       p.accept();
                       p.closeWithFrame();
                       p.drainUntilEnd();
                   },
                   true, "máy chủ đóng kết nối"},
        EndingCase{"ServerClosesWithFrameButKeepsConnection",
                   [](Peer& p) {
                       p.accept();
                       // 0x88 is a final frame with opcode 8, then comes the length 2, and 0x03E8
                       // is 1000. Sent raw because closeWithFrame would also wait for the reply
                       // and end the connection, while here the link has to finish on the frame
                       // alone.
                       p.writeRaw(std::string("\x88\x02\x03\xE8", 4));  // close frame, code 1000
                       p.idle();
                   },
                   true, "máy chủ đóng kết nối"},
        EndingCase{"ServerDropsConnection",
                   [](Peer& p) {
                       p.accept();
                       p.drop();
                   },
                   true, "kết nối kết thúc"},
        EndingCase{"MessageAboveOneMebibyte",
                   [](Peer& p) {
                       p.accept();
                       // One byte past the limit, 1,048,577; the next case sends exactly 1,048,576
                       // and must get through to a normal close.
                       p.write(std::string(1024 * 1024 + 1, 'x'), true);
                       p.drainUntilEnd();
                   },
                   true, "nhận lỗi "},
        EndingCase{"MessageOfExactlyOneMebibyteThenClose",
                   [](Peer& p) {
                       p.accept();
                       p.write(std::string(1024 * 1024, 'x'), false);  // text: ignored, but allowed
                       p.closeWithFrame();
                       p.drainUntilEnd();
                   },
                   true, "máy chủ đóng kết nối"},
        EndingCase{"UpgradeRefused", [](Peer& p) { p.refuse(http::status::not_found); }, false,
                   "lỗi máy chủ không nhận kết nối WebSocket (HTTP 404)"},
        EndingCase{"ServerNeverAnswers", [](Peer& p) { p.idle(); }, false, "lỗi quá thời gian kết nối"}),
    [](const testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

TEST_F(WebSocketLinkTest, UnreachableOrInvalidDestinationsEndBeforeOpening) {
    uint16_t freePort;
    {
        // The acceptor closes with this scope, leaving a port where nothing listens and a
        // connection is refused.
        asio::io_context io;
        tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        freePort = probe.local_endpoint().port();
    }
    // The last five addresses must be rejected as text: no host, no scheme, port 0, and a space or
    // line break that would break up the request line.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ws://127.0.0.1:" + std::to_string(freePort) + "/", "close:chưa có đường mạng: máy chủ từ chối kết nối"},
        {"ws://no-such-host.invalid/", "close:chưa có đường mạng: "},
        {"ws://", "close:lỗi địa chỉ WebSocket không hợp lệ"},
        {"127.0.0.1:44165", "close:lỗi địa chỉ WebSocket không hợp lệ"},
        {"ws://127.0.0.1:0/", "close:lỗi địa chỉ WebSocket không hợp lệ"},
        {"ws://127.0.0.1:1/a b", "close:lỗi địa chỉ WebSocket không hợp lệ"},
        {"ws://127.0.0.1:1/a\r\nX-Injected: 1", "close:lỗi địa chỉ WebSocket không hợp lệ"},
    };
    for (const auto& [url, reason] : cases) {
        SCOPED_TRACE(url);
        LinkReports own;
        auto link = std::make_shared<WebSocketLink>(url, queue);
        own.attach(*link, queue);
        link->start();
        ASSERT_TRUE(own.waitForCount(1));
        settle();
        auto events = own.snapshot();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].rfind(reason, 0), 0u) << events[0];
    }
}

TEST_F(WebSocketLinkTest, OwnerShutDownSilencesTheLink) {
    // The server keeps talking until its writes fail because the client has gone.
    auto chatty = [](Peer& p) {
        p.accept();
        // Ends by the exception from write once the connection is gone.
        for (;;) {
            p.write("tick", true);
            std::this_thread::sleep_for(5ms);
        }
    };
    // Two ways to stop: an explicit cancel, and dropping the test's reference to the link. Neither
    // may lead to a close report.
    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "released" : "cancelled");
        TestServer server(chatty);
        LinkReports own;
        auto link = std::make_shared<WebSocketLink>(server.url(), queue);
        own.attach(*link, queue);
        link->start();
        ASSERT_TRUE(own.waitForCount(3));  // open and a few ticks
        if (release) {
            link.reset();
        } else {
            link->cancel();
            link->send(bytesOf("after cancel"));
            EXPECT_TRUE(link->finished());
        }
        // The marker is added from the queue itself, so reports that ran earlier stand before it
        // and any that run later would follow it and fail the check on the last event.
        queue.sync([&] { own.signal.update([&] { own.events.push_back("shut"); }); });
        ASSERT_TRUE(server.ended.waitUntil([&] { return server.endedCount == 1; }));
        settle();
        auto events = own.snapshot();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), "shut") << "reported after shut-down: " << testing::PrintToString(events);
        EXPECT_EQ(std::count(events.begin(), events.end(), "open"), 1);
    }
}

TEST_F(WebSocketLinkTest, CancelWhileConnectingReportsNothing) {
    Signal serverSide;
    bool served = false;
    TestServer server([&](Peer& p) {
        serverSide.update([&] { served = true; });
        p.idle();  // never answers the upgrade
    });
    auto link = makeLink(server.url());
    link->start();
    // The script has started but the upgrade stays unanswered, so the cancel falls between
    // connecting and opening.
    ASSERT_TRUE(serverSide.waitUntil([&] { return served; }));
    link->cancel();
    ASSERT_TRUE(server.ended.waitUntil([&] { return server.endedCount == 1; }));
    settle();
    EXPECT_TRUE(reports.snapshot().empty());
}

// ---------------------------------------------------------------------------------------------
// TLS: a self-signed certificate for "localhost", made here.

struct TestCertificate {
    std::string pemFile;
    std::unique_ptr<asio::ssl::context> serverContext;
};

TestCertificate makeCertificate() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour ago until a day ahead, which tolerates small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same name, which together with signing by its own key makes the
    // certificate self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,keyCertSign,digitalSignature"},
                              std::pair{NID_subject_alt_name, "DNS:localhost"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        // The certificate stores a copy, so the extension is freed here.
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signed last, because the signature covers everything set above.
    X509_sign(cert.get(), key.get(), EVP_sha256());

    TestCertificate out;
    // The process id keeps test processes running at the same time from overwriting each other's
    // file.
    out.pemFile = testing::TempDir() + "pelix_ws_test_ca_" + std::to_string(::getpid()) + ".pem";
    FILE* f = std::fopen(out.pemFile.c_str(), "w");
    PEM_write_X509(f, cert.get());
    std::fclose(f);

    out.serverContext = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    // The context takes its own references to certificate and key, so both may be released when
    // this function returns.
    SSL_CTX_use_certificate(out.serverContext->native_handle(), cert.get());
    SSL_CTX_use_PrivateKey(out.serverContext->native_handle(), key.get());
    return out;
}

struct TlsCase {
    const char* name;
    const char* host;
    bool withCA;
    std::string expectedFirst;
};
void PrintTo(const TlsCase& c, std::ostream* out) { *out << c.name; }

class WebSocketLinkTls : public WebSocketLinkTest, public testing::WithParamInterface<TlsCase> {
protected:
    // Made once and shared by all cases of the suite; the tear-down removes the file and the
    // object.
    static void SetUpTestSuite() { certificate = new TestCertificate(makeCertificate()); }
    static void TearDownTestSuite() {
        std::filesystem::remove(certificate->pemFile);
        delete certificate;
    }
    static inline TestCertificate* certificate = nullptr;
};

TEST_P(WebSocketLinkTls, VerifiesChainAndName) {
    const auto& c = GetParam();
    Signal serverSide;
    // Differs from the empty string, which would mean that the client sent no server name.
    std::string serverName = "(none)";
    std::vector<std::string> received;
    TestServer server(
        [&](Peer& p) {
            // When the link rejects the certificate, this throws and the rest of the script is
            // skipped.
            p.accept();
            serverSide.update([&] { serverName = p.serverName; });
            p.write("secure", true);
            for (int i = 0; i < 2; ++i) {
                auto message = p.read().first;
                serverSide.update([&] { received.push_back(message); });
            }
            p.drainUntilEnd();
        },
        certificate->serverContext.get());
    WebSocketSettings settings;
    if (c.withCA) settings.extraCAFile = certificate->pemFile;
    auto link = makeLink(std::string("wss://") + c.host + ":" + std::to_string(server.port()) + "/ws", settings);
    link->start();
    ASSERT_TRUE(reports.waitForCount(1));
    auto first = reports.snapshot()[0];
    EXPECT_EQ(first.rfind(c.expectedFirst, 0), 0u) << first;
    if (c.expectedFirst == "open") {
        ASSERT_TRUE(reports.waitForCount(2));
        EXPECT_EQ(reports.snapshot()[1], "msg:secure");
        ASSERT_TRUE(serverSide.waitUntil([&] { return serverName != "(none)"; }));
        EXPECT_EQ(serverName, "localhost");
        // Through TLS too, a large message arrives whole and in order with a small one.
        const std::string large(300'000, 'x');
        link->send(bytesOf(large));
        link->send(bytesOf("after"));
        ASSERT_TRUE(serverSide.waitUntil([&] { return received.size() == 2; }));
        EXPECT_EQ(received, (std::vector<std::string>{large, "after"}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, WebSocketLinkTls,
    testing::Values(TlsCase{"TrustedCertificateAndMatchingName", "localhost", true, "open"},
                    TlsCase{"UnknownAuthority", "localhost", false,
                            "close:lỗi chứng chỉ của máy chủ không đáng tin: self-signed certificate"},
                    TlsCase{"NameNotInCertificate", "127.0.0.1", true,
                            "close:lỗi chứng chỉ của máy chủ không đáng tin: IP address mismatch"}),
    [](const testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.name); });

TEST_F(WebSocketLinkTest, UnreadableCAFileEndsTheLink) {
    WebSocketSettings settings;
    // The expected reason names the certificate store, not a failed connection, so no server is
    // needed behind the address.
    settings.extraCAFile = testing::TempDir() + "pelix_missing_ca.pem";
    auto link = makeLink("wss://localhost:1/", settings);
    link->start();
    ASSERT_TRUE(reports.waitForCount(1));
    EXPECT_EQ(reports.snapshot()[0].rfind("close:lỗi không nạp được kho chứng chỉ", 0), 0u) << reports.snapshot()[0];
}

}  // namespace
}  // namespace pelix
