/*
 * Runs one connection's socket with two coroutines: the writer drains the request channel into
 * batched writes, and the reader decodes replies and hands each to the pairing rule. accept adds
 * to pairing_ and in_flight_ together and dispatch_reply pops the oldest sender when the rule says
 * so, which keeps replies matched to callers by order alone. Either loop ends the connection
 * through stop, which records a reason and closes the stream so that the other loop wakes. run
 * then joins the writer before failing whatever still waits. The factory at the end wires a
 * handle, its driver and its deadline queue to one shared closed flag.
 */
#include "aio/connection_driver.hpp"

#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>

namespace redis::aio {

namespace {

// Reads grow the buffer up to this size while the socket keeps filling it.
constexpr size_t MAX_READ_CHUNK = 64 * 1024;
// A write buffer grown beyond this by a large request is given back after the write.
constexpr size_t KEEP_WRITE_CAPACITY = 1024 * 1024;

bool is_eof(const std::error_code& ec) {
  // Asio's eof is a Boost error code, so it is converted once into a std::error_code that compares
  // equal to what the stream reports.
  static const std::error_code EOF_ERROR = boost::system::error_code(boost::asio::error::eof);
  return ec == EOF_ERROR;
}

}  // namespace

ConnectionDriver::ConnectionDriver(StreamPtr stream, RequestChannel::Receiver requests,
                                   PushManagerHolder push_manager_holder,
                                   std::shared_ptr<std::atomic<bool>> stream_closed,
                                   std::unique_ptr<DisconnectNotifier> disconnect_notifier)
    : byte_stream_(std::move(stream)),
      read_buffer_(new char[INITIAL_BUFFER_BYTES]),
      read_capacity_(INITIAL_BUFFER_BYTES),
      request_receiver_(std::move(requests)),
      push_manager_holder_(std::move(push_manager_holder)),
      stream_closed_(std::move(stream_closed)),
      disconnect_notifier_(std::move(disconnect_notifier)) {
  write_buffer_.reserve(INITIAL_BUFFER_BYTES);
}

ConnectionDriver::~ConnectionDriver() = default;

void ConnectionDriver::accept(QueuedRequest& req) {
  // Nobody waits for it any more (timed out or dropped): it costs no write.
  if (req.reply_sender.is_closed()) return;
  const auto subscription = req.command ? subscription_request_of(*req.command) : req.subscription;
  // Asked before any byte is encoded: a refused request leaves both the write buffer and
  // in_flight_ untouched, and its reply sender stays with the owner of `req`.
  if (!pairing_.expect(ReplyExpectation{req.expected_replies, req.is_transaction, subscription})) return;
  if (req.command) {
    encode_command(write_buffer_, *req.command, req.command->cursor.value_or(0));
  } else {
    write_buffer_.append(req.request_bytes);
    detail::BufferPool::give_back(std::move(req.request_bytes));
  }
  in_flight_.push_back(std::move(req.reply_sender));
}

// Returns null when every caller has given up, even if replies are still due. The pointer is into
// in_flight_, so don't keep it across a suspension, during which the reader may pop entries.
ReplySender* ConnectionDriver::first_waiting_caller() {
  for (size_t i = 0; i < in_flight_.size(); ++i)
    if (!in_flight_.at(i).is_closed()) return &in_flight_.at(i);
  return nullptr;
}

void ConnectionDriver::dispatch_reply(RespResult<RespValue> item) {
  const PairingStep step = pairing_.pair(item);
  if (step.forward_push) {
    if (std::shared_ptr<const PushManager> pm = push_manager_holder_->load()) forward_push_message(*pm, *item);
  }
  if (!step.answers_oldest) return;
  // Taken out of the ring before sending, so in_flight_ is already up to date when the caller
  // learns of its reply.
  ReplySender sender = std::move(in_flight_.front());
  in_flight_.pop_front();
  sender.send(std::move(item));
}

void ConnectionDriver::stop(End why) {
  // The first reason stays; run uses it to decide whether this counts as a disconnect.
  if (end_ != End::none) return;
  end_ = why;
  // Ends a pending read or write at once.
  byte_stream_->close();
}

asio::awaitable<void> ConnectionDriver::write_loop() {
  // Cancellation no longer throws here, so the loop must check the end flags after each
  // suspension.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto next = co_await request_receiver_.receive();
    if (ended_ || end_ != End::none) co_return;
    if (!next) {
      if (next.error() != RecvError::closed) continue;
      // Every handle is gone: finish what callers still wait for, then close. Callers that
      // gave up (on a node that stopped answering, say) hold nothing open.
      closing_ = true;
      while (!close_condition()) {
        ReplySender* waiting = first_waiting_caller();
        if (!waiting) {
          stop(End::handles_dropped);
          co_return;
        }
        auto gone = waiting->receiver_gone();
        const bool woken = co_await std::move(gone);
        if (!woken || ended_ || end_ != End::none) co_return;
      }
      stop(End::handles_dropped);
      co_return;
    }
    accept(*next);
    for (;;) {
      {
        // Senders let in as room appears are woken together.
        detail::ResumeBatch wakes;
        // The size is tested before a request is taken, so a batch may exceed the limit: at 8000
        // bytes a 500-byte request still joins, and gathering stops at 8500.
        while (write_buffer_.size() < WRITE_BATCH_BYTES &&
               request_receiver_.take_front([this](QueuedRequest& req) { accept(req); })) {
        }
      }
      // Empty when each request taken was skipped by accept.
      if (write_buffer_.empty()) break;
      std::error_code ec = co_await byte_stream_->write_all(asio::buffer(write_buffer_));
      if (ended_ || end_ != End::none) co_return;
      write_buffer_.clear();
      // clear() keeps the capacity, so swapping in a fresh string is what releases the memory.
      if (write_buffer_.capacity() > KEEP_WRITE_CAPACITY) {
        std::string fresh;
        fresh.reserve(INITIAL_BUFFER_BYTES);
        write_buffer_.swap(fresh);
      }
      if (ec) {
        dispatch_reply(fail(RespError::io(ec)));
        stop(End::write_failed);
        co_return;
      }
      if (request_receiver_.len() == 0) break;
    }
  }
}

asio::awaitable<void> ConnectionDriver::read_loop() {
  for (;;) {
    if (end_ != End::none) co_return;
    // Moves the undecoded tail to the front. With start 6000 and end 8192, 2192 bytes move to
    // offset 0; the ranges may overlap, hence memmove.
    if (read_start_ > 0) {
      std::memmove(read_buffer_.get(), read_buffer_.get() + read_start_, read_end_ - read_start_);
      read_end_ -= read_start_;
      read_start_ = 0;
    }
    // After the move above, a full buffer holds nothing but undecoded input. Without growth the
    // room would be 0, and an empty read without an error would pass for the end of input.
    // MAX_READ_CHUNK does not limit this growth.
    if (read_end_ == read_capacity_) {
      size_t cap = read_capacity_ * 2;
      std::unique_ptr<char[]> bigger(new char[cap]);
      std::memcpy(bigger.get(), read_buffer_.get(), read_end_);
      read_buffer_ = std::move(bigger);
      read_capacity_ = cap;
    }
    const size_t room = read_capacity_ - read_end_;
    auto [ec, n] = co_await byte_stream_->read_some(asio::buffer(read_buffer_.get() + read_end_, room));
    if (end_ != End::none) co_return;
    // If eof arrives together with bytes, those are decoded first and the next read finds the end.
    const bool end_of_input = n == 0 && (!ec || is_eof(ec));
    if (ec && !is_eof(ec)) {
      dispatch_reply(fail(RespError::io(ec)));
      stop(End::stream_ended);
      co_return;
    }
    read_end_ += n;
    // Doubles 8192 to 16384, 32768 and then 65536, where it stops.
    if (n == room && read_capacity_ < MAX_READ_CHUNK) {
      // The socket had more than we could take; read bigger pieces from now on.
      std::unique_ptr<char[]> bigger(new char[read_capacity_ * 2]);
      std::memcpy(bigger.get(), read_buffer_.get(), read_end_);
      read_buffer_ = std::move(bigger);
      read_capacity_ *= 2;
    }
    {
      std::string_view input(read_buffer_.get() + read_start_, read_end_ - read_start_);
      // Every waiter answered from this read runs once the read is consumed, on top of this
      // loop.
      detail::ResumeBatch wakes(detail::ResumeBatch::Close::run_inline);
      for (;;) {
        auto decoded = decode_reply(input, decoder_state_, end_of_input);
        if (!decoded) {
          dispatch_reply(fail(std::move(decoded.error())));
          stop(End::stream_ended);
          co_return;
        }
        // An empty result means more bytes are needed to complete a reply.
        if (!*decoded) break;
        dispatch_reply(std::move(**decoded));
        // The writer may be parked on a caller that has just been answered, so the reader itself
        // closes after the last reply once all handles are gone.
        if (close_condition()) {
          stop(End::handles_dropped);
          co_return;
        }
      }
      // decode_reply advances `input` past what it used, so its start gives the new offset. This
      // is set before `wakes` goes out of scope and resumes callers.
      read_start_ = static_cast<size_t>(input.data() - read_buffer_.get());
      if (read_start_ == read_end_) read_start_ = read_end_ = 0;
    }
    // A woken task may have ended the connection.
    if (end_ != End::none) co_return;
    if (end_of_input) {
      stop(End::stream_ended);
      co_return;
    }
  }
}

asio::awaitable<void> ConnectionDriver::run() {
  co_await asio::this_coro::throw_if_cancelled(false);
  writer_ = spawn(co_await asio::this_coro::executor, write_loop());
  co_await read_loop();
  if (end_ == End::none) end_ = End::stream_ended;  // the read was cancelled from outside
  ended_ = true;
  byte_stream_->close();
  // A close because all handles were dropped is intended, so it neither notifies nor sets the
  // flag.
  if (end_ != End::handles_dropped) {
    if (disconnect_notifier_) disconnect_notifier_->notify_disconnect();
    stream_closed_->store(true);
  }
  // The writer uses the buffers and in_flight_, so it must have finished before they are cleared.
  writer_.abort();
  co_await writer_.join();
  // Everything still waiting fails with FatalReceiveError; later sends with FatalSendError.
  request_receiver_.close();
  pairing_.end();
  in_flight_.clear();
}

// The coroutine's parameter owns the driver, keeping it alive until run returns.
asio::awaitable<void> run_connection_driver(std::unique_ptr<ConnectionDriver> driver) { co_await driver->run(); }

MultiplexedConnectionParts new_multiplexed_connection(StreamPtr stream, MultiplexedConnectionParams params) {
  auto [tx, rx] = RequestChannel::create(MUX_REQUEST_CHANNEL_CAPACITY);
  auto holder = std::make_shared<std::atomic<std::shared_ptr<const PushManager>>>(std::make_shared<PushManager>());
  auto closed = std::make_shared<std::atomic<bool>>(false);
  // Must precede the move of `stream` into the driver. Sharing `closed` lets the queue cancel its
  // timer once the connection has ended and no wait is left.
  auto deadlines = std::make_shared<DeadlineQueue>(closed, stream->get_executor());
  MultiplexedConnectionParts parts;
  parts.driver = std::make_unique<ConnectionDriver>(std::move(stream), std::move(rx), holder, closed,
                                                    std::move(params.disconnect_notifier));
  MultiplexedConnection& c = parts.connection;
  c.request_sender = std::move(tx);
  c.driver_push_manager = std::move(holder);
  c.stream_closed = std::move(closed);
  c.request_deadlines = std::move(deadlines);
  c.response_timeout = params.response_timeout ? clamp_duration(*params.response_timeout) : DEFAULT_RESPONSE_TIMEOUT;
  c.protocol = params.protocol;
  // Goes into the handle's own manager; the driver keeps using the empty one in `holder` until
  // use_connection_push_manager is called.
  if (params.push_sender) install_push_sender(c.push_manager, std::move(*params.push_sender));
  c.db = params.db;
  c.password = std::move(params.password);
  return parts;
}

void use_connection_push_manager(const MultiplexedConnection& conn) {
  // Publishes a copy, so replacing the handle's manager later needs another call.
  conn.driver_push_manager->store(std::make_shared<const PushManager>(conn.push_manager));
}

}  // namespace redis::aio
