#include "response_writer.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "address_registry.hpp"
#include "logger_core.hpp"
#include "rotating_buffer.hpp"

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

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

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

size_t response_size(Response& r) {
  size_t n = 0;
  if (r.callback_index != 0) n += 1 + varint_size(r.callback_index);
  if (r.is_push) n += 2;
  if (r.span_address) n += 1 + varint_size(*r.span_address);
  if (auto* v = std::get_if<ValueAddress>(&r.value)) {
    n += 1 + varint_size(v->address);
  } else if (auto* c = std::get_if<ConstantResponse>(&r.value)) {
    n += 1 + varint_size(enum_bits(static_cast<int32_t>(*c)));
  } else if (auto* f = std::get_if<RequestFailure>(&r.value)) {
    r.cached_failure_size = failure_size(*f);
    n += len_field_size(r.cached_failure_size);
  } else if (auto* e = std::get_if<ClosingError>(&r.value)) {
    n += len_field_size(e->text.size());
  }
  return n;
}

void write_response_message(const Response& r, std::string& out) {
  if (r.callback_index != 0) {
    out.push_back(0x08);
    put_varint(out, r.callback_index);
  }
  if (r.is_push) out.append("\x30\x01", 2);
  if (r.span_address) {
    out.push_back(0x38);
    put_varint(out, *r.span_address);
  }
  if (auto* v = std::get_if<ValueAddress>(&r.value)) {
    out.push_back(0x10);
    put_varint(out, v->address);
  } else if (auto* c = std::get_if<ConstantResponse>(&r.value)) {
    out.push_back(0x18);
    put_varint(out, enum_bits(static_cast<int32_t>(*c)));
  } else if (auto* f = std::get_if<RequestFailure>(&r.value)) {
    out.push_back(0x22);
    put_varint(out, r.cached_failure_size);
    if (f->kind != 0) {
      out.push_back(0x08);
      put_varint(out, enum_bits(f->kind));
    }
    if (!f->message.empty()) {
      out.push_back(0x12);
      put_varint(out, f->message.size());
      out += f->message;
    }
  } else if (auto* e = std::get_if<ClosingError>(&r.value)) {
    out.push_back(0x2A);
    put_varint(out, e->text.size());
    out += e->text;
  }
}

std::string fmt_closing_reason(const ClosingReason& r, bool multiline) {
  if (std::holds_alternative<ReadSocketClosed>(r)) return "ReadSocketClosed";
  const auto& e = std::get<UnhandledError>(r).error;
  if (multiline) return fmt::format("UnhandledError(\n    {},\n)", redis::fmt_error(e));
  return fmt::format("UnhandledError({})", redis::fmt_error(e));
}

asio::awaitable<redis::RespResult<void>> write_response(Response r, std::shared_ptr<ResponseWriter> writer) {
  size_t size = response_size(r);
  if (size > MAX_RESPONSE_SIZE) {
    auto text = fmt::format("failed to encode response: message of {} bytes exceeds the limit of {} bytes", size,
                            MAX_RESPONSE_SIZE);
    logger_core::log_error("response error", text);
    co_return redis::fail(redis::RespError::io(std::make_error_code(std::errc::invalid_argument), text));
  }
  auto& out = writer->pending_output;
  out.reserve(out.size() + 5 + size);
  encode_length_prefix(static_cast<uint32_t>(size), out);
  write_response_message(r, out);
  if (auto* v = std::get_if<ValueAddress>(&r.value)) writer->pending_values.emplace_back(out.size(), v->address);
  co_await flush_pending_output(writer);
  co_return redis::RespResult<void>{};
}

ResponseWriter::~ResponseWriter() {
  for (const auto& entry : pending_values) take_reply_value(entry.second);
}

namespace {

// The values of a batch being written whose Response has not gone out whole yet. Whatever ends
// the flush (a socket error, the task being cancelled), nobody will read them: free them.
struct UnsentValues {
  std::vector<std::pair<size_t, uint64_t>> values;
  size_t written = 0;
  ~UnsentValues() { free_unsent(); }
  void free_unsent() {
    for (const auto& [end, address] : values)
      if (end > written) take_reply_value(address);
    values.clear();
  }
};

}  // namespace

asio::awaitable<void> flush_pending_output(std::shared_ptr<ResponseWriter> writer) {
  if (writer->write_lock) co_return;
  writer->write_lock = true;
  struct Unlock {
    ResponseWriter& w;
    ~Unlock() { w.write_lock = false; }
  } unlock{*writer};

  // Let the other tasks woken with this one append their Responses first, so that one write
  // carries them all instead of one write per Response.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);

  std::string buf;
  buf.swap(writer->pending_output);
  UnsentValues batch;
  batch.values.swap(writer->pending_values);
  auto& socket = *writer->socket;
  while (!buf.empty()) {
    batch.written = 0;
    while (batch.written < buf.size()) {
      boost::system::error_code ec;
      // Setting the mode is a system call each time; once is enough.
      if (!socket.non_blocking()) socket.non_blocking(true, ec);
      size_t n = ec ? 0 : socket.write_some(asio::buffer(buf.data() + batch.written, buf.size() - batch.written), ec);
      batch.written += n;
      if (!ec) continue;
      if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) {
        std::tie(ec) =
            co_await socket.async_wait(ResponseWriter::Socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (!ec) continue;
      }
      batch.free_unsent();
      // The connection task closes the connection; a receiver already gone needs no reason.
      // (Named, not a temporary inside co_await: g++ 12 may destroy such temporaries twice.)
      ClosingReason reason = UnhandledError{redis::RespError::io(ec)};
      auto sent = co_await writer->closing_sender.send(std::move(reason));
      (void)sent;
      // What was queued meanwhile will not be written either.
      writer->pending_output.clear();
      for (const auto& entry : writer->pending_values) take_reply_value(entry.second);
      writer->pending_values.clear();
      co_return;
    }
    batch.values.clear();
    buf.clear();
    buf.swap(writer->pending_output);
    batch.values.swap(writer->pending_values);
  }
  // Keep the grown storage for the next Responses.
  if (writer->pending_output.empty()) buf.swap(writer->pending_output);
  if (writer->pending_values.empty()) batch.values.swap(writer->pending_values);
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
