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
constexpr size_t kMaxReadChunk = 64 * 1024;
// A write buffer grown beyond this by a large request is given back after the write.
constexpr size_t kKeepWriteCapacity = 1024 * 1024;

bool is_subscription_kind(PushKindTag k) {
  switch (k) {
    case PushKindTag::Unsubscribe:
    case PushKindTag::PUnsubscribe:
    case PushKindTag::SUnsubscribe:
    case PushKindTag::Subscribe:
    case PushKindTag::PSubscribe:
    case PushKindTag::SSubscribe:
      return true;
    default:
      return false;
  }
}

// The subscription count a confirmation reports (its last element), if it has one.
std::optional<int64_t> remaining_subscriptions(const Push& p) {
  if (p.data.empty()) return std::nullopt;
  if (const int64_t* n = p.data.back().get_if<int64_t>()) return *n;
  return std::nullopt;
}

bool is_eof(const std::error_code& ec) {
  static const std::error_code kEof = boost::system::error_code(boost::asio::error::eof);
  return ec == kEof;
}

}  // namespace

ConnectionDriver::ConnectionDriver(StreamPtr stream, RequestChannel::Receiver requests,
                                   PushManagerHolder push_manager_holder,
                                   std::shared_ptr<std::atomic<bool>> stream_closed,
                                   std::unique_ptr<DisconnectNotifier> disconnect_notifier)
    : byte_stream_(std::move(stream)),
      read_buffer_(new char[kInitialBufferBytes]),
      read_capacity_(kInitialBufferBytes),
      request_receiver_(std::move(requests)),
      push_manager_holder_(std::move(push_manager_holder)),
      stream_closed_(std::move(stream_closed)),
      disconnect_notifier_(std::move(disconnect_notifier)) {
  write_buffer_.reserve(kInitialBufferBytes);
}

ConnectionDriver::~ConnectionDriver() = default;

void ConnectionDriver::accept(QueuedRequest req) {
  // Nobody waits for it any more (timed out or dropped): it costs no write.
  if (req.reply_sender.is_closed()) return;
  write_buffer_.append(req.request_bytes);
  detail::BufferPool::give_back(std::move(req.request_bytes));
  InFlightRequest entry{std::move(req.reply_sender), std::nullopt, req.subscription, 0};
  if (req.expected_replies) {
    entry.pipeline.emplace();
    entry.pipeline->expected_replies = *req.expected_replies;
    entry.pipeline->is_transaction = req.is_transaction;
  }
  in_flight_.push_back(std::move(entry));
}

void ConnectionDriver::dispatch_reply(RespResult<RespValue> item) {
  if (item) {
    if (const Push* push = item->get_if<Push>()) {
      if (std::shared_ptr<const PushManager> pm = push_manager_holder_->load()) forward_push_message(*pm, *item);
      if (!is_subscription_kind(push->kind.tag) || in_flight_.empty()) return;
      // A confirmation answers only a subscription request of its own kind, once all of its
      // channels are confirmed; otherwise later replies would pair with the wrong requests.
      InFlightRequest& front = in_flight_.front();
      if (!front.subscription || front.subscription->kind != push->kind.tag) return;
      ++front.confirmations;
      bool done = front.subscription->channels == 0 ? remaining_subscriptions(*push).value_or(0) <= 0
                                                    : front.confirmations >= front.subscription->channels;
      if (!done) return;
      InFlightRequest entry = std::move(front);
      in_flight_.pop_front();
      entry.reply_sender.send(std::move(*item));
      return;
    }
  }
  if (in_flight_.empty()) return;
  InFlightRequest& front = in_flight_.front();
  if (!front.pipeline) {
    InFlightRequest entry = std::move(front);
    in_flight_.pop_front();
    if (item) {
      if (ServerError* e = first_server_error(*item)) {
        entry.reply_sender.send(fail(server_error_into_error(std::move(*e))));
        return;
      }
    }
    entry.reply_sender.send(std::move(item));
    return;
  }
  PipelineProgress& p = *front.pipeline;
  if (!item) {
    if (!p.first_error) p.first_error = std::move(item.error());
  } else if (ServerError* se = item->get_if<ServerError>(); se && p.is_transaction) {
    if (!p.first_error) p.first_error = server_error_into_error(std::move(*se));
  } else {
    p.collected_replies.push_back(std::move(*item));
  }
  if (++p.seen_replies < p.expected_replies) return;
  InFlightRequest entry = std::move(front);
  in_flight_.pop_front();
  PipelineProgress& done = *entry.pipeline;
  if (done.first_error)
    entry.reply_sender.send(fail(std::move(*done.first_error)));
  else
    entry.reply_sender.send(RespValue(Array{std::move(done.collected_replies)}));
}

void ConnectionDriver::stop(End why) {
  if (end_ != End::none) return;
  end_ = why;
  // Ends a pending read or write at once.
  byte_stream_->close();
}

asio::awaitable<void> ConnectionDriver::write_loop() {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto next = co_await request_receiver_.receive();
    if (ended_ || end_ != End::none) co_return;
    if (!next) {
      if (next.error() != RecvError::closed) continue;
      // Every handle is gone: finish what is in flight, then close.
      closing_ = true;
      if (close_condition()) stop(End::handles_dropped);
      co_return;
    }
    accept(std::move(*next));
    for (;;) {
      {
        // Senders let in as room appears are woken together.
        detail::ResumeBatch wakes;
        while (write_buffer_.size() < kWriteBatchBytes) {
          auto more = request_receiver_.try_receive();
          if (!more) break;
          accept(std::move(*more));
        }
      }
      if (write_buffer_.empty()) break;
      std::error_code ec = co_await byte_stream_->write_all(asio::buffer(write_buffer_));
      if (ended_ || end_ != End::none) co_return;
      write_buffer_.clear();
      if (write_buffer_.capacity() > kKeepWriteCapacity) {
        std::string fresh;
        fresh.reserve(kInitialBufferBytes);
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
    if (read_start_ > 0) {
      std::memmove(read_buffer_.get(), read_buffer_.get() + read_start_, read_end_ - read_start_);
      read_end_ -= read_start_;
      read_start_ = 0;
    }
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
    const bool end_of_input = n == 0 && (!ec || is_eof(ec));
    if (ec && !is_eof(ec)) {
      dispatch_reply(fail(RespError::io(ec)));
      stop(End::stream_ended);
      co_return;
    }
    read_end_ += n;
    if (n == room && read_capacity_ < kMaxReadChunk) {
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
        if (!*decoded) break;
        dispatch_reply(std::move(**decoded));
        if (close_condition()) {
          stop(End::handles_dropped);
          co_return;
        }
      }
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
  if (end_ != End::handles_dropped) {
    if (disconnect_notifier_) disconnect_notifier_->notify_disconnect();
    stream_closed_->store(true);
  }
  writer_.abort();
  co_await writer_.join();
  // Everything still waiting fails with FatalReceiveError; later sends with FatalSendError.
  request_receiver_.close();
  in_flight_.clear();
}

asio::awaitable<void> run_connection_driver(std::unique_ptr<ConnectionDriver> driver) { co_await driver->run(); }

MultiplexedConnectionParts new_multiplexed_connection(StreamPtr stream, MultiplexedConnectionParams params) {
  auto [tx, rx] = RequestChannel::create(MUX_REQUEST_CHANNEL_CAPACITY);
  auto holder = std::make_shared<std::atomic<std::shared_ptr<const PushManager>>>(std::make_shared<PushManager>());
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto deadlines = std::make_shared<DeadlineQueue>(closed);
  MultiplexedConnectionParts parts;
  parts.driver = std::make_unique<ConnectionDriver>(std::move(stream), std::move(rx), holder, closed,
                                                    std::move(params.disconnect_notifier));
  MultiplexedConnection& c = parts.connection;
  c.request_sender = std::move(tx);
  c.driver_push_manager = std::move(holder);
  c.stream_closed = std::move(closed);
  c.request_deadlines = std::move(deadlines);
  c.response_timeout = params.response_timeout ? clamp_duration(*params.response_timeout) : kDefaultResponseTimeout;
  c.protocol = params.protocol;
  if (params.push_sender) install_push_sender(c.push_manager, std::move(*params.push_sender));
  c.db = params.db;
  c.password = std::move(params.password);
  return parts;
}

void use_connection_push_manager(const MultiplexedConnection& conn) {
  conn.driver_push_manager->store(std::make_shared<const PushManager>(conn.push_manager));
}

}  // namespace redis::aio
