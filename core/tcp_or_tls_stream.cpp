/*
 * Lets the same calling code run over plain TCP or TLS. The constructor chooses the layer, tls_
 * when a TLS context is given and plain_ otherwise, and each operation then branches on whether
 * tls_ is set. The free functions at the end are the hooks through which Beast closes or tears
 * down a stream type it doesn't know.
 */
#include "core/tcp_or_tls_stream.h"

#include <boost/asio/post.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace pelix {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

TcpOrTlsStream::TcpOrTlsStream(const executor_type& executor) : plain_(std::in_place, executor) {}

TcpOrTlsStream::TcpOrTlsStream(tcp::socket socket) : plain_(std::in_place, std::move(socket)) {}

TcpOrTlsStream::TcpOrTlsStream(const executor_type& executor, asio::ssl::context& tls)
    : tls_(std::make_unique<TlsLayer>(executor, tls)) {}

TcpOrTlsStream::TcpOrTlsStream(tcp::socket socket, asio::ssl::context& tls)
    : tls_(std::make_unique<TlsLayer>(std::move(socket), tls)) {}

TcpOrTlsStream::~TcpOrTlsStream() = default;

// The TLS layer lives on the heap and keeps its address in a move. The source of a moved TLS
// stream is left with neither layer, so it must not be used again.
TcpOrTlsStream::TcpOrTlsStream(TcpOrTlsStream&&) noexcept = default;

beast::tcp_stream& TcpOrTlsStream::tcp() { return tls_ ? tls_->next_layer() : *plain_; }

void TcpOrTlsStream::asyncHandshake(asio::ssl::stream_base::handshake_type type, DoneHandler handler) {
    if (!tls_) {
        // Plain TCP has nothing to negotiate, but success is still posted, so the handler never
        // runs inside this call and callers see the same order as with TLS.
        asio::post(get_executor(), [handler = std::move(handler)]() mutable { handler(beast::error_code()); });
        return;
    }
    tls_->async_handshake(type, [handler = std::move(handler)](const beast::error_code& ec) mutable { handler(ec); });
}

void TcpOrTlsStream::readSome(asio::mutable_buffer buffer, IoHandler handler) {
    // The handler is moved into the lambda, which is mutable so that the handler can be called as
    // a non-const object.
    auto done = [handler = std::move(handler)](const beast::error_code& ec, std::size_t n) mutable { handler(ec, n); };
    if (tls_) {
        tls_->async_read_some(buffer, std::move(done));
    } else {
        plain_->async_read_some(buffer, std::move(done));
    }
}

// May write fewer bytes than the buffers hold; the count given to the handler tells the caller
// where to go on.
void TcpOrTlsStream::writeSome(const WriteBuffers& buffers, IoHandler handler) {
    auto done = [handler = std::move(handler)](const beast::error_code& ec, std::size_t n) mutable { handler(ec, n); };
    if (tls_) {
        tls_->async_write_some(buffers, std::move(done));
    } else {
        plain_->async_write_some(buffers, std::move(done));
    }
}

void TcpOrTlsStream::teardown(beast::role_type role, beast::error_code& ec) {
    using beast::websocket::teardown;
    // The using-declaration hides the member of the same name, so these calls reach Beast's
    // overloads.
    if (tls_) {
        teardown(role, *tls_, ec);
    } else {
        teardown(role, plain_->socket(), ec);
    }
}

void TcpOrTlsStream::asyncTeardown(beast::role_type role, DoneHandler handler) {
    using beast::websocket::async_teardown;
    auto done = [handler = std::move(handler)](const beast::error_code& ec) mutable { handler(ec); };
    if (tls_) {
        async_teardown(role, *tls_, std::move(done));
    } else {
        async_teardown(role, *plain_, std::move(done));
    }
}

// Beast finds this by argument-dependent lookup, so it must stay in the stream's namespace. A
// close error is dropped because the stream is finished either way.
void beast_close_socket(TcpOrTlsStream& stream) {
    beast::error_code ignored;
    stream.socket().close(ignored);
}

void teardown(beast::role_type role, TcpOrTlsStream& stream, beast::error_code& ec) { stream.teardown(role, ec); }

}  // namespace pelix
