/*
 * Runs one WebSocket client connection on a serial queue and turns its events into the link's
 * callbacks. WebSocketLink takes calls from other threads and posts them to the queue; Connection
 * owns the socket and goes through lookup, TCP connect, optional TLS handshake and upgrade, then
 * keeps one read and at most one write outstanding. Completion handlers check stopped_, because
 * they may still run after shutdown(). They hold the connection strongly while the connection
 * holds the link weakly, so the link can be released mid-operation. A reported ending goes through
 * finish(), which closes the socket before the reason is handed over.
 */
#include "core/net/web_socket_link.h"

#include "core/net/tcp_or_tls_stream.h"
#include "core/net/web_socket_url.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <deque>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace pelix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kLargestMessage = 1024 * 1024;
// Idle time before the first TCP keep-alive probe. Linux waits two hours by default, far too long
// to notice a path that has silently died.
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kTrafficClass = 0x88;  // interactive video: DSCP AF41

// Failures before the link is ready that mean the machine has no way to the service yet.
bool meansNoPath(const error_code& ec) {
    return ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
           ec == asio::error::no_data || ec == asio::error::no_recovery ||
           ec == asio::error::connection_refused || ec == asio::error::network_unreachable ||
           ec == asio::error::network_down || ec == asio::error::host_unreachable;
}

// The text becomes part of the onClose reason; callers put the prefix in front. A code without a
// case of its own falls back to the library's message.
std::string describe(const error_code& ec) {
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
        ec == asio::error::no_data || ec == asio::error::no_recovery) {
        return "không tìm thấy tên máy chủ";
    }
    if (ec == asio::error::connection_refused) return "máy chủ từ chối kết nối";
    if (ec == asio::error::network_unreachable || ec == asio::error::network_down) return "không tới được mạng";
    if (ec == asio::error::host_unreachable) return "không tới được máy chủ";
    if (ec == asio::error::timed_out) return "quá thời gian chờ";
    if (ec == asio::error::connection_reset) return "kết nối bị ngắt đột ngột";
    if (ec == websocket::error::message_too_big) return "tin nhắn lớn hơn 1 MiB";
    return ec.message();
}

// Failures are ignored because the connection works without these options. IPv4 and IPv6 take the
// traffic class through different socket options, so the family is read from the local endpoint,
// which is known only once the socket is connected.
void setTransportOptions(tcp::socket& socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int fd = socket.native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof kKeepAliveIdleSeconds);
    const bool v6 = socket.local_endpoint(ignored).address().is_v6();
    if (v6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &kTrafficClass, sizeof kTrafficClass);
    } else {
        ::setsockopt(fd, IPPROTO_IP, IP_TOS, &kTrafficClass, sizeof kTrafficClass);
    }
}

}  // namespace

// The queue-bound half of a link: the socket and everything it touches. Every member runs on the
// queue. Pending operations keep it alive, so the link itself may go away at any time; it then
// reports nothing more.
class WebSocketLink::Connection : public std::enable_shared_from_this<Connection> {
public:
    // Runs inside the WebSocketLink constructor, on the caller's thread and before any report may
    // be made. A URL that did not parse or a certificate store that did not load is therefore only
    // kept here, and start() reports it on the queue.
    Connection(asio::io_context& io, std::optional<WebSocketURL> destination, const WebSocketSettings& settings)
        : destination_(std::move(destination)), timeout_(settings.connectTimeout), resolver_(io), deadline_(io) {
        if (destination_ && destination_->tls) {
            tls_.emplace(asio::ssl::context::tls_client);
            error_code ec;
            tls_->set_default_verify_paths(ec);
            // Skipped when the system store failed, so that ec still holds the first error.
            if (!ec && !settings.extraCAFile.empty()) tls_->load_verify_file(settings.extraCAFile, ec);
            if (ec) setupError_ = "không nạp được kho chứng chỉ: " + ec.message();
            tls_->set_verify_mode(asio::ssl::verify_peer);
            ws_.emplace(TcpOrTlsStream(io.get_executor(), *tls_));
        } else {
            // An unparsed destination gets a plain stream too. It never connects, but shutdown()
            // reaches through ws_ without testing it, so ws_ must be filled in either case.
            ws_.emplace(TcpOrTlsStream(io.get_executor()));
        }
    }

    void start(std::weak_ptr<WebSocketLink> link) {
        // Stored before the checks below, since finish() finds the link through it. stopped_ is
        // already true here when cancel() was posted ahead of start().
        link_ = std::move(link);
        if (stopped_) return;
        if (!destination_) return finish("lỗi địa chỉ WebSocket không hợp lệ");
        if (!setupError_.empty()) return finish("lỗi " + setupError_);

        auto self = shared_from_this();
        // One timer spans lookup, connect, TLS and upgrade. Cancelling it cannot recall a
        // completion already queued, so the handler tests open_ as well as ec and does not end a
        // link that has just become ready.
        deadline_.expires_after(timeout_);
        deadline_.async_wait([self](const error_code& ec) {
            if (ec || self->stopped_ || self->open_) return;
            self->finish("lỗi quá thời gian kết nối");
        });
        resolver_.async_resolve(destination_->host, destination_->port,
                                [self](const error_code& ec, const tcp::resolver::results_type& results) {
                                    self->resolved(ec, results);
                                });
    }

    void enqueue(std::optional<Bytes> messageOrPing) {
        if (stopped_ || writeFailed_) return;
        if (messageOrPing) {
            // The limit covers waiting messages, not the one being written. With 8,388,000 bytes
            // waiting, a message of 600 still fits under 8,388,608, while one of 1,000 would make
            // 8,389,000 and is dropped.
            if (outboxBytes_ + messageOrPing->size() > kMaxQueuedBytes) return;
            outboxBytes_ += messageOrPing->size();
        }
        outbox_.push_back(std::move(messageOrPing));
        pump();
    }

    // Closes the socket without a WebSocket close frame; later calls return at once. stopped_ is
    // set first so that handlers of the cancelled operations do nothing. writing_ is left alone
    // because a write in progress may still refer to its bytes; written() releases them.
    void shutdown() {
        if (stopped_) return;
        stopped_ = true;
        outbox_.clear();
        outboxBytes_ = 0;
        deadline_.cancel();
        resolver_.cancel();
        error_code ignored;
        auto& socket = ws_->next_layer().socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

private:
    // The link to report to; none when it is gone or finished, in which case the connection goes
    // down without a word.
    std::shared_ptr<WebSocketLink> reportable() {
        auto link = link_.lock();
        // cancel() sets finished_ at once from its own thread, while the shutdown it posts may
        // still be waiting behind the current handler. Testing finished() here closes that gap.
        if (!link || link->finished()) {
            shutdown();
            return nullptr;
        }
        return link;
    }

    void finish(const std::string& reason) {
        // The socket is down before onClose runs. The locked pointer also keeps the link alive
        // through the callback, even if its owner releases it there.
        shutdown();
        if (auto link = link_.lock()) link->finishWith(reason);
    }

    void failSetUp(const error_code& ec, const std::string& text) {
        // The prefix tells the owner whether the network is missing or something else went wrong:
        // a refused connection gives "chưa có đường mạng: máy chủ từ chối kết nối", a timed-out
        // one "lỗi quá thời gian chờ".
        finish((meansNoPath(ec) ? "chưa có đường mạng: " : "lỗi ") + text);
    }

    void resolved(const error_code& ec, const tcp::resolver::results_type& results) {
        if (stopped_ || !reportable()) return;
        if (ec) return failSetUp(ec, describe(ec));
        auto self = shared_from_this();
        // Tries the resolved addresses in order until one connects; an error arrives only when
        // none did.
        asio::async_connect(ws_->next_layer().socket(), results,
                            [self](const error_code& ec, const tcp::endpoint&) { self->connected(ec); });
    }

    void connected(const error_code& ec) {
        if (stopped_ || !reportable()) return;
        if (ec) return failSetUp(ec, describe(ec));
        setTransportOptions(ws_->next_layer().socket());
        if (auto* tls = ws_->next_layer().tls()) {
            // Must be set before the handshake, which is when the certificate is checked.
            // verify_peer alone would accept a valid chain issued for a different host.
            SSL* ssl = tls->native_handle();
            const std::string& host = destination_->host;
            // The name must match the certificate; an address must appear among its IP entries.
            // Server name indication carries names only.
            bool ok = destination_->hostIsAddress
                          ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                          : SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
            if (!ok) return finish("lỗi không đặt được kiểm tra chứng chỉ cho " + host);
            auto self = shared_from_this();
            ws_->next_layer().asyncHandshake(asio::ssl::stream_base::client,
                                             TcpOrTlsStream::DoneHandler([self](error_code ec) { self->secured(ec); }));
        } else {
            upgrade();
        }
    }

    void secured(const error_code& ec) {
        if (stopped_ || !reportable()) return;
        if (ec) {
            if (auto* tls = ws_->next_layer().tls()) {
                // A rejected certificate surfaces as a general handshake error, so the verify
                // result is read first to name the actual cause. X509_V_OK here means the
                // handshake failed for another reason.
                const long verdict = SSL_get_verify_result(tls->native_handle());
                if (verdict != X509_V_OK) {
                    return finish(std::string("lỗi chứng chỉ của máy chủ không đáng tin: ") +
                                  X509_verify_cert_error_string(verdict));
                }
            }
            return finish("lỗi bắt tay TLS: " + describe(ec));
        }
        upgrade();
    }

    void upgrade() {
        // A larger incoming message makes the read fail with message_too_big, which ends the link.
        // Without auto_fragment each outgoing message leaves as a single frame.
        ws_->read_message_max(kLargestMessage);
        ws_->auto_fragment(false);
        auto self = shared_from_this();
        // response_ is a member because it must last until the handshake completes; upgraded()
        // then takes the HTTP status from it when the service declines.
        ws_->async_handshake(response_, destination_->hostHeader, destination_->target,
                             [self](const error_code& ec) { self->upgraded(ec); });
    }

    void upgraded(const error_code& ec) {
        if (stopped_ || !reportable()) return;
        if (ec) {
            if (ec == websocket::error::upgrade_declined) {
                return finish("lỗi máy chủ không nhận kết nối WebSocket (HTTP " +
                              std::to_string(response_.result_int()) + ")");
            }
            return finish("lỗi " + describe(ec));
        }
        open_ = true;
        deadline_.cancel();
        response_ = {};
        ws_->binary(true);
        // After the service's close frame the reception answers it and then waits for the service
        // to end the TCP connection; one that never does must not keep the link from reporting.
        std::weak_ptr<Connection> weak = shared_from_this();
        // The callback is stored inside ws_, which this connection owns, so a strong pointer would
        // form a cycle and the connection would never be destroyed.
        ws_->control_callback([weak](websocket::frame_type kind, beast::string_view) {
            auto self = weak.lock();
            if (!self || kind != websocket::frame_type::close) return;
            // The connect timer is free once the link is open and is armed again here with the
            // same duration. If the read ends first, received() finishes the link and shutdown()
            // cancels the timer.
            self->deadline_.expires_after(self->timeout_);
            self->deadline_.async_wait([self](const error_code& ec) {
                if (!ec && !self->stopped_) self->finish("máy chủ đóng kết nối");
            });
        });

        if (auto link = reportable()) link->reportOpen();
        // onOpen may have cancelled or released the link, so the state is checked again before any
        // reading starts. pump() then sends what was queued while connecting.
        if (stopped_ || !reportable()) return;
        receive();
        pump();
    }

    void receive() {
        auto self = shared_from_this();
        ws_->async_read(readBuffer_, [self](const error_code& ec, size_t) { self->received(ec); });
    }

    void received(const error_code& ec) {
        if (stopped_) return;
        auto link = reportable();
        if (!link) return;
        if (ec) {
            // closed means the closing handshake was completed; eof or stream_truncated means the
            // TCP or TLS stream stopped without one.
            if (ec == websocket::error::closed) return finish("máy chủ đóng kết nối");
            if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return finish("kết nối kết thúc");
            if (ec == asio::error::operation_aborted) return finish("đã đóng");
            return finish("nhận lỗi " + describe(ec));
        }
        // Text messages and empty ones are discarded, and reading goes on.
        if (ws_->got_binary() && readBuffer_.size() > 0) {
            // flat_buffer keeps its content contiguous, so one pointer and size cover the whole
            // message. It is copied out and the buffer emptied before the callback, leaving the
            // next read to start clean.
            const auto data = readBuffer_.cdata();
            const auto* begin = static_cast<const uint8_t*>(data.data());
            Bytes message(begin, begin + data.size());
            readBuffer_.consume(readBuffer_.size());
            link->reportMessage(std::move(message));
            if (stopped_ || !reportable()) return;
        } else {
            readBuffer_.consume(readBuffer_.size());
        }
        receive();
    }

    // Starts the next write when none is outstanding.
    void pump() {
        // Called after enqueueing, after opening and after each finished write; whichever call
        // finds the way clear starts the next one. Pings take the same path as messages, which
        // keeps them in order.
        if (!open_ || stopped_ || writing_ || outbox_.empty()) return;
        writing_ = std::move(outbox_.front());
        outbox_.pop_front();
        // The bytes move from outbox_ to writing_, which must hold them until written() runs
        // because asio::buffer only refers to them. From here they no longer count against the
        // limit.
        if (*writing_) outboxBytes_ -= (*writing_)->size();
        auto self = shared_from_this();
        if (*writing_) {
            ws_->async_write(asio::buffer(**writing_),
                             [self](const error_code& ec, size_t) { self->written(ec); });
        } else {
            ws_->async_ping({}, [self](const error_code& ec) { self->written(ec); });
        }
    }

    void written(const error_code& ec) {
        // Released first, even after a shutdown: the operation is over and nothing refers to the
        // bytes any more.
        writing_.reset();
        if (stopped_) return;
        if (ec) {
            // The connection is broken; the reading side reports how it ended.
            writeFailed_ = true;
            outbox_.clear();
            outboxBytes_ = 0;
            return;
        }
        pump();
    }

    // Weak because the link owns this connection; a strong pointer back would keep both alive for
    // good.
    std::weak_ptr<WebSocketLink> link_;
    std::optional<WebSocketURL> destination_;
    std::chrono::milliseconds timeout_;
    std::string setupError_;
    std::optional<asio::ssl::context> tls_;  // must outlive ws_
    tcp::resolver resolver_;
    asio::steady_timer deadline_;
    // Optional so that the constructor can build it after tls_, with or without TLS.
    std::optional<websocket::stream<TcpOrTlsStream>> ws_;
    websocket::response_type response_;
    beast::flat_buffer readBuffer_;
    std::deque<std::optional<Bytes>> outbox_;  // none stands for a ping
    size_t outboxBytes_ = 0;                   // of the messages in outbox_
    // Two levels: empty means no write is outstanding, an inner none means a ping is, and
    // otherwise it owns the message being sent.
    std::optional<std::optional<Bytes>> writing_;
    bool open_ = false;
    bool stopped_ = false;
    // Set after a failed write: enqueue() then drops everything, while the read continues until it
    // reports the end.
    bool writeFailed_ = false;
};

WebSocketLink::WebSocketLink(std::string url, SerialQueue& queue, WebSocketSettings settings)
    : url_(std::move(url)), queue_(queue) {
    conn_ = std::make_shared<Connection>(queue_.context(), WebSocketURL::parse(url_), settings);
}

WebSocketLink::~WebSocketLink() {
    // The socket may only be touched on the queue, so closing is posted. The captured pointer
    // keeps the connection alive until then, after this object is gone.
    asio::post(queue_.context(), [conn = conn_] { conn->shutdown(); });
}

void WebSocketLink::start() {
    std::weak_ptr<WebSocketLink> self = weak_from_this();
    // Without a shared owner the weak pointer would be empty and every report would be lost
    // silently, so this is refused before started_ is set.
    if (self.expired()) throw std::logic_error("WebSocketLink must be owned by a std::shared_ptr");
    if (started_.exchange(true)) return;
    asio::post(queue_.context(), [conn = conn_, self] { conn->start(self); });
}

void WebSocketLink::send(Bytes bytes) {
    asio::post(queue_.context(), [conn = conn_, bytes = std::move(bytes)]() mutable {
        conn->enqueue(std::move(bytes));
    });
}

void WebSocketLink::ping() {
    asio::post(queue_.context(), [conn = conn_] { conn->enqueue(std::nullopt); });
}

void WebSocketLink::cancel() {
    // Set here and not in the posted task, so that reports already waiting on the queue are
    // suppressed too.
    finished_ = true;
    asio::post(queue_.context(), [conn = conn_] { conn->shutdown(); });
}

void WebSocketLink::reportOpen() {
    if (finished_) return;
    // Runs a copy, so a callback that replaces or clears the member does not destroy the function
    // being executed.
    auto callback = onOpen;
    if (callback) callback();
}

void WebSocketLink::reportMessage(Bytes bytes) {
    if (finished_) return;
    auto callback = onMessage;
    if (callback) callback(std::move(bytes));
}

void WebSocketLink::finishWith(const std::string& reason) {
    // The exchange lets only the first ending through, and finished() is already true while
    // onClose runs.
    if (finished_.exchange(true)) return;
    auto callback = onClose;
    if (callback) callback(reason);
}

}  // namespace pelix
