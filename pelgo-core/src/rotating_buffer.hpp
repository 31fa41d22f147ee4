// Length framing of the socket between JavaScript and the core: every message in either
// direction is a protobuf message preceded by its length as a base-128 varint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace google::protobuf {
class Message;
}

namespace pelgo {

inline constexpr size_t READ_BUFFER_CAPACITY = 65536;

struct LengthPrefix {
  uint32_t length = 0;
  size_t size = 0;  // bytes of the prefix, 1 to 10
};

// The prefix at the start of `bytes`; none when it is incomplete or can never be valid
// (more than 10 bytes, a 10th byte above 1, a value of 2^32 or more).
std::optional<LengthPrefix> decode_length_prefix(std::string_view bytes);
// Appends the shortest varint of `length`.
void encode_length_prefix(uint32_t length, std::string& out);

struct DecodeError {
  std::string message;
};

// Decodes one whole message with the strict rules of the socket protocol: on top of what
// protobuf checks, int32 and enum varints must fit 32 signed bits, uint32 varints must be at
// most 5 bytes and fit 32 bits, strings must be UTF-8, nesting is at most 100 deep.
std::expected<void, DecodeError> decode_message(std::string_view bytes, google::protobuf::Message& out);

// The read buffer of one connection: reads append behind the filled part, cut_messages takes
// every complete message out and keeps an incomplete tail for the next read.
class RotatingBuffer {
 public:
  explicit RotatingBuffer(size_t capacity = READ_BUFFER_CAPACITY);

  // Room behind the filled part for the next read; never empty (grows when full).
  std::span<char> current_buffer();
  // Records that a read delivered `n` bytes into current_buffer().
  void commit(size_t n);
  std::string_view filled() const { return {data_.get(), len_}; }
  size_t capacity() const { return cap_; }

  // Every complete message of type M in the filled part, in stream order. On a decode error
  // the whole batch and every byte buffered are dropped (the caller closes the connection).
  template <class M>
  std::expected<std::vector<M>, DecodeError> cut_messages() {
    std::vector<M> batch;
    auto r = cut([&](std::string_view body) -> std::expected<void, DecodeError> {
      M m;
      auto ok = decode_message(body, m);
      if (ok) batch.push_back(std::move(m));
      return ok;
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return batch;
  }

  // Like cut_messages, but takes out only the first complete message; the bytes behind it stay.
  template <class M>
  std::expected<std::optional<M>, DecodeError> cut_first_message() {
    std::optional<M> first;
    auto r = cut(
        [&](std::string_view body) -> std::expected<void, DecodeError> {
          M m;
          auto ok = decode_message(body, m);
          if (ok) first.emplace(std::move(m));
          return ok;
        },
        1);
    if (!r) return std::unexpected(std::move(r.error()));
    return first;
  }

  // Hands every complete message body of the filled part to `decode_one`, in stream order,
  // and leaves them in place (views of them stay good) until `consume` takes them out; gives
  // the bytes they span. On a decode error every byte buffered is dropped.
  template <class F>
  std::expected<size_t, DecodeError> scan_messages(F&& decode_one);
  void consume(size_t n) { keep_tail(n); }

 private:
  template <class F>
  std::expected<size_t, DecodeError> scan(F&& decode_one, size_t limit = SIZE_MAX);
  template <class F>
  std::expected<void, DecodeError> cut(F&& decode_one, size_t limit = SIZE_MAX);
  void keep_tail(size_t from);
  void reserve(size_t total);
  static void log_parse_failure(const DecodeError& e);

  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
  size_t len_ = 0;
};

template <class F>
std::expected<size_t, DecodeError> RotatingBuffer::scan(F&& decode_one, size_t limit) {
  std::string_view block = filled();
  size_t p = 0;
  for (size_t taken = 0; p < block.size() && taken < limit; ++taken) {
    auto prefix = decode_length_prefix(block.substr(p));
    if (!prefix) break;
    size_t body = p + prefix->size;
    if (prefix->length > block.size() - body) break;
    auto ok = decode_one(block.substr(body, prefix->length));
    if (!ok) {
      log_parse_failure(ok.error());
      len_ = 0;
      return std::unexpected(std::move(ok.error()));
    }
    p = body + prefix->length;
  }
  return p;
}

template <class F>
std::expected<void, DecodeError> RotatingBuffer::cut(F&& decode_one, size_t limit) {
  auto scanned = scan(decode_one, limit);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  keep_tail(*scanned);
  return {};
}

template <class F>
std::expected<size_t, DecodeError> RotatingBuffer::scan_messages(F&& decode_one) {
  return scan(decode_one);
}

}  // namespace pelgo
