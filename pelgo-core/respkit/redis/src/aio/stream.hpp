// A connected byte stream to one server (TCP, TLS or Unix socket), used by one reader and
// one writer at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <system_error>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

namespace redis::aio {

namespace asio = boost::asio;

class Stream {
 public:
  virtual ~Stream() = default;
  virtual asio::any_io_executor get_executor() = 0;
  // One read of whatever is available (at least one byte unless an error or end of stream).
  virtual asio::awaitable<std::pair<std::error_code, size_t>> read_some(asio::mutable_buffer buf) = 0;
  // Writes every byte or fails.
  virtual asio::awaitable<std::error_code> write_all(asio::const_buffer buf) = 0;
  virtual void close() = 0;
};

using StreamPtr = std::unique_ptr<Stream>;

}  // namespace redis::aio
