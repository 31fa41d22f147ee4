// Everything the core says on a socket connection is a Response, encoded here and queued on
// the connection's one ResponseWriter, shared by the connection task and its request tasks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "aio/channel.hpp"
#include "aio/notify.hpp"
#include "types.hpp"

namespace pelgo {

namespace asio = boost::asio;

enum class ConstantResponse : int32_t { OK = 0 };
enum class FailureKind : int32_t { Unspecified = 0, ExecAbort = 1, Timeout = 2, Disconnect = 3 };

struct ValueAddress {
  uint64_t address = 0;
};
struct RequestFailure {
  int32_t kind = 0;  // a FailureKind number
  std::string message;
};
struct ClosingError {
  std::string text;
};

struct Response {
  uint32_t callback_index = 0;
  // None: a nil reply.
  std::variant<std::monostate, ValueAddress, ConstantResponse, RequestFailure, ClosingError> value;
  bool is_push = false;
  std::optional<uint64_t> span_address;
};

// Encoded size without the length prefix.
size_t response_size(const Response& r);
// Appends the fields in the order 1, 6, 7, then the value.
void write_response_message(const Response& r, std::string& out);

struct ReadSocketClosed {};
struct UnhandledError {
  redis::RespError error;
};
// Why a connection's reader or writer stopped.
using ClosingReason = std::variant<ReadSocketClosed, UnhandledError>;
std::string fmt_closing_reason(const ClosingReason& r, bool multiline = false);

inline constexpr size_t CLOSING_CHANNEL_CAPACITY = 1;
using ClosingChannel = redis::aio::BoundedChannel<ClosingReason>;

struct ResponseWriter {
  using Socket = asio::local::stream_protocol::socket;

  ResponseWriter(std::shared_ptr<Socket> s, ClosingChannel::Sender closing)
      : socket(std::move(s)), closing_sender(std::move(closing)) {}
  // Values still queued when the writer goes can no longer reach anybody.
  ~ResponseWriter();
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // A reason waits in the closing channel, or its receiver is gone: nobody reads what is
  // written from now on.
  bool connection_over() const { return closing_sender.len() > 0 || closing_sender.is_closed(); }

  std::shared_ptr<Socket> socket;  // shared with the connection's reader
  ClosingChannel::Sender closing_sender;
  bool write_lock = false;     // only ever tried: its holder writes what others append meanwhile
  std::string pending_output;  // whole, length-prefixed Responses not yet written
  // For each Response in `pending_output` that carries a value: where it ends there, and the
  // value's address. A flush that fails frees the values whose Response did not go out whole.
  std::vector<std::pair<size_t, uint64_t>> pending_values;
  // The flush under way (while `write_lock` is held): the bytes it took from `pending_output`,
  // how many of them are written, and their values.
  std::string writing;
  size_t written = 0;
  std::vector<std::pair<size_t, uint64_t>> writing_values;
  bool flush_posted = false;
  uint64_t flushes_ended = 0;
  redis::aio::Event flush_ended;
};

// Appends the Response whole to the pending output; writes nothing. The only error is a Response
// too large to encode (nothing of it is queued).
redis::RespResult<void> queue_response(Response&& r, ResponseWriter& writer);
// Writes the pending output once the tasks running now have queued theirs: one write carries
// the Responses of everything woken together. Nothing to do while a flush is under way.
void post_flush(const std::shared_ptr<ResponseWriter>& writer);
// queue_response and post_flush, for a Response that may carry a value: when the Response cannot
// reach the peer (too large, or the connection is over) the value is freed instead of leaked.
void send_response(Response&& r, const std::shared_ptr<ResponseWriter>& writer);

// Queues the Response and flushes; a task that finds a flush under way returns at once, since
// that flush writes its bytes too. Socket failures go to the closing channel, not to the caller;
// the only error returned is a Response too large to encode.
asio::awaitable<redis::RespResult<void>> write_response(Response r, std::shared_ptr<ResponseWriter> writer);
// Logs `text` at Error under `identifier`, then answers `callback_index` with it as closing error.
asio::awaitable<redis::RespResult<void>> write_closing_error(std::string text, uint32_t callback_index,
                                                             std::shared_ptr<ResponseWriter> writer,
                                                             std::string identifier);

// The FailureKind number a failed request is reported with.
int32_t request_error_type(const redis::RespError& e);

}  // namespace pelgo
