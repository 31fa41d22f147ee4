/*
 * Carries one request from its caller to the connection's driver and brings the reply back, with
 * push forwarding and disconnect classification beside it. An Exchange makes a one-shot reply
 * channel, puts the request on the shared channel or waits for room there, then waits for the
 * reply under a time limit. The caller must start it, loop on must_wait() and wait(), and call
 * finish() last. The send functions wrap that loop in a coroutine, and some have finish() report a
 * lost server through the push manager.
 */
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
  // The notice is an ordinary push with no data, so it takes the same path as the server's own
  // pushes and vanishes when no sender is installed.
  forward_push_message(conn.push_manager, RespValue(Push{PushKind{PushKindTag::Disconnection, {}}, {}}));
}

}  // namespace

// The slot is swapped atomically. A forward already under way holds its own reference to the
// previous sender and finishes with that one.
void install_push_sender(const PushManager& pm, PushSender sender) {
  pm.slot_->store(std::make_shared<PushSender>(std::move(sender)));
}

bool has_push_sender(const PushManager& pm) { return pm.slot_->load() != nullptr; }

// Values that are not pushes are ignored. The slot is loaded once, and the reference held here
// keeps that sender alive even if another is installed meanwhile.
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

// Taking the request by value lets it be destroyed, reply sender included, before the error is
// built.
RespError send_failed_error(QueuedRequest refused) {
  { QueuedRequest dropped = std::move(refused); }
  return RespError::with_detail(RespErrorKind::FatalSendError, "Failed to send the request to the server",
                                "channel closed");
}

// A handle made without the flag counts as open. Relaxed order is enough for a caller that wants
// just the flag's value, but it makes no other writes of the driver visible.
bool is_stream_closed(const MultiplexedConnection& conn) {
  return conn.stream_closed && conn.stream_closed->load(std::memory_order_relaxed);
}

// Decides by the error's form: the two fatal channel kinds count, extension errors do not, and an
// I/O error counts when it is a reset, a broken pipe or an end of stream.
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
      // The errc comparisons match by condition, the other three by exact category and value. End
      // of stream has no errc counterpart, so it can match only by its Asio code.
      return ec == std::errc::connection_reset || ec == std::errc::broken_pipe || ec == EOF_ERROR || ec == RESET ||
             ec == PIPE;
    }
  }
  return false;
}

using Reply = RespResult<RespValue>;

void Exchange::start_command(const MultiplexedConnection& conn, const Cmd& cmd,
                             std::optional<CallerDeadline> deadline) {
  // Read by the driver, once: no buffer of its own to fill, hand over and copy again, and the
  // command's memory, often cold by now, is touched only there.
  req_.command = &cmd;
  req_.expected_replies = std::nullopt;
  req_.is_transaction = false;
  req_.subscription = std::nullopt;
  queue(conn, deadline);
}

void Exchange::start(const MultiplexedConnection& conn, std::string bytes, std::optional<size_t> expected_replies,
                     bool is_transaction, std::optional<SubscriptionRequest> subscription,
                     std::optional<CallerDeadline> deadline) {
  // Field by field: a whole new request moved in would write every field twice.
  req_.request_bytes = std::move(bytes);
  // A command pointer left set would make the driver encode that command in place of these bytes.
  req_.command = nullptr;
  req_.expected_replies = expected_replies;
  req_.is_transaction = is_transaction;
  req_.subscription = subscription;
  queue(conn, deadline);
}

// Tries to queue without waiting and sets the stage from the outcome: reply when the channel took
// the request, refused when it is closed, room otherwise. The room wait was built on req_, so the
// request must stay there until the channel takes it.
void Exchange::queue(const MultiplexedConnection& conn, std::optional<CallerDeadline> deadline) {
  conn_ = &conn;
  caller_ = deadline;
  auto [tx, rx] = make_oneshot<Reply>();
  req_.reply_sender = std::move(tx);
  rx_ = std::move(rx);
  auto queued = conn.request_sender.try_send(req_);
  if (queued) {
    stage_ = Stage::reply;
    limit_reply_wait(wait_);
    return;
  }
  if (queued.error() == TrySendError::closed) {
    stage_ = Stage::refused;
    return;
  }
  // Waiting for room is not limited by the response timeout, only by the caller's deadline.
  stage_ = Stage::room;
  // after_wake() tells from these two flags how far the request got, so they must be clear before
  // the coroutine parks.
  wait_.taken = false;
  wait_.waits_for_reply = false;
  if (caller_ && conn.request_deadlines) {
    conn.request_deadlines->add_at(deadline_, wait_, caller_->limit, caller_->at);
    by_caller_ = true;
  }
}

void Exchange::limit_reply_wait(detail::Waiter& w) {
  DeadlineQueue* queue = conn_->request_deadlines.get();
  if (!queue) return;
  // A response timeout too large for any deadline leaves the caller's (which saturates too).
  const bool unlimited = conn_->response_timeout >= std::chrono::nanoseconds(FAR_FUTURE);
  if (!caller_ && unlimited) return;
  if (caller_ && unlimited) {
    queue->add_at(deadline_, w, caller_->limit, caller_->at);
    by_caller_ = true;
    return;
  }
  // The response timeout starts when the request is queued, while the caller's deadline was fixed
  // earlier. With a 2 s response timeout and a caller's limit of 2.5 s, a request that spent 1 s
  // waiting for room has its response limit at 3 s, so the caller's 2.5 s wins. A tie also goes to
  // the caller.
  const Clock::time_point response_at = deadline_after(conn_->response_timeout);
  by_caller_ = caller_ && caller_->at <= response_at;
  if (by_caller_)
    queue->add_at(deadline_, w, caller_->limit, caller_->at);
  else
    queue->add_at(deadline_, w, conn_->response_timeout, response_at);
}

// Moves the still-parked waiter from the channel to the reply. Returning false leaves
// waits_for_reply clear, and after_wake() then starts the reply stage itself. A settled receiver
// must take that way, since nothing would wake a waiter parked on it.
bool Exchange::RoomWait::taken_hook(RequestChannel::SendWaiter& base) {
  auto& self = static_cast<RoomWait&>(base);
  Exchange& x = self.x;
  if (!x.conn_->request_deadlines || x.rx_.is_settled() || !self.handler) return false;
  x.rx_.repark(self);
  x.limit_reply_wait(self);
  self.waits_for_reply = true;
  return true;
}

// Turns the end of one wait into the next stage. A room wait that went on to the reply inside
// taken_hook falls through to the bottom, because its wake already belongs to the reply.
void Exchange::after_wake(detail::Wake wake) {
  if (stage_ == Stage::room) {
    if (!wait_.taken) {
      // Never queued: the caller's deadline passed first, or the driver has ended.
      timed_out_ = wake == detail::Wake::timed_out;
      stage_ = timed_out_ ? Stage::ended : Stage::refused;
      return;
    }
    if (!wait_.waits_for_reply) {
      stage_ = Stage::reply;
      limit_reply_wait(wait_);
      return;
    }
  }
  wake_ = wake;
  stage_ = Stage::ended;
}

bool Exchange::must_wait() {
  // wait() sets this flag, so each wake is taken in once, and the first call, made before any
  // wait, does not read a wake that never happened.
  if (waiting_) {
    waiting_ = false;
    after_wake(wait_.wake);
  }
  switch (stage_) {
    case Stage::room:
      return true;
    case Stage::reply:
      // A reply may have settled before the caller parks, and parking is allowed only while it has
      // not, so this check must come before every wait().
      return !rx_.is_settled();
    default:
      return false;
  }
}

RespResult<RespValue> Exchange::finish(bool notice) {
  // The queue entry and the waiter it would wake both live in this object, so the entry has to go
  // before the exchange does. This runs also when no deadline was added.
  if (conn_->request_deadlines) conn_->request_deadlines->remove(deadline_);
  // A wait its caller gave up on says nothing about the server: no Disconnection notice for it.
  bool cancelled = false;
  // The error texts are made only on the paths that fail.
  Reply reply = [&]() -> Reply {
    if (stage_ == Stage::refused) return fail(send_failed_error(std::move(req_)));
    if (timed_out_) return fail(timed_out_error());
    // A value that arrived wins over the way the wait ended, so a reply that came in just as the
    // time limit fired is still returned.
    if (Reply* arrived = rx_.arrived()) return std::move(*arrived);
    // On a time-out this also closes the receiver, which lets the driver see that nobody wants the
    // reply any more.
    auto settled = rx_.settle(wake_);
    if (settled) return std::move(*settled);
    if (settled.error() == RecvError::timed_out) {
      timed_out_ = true;
      return fail(timed_out_error());
    }
    cancelled = settled.error() == RecvError::cancelled;
    return fail(fatal_receive_error());
  }();
  if (notice && !reply && !cancelled) notice_disconnect(*conn_, reply.error());
  return reply;
}

namespace {

// The start callable and the exchange both live in this coroutine's frame. An awaitable runs only
// once it is awaited, so whatever the callable captured by reference must live until the reply is
// in.
template <class Start>
asio::awaitable<Reply> exchange(Start start, bool notice) {
  Exchange x;
  start(x);
  while (x.must_wait()) co_await x.wait();
  co_return x.finish(notice);
}

}  // namespace

asio::awaitable<RespResult<RespValue>> send_and_await_reply(const MultiplexedConnection& conn, std::string bytes,
                                                            std::optional<size_t> expected_replies, bool is_transaction,
                                                            std::optional<SubscriptionRequest> subscription) {
  return exchange(
      [&conn, bytes = std::move(bytes), expected_replies, is_transaction, subscription](Exchange& x) mutable {
        x.start(conn, std::move(bytes), expected_replies, is_transaction, subscription);
      },
      false);
}

asio::awaitable<RespResult<RespValue>> send_packed_command(const MultiplexedConnection& conn, const Cmd& cmd) {
  return exchange([&conn, &cmd](Exchange& x) { x.start_command(conn, cmd); }, true);
}

asio::awaitable<RespResult<ValueList>> send_packed_commands(const MultiplexedConnection& conn,
                                                            const CommandPipeline& pipeline, size_t offset,
                                                            size_t count, std::optional<CallerDeadline> deadline) {
  // A request that expects no reply would take the next one of somebody else.
  if (offset + count == 0) co_return ValueList{};
  Exchange x;
  std::string bytes = detail::BufferPool::take();
  encode_pipeline(bytes, pipeline.commands, pipeline.is_transaction);
  // The skipped replies come over the connection too, so they are counted: with offset 3 and count
  // 1 the driver is told to expect 4, and the first 3 are left out at the end.
  x.start(conn, std::move(bytes), offset + count, pipeline.is_transaction, std::nullopt, deadline);
  while (x.must_wait()) co_await x.wait();
  auto result = x.finish(true);
  if (!result) co_return fail(std::move(result.error()));
  co_return replies_after(std::move(*result), offset);
}

// For callers that need only success or failure: the reply's value is dropped.
asio::awaitable<RespResult<void>> query_command(const MultiplexedConnection& conn, const Cmd& cmd) {
  auto r = co_await send_packed_command(conn, cmd);
  if (!r) co_return fail(std::move(r.error()));
  co_return RespResult<void>{};
}

}  // namespace redis::aio
