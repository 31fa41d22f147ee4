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
#include "aio/deadline.hpp"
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
  // When set, the driver encodes this command into its write buffer in place of `request_bytes`
  // and takes `subscription` from it. It is read only while the reply's receiver is open: its
  // waiting caller keeps it alive.
  const Cmd* command = nullptr;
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

// A limit of the caller's own on one request (its request timeout), on top of the connection's
// response timeout. `limit` is the duration `at` was made from: waits with the same limit are
// kept in deadline order by the connection's queue at no cost.
struct CallerDeadline {
  Clock::time_point at;
  std::chrono::nanoseconds limit;
};

// The caller's side of one request, kept in the caller's own coroutine frame so that a request
// costs no coroutine frame of its own:
//   Exchange x;
//   x.start_command(conn, cmd, deadline);
//   while (x.must_wait()) co_await x.wait();
//   auto reply = x.finish(true);
// `conn` must outlive the exchange. Waits for room in the request channel are bounded only by
// the caller's deadline, the wait for the reply by whichever of the two limits ends first.
class Exchange {
 public:
  Exchange() : wait_(*this) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Queues `cmd`, which the connection's driver encodes straight into its write buffer: `cmd`
  // must stay unchanged while the exchange waits.
  void start_command(const MultiplexedConnection& conn, const Cmd& cmd,
                     std::optional<CallerDeadline> deadline = std::nullopt);
  void start(const MultiplexedConnection& conn, std::string bytes, std::optional<size_t> expected_replies,
             bool is_transaction, std::optional<SubscriptionRequest> subscription = std::nullopt,
             std::optional<CallerDeadline> deadline = std::nullopt);

  // Whether the outcome is still to come; it also takes in how the last wait ended.
  bool must_wait();
  // `co_await` it while must_wait() holds: parks the calling coroutine here.
  auto wait() {
    waiting_ = true;
    if (stage_ == Stage::room) return conn_->request_sender.park_send(wait_);
    return rx_.park(wait_);
  }
  // The outcome. With `notice`, a failure that means the server is gone sends a RESP3 owner one
  // Disconnection push.
  RespResult<RespValue> finish(bool notice);
  // The exchange ended because the caller's deadline passed.
  bool caller_timed_out() const { return timed_out_ && by_caller_; }

 private:
  using Reply = RespResult<RespValue>;
  enum class Stage : uint8_t { idle, refused, room, reply, ended };

  // The exchange's one wait, first for room (when the channel is full), then for the reply. Once
  // the channel takes the request it goes straight on to wait for the reply, without being
  // woken in between: on a busy connection most senders wait for room, and each wake costs a
  // trip through the event loop.
  struct RoomWait : RequestChannel::SendWaiter {
    explicit RoomWait(Exchange& e) : SendWaiter(e.req_), x(e) { on_taken = &taken_hook; }
    static bool taken_hook(RequestChannel::SendWaiter& base);
    Exchange& x;
    bool waits_for_reply = false;  // the wait that ends next is the reply's
  };

  // Queues `req_`, filled but for its reply sender.
  void queue(const MultiplexedConnection& conn, std::optional<CallerDeadline> deadline);
  void limit_reply_wait(detail::Waiter& w);
  void after_wake(detail::Wake wake);

  const MultiplexedConnection* conn_ = nullptr;
  QueuedRequest req_;
  OneShotReceiver<Reply> rx_;
  // One waiter for both stages: the exchange's memory is cold when a request starts, and each
  // line it spans costs a miss.
  RoomWait wait_;
  DeadlineQueue::Entry deadline_;
  std::optional<CallerDeadline> caller_;
  Stage stage_ = Stage::idle;
  detail::Wake wake_ = detail::Wake::woken;
  bool waiting_ = false;
  bool by_caller_ = false;  // the entry in the queue is the caller's deadline
  bool timed_out_ = false;
};

// The connection's handle and arguments are referenced until the returned awaitable finishes.
asio::awaitable<RespResult<RespValue>> send_packed_command(const MultiplexedConnection& conn, const Cmd& cmd);
asio::awaitable<RespResult<ValueList>> send_packed_commands(const MultiplexedConnection& conn,
                                                            const CommandPipeline& pipeline, size_t offset,
                                                            size_t count,
                                                            std::optional<CallerDeadline> deadline = std::nullopt);
asio::awaitable<RespResult<RespValue>> send_and_await_reply(const MultiplexedConnection& conn, std::string bytes,
                                                            std::optional<size_t> expected_replies, bool is_transaction,
                                                            std::optional<SubscriptionRequest> subscription = {});
asio::awaitable<RespResult<void>> query_command(const MultiplexedConnection& conn, const Cmd& cmd);

RespError send_failed_error(QueuedRequest refused);
RespError fatal_receive_error();

bool is_stream_closed(const MultiplexedConnection& conn);
bool is_disconnect_error(const RespError& e);

}  // namespace redis::aio
