#include "connection_task.hpp"

#include <exception>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/client.hpp"
#include "command_request.pb.h"
#include "connection_request.hpp"
#include "connection_request.pb.h"
#include "logger_core.hpp"
#include "request_handling.hpp"

namespace pelgo {

namespace {

using command_request::CommandRequest;
using connection_request::ConnectionRequest;
using Socket = ResponseWriter::Socket;

ClosingReason unhandled(std::error_code ec, std::string message = {}) {
  return UnhandledError{redis::RespError::io(ec, std::move(message))};
}

ClosingReason unhandled(const boost::system::error_code& ec) {
  return unhandled(std::error_code(ec.value(), std::system_category()));
}

ClosingReason undecodable(const DecodeError& e) {
  return unhandled(std::make_error_code(std::errc::invalid_argument), e.message);
}

// What is buffered holds no complete message; the reason to stop when it never will.
std::optional<ClosingReason> stalled(const RotatingBuffer& buffer) {
  if (!length_prefix_never_valid(buffer.filled())) return std::nullopt;
  std::string text = "Failed to parse request: invalid length prefix";
  logger_core::log_error("parse input", text);
  return unhandled(std::make_error_code(std::errc::invalid_argument), std::move(text));
}

// Takes what is already buffered: a batch, an error, or nothing yet.
template <class M>
std::optional<ReadOutcome<M>> cut_buffered(RotatingBuffer& buffer, bool first_only) {
  std::vector<M> batch;
  if (first_only) {
    auto one = buffer.cut_first_message<M>();
    if (!one) return undecodable(one.error());
    if (*one) batch.push_back(std::move(**one));
  } else {
    auto all = buffer.cut_messages<M>();
    if (!all) return undecodable(all.error());
    batch = std::move(*all);
  }
  if (!batch.empty()) return ReadOutcome<M>(std::move(batch));
  if (auto reason = stalled(buffer)) return std::move(*reason);
  return std::nullopt;
}

// One read into the buffer; none once bytes arrived, else why reading ended. Asio tries the read
// at once and waits only when nothing is there, so a busy socket costs no wait per read.
asio::awaitable<std::optional<ClosingReason>> read_more(SocketReader& reader) {
  auto room = reader.buffer.current_buffer();
  const auto into = asio::buffer(room.data(), room.size());
  auto [ec, n] = co_await reader.socket->async_read_some(into, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return ReadSocketClosed{};
  if (ec) co_return unhandled(ec);
  if (n == 0) co_return ReadSocketClosed{};
  reader.buffer.commit(n);
  co_return std::nullopt;
}

}  // namespace

bool length_prefix_never_valid(std::string_view bytes) {
  if (bytes.empty() || decode_length_prefix(bytes)) return false;
  size_t n = std::min<size_t>(bytes.size(), 10);
  for (size_t i = 0; i < n; ++i)
    if ((static_cast<uint8_t>(bytes[i]) & 0x80) == 0) return true;  // complete, yet refused
  return bytes.size() >= 10;
}

template <class M>
asio::awaitable<ReadOutcome<M>> next_messages(SocketReader& reader, bool first_only) {
  for (;;) {
    if (auto ready = cut_buffered<M>(reader.buffer, first_only)) co_return std::move(*ready);
    auto closed = co_await read_more(reader);
    if (closed) co_return std::move(*closed);
  }
}

asio::awaitable<std::variant<size_t, ClosingReason>> next_requests(SocketReader& reader,
                                                                   std::vector<IncomingRequest>& batch) {
  for (;;) {
    auto scanned = reader.buffer.scan_messages([&](std::string_view body) -> std::expected<void, DecodeError> {
      if (auto plain = read_plain_command_request(body)) {
        batch.emplace_back(*plain);
        return {};
      }
      CommandRequest m;
      auto ok = decode_message(body, m);
      if (ok) batch.emplace_back(std::move(m));
      return ok;
    });
    if (!scanned) {
      batch.clear();
      co_return undecodable(scanned.error());
    }
    if (!batch.empty()) co_return *scanned;
    if (auto reason = stalled(reader.buffer)) co_return std::move(*reason);
    auto closed = co_await read_more(reader);
    if (closed) co_return std::move(*closed);
  }
}

template asio::awaitable<ReadOutcome<ConnectionRequest>> next_messages<ConnectionRequest>(SocketReader&, bool);
template asio::awaitable<ReadOutcome<CommandRequest>> next_messages<CommandRequest>(SocketReader&, bool);

namespace {

using PushChannel = redis::aio::BoundedChannel<redis::PushInfo>;

// What each of the three activities ends with; distinct types keep the race's result apart.
struct ReaderEnded {
  ClosingReason reason;
};
struct WriterEnded {
  std::optional<ClosingReason> reason;
};
struct PushEnded {};

// A read of at least this many requests is handed out in two halves.
constexpr size_t SPLIT_FROM = 32;

void hand_out(RequestRunners& runners, std::vector<IncomingRequest>& batch, size_t from, size_t to) {
  if (from == to) return;
  // The runners handed a request run once the part is handed out, on top of this loop, rather
  // than each after a trip through the event loop.
  redis::aio::detail::ResumeBatch wakes(redis::aio::detail::ResumeBatch::Close::run_inline);
  for (size_t i = from; i < to; ++i) std::visit([&](auto& r) { runners.submit(std::move(r)); }, batch[i]);
}

asio::awaitable<ReaderEnded> reader_loop(SocketReader& reader, std::shared_ptr<RequestRunners> runners) {
  std::vector<IncomingRequest> batch;
  for (;;) {
    auto outcome = co_await next_requests(reader, batch);
    if (auto* reason = std::get_if<ClosingReason>(&outcome)) co_return ReaderEnded{std::move(*reason)};
    // The first half's commands leave for the server while this worker takes in the second, so
    // that the server and the worker work side by side instead of in turn: one write more per
    // long read, a third off the round trip of a hundred requests. While another connection of
    // the process has requests out, the servers have its work meanwhile, and halving would only
    // halve the batches they read.
    const bool split = batch.size() >= SPLIT_FROM && !runners->others_busy();
    const size_t first = split ? (batch.size() + 1) / 2 : batch.size();
    hand_out(*runners, batch, 0, first);
    hand_out(*runners, batch, first, batch.size());
    batch.clear();
    reader.buffer.consume(std::get<size_t>(outcome));
    // No post here: the wait for the next read goes through the event loop, which starts the
    // new runners first.
  }
}

asio::awaitable<WriterEnded> writer_watch(ClosingChannel::Receiver& closing) {
  auto r = co_await closing.receive();
  if (!r) co_return WriterEnded{};
  co_return WriterEnded{std::move(*r)};
}

asio::awaitable<PushEnded> push_loop(PushChannel::Receiver& pushes, std::shared_ptr<ResponseWriter> writer) {
  for (;;) {
    auto push = co_await pushes.receive();
    if (!push) {
      if (push.error() != redis::aio::RecvError::cancelled)
        logger_core::log_error("push manager loop", "got None from push manager");
      co_return PushEnded{};
    }
    std::string text = "got PushInfo: ";
    redis::fmt_push_info(text, *push);
    logger_core::log_debug("push manager loop", text);
    Response r;
    r.is_push = true;
    r.value = ValueAddress{leak_reply_value(redis::Push{std::move(push->kind), std::move(push->data)})};
    send_response(std::move(r), writer);
  }
}

}  // namespace

asio::awaitable<void> handle_listener_connection(asio::local::stream_protocol::socket accepted) {
  auto socket = std::make_shared<Socket>(std::move(accepted));
  SocketReader reader(socket);
  logger_core::log_debug("connection", "new socket listener initiated");
  auto [closing_tx, closing_rx] = ClosingChannel::create(CLOSING_CHANNEL_CAPACITY);
  auto [push_tx, push_rx] = PushChannel::create(redis::aio::UNBOUNDED);
  auto writer = std::make_shared<ResponseWriter>(socket, std::move(closing_tx));

  auto first = co_await next_messages<ConnectionRequest>(reader, /*first_only=*/true);
  if (auto* reason = std::get_if<ClosingReason>(&first)) {
    if (std::holds_alternative<ReadSocketClosed>(*reason)) {
      logger_core::log_debug("client creation", "read socket closed before client was created.");
    } else {
      std::string text = fmt::format("Socket listener closed due to {}", fmt_closing_reason(*reason));
      auto sent = co_await write_closing_error(std::move(text), CLOSING_CALLBACK_INDEX, writer, "client creation");
      (void)sent;
    }
    co_return;
  }
  ConnectionRequest request = std::move(std::get<std::vector<ConnectionRequest>>(first).front());

  std::optional<std::string> failure;
  std::optional<client::CoreClient> core;
  if (auto config = client_config_from_request(request); !config) {
    failure = fmt::format("Connection error: {}", config.error());
  } else {
    logger_core::log_info("Connection configuration", fmt_client_config(*config));
    auto created = co_await client::new_core_client(std::move(*config), std::move(push_tx));
    if (created) {
      core.emplace(std::move(*created));
    } else {
      failure = fmt::format("Connection error: {}", client::fmt_connection_error_debug(created.error()));
    }
  }
  if (core) {
    Response ok;
    ok.value = ConstantResponse::OK;
    auto answered = co_await write_response(std::move(ok), writer);
    if (!answered) {
      core.reset();
      failure = fmt::format("IO error: {}", redis::fmt_error(answered.error()));
    }
  }
  if (failure) {
    logger_core::log_error("client creation", *failure);
    std::string text = std::move(*failure);
    auto sent = co_await write_closing_error(std::move(text), CLOSING_CALLBACK_INDEX, writer, "client creation");
    (void)sent;
    co_return;
  }
  auto runners = std::make_shared<RequestRunners>(co_await asio::this_coro::executor, std::move(*core), writer);
  core.reset();
  // However serving ends, the requests still running finish on their own and the client goes
  // with the last of them.
  struct CloseRunners {
    std::shared_ptr<RequestRunners> r;
    ~CloseRunners() { r->close(); }
  } close_runners{runners};
  logger_core::log_info("connection", "new connection started");

  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await (reader_loop(reader, runners) || writer_watch(closing_rx) || push_loop(push_rx, writer));
  switch (ended.index()) {
    case 0: {
      auto& reason = std::get<0>(ended).reason;
      if (auto* e = std::get_if<UnhandledError>(&reason)) {
        std::string text = redis::fmt_error(e->error);
        auto sent = co_await write_closing_error(std::move(text), CLOSING_CALLBACK_INDEX, writer, "client closing");
        (void)sent;
      }
      logger_core::log_trace("reader closed", "client closing");
      break;
    }
    case 1: {
      auto& reason = std::get<1>(ended).reason;
      if (reason && std::holds_alternative<UnhandledError>(*reason)) {
        logger_core::log_error(
            "client closing",
            fmt::format("Writer closed with error: {}", redis::fmt_error(std::get<UnhandledError>(*reason).error)));
      } else {
        logger_core::log_trace("writer closed", "client closing");
      }
      break;
    }
    default:
      logger_core::log_trace("push manager closed", "client closing");
      break;
  }
  logger_core::log_trace("closing connection", "client closing");
}

}  // namespace pelgo
