#pragma once

// For the files that run HTTP and WebSocket over a connection; it brings in Beast's streams.
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace pelix {

// A completion handler behind a fixed type: the operations it is passed to are compiled once,
// whatever composed operation waits for them.
template <class... Args>
class ErasedHandler {
public:
    template <class Handler>
    explicit ErasedHandler(Handler handler) : call_(std::make_unique<Holder<Handler>>(std::move(handler))) {}

    // Calls the handler once; it may start the next operation, which brings a handler of its own.
    void operator()(Args... args) {
        auto call = std::move(call_);
        call->invoke(args...);
    }

private:
    struct Call {
        virtual ~Call() = default;
        virtual void invoke(Args... args) = 0;
    };
    template <class Handler>
    struct Holder final : Call {
        explicit Holder(Handler h) : handler(std::move(h)) {}
        void invoke(Args... args) override { std::move(handler)(args...); }
        Handler handler;
    };
    std::unique_ptr<Call> call_;
};

// A TCP connection that is plain or carries TLS, decided when it is made. HTTP and WebSocket run
// over it as over any stream, and are compiled once for both kinds: every operation reaches the
// socket and the TLS layer through fixed buffer and handler types.
class TcpOrTlsStream {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;
    using TlsLayer = boost::beast::ssl_stream<boost::beast::tcp_stream>;
    using IoHandler = ErasedHandler<boost::beast::error_code, std::size_t>;
    using DoneHandler = ErasedHandler<boost::beast::error_code>;

    // Up to this many buffers go out in one write; a write may send less than it is given.
    static constexpr std::size_t kGather = 16;
    struct WriteBuffers {
        std::array<boost::asio::const_buffer, kGather> items;
        std::size_t count = 0;
        const boost::asio::const_buffer* begin() const { return items.data(); }
        const boost::asio::const_buffer* end() const { return items.data() + count; }
    };

    // Plain TCP, unconnected or accepted.
    explicit TcpOrTlsStream(const executor_type& executor);
    explicit TcpOrTlsStream(boost::asio::ip::tcp::socket socket);
    // TLS over TCP, unconnected or accepted; the context outlives the stream.
    TcpOrTlsStream(const executor_type& executor, boost::asio::ssl::context& tls);
    TcpOrTlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls);
    ~TcpOrTlsStream();
    TcpOrTlsStream(TcpOrTlsStream&&) noexcept;

    executor_type get_executor() { return tcp().get_executor(); }
    boost::beast::tcp_stream& tcp();
    boost::asio::ip::tcp::socket& socket() { return tcp().socket(); }
    TlsLayer* tls() { return tls_.get(); }

    // The TLS handshake; on a TLS connection only.
    void asyncHandshake(boost::asio::ssl::stream_base::handshake_type type, DoneHandler handler);

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& b) {
                readSome(firstBuffer(b), IoHandler(std::move(handler)));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) { writeSome(gather(b), IoHandler(std::move(handler))); },
            token, buffers);
    }

    // The WebSocket close: TLS's close_notify where there is TLS, then the TCP side as the role asks.
    void teardown(boost::beast::role_type role, boost::beast::error_code& ec);
    void asyncTeardown(boost::beast::role_type role, DoneHandler handler);

    // Closes the socket at once (a WebSocket time-out).
    friend void beast_close_socket(TcpOrTlsStream& stream);

private:
    // Reads into the first buffer that has room: a read may fill less than it is given.
    void readSome(boost::asio::mutable_buffer buffer, IoHandler handler);
    void writeSome(const WriteBuffers& buffers, IoHandler handler);

    template <class MutableBuffers>
    static boost::asio::mutable_buffer firstBuffer(const MutableBuffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            boost::asio::mutable_buffer b(*it);
            if (b.size() > 0) return b;
        }
        return {};
    }

    template <class ConstBuffers>
    static WriteBuffers gather(const ConstBuffers& buffers) {
        WriteBuffers out;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && out.count < kGather; ++it) {
            boost::asio::const_buffer b(*it);
            if (b.size() > 0) out.items[out.count++] = b;
        }
        return out;
    }

    std::optional<boost::beast::tcp_stream> plain_;
    std::unique_ptr<TlsLayer> tls_;
};

void teardown(boost::beast::role_type role, TcpOrTlsStream& stream, boost::beast::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, TcpOrTlsStream& stream, Handler&& handler) {
    stream.asyncTeardown(role, TcpOrTlsStream::DoneHandler(std::forward<Handler>(handler)));
}

}  // namespace pelix
