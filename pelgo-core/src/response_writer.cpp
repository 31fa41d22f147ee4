#include "response_writer.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "address_registry.hpp"
#include "aio/wait_list.hpp"
#include "logger_core.hpp"

namespace pelgo {

namespace {

constexpr size_t MAX_RESPONSE_SIZE = 2147483647;

size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

char* put_varint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// Room for the fields of a Response up to the bytes of its text: six tags with varints of at
// most ten bytes each; and before them, a length prefix of at most five bytes.
constexpr size_t HEAD_ROOM = 80;
constexpr size_t PREFIX_ROOM = 5;

// Enums are int32 on the wire; negative ones take the sign-extended 10-byte form.
uint64_t enum_bits(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

size_t len_field_size(size_t len) { return 1 + varint_size(len) + len; }

size_t failure_size(const RequestFailure& f) {
  size_t n = 0;
  if (f.kind != 0) n += 1 + varint_size(enum_bits(f.kind));
  if (!f.message.empty()) n += len_field_size(f.message.size());
  return n;
}

}  // namespace

size_t response_size(const Response& r) {
  size_t n = 0;
  if (r.callback_index != 0) n += 1 + varint_size(r.callback_index);
  if (r.is_push) n += 2;
  if (r.span_address) n += 1 + varint_size(*r.span_address);
  if (auto* v = std::get_if<ValueAddress>(&r.value)) {
    n += 1 + varint_size(v->address);
  } else if (auto* c = std::get_if<ConstantResponse>(&r.value)) {
    n += 1 + varint_size(enum_bits(static_cast<int32_t>(*c)));
  } else if (auto* f = std::get_if<RequestFailure>(&r.value)) {
    n += len_field_size(failure_size(*f));
  } else if (auto* e = std::get_if<ClosingError>(&r.value)) {
    n += len_field_size(e->text.size());
  }
  return n;
}

namespace {

// Writes every field up to the text of a failure or closing error, which the caller appends; the
// text itself, if any.
char* put_head(char* p, const Response& r, std::string_view& text) {
  if (r.callback_index != 0) {
    *p++ = 0x08;
    p = put_varint(p, r.callback_index);
  }
  if (r.is_push) {
    *p++ = 0x30;
    *p++ = 0x01;
  }
  if (r.span_address) {
    *p++ = 0x38;
    p = put_varint(p, *r.span_address);
  }
  if (auto* v = std::get_if<ValueAddress>(&r.value)) {
    *p++ = 0x10;
    p = put_varint(p, v->address);
  } else if (auto* c = std::get_if<ConstantResponse>(&r.value)) {
    *p++ = 0x18;
    p = put_varint(p, enum_bits(static_cast<int32_t>(*c)));
  } else if (auto* f = std::get_if<RequestFailure>(&r.value)) {
    *p++ = 0x22;
    p = put_varint(p, failure_size(*f));
    if (f->kind != 0) {
      *p++ = 0x08;
      p = put_varint(p, enum_bits(f->kind));
    }
    if (!f->message.empty()) {
      *p++ = 0x12;
      p = put_varint(p, f->message.size());
      text = f->message;
    }
  } else if (auto* e = std::get_if<ClosingError>(&r.value)) {
    *p++ = 0x2A;
    p = put_varint(p, e->text.size());
    text = e->text;
  }
  return p;
}

}  // namespace

void write_response_message(const Response& r, std::string& out) {
  char head[HEAD_ROOM];
  std::string_view text;
  char* end = put_head(head, r, text);
  out.append(head, static_cast<size_t>(end - head));
  out.append(text);
}

std::string fmt_closing_reason(const ClosingReason& r, bool multiline) {
  if (std::holds_alternative<ReadSocketClosed>(r)) return "ReadSocketClosed";
  const auto& e = std::get<UnhandledError>(r).error;
  if (multiline) return fmt::format("UnhandledError(\n    {},\n)", redis::fmt_error(e));
  return fmt::format("UnhandledError({})", redis::fmt_error(e));
}

redis::RespResult<void> queue_response(Response&& r, ResponseWriter& writer) {
  // The fields are written first and their length prefix then goes right before them: the
  // size needs no pass of its own.
  char head[PREFIX_ROOM + HEAD_ROOM];
  char* const fields = head + PREFIX_ROOM;
  std::string_view text;
  char* const end = put_head(fields, r, text);
  const size_t size = static_cast<size_t>(end - fields) + text.size();
  if (size > MAX_RESPONSE_SIZE) {
    auto message = fmt::format("failed to encode response: message of {} bytes exceeds the limit of {} bytes", size,
                               MAX_RESPONSE_SIZE);
    logger_core::log_error("response error", message);
    return redis::fail(redis::RespError::io(std::make_error_code(std::errc::invalid_argument), message));
  }
  char* const begin = fields - varint_size(size);
  put_varint(begin, size);
  auto& out = writer.pending_output;
  const auto head_size = static_cast<size_t>(end - begin);
  if (text.empty()) {
    out.append(begin, head_size);
  } else {
    out.reserve(out.size() + head_size + text.size());
    out.append(begin, head_size);
    out.append(text);
  }
  if (auto* v = std::get_if<ValueAddress>(&r.value)) writer.pending_values.emplace_back(out.size(), v->address);
  return {};
}

ResponseWriter::~ResponseWriter() {
  for (const auto& entry : writing_values)
    if (entry.first > written) take_reply_value(entry.second);
  for (const auto& entry : pending_values) take_reply_value(entry.second);
}

namespace {

using WriterPtr = std::shared_ptr<ResponseWriter>;

void end_flush(ResponseWriter& w) {
  w.write_lock = false;
  ++w.flushes_ended;
  w.flush_ended.notify_all();
}

asio::awaitable<void> report_closing(WriterPtr writer, ClosingReason reason) {
  // The connection task takes reasons one at a time; a receiver already gone needs none.
  auto sent = co_await writer->closing_sender.send(std::move(reason));
  (void)sent;
}

// Nobody will read the values whose Response did not go out whole, nor those queued meanwhile.
void fail_flush(const WriterPtr& w, boost::system::error_code ec) {
  for (const auto& [end, address] : w->writing_values)
    if (end > w->written) take_reply_value(address);
  for (const auto& entry : w->pending_values) take_reply_value(entry.second);
  w->writing_values.clear();
  w->pending_values.clear();
  w->writing.clear();
  w->pending_output.clear();
  w->written = 0;
  ClosingReason reason = UnhandledError{redis::RespError::io(ec)};
  auto queued = w->closing_sender.try_send(reason);
  if (!queued && queued.error() == redis::aio::TrySendError::full)
    asio::co_spawn(w->socket->get_executor(), report_closing(w, std::move(reason)), asio::detached);
  end_flush(*w);
}

// Writes until nothing is pending or the socket is full (then goes on once it is writable).
void continue_flush(const WriterPtr& w) {
  auto& socket = *w->socket;
  for (;;) {
    if (w->written == w->writing.size()) {
      if (w->connection_over())
        for (const auto& entry : w->writing_values) take_reply_value(entry.second);
      w->writing.clear();
      w->writing_values.clear();
      w->written = 0;
      if (w->pending_output.empty()) {
        end_flush(*w);
        return;
      }
      // The buffers change hands, so steady traffic keeps reusing both.
      w->writing.swap(w->pending_output);
      w->writing_values.swap(w->pending_values);
    }
    boost::system::error_code ec;
    // Setting the mode is a system call each time; once is enough.
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    size_t n =
        ec ? 0 : socket.write_some(asio::buffer(w->writing.data() + w->written, w->writing.size() - w->written), ec);
    w->written += n;
    if (!ec) continue;
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) {
      socket.async_wait(ResponseWriter::Socket::wait_write, [w](const boost::system::error_code& wait_ec) {
        if (wait_ec)
          fail_flush(w, wait_ec);
        else
          continue_flush(w);
      });
      return;
    }
    fail_flush(w, ec);
    return;
  }
}

bool start_flush(const WriterPtr& w) {
  if (w->write_lock) return false;
  w->write_lock = true;
  continue_flush(w);
  return true;
}

void run_posted_flush(const std::shared_ptr<void>& arg) {
  auto writer = std::static_pointer_cast<ResponseWriter>(arg);
  writer->flush_posted = false;
  start_flush(writer);
}

}  // namespace

void post_flush(const WriterPtr& writer) {
  if (writer->write_lock || writer->flush_posted) return;
  writer->flush_posted = true;
  auto ex = writer->socket->get_executor();
  // Inside a batch of wakes the flush waits for the batch's end, which comes before the event
  // loop's next round: one write for the whole batch, and no poll of the reactor in between.
  if (redis::aio::detail::ResumeBatch::at_close(ex, &run_posted_flush, writer)) return;
  asio::post(ex, [writer] { run_posted_flush(writer); });
}

void send_response(Response&& r, const WriterPtr& writer) {
  std::optional<uint64_t> carried;
  if (auto* v = std::get_if<ValueAddress>(&r.value)) carried = v->address;
  // Once the connection is over nothing queued is read; a value freed here must not stay queued
  // either, or it would be freed twice.
  if (writer->connection_over()) {
    if (carried) take_reply_value(*carried);
    return;
  }
  auto queued = queue_response(std::move(r), *writer);
  if (!queued) {
    if (carried) take_reply_value(*carried);
    return;
  }
  post_flush(writer);
}

asio::awaitable<redis::RespResult<void>> write_response(Response r, std::shared_ptr<ResponseWriter> writer) {
  auto queued = queue_response(std::move(r), *writer);
  if (!queued || writer->write_lock) co_return queued;
  writer->write_lock = true;
  // A task dropped before it flushes hands the flush on, so that the lock is never kept.
  struct Held {
    WriterPtr w;
    bool handed = false;
    ~Held() {
      if (handed) return;
      w->write_lock = false;
      post_flush(w);
    }
  } held{writer};
  // Let the other tasks woken with this one append their Responses first, so that one write
  // carries them all instead of one write per Response.
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  held.handed = true;
  const uint64_t flush = writer->flushes_ended;
  continue_flush(writer);
  while (writer->flushes_ended == flush) {
    const bool woken = co_await writer->flush_ended.wait();
    if (!woken) break;
  }
  co_return queued;
}

asio::awaitable<redis::RespResult<void>> write_closing_error(std::string text, uint32_t callback_index,
                                                             std::shared_ptr<ResponseWriter> writer,
                                                             std::string identifier) {
  logger_core::log_error(identifier, text);
  Response r;
  r.callback_index = callback_index;
  r.value = ClosingError{std::move(text)};
  co_return co_await write_response(std::move(r), std::move(writer));
}

int32_t request_error_type(const redis::RespError& e) {
  using K = redis::RespErrorKind;
  if (e.form() == redis::RespError::Form::Io) {
    auto ec = e.io_error();
    if (ec == std::errc::operation_would_block || ec == std::errc::resource_unavailable_try_again ||
        ec == std::errc::timed_out || e.is_timeout())
      return static_cast<int32_t>(FailureKind::Timeout);
    static const std::error_code EOF_ERROR = boost::system::error_code(asio::error::eof);
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::connection_refused ||
        ec == std::errc::connection_reset || ec == std::errc::connection_aborted || ec == std::errc::not_connected ||
        ec == std::errc::broken_pipe || ec == EOF_ERROR)
      return static_cast<int32_t>(FailureKind::Disconnect);
    return static_cast<int32_t>(FailureKind::Unspecified);
  }
  switch (e.kind()) {
    case K::ParseError:
    case K::AuthenticationFailed:
    case K::FatalSendError:
    case K::FatalReceiveError:
    case K::AllConnectionsUnavailable:
    case K::ConnectionNotFoundForRoute:
      return static_cast<int32_t>(FailureKind::Disconnect);
    case K::ExecAbortError:
      return static_cast<int32_t>(FailureKind::ExecAbort);
    default:
      return static_cast<int32_t>(FailureKind::Unspecified);
  }
}

}  // namespace pelgo
