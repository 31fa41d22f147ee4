// The handle of one server connection. Copies share the driver's request channel, the push
// manager and the stream-closed flag; each request waits on a one-shot reply channel of its own.
// All copies are used on the executor that runs the connection's driver.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "aio/channel.hpp"
#include "aio/deadline_queue.hpp"
#include "aio/oneshot.hpp"
#include "cmd.hpp"
#include "pipeline.hpp"
#include "reply_pairing.hpp"
#include "types.hpp"

namespace redis::aio {

inline constexpr size_t MUX_REQUEST_CHANNEL_CAPACITY = 50;
inline constexpr std::chrono::nanoseconds DEFAULT_RESPONSE_TIMEOUT = std::chrono::seconds(2);

using ReplySender = OneShotSender<RespResult<RespValue>>;
using PushChannel = BoundedChannel<PushInfo>;  // created with UNBOUNDED
using PushSender = PushChannel::Sender;

// One entry of the request channel.
struct QueuedRequest {
  std::string request_bytes;
  ReplySender reply_sender;
  std::optional<size_t> expected_replies;  // none: a single command
  bool is_transaction = false;
  std::optional<SubscriptionRequest> subscription;
};

using RequestChannel = BoundedChannel<QueuedRequest>;

// The sender slot for push messages. Copies share the slot, so installing a sender through
// one copy redirects all of them.
class PushManager {
 public:
  PushManager() : slot_(std::make_shared<std::atomic<std::shared_ptr<PushSender>>>()) {}

 private:
  friend void install_push_sender(const PushManager& pm, PushSender sender);
  friend void forward_push_message(const PushManager& pm, const RespValue& value);
  friend bool has_push_sender(const PushManager& pm);
  std::shared_ptr<std::atomic<std::shared_ptr<PushSender>>> slot_;
};

// The driver's reference to the connection's push manager, replaceable while it runs.
using PushManagerHolder = std::shared_ptr<std::atomic<std::shared_ptr<const PushManager>>>;

void install_push_sender(const PushManager& pm, PushSender sender);
// Hands a deep copy of a Push value to the owner, if a sender is installed. When the owner's
// receiver is gone the slot is emptied, unless another sender was installed meanwhile.
void forward_push_message(const PushManager& pm, const RespValue& value);
bool has_push_sender(const PushManager& pm);

struct MultiplexedConnection {
  RequestChannel::Sender request_sender;
  PushManagerHolder driver_push_manager;
  std::shared_ptr<std::atomic<bool>> stream_closed;
  std::chrono::nanoseconds response_timeout = DEFAULT_RESPONSE_TIMEOUT;
  RespProtocol protocol = RespProtocol::RESP2;
  PushManager push_manager;
  int64_t db = 0;
  std::optional<std::string> availability_zone;
  std::optional<std::string> password;
  // The shared timer of every request's response time-out; a handle without it (made by hand)
  // times each request with a timer of its own.
  std::shared_ptr<DeadlineQueue> request_deadlines;
};

// The connection's handle and arguments are referenced until the returned awaitable finishes.
asio::awaitable<RespResult<RespValue>> send_packed_command(const MultiplexedConnection& conn, const Cmd& cmd);
asio::awaitable<RespResult<ValueList>> send_packed_commands(const MultiplexedConnection& conn,
                                                            const CommandPipeline& pipeline, size_t offset,
                                                            size_t count);
asio::awaitable<RespResult<RespValue>> send_and_await_reply(const MultiplexedConnection& conn, std::string bytes,
                                                            std::optional<size_t> expected_replies, bool is_transaction,
                                                            std::optional<SubscriptionRequest> subscription = {});
asio::awaitable<RespResult<void>> query_command(const MultiplexedConnection& conn, const Cmd& cmd);

RespError send_failed_error(QueuedRequest refused);
RespError fatal_receive_error();

bool is_stream_closed(const MultiplexedConnection& conn);
bool is_disconnect_error(const RespError& e);

}  // namespace redis::aio
