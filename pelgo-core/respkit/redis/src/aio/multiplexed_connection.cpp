#include "aio/multiplexed_connection.hpp"

#include <system_error>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>

#include "aio/deadline.hpp"
#include "aio/recycle.hpp"
#include "aio/task.hpp"

namespace redis::aio {

namespace {

// After a failure that means the server is gone, RESP3 owners get one Disconnection notice.
void notice_disconnect(const MultiplexedConnection& conn, const RespError& e) {
  if (conn.protocol == RespProtocol::RESP2 || !is_disconnect_error(e)) return;
  forward_push_message(conn.push_manager, RespValue(Push{PushKind{PushKindTag::Disconnection, {}}, {}}));
}

}  // namespace

void install_push_sender(const PushManager& pm, PushSender sender) {
  pm.slot_->store(std::make_shared<PushSender>(std::move(sender)));
}

bool has_push_sender(const PushManager& pm) { return pm.slot_->load() != nullptr; }

void forward_push_message(const PushManager& pm, const RespValue& value) {
  const Push* push = value.get_if<Push>();
  if (!push) return;
  std::shared_ptr<PushSender> current = pm.slot_->load();
  if (!current) return;
  PushInfo info;
  info.kind = push->kind;
  info.data.reserve(push->data.size());
  for (const RespValue& v : push->data) info.data.push_back(clone_value(v));
  if (current->try_send(info)) return;
  // The owner's receiver is gone. Keep a sender installed since the load.
  std::shared_ptr<PushSender> expected = current;
  pm.slot_->compare_exchange_strong(expected, nullptr);
}

RespError fatal_receive_error() {
  return RespError::with_detail(RespErrorKind::FatalReceiveError, "Failed to receive a response due to a fatal error",
                                "channel closed");
}

RespError send_failed_error(QueuedRequest refused) {
  { QueuedRequest dropped = std::move(refused); }
  return RespError::with_detail(RespErrorKind::FatalSendError, "Failed to send the request to the server",
                                "channel closed");
}

bool is_stream_closed(const MultiplexedConnection& conn) {
  return conn.stream_closed && conn.stream_closed->load(std::memory_order_relaxed);
}

bool is_disconnect_error(const RespError& e) {
  switch (e.form()) {
    case RespError::Form::Described:
    case RespError::Form::DescribedWithDetail:
      return e.kind() == RespErrorKind::FatalSendError || e.kind() == RespErrorKind::FatalReceiveError;
    case RespError::Form::Extension:
      return false;
    case RespError::Form::Io: {
      static const std::error_code EOF_ERROR = boost::system::error_code(boost::asio::error::eof);
      static const std::error_code RESET = boost::system::error_code(boost::asio::error::connection_reset);
      static const std::error_code PIPE = boost::system::error_code(boost::asio::error::broken_pipe);
      const std::error_code ec = e.io_error();
      return ec == std::errc::connection_reset || ec == std::errc::broken_pipe || ec == EOF_ERROR || ec == RESET ||
             ec == PIPE;
    }
  }
  return false;
}

namespace {

using Reply = RespResult<RespValue>;

// The caller's side of one request. It lives in the frame of `exchange`: a request costs that
// frame and no timer of its own. The frame is kept small (the steps are plain functions) so
// that the coroutine allocator can recycle it.
struct Exchange {
  QueuedRequest req;
  OneShotReceiver<Reply> rx;
  detail::Waiter waiter;
  DeadlineQueue::Entry deadline;
};

// Fills in the request and its reply channel (in a plain function: its temporaries stay out of
// the coroutine frame).
void start_exchange(Exchange& x, std::string bytes, std::optional<size_t> expected_replies, bool is_transaction,
                    std::optional<SubscriptionRequest> subscription) {
  auto [tx, rx] = make_oneshot<Reply>();
  x.req = QueuedRequest{std::move(bytes), std::move(tx), expected_replies, is_transaction, subscription};
  x.rx = std::move(rx);
}

// A sender waiting for room in the request channel. Once the channel takes its request it
// goes straight on to wait for the reply, without being woken in between: on a busy
// connection most senders wait for room, and each wake costs a trip through the event loop.
struct ParkedSend : RequestChannel::SendWaiter {
  ParkedSend(const MultiplexedConnection& c, Exchange& e) : SendWaiter(e.req), conn(c), x(e) { on_taken = &taken_hook; }
  static bool taken_hook(RequestChannel::SendWaiter& base) {
    auto& self = static_cast<ParkedSend&>(base);
    if (!self.conn.request_deadlines || self.x.rx.is_settled() || !self.handler) return false;
    self.x.rx.repark(self);
    self.conn.request_deadlines->add(self.x.deadline, self, self.conn.response_timeout, self.handler->get_executor());
    self.waits_for_reply = true;
    return true;
  }
  const MultiplexedConnection& conn;
  Exchange& x;
  bool waits_for_reply = false;  // the wait that ended was the reply's
};

// Where a request stands: `queued` still has its reply to wait for, `answered` waited for it
// already (from the wait for room).
enum class Queued : uint8_t { queued, full, refused, answered };

Queued queue_request(const MultiplexedConnection& conn, QueuedRequest& req) {
  auto q = conn.request_sender.try_send(req);
  if (q) return Queued::queued;
  return q.error() == TrySendError::closed ? Queued::refused : Queued::full;
}

Queued after_room_wait(const ParkedSend& p) {
  if (!p.taken) return Queued::refused;
  return p.waits_for_reply ? Queued::answered : Queued::queued;
}

Reply settle(const MultiplexedConnection& conn, Exchange& x, detail::Wake wake) {
  if (conn.request_deadlines) conn.request_deadlines->remove(x.deadline);
  if (Reply* arrived = x.rx.arrived()) return std::move(*arrived);
  auto reply = x.rx.settle(wake);
  if (reply) return std::move(*reply);
  if (reply.error() == RecvError::timed_out) return fail(timed_out_error());
  return fail(fatal_receive_error());
}

Reply finish(const MultiplexedConnection& conn, Exchange& x, Queued q, detail::Wake wake) {
  if (q == Queued::refused) return fail(send_failed_error(std::move(x.req)));
  return settle(conn, x, wake);
}

}  // namespace

namespace {

// The whole of one request: `prepare` builds it in this frame, so that a request costs this
// one frame and nothing is moved into it first.
template <class Prepare>
asio::awaitable<Reply> exchange(const MultiplexedConnection& conn, Prepare prepare, bool notice) {
  Exchange x;
  prepare(x);
  detail::Wake wake = detail::Wake::woken;
  Queued q = queue_request(conn, x.req);
  if (q == Queued::full) {
    // Waiting for room is not limited by the response timeout.
    ParkedSend pending(conn, x);
    co_await conn.request_sender.park_send(pending);
    wake = pending.wake;
    q = after_room_wait(pending);
  }
  if (q == Queued::queued && !x.rx.is_settled()) {
    if (conn.request_deadlines) {
      conn.request_deadlines->add(x.deadline, x.waiter, conn.response_timeout, co_await asio::this_coro::executor);
      co_await x.rx.park(x.waiter);
      wake = x.waiter.wake;
    } else {
      wake = co_await x.rx.park_until(x.waiter, deadline_after(conn.response_timeout));
    }
  }
  Reply reply = finish(conn, x, q, wake);
  if (notice && !reply) notice_disconnect(conn, reply.error());
  co_return reply;
}

struct PreparedBytes {
  std::string bytes;
  std::optional<size_t> expected_replies;
  bool is_transaction;
  std::optional<SubscriptionRequest> subscription;
  void operator()(Exchange& x) { start_exchange(x, std::move(bytes), expected_replies, is_transaction, subscription); }
};

struct EncodedCommand {
  const Cmd& cmd;
  void operator()(Exchange& x) const {
    start_exchange(x, detail::BufferPool::take(), std::nullopt, false, subscription_request_of(cmd));
    encode_command(x.req.request_bytes, cmd, cmd.cursor.value_or(0));
  }
};

}  // namespace

asio::awaitable<RespResult<RespValue>> send_and_await_reply(const MultiplexedConnection& conn, std::string bytes,
                                                            std::optional<size_t> expected_replies, bool is_transaction,
                                                            std::optional<SubscriptionRequest> subscription) {
  return exchange(conn, PreparedBytes{std::move(bytes), expected_replies, is_transaction, subscription}, false);
}

asio::awaitable<RespResult<RespValue>> send_packed_command(const MultiplexedConnection& conn, const Cmd& cmd) {
  return exchange(conn, EncodedCommand{cmd}, true);
}

asio::awaitable<RespResult<ValueList>> send_packed_commands(const MultiplexedConnection& conn,
                                                            const CommandPipeline& pipeline, size_t offset,
                                                            size_t count) {
  // A request that expects no reply would take the next one of somebody else.
  if (offset + count == 0) co_return ValueList{};
  std::string bytes = detail::BufferPool::take();
  encode_pipeline(bytes, pipeline.commands, pipeline.is_transaction);
  auto result = co_await send_and_await_reply(conn, std::move(bytes), offset + count, pipeline.is_transaction);
  if (!result) {
    notice_disconnect(conn, result.error());
    co_return fail(std::move(result.error()));
  }
  co_return replies_after(std::move(*result), offset);
}

asio::awaitable<RespResult<void>> query_command(const MultiplexedConnection& conn, const Cmd& cmd) {
  auto r = co_await send_packed_command(conn, cmd);
  if (!r) co_return fail(std::move(r.error()));
  co_return RespResult<void>{};
}

}  // namespace redis::aio
