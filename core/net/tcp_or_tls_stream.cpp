/*
 * Routes each stream operation to either a bare TCP stream or a TLS layer over one. The
 * constructors fill exactly one of plain_ and tls_, and every branch tests tls_ to tell which.
 * Reads, writes and teardown arrive from the header's templates with their handlers already
 * erased, so the bodies here exist once for both kinds.
 */
#include "core/net/tcp_or_tls_stream.h"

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

// Moving from a TLS stream leaves both members empty, so the source must not be used afterwards:
// tcp() would dereference an empty optional.
TcpOrTlsStream::TcpOrTlsStream(TcpOrTlsStream&&) noexcept = default;

beast::tcp_stream& TcpOrTlsStream::tcp() { return tls_ ? tls_->next_layer() : *plain_; }

void TcpOrTlsStream::asyncHandshake(asio::ssl::stream_base::handshake_type type, DoneHandler handler) {
    tls_->async_handshake(type, std::move(handler));
}

void TcpOrTlsStream::readSome(asio::mutable_buffer buffer, IoHandler handler) {
    if (tls_) {
        tls_->async_read_some(buffer, std::move(handler));
    } else {
        plain_->async_read_some(buffer, std::move(handler));
    }
}

void TcpOrTlsStream::writeSome(const WriteBuffers& buffers, IoHandler handler) {
    if (tls_) {
        tls_->async_write_some(buffers, std::move(handler));
    } else {
        plain_->async_write_some(buffers, std::move(handler));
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
    if (tls_) {
        async_teardown(role, *tls_, std::move(handler));
    } else {
        async_teardown(role, *plain_, std::move(handler));
    }
}

void beast_close_socket(TcpOrTlsStream& stream) {
    // Passing an error code selects the close() that does not throw; the connection is being
    // abandoned, so its result is dropped.
    beast::error_code ignored;
    stream.socket().close(ignored);
}

void teardown(beast::role_type role, TcpOrTlsStream& stream, beast::error_code& ec) { stream.teardown(role, ec); }

}  // namespace pelix
