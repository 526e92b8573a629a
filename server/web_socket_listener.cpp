/*
 * Accepts TCP connections, takes each through an optional TLS handshake and the HTTP upgrade, then
 * passes whole binary messages to the owner's callbacks and queues outgoing ones. The listener
 * owns a hub with the connections, limits, callbacks and byte totals; connections refer to it
 * weakly, so their handlers may run after it is gone. A connection counts as pending for its
 * address and has its own queue limit until the callbacks report a registered machine on it. Its
 * end goes through finish(), which gives back its share of the hub's totals exactly once.
 */
#include "server/web_socket_listener.h"

#include "core/net/tcp_or_tls_stream.h"
#include "core/support/log.h"
#include "core/wire/service_messages.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <deque>
#include <unordered_map>
#include <vector>

namespace pelix {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A longer request header makes the parser fail, which ends the connection before the upgrade.
constexpr uint32_t kRequestHeaderLimit = 8 * 1024;
constexpr size_t kLoggedTargetLength = 200;
constexpr size_t kReadPiece = 16 * 1024;

// Whether the request target's query holds the item batch=1.
bool wantsBatch(std::string_view target) {
    // For "/x?a=1&batch=1" the loop compares "a=1", then "batch=1", and answers true. Whole items
    // are compared, so "batch=10" does not match.
    size_t q = target.find('?');
    if (q == std::string_view::npos) return false;
    std::string_view query = target.substr(q + 1);
    if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    while (!query.empty()) {
        size_t amp = query.find('&');
        // For the last item amp is npos, which substr takes as the rest of the query.
        std::string_view item = query.substr(0, amp);
        if (item == "batch=1") return true;
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

std::string reasonFor(const beast::error_code& ec) {
    if (ec == websocket::error::closed) return "máy khách đóng kết nối";
    if (ec == beast::error::timeout) return "quá thời gian chờ";
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return "kết nối bị cắt";
    return ec.message();
}

}  // namespace

// What the hub and the listener need of a connection, apart from its stream. Ownership is shared,
// so handlers still pending can keep a connection alive after the hub has erased it.
class WebSocketListener::Connection : public std::enable_shared_from_this<Connection> {
public:
    virtual ~Connection() = default;
    virtual void start() = 0;
    virtual void send(Bytes message) = 0;
    virtual void closeGracefully() = 0;
    virtual void abort() = 0;
    // Ends the connection at once for falling behind: the bytes waiting for all connections
    // together went past the limit and this one had the most.
    virtual void cutSlowReader() = 0;
    virtual size_t queuedBytes() const = 0;
};

// State common to the listener and its connections. heldBytes and queuedBytes are sums of the
// connections' own counts, so both sides must change together, which hold() and account() see to.
struct WebSocketListener::Hub {
    Callbacks callbacks;
    Limits limits;
    // Every connection from its acceptance (before the upgrade too) until it ends.
    std::map<uint64_t, std::shared_ptr<Connection>> connections;
    // Connections not yet seen carrying a registered machine, by source IPv4 address.
    std::unordered_map<uint32_t, size_t> pendingByAddress;
    size_t heldBytes = 0;
    size_t queuedBytes = 0;  // outgoing bytes not yet written, over all connections
    uint64_t nextId = 1;
    Counters counters;
    // The counters' total at the last summary line; 0 means that none has been logged yet.
    uint64_t countersLogged = 0;
    std::chrono::steady_clock::time_point summaryAt{};

    // Without an isRegistered callback every connection counts as registered, which turns the
    // registration timeout off.
    bool registered(uint64_t id) const { return !callbacks.isRegistered || callbacks.isRegistered(id); }
    void releasePending(uint32_t address) {
        auto it = pendingByAddress.find(address);
        // An entry goes when its count reaches 0, so the map holds only addresses with pending
        // connections.
        if (it != pendingByAddress.end() && --it->second == 0) pendingByAddress.erase(it);
    }
    // Closes the connections with the most bytes waiting until the total fits. A scan over the
    // connections, made only when the limit is passed, which closes one at least.
    void shedSlowReaders() {
        while (queuedBytes > limits.maxTotalQueuedBytes) {
            // A shared pointer, because cutting the connection erases it from the map that is
            // being searched. The cut also takes its bytes off the total, so each round of the
            // loop makes progress.
            std::shared_ptr<Connection> slowest;
            for (const auto& [id, connection] : connections) {
                if (!slowest || connection->queuedBytes() > slowest->queuedBytes()) slowest = connection;
            }
            if (!slowest || slowest->queuedBytes() == 0) return;
            ++counters.closedOverQueued;
            slowest->cutSlowReader();
        }
    }
};

namespace {

// One connection from acceptance to its end. Pending reads, writes and handshakes each hold a
// shared pointer to it, so buffers they use stay alive until their handlers have run.
class WsConnection final : public WebSocketListener::Connection {
public:
    WsConnection(uint64_t id, IPv4Endpoint peer, std::weak_ptr<WebSocketListener::Hub> hub, asio::io_context& io,
                 TcpOrTlsStream stream)
        : id_(id), peer_(peer), hub_(std::move(hub)), registerCheck_(io), ws_(std::move(stream)) {}

    void start() override {
        armRegisterCheck();
        beast::error_code ignored;
        // Turns off the delay that TCP may add to gather small writes. A failure here is ignored,
        // since the connection works without the option.
        ws_.next_layer().socket().set_option(tcp::no_delay(true), ignored);
        if (ws_.next_layer().tls()) {
            ws_.next_layer().tcp().expires_after(handshakeTimeout());
            ws_.next_layer().asyncHandshake(asio::ssl::stream_base::server,
                                            TcpOrTlsStream::DoneHandler([self = self()](const beast::error_code& ec) {
                                                if (ec) return self->finish("TLS: " + reasonFor(ec));
                                                self->readRequest();
                                            }));
        } else {
            readRequest();
        }
    }

    void send(Bytes message) override {
        // Messages for a connection that is not open yet, or is already ending, are dropped
        // without a report.
        if (!opened_ || finished_ || closing_) return;
        size_t limit = vouched_ ? WebSocketListener::kMaxQueuedBytes : WebSocketListener::kMaxPendingQueuedBytes;
        // A message that does not fit is dropped whole and the connection stays open. Just the
        // first drop is logged, and only for a vouched connection, so a slow reader cannot fill
        // the log.
        if (queuedBytes_ + message.size() > limit) {
            if (dropped_++ == 0 && vouched_) {
                Log::warn("WebSocket #" + std::to_string(id_) + ": máy khách đọc chậm, bỏ bớt tin");
            }
            return;
        }
        auto hub = hub_.lock();
        if (!hub) return;
        account(*hub, message.size(), 0);
        queue_.push_back(std::move(message));
        // While a write is running the message just waits: the write's handler calls writeNext(),
        // which picks up the queue.
        if (!writing_) writeNext();
        // Comes last, because the connection that is cut may be this one.
        hub->shedSlowReaders();
    }

    size_t queuedBytes() const override { return queuedBytes_; }

    void cutSlowReader() override {
        Log::warn("WebSocket #" + std::to_string(id_) + " từ " + peer_.description() +
                  ": máy khách đọc quá chậm, đóng kết nối");
        finish("máy khách đọc quá chậm");
    }

    void closeGracefully() override {
        if (finished_ || closing_) return;
        // Before the upgrade is complete there is no WebSocket to send a close frame on, so the
        // socket is closed directly.
        if (!opened_) return finish("dịch vụ dừng");
        closing_ = true;
        // A read or write may still be pending beside the close. Whichever handler reports the end
        // first calls finish(), and later calls do nothing.
        ws_.async_close(websocket::close_code::going_away,
                        [self = self()](const beast::error_code&) { self->finish("dịch vụ dừng"); });
    }

    void abort() override { finish("dịch vụ dừng"); }

private:
    std::shared_ptr<WsConnection> self() { return std::static_pointer_cast<WsConnection>(shared_from_this()); }

    std::chrono::milliseconds handshakeTimeout() const {
        auto hub = hub_.lock();
        return hub ? hub->limits.handshakeTimeout : WebSocketListener::Limits{}.handshakeTimeout;
    }

    void readRequest() {
        // This deadline also covers the plain HTTP answer in upgrade(), as only the WebSocket path
        // lifts it.
        ws_.next_layer().tcp().expires_after(handshakeTimeout());
        // A parser serves for one message and has no reset, hence the optional that is filled
        // here.
        parser_.emplace();
        parser_->header_limit(kRequestHeaderLimit);
        // With empty_body, a request that carries a body is an error.
        http::async_read(ws_.next_layer(), buffer_, *parser_, [self = self()](const beast::error_code& ec, size_t) {
            if (ec) return self->finish("yêu cầu HTTP: " + reasonFor(ec));
            self->upgrade();
        });
    }

    void upgrade() {
        auto request = parser_->release();
        std::string target(request.target());
        // Looked up before the target is shortened for the log, so that a late batch=1 is still
        // found.
        batch_ = wantsBatch(target);
        if (target.size() > kLoggedTargetLength) target.resize(kLoggedTargetLength);
        if (!websocket::is_upgrade(request)) {
            Log::info("Kết nối #" + std::to_string(id_) + " từ " + peer_.description() + " không xin WebSocket (" +
                      escapeControl(target) + ")");
            // Shared with the handler, because async_write only refers to the response and it must
            // live until it has been written.
            auto response =
                std::make_shared<http::response<http::string_body>>(http::status::upgrade_required, request.version());
            response->set(http::field::connection, "close");
            response->set(http::field::upgrade, "websocket");
            response->set(http::field::content_type, "text/plain; charset=utf-8");
            response->body() = "pelix-rendezvous: chỉ nhận kết nối WebSocket\n";
            response->prepare_payload();
            http::async_write(ws_.next_layer(), *response, [self = self(), response](const beast::error_code&, size_t) {
                self->finish("không phải WebSocket");
            });
            return;
        }
        // The WebSocket stream has timeouts of its own, and Beast requires the TCP stream's timer
        // to be off before they take over.
        ws_.next_layer().tcp().expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = handshakeTimeout();
        auto hub = hub_.lock();
        timeouts.idle_timeout = hub ? hub->limits.idleTimeout : WebSocketListener::Limits{}.idleTimeout;
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        // A message above this size fails the read, which finishes the connection.
        ws_.read_message_max(WebSocketListener::kMaxMessageSize);
        ws_.binary(true);
        ws_.async_accept(request, [self = self(), target](const beast::error_code& ec) {
            if (ec) return self->finish("bắt tay WebSocket: " + reasonFor(ec));
            self->opened_ = true;
            // Said at debug level only: anyone may open connections; the service logs the
            // machine that registers on one.
            Log::debug([&] {
                return "WebSocket #" + std::to_string(self->id_) + " mở từ " + self->peer_.description() + " (" +
                       escapeControl(target) + (self->batch_ ? ", gộp tin" : "") + ")";
            });
            // Called with opened_ already set, so the callback can send on the connection at once.
            // finish() reports onClose only for opened connections, so a connection that failed
            // earlier causes neither call.
            if (auto hub = self->hub_.lock(); hub && hub->callbacks.onOpen)
                hub->callbacks.onOpen(self->id_, self->peer_);
            self->read();
        });
    }

    // Reads in pieces, so that the bytes of unfinished messages are counted against the limit for
    // all connections as they arrive.
    void read() {
        ws_.async_read_some(readBuffer_, kReadPiece, [self = self()](const beast::error_code& ec, size_t) {
            if (ec) return self->finish(reasonFor(ec));
            if (self->finished_) return;
            auto hub = self->hub_.lock();
            if (!hub) return;
            // The buffer keeps the earlier pieces of the message, so this is its whole size so far
            // and not just the new piece.
            self->hold(*hub, self->readBuffer_.size());
            if (!self->ws_.is_message_done()) {
                // Tested only for an unfinished message: a finished one is handed over and its
                // bytes are released just below. The connection that closes is the one whose piece
                // arrived past the limit, not necessarily the one holding the most.
                if (hub->heldBytes > WebSocketListener::kMaxHeldBytes) {
                    ++hub->counters.closedOverHeld;
                    return self->finish("quá nhiều dữ liệu chờ");
                }
                return self->read();
            }
            // Text messages and empty ones are ignored, and the connection stays open.
            if (self->ws_.got_binary() && self->readBuffer_.size() > 0 && hub->callbacks.onMessage) {
                auto data = self->readBuffer_.cdata();
                hub->callbacks.onMessage(self->id_, self->peer_,
                                         ByteView(static_cast<const uint8_t*>(data.data()), data.size()));
            }
            // The callback may have ended this connection, for example when an answer made the hub
            // cut it as the slowest reader.
            if (self->finished_) return;
            // Asked right after the message, since that may have been the one that registered the
            // machine; the connection then gets its new queue limit without waiting for the timer.
            if (!self->vouched_ && hub->registered(self->id_)) self->vouch(*hub);
            // Ends the life of the bytes shown to onMessage, so the callback must copy what it
            // keeps.
            self->readBuffer_.consume(self->readBuffer_.size());
            self->hold(*hub, 0);
            self->read();
        });
    }

    void hold(WebSocketListener::Hub& hub, size_t bytes) {
        // Replaces this connection's old share with the new one: going from 16384 to 32768 held
        // bytes adds 16384 to the total, and a call with 0 takes the share out.
        hub.heldBytes = hub.heldBytes - held_ + bytes;
        held_ = bytes;
    }

    // Bytes waiting to be written, here and in the hub's total: from the moment a message is
    // queued until its write round has written it.
    void account(WebSocketListener::Hub& hub, size_t added, size_t written) {
        queuedBytes_ = queuedBytes_ + added - written;
        hub.queuedBytes = hub.queuedBytes + added - written;
    }

    // Closes the connection unless a registered machine uses it, now and every Limits::registerTimeout.
    void armRegisterCheck() {
        auto hub = hub_.lock();
        if (!hub) return;
        registerCheck_.expires_after(hub->limits.registerTimeout);
        // The timer holds a weak pointer, so a connection that has otherwise ended is not kept
        // alive until the check is due.
        registerCheck_.async_wait([weak = std::weak_ptr<WsConnection>(self())](const beast::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self || self->finished_) return;
            auto hub = self->hub_.lock();
            if (!hub) return;
            // Applies to vouched connections too: one whose machine has since moved or been
            // forgotten is closed at the next check.
            if (!hub->registered(self->id_)) {
                ++hub->counters.closedUnregistered;
                return self->finish("không đăng ký máy nào");
            }
            // Catches a registration that no message on this connection has brought to light
            // since.
            if (!self->vouched_) self->vouch(*hub);
            self->armRegisterCheck();
        });
    }

    // A registered machine uses the connection: it no longer counts against its address's limit.
    void vouch(WebSocketListener::Hub& hub) {
        // Set together with the release below: finish() releases the address's place only while
        // this is false, so the place is given back once. It is not reset if the machine leaves
        // later.
        vouched_ = true;
        hub.releasePending(peer_.ip);
        Log::info("WebSocket #" + std::to_string(id_) + " từ " + peer_.description() + " mang máy đã đăng ký");
    }

    // Writes one message at a time, as Beast allows no second write while one is running. A round
    // takes everything queued so far; what arrives meanwhile waits for the next round, which is
    // what gives batching something to pack.
    void writeNext() {
        if (finished_) return;
        if (outIndex_ >= outgoing_.size()) {
            outgoing_.clear();
            outIndex_ = 0;
            if (queue_.empty()) {
                writing_ = false;
                return;
            }
            std::vector<Bytes> taken(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
            queue_.clear();
            size_t before = 0;
            for (const auto& m : taken) before += m.size();
            // Packed only for clients that asked for it in the request target; a lone message goes
            // out as it is.
            outgoing_ = batch_ && taken.size() > 1 ? Batch::pack(std::move(taken)) : std::move(taken);
            // Packing adds the records' length fields: count what is really to be written.
            size_t after = 0;
            for (const auto& m : outgoing_) after += m.size();
            // If 300 waiting bytes became 310 when packed, this adds 310 and subtracts 300, so
            // that the sizes subtracted after each write bring the count back to exactly 0.
            if (auto hub = hub_.lock()) account(*hub, after, before);
        }
        writing_ = true;
        // The buffer refers to the message inside outgoing_, which must therefore stay unchanged
        // until the handler has run.
        ws_.async_write(asio::buffer(outgoing_[outIndex_]), [self = self()](const beast::error_code& ec, size_t) {
            if (ec) return self->finish(reasonFor(ec));
            if (self->finished_) return;  // its bytes left the count when it finished
            if (auto hub = self->hub_.lock()) self->account(*hub, 0, self->outgoing_[self->outIndex_].size());
            ++self->outIndex_;
            self->writeNext();
        });
    }

    // The one place where a connection ends, whatever the cause. Handlers still pending may call
    // it again, and the flag makes those calls return at once.
    void finish(const std::string& reason) {
        if (finished_) return;
        finished_ = true;
        // Erasing the hub's entry may drop the last other reference, and the members are still
        // used after it.
        auto keep = self();
        beast::error_code ignored;
        registerCheck_.cancel();
        ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
        // Closing the socket makes pending operations complete with an error, and their handlers
        // then let go of the connection.
        ws_.next_layer().socket().close(ignored);
        if (auto hub = hub_.lock()) {
            hold(*hub, 0);
            // Takes off everything still counted, including a message being written, which is why
            // the write handler must not subtract again.
            account(*hub, 0, queuedBytes_);
            // outgoing_ is left alone here, because a write that has not completed may still refer
            // to it.
            queue_.clear();
            hub->connections.erase(id_);
            if (!vouched_) {
                hub->releasePending(peer_.ip);
                ++hub->counters.endedUnregistered;
            }
            if (opened_) {
                if (vouched_) {
                    Log::info("WebSocket #" + std::to_string(id_) + " đóng: " + reason);
                } else {
                    Log::debug([&] { return "WebSocket #" + std::to_string(id_) + " đóng: " + reason; });
                }
                // Comes after the hub's entry and byte counts are gone, so the callback sees the
                // totals without this connection.
                if (hub->callbacks.onClose) hub->callbacks.onClose(id_, reason);
            }
        }
    }

    uint64_t id_;
    IPv4Endpoint peer_;
    std::weak_ptr<WebSocketListener::Hub> hub_;
    asio::steady_timer registerCheck_;
    websocket::stream<TcpOrTlsStream> ws_;
    // Holds the bytes of the HTTP request; readBuffer_ serves the WebSocket messages after the
    // upgrade.
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    beast::flat_buffer readBuffer_;

    bool opened_ = false;
    bool closing_ = false;
    bool finished_ = false;
    bool batch_ = false;
    bool vouched_ = false;  // a registered machine has been seen on it
    size_t held_ = 0;       // bytes of the unfinished incoming message, counted in the hub

    // Messages waiting for the next write round. queuedBytes_ covers these and the unwritten part
    // of outgoing_.
    std::deque<Bytes> queue_;
    size_t queuedBytes_ = 0;
    std::vector<Bytes> outgoing_;  // what the current write round sends, packed
    size_t outIndex_ = 0;
    bool writing_ = false;
    uint64_t dropped_ = 0;
};

}  // namespace

// Opening, binding and listening throw on failure. A null tls context means plain TCP, and
// connections are taken only after start().
WebSocketListener::WebSocketListener(asio::io_context& io, uint32_t bindIp, uint16_t port,
                                     std::shared_ptr<asio::ssl::context> tls, Limits limits)
    : io_(io), acceptor_(io), retry_(io), tls_(std::move(tls)), hub_(std::make_shared<Hub>()) {
    hub_->limits = limits;
    tcp::endpoint endpoint(asio::ip::address_v4(bindIp), port);
    acceptor_.open(endpoint.protocol());
    // Lets a restarted service bind while connections of the previous run still linger in
    // TIME_WAIT.
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
}

WebSocketListener::~WebSocketListener() { close(); }

void WebSocketListener::start(Callbacks callbacks) {
    hub_->callbacks = std::move(callbacks);
    accept();
}

void WebSocketListener::accept() {
    acceptor_.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
        // The error comes first in the test, so an accept cancelled by the acceptor's destruction
        // returns without touching this object.
        if (ec == asio::error::operation_aborted || closed_) return;
        if (ec) {
            // Out of descriptors and the like: wait a little instead of spinning on the error.
            Log::warn("WebSocket: không nhận được kết nối: " + ec.message());
            retry_.expires_after(std::chrono::milliseconds(100));
            retry_.async_wait([this](const beast::error_code& waitError) {
                if (waitError != asio::error::operation_aborted && !closed_) accept();
            });
            return;
        }
        beast::error_code peerError;
        auto remote = socket.remote_endpoint(peerError);
        IPv4Endpoint peer;
        // A peer whose address cannot be read, or is not IPv4, keeps the default endpoint, so all
        // such peers share one pending count.
        if (!peerError && remote.address().is_v4()) {
            peer = IPv4Endpoint{remote.address().to_v4().to_uint(), remote.port()};
        }
        // The lookup creates a missing entry with count 0, which the refusal below must erase
        // again so that refused addresses leave nothing behind.
        size_t& pending = hub_->pendingByAddress[peer.ip];
        if (hub_->connections.size() >= hub_->limits.maxConnections || pending >= kMaxPendingPerAddress) {
            // When both limits are reached, the refusal is counted under the address.
            ++(pending >= kMaxPendingPerAddress ? hub_->counters.refusedOverAddress : hub_->counters.refusedOverTotal);
            if (pending == 0) hub_->pendingByAddress.erase(peer.ip);
            beast::error_code ignored;
            socket.close(ignored);
            accept();
            return;
        }
        // Counted and entered in the hub before start(), because finish() gives back both the
        // place and the entry.
        ++pending;
        uint64_t id = hub_->nextId++;
        auto connection = std::make_shared<WsConnection>(
            id, peer, hub_, io_, tls_ ? TcpOrTlsStream(std::move(socket), *tls_) : TcpOrTlsStream(std::move(socket)));
        hub_->connections.emplace(id, connection);
        connection->start();
        accept();
    });
}

void WebSocketListener::send(uint64_t connection, Bytes message) {
    // A connection may have ended before its answer is ready; the message is then dropped without
    // a report.
    auto it = hub_->connections.find(connection);
    if (it != hub_->connections.end()) it->second->send(std::move(message));
}

// Stops accepting and asks each connection to close. Open ones end later, when their close
// handlers run on the io_context; a second call does nothing.
void WebSocketListener::close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    auto connections = hub_->connections;  // closing removes entries
    for (auto& [id, connection] : connections) connection->closeGracefully();
}

void WebSocketListener::abortAll() {
    // A copy, because each abort() erases its connection from the hub's map at once.
    auto connections = hub_->connections;
    for (auto& [id, connection] : connections) connection->abort();
}

size_t WebSocketListener::connectionCount() const { return hub_->connections.size(); }

size_t WebSocketListener::heldBytes() const { return hub_->heldBytes; }

size_t WebSocketListener::queuedBytes() const { return hub_->queuedBytes; }

const WebSocketListener::Limits& WebSocketListener::limits() const { return hub_->limits; }

const WebSocketListener::Counters& WebSocketListener::counters() const { return hub_->counters; }

void WebSocketListener::logSummary() {
    const Counters& c = hub_->counters;
    // Nothing has been counted since the last line, so there is nothing to say.
    if (c.total() == hub_->countersLogged) return;
    auto now = std::chrono::steady_clock::now();
    // The first line comes without delay, later ones at least kSummaryInterval apart. Counts held
    // back here are not lost, as the counters are cumulative and a later call logs them.
    if (hub_->countersLogged != 0 && now - hub_->summaryAt < kSummaryInterval) return;
    hub_->countersLogged = c.total();
    hub_->summaryAt = now;
    Log::info("WebSocket (cộng dồn): kết thúc mà chưa đăng ký=" + std::to_string(c.endedUnregistered) +
              " đóng vì không đăng ký=" + std::to_string(c.closedUnregistered) +
              " từ chối vì quá số kết nối=" + std::to_string(c.refusedOverTotal) +
              " từ chối vì quá số kết nối chờ từ một địa chỉ=" + std::to_string(c.refusedOverAddress) +
              " đóng vì quá nhiều dữ liệu chờ=" + std::to_string(c.closedOverHeld) +
              " đóng vì đọc quá chậm=" + std::to_string(c.closedOverQueued) +
              " đang mở=" + std::to_string(hub_->connections.size()));
}

}  // namespace pelix
