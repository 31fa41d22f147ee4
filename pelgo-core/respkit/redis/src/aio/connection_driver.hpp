// The task that owns one connection's socket: it writes queued requests in batches, reads and
// decodes replies, carries out what the pairing rule (reply_pairing.hpp) says of each, and
// reports the end of the reply stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "aio/disconnect_notifier.hpp"
#include "aio/multiplexed_connection.hpp"
#include "aio/stream.hpp"
#include "aio/task.hpp"
#include "parser.hpp"
#include "reply_pairing.hpp"
#include "ring.hpp"
#include "types.hpp"

namespace redis::aio {

// Bytes gathered before a write when more requests are waiting.
inline constexpr size_t WRITE_BATCH_BYTES = 8192;
inline constexpr size_t INITIAL_BUFFER_BYTES = 8192;

class ConnectionDriver {
 public:
  ConnectionDriver(StreamPtr stream, RequestChannel::Receiver requests, PushManagerHolder push_manager_holder,
                   std::shared_ptr<std::atomic<bool>> stream_closed,
                   std::unique_ptr<DisconnectNotifier> disconnect_notifier);
  ~ConnectionDriver();
  ConnectionDriver(const ConnectionDriver&) = delete;
  ConnectionDriver& operator=(const ConnectionDriver&) = delete;

  // Delivers one decoded item (a value, or an error of the parser or the socket) by the
  // pairing rule.
  void dispatch_reply(RespResult<RespValue> item);
  size_t in_flight_count() const { return pairing_.waiting(); }

 private:
  friend asio::awaitable<void> run_connection_driver(std::unique_ptr<ConnectionDriver> driver);

  enum class End { none, stream_ended, write_failed, handles_dropped };

  asio::awaitable<void> run();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> read_loop();
  // Takes the request's bytes and reply sender; the rest of `req` is left to its owner.
  void accept(QueuedRequest& req);
  void stop(End why);
  bool close_condition() const { return closing_ && pairing_.waiting() == 0; }
  // The oldest request whose caller still waits for its reply.
  ReplySender* first_waiting_caller();

  StreamPtr byte_stream_;
  std::string write_buffer_;
  std::unique_ptr<char[]> read_buffer_;
  size_t read_capacity_ = 0;
  size_t read_start_ = 0;
  size_t read_end_ = 0;
  ReplyParserState decoder_state_;
  RequestChannel::Receiver request_receiver_;
  ReplyPairing pairing_;
  // The reply senders of the requests `pairing_` waits for, oldest first.
  redis::Ring<ReplySender> in_flight_;
  PushManagerHolder push_manager_holder_;
  std::shared_ptr<std::atomic<bool>> stream_closed_;
  std::unique_ptr<DisconnectNotifier> disconnect_notifier_;
  bool closing_ = false;
  End end_ = End::none;
  bool ended_ = false;
  TaskHandle writer_;
};

// The driver's whole life; ends when the connection is finished.
asio::awaitable<void> run_connection_driver(std::unique_ptr<ConnectionDriver> driver);

// What set-up decides about a new connection.
struct MultiplexedConnectionParams {
  std::optional<std::chrono::nanoseconds> response_timeout;  // 2 s when none
  RespProtocol protocol = RespProtocol::RESP2;
  int64_t db = 0;
  std::optional<std::string> password;
  std::optional<PushSender> push_sender;
  std::unique_ptr<DisconnectNotifier> disconnect_notifier;
};

struct MultiplexedConnectionParts {
  MultiplexedConnection connection;
  std::unique_ptr<ConnectionDriver> driver;
};

// A handle and its driver over `stream`. The driver forwards push messages through an empty
// push manager until `use_connection_push_manager` points it at the handle's own.
MultiplexedConnectionParts new_multiplexed_connection(StreamPtr stream, MultiplexedConnectionParams params);
void use_connection_push_manager(const MultiplexedConnection& conn);

}  // namespace redis::aio
