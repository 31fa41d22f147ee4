/*
 * Implements the Stream interface over connected sockets, with one template for TCP and Unix
 * sockets and a separate class for TLS. Reads hand back whatever one socket read delivers, while
 * writes finish only when the whole buffer is sent or an error occurs. Plain sockets first try a
 * direct write and wait on the event loop only for the rest. Each stream owns its socket and
 * closes it on destruction.
 */
#include "aio/socket_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace redis::aio {

namespace {

// Makes errors, cancellation included, arrive as the first tuple element instead of as exceptions,
// so the methods can return them as plain values.
constexpr auto TUPLE = asio::as_tuple(asio::use_awaitable);

template <class Socket>
class PlainSocketStream final : public Stream {
 public:
  explicit PlainSocketStream(Socket s) : socket_(std::move(s)) {
    // Lets write_all try the socket directly; async operations are unaffected.
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }
  ~PlainSocketStream() override { close(); }

  asio::any_io_executor get_executor() override { return socket_.get_executor(); }

  asio::awaitable<std::pair<std::error_code, size_t>> read_some(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await socket_.async_read_some(buf, TUPLE);
    co_return std::pair<std::error_code, size_t>{ec, n};
  }

  asio::awaitable<std::error_code> write_all(asio::const_buffer buf) override {
    // The socket almost always has room: writing at once saves a trip through the event loop.
    boost::system::error_code direct;
    const size_t done = socket_.write_some(buf, direct);
    if (!direct && done == buf.size()) co_return std::error_code{};
    // A full socket buffer is no failure: nothing was written, and the asynchronous write below
    // waits for room.
    if (direct && direct != asio::error::would_block && direct != asio::error::try_again) co_return direct;
    // Continues after the bytes already accepted. If 60 of 100 bytes went out directly, the
    // remaining 40 start at offset 60; after would_block the offset is 0.
    auto [ec, n] = co_await asio::async_write(socket_, buf + (direct ? 0 : done), TUPLE);
    (void)n;
    co_return ec;
  }

  // May be called more than once, as the destructor calls it again; an error from closing is
  // dropped.
  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  Socket socket_;
};

class TlsSocketStream final : public Stream {
 public:
  TlsSocketStream(std::unique_ptr<TlsSocket> s, std::shared_ptr<asio::ssl::context> ctx)
      : context_(std::move(ctx)), socket_(std::move(s)) {}
  ~TlsSocketStream() override { close(); }

  asio::any_io_executor get_executor() override { return socket_->get_executor(); }

  asio::awaitable<std::pair<std::error_code, size_t>> read_some(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await socket_->async_read_some(buf, TUPLE);
    // A peer that closes without a close_notify is the ordinary end of a server stream.
    if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
    co_return std::pair<std::error_code, size_t>{ec, n};
  }

  asio::awaitable<std::error_code> write_all(asio::const_buffer buf) override {
    auto [ec, n] = co_await asio::async_write(*socket_, buf, TUPLE);
    (void)n;
    co_return ec;
  }

  void close() override {
    boost::system::error_code ignored;
    // Closes the TCP socket beneath the TLS layer at once, without a TLS shutdown exchange that
    // would have to wait for the peer.
    socket_->lowest_layer().close(ignored);
  }

 private:
  std::shared_ptr<asio::ssl::context> context_;  // declared first: outlives the socket
  std::unique_ptr<TlsSocket> socket_;
};

}  // namespace

StreamPtr make_tcp_stream(TcpSocket socket) {
  return std::make_unique<PlainSocketStream<TcpSocket>>(std::move(socket));
}

StreamPtr make_unix_stream(UnixSocket socket) {
  return std::make_unique<PlainSocketStream<UnixSocket>>(std::move(socket));
}

StreamPtr make_tls_stream(std::unique_ptr<TlsSocket> socket, std::shared_ptr<asio::ssl::context> context) {
  return std::make_unique<TlsSocketStream>(std::move(socket), std::move(context));
}

}  // namespace redis::aio
