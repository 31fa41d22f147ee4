/*
 * Frames messages on the socket with varint length prefixes, decodes message bodies, and manages
 * the memory behind a connection's reads. A body is walked twice: StrictCheck follows the wire
 * bytes with the message's descriptor and stops at the first violation, and only then does
 * protobuf parse the same bytes. The buffer is one block with its filled part at the front: a read
 * goes into current_buffer, commit extends the filled part, and keep_tail shifts the unconsumed
 * rest back to the start. Growing or shifting the block invalidates spans and views taken earlier.
 */
#include "rotating_buffer.hpp"

#include <cstring>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "logger_core.hpp"
#include "types.hpp"

namespace pelgo {

namespace pb = google::protobuf;

// Seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300 with size 2. Empty
// input skips the loop and gives none.
std::optional<LengthPrefix> decode_length_prefix(std::string_view bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes.size() && i < 10; ++i) {
    auto b = static_cast<uint8_t>(bytes[i]);
    // The 10th byte is shifted by 63, so only its lowest bit fits in the 64-bit value; the shift
    // would silently drop the others.
    if (i == 9 && b > 1) return std::nullopt;
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      // Padded prefixes pass: 80 00 is length 0 with size 2. The size therefore has to come from
      // the bytes read, not from the length.
      if (value > UINT32_MAX) return std::nullopt;
      return LengthPrefix{static_cast<uint32_t>(value), i + 1};
    }
  }
  return std::nullopt;
}

// For 300 the loop emits 0xAC (44 with the continuation bit) and leaves 2, which goes out last.
// Zero skips the loop and still yields one byte.
void encode_length_prefix(uint32_t length, std::string& out) {
  while (length >= 0x80) {
    out.push_back(static_cast<char>((length & 0x7F) | 0x80));
    length >>= 7;
  }
  out.push_back(static_cast<char>(length));
}

namespace {

// The outermost message counts as 1, and submessages and groups share the count. It bounds the
// recursion of message, field and skip.
constexpr int MAX_DEPTH = 100;
constexpr size_t MAX_PRESIZE = size_t{64} << 20;

// A pass over the wire bytes that rejects what protobuf silently accepts (it truncates
// oversized varints into 32-bit fields). Protobuf then parses the same bytes for real.
class StrictCheck {
 public:
  explicit StrictCheck(const char* start) : p_(start) {}

  // On success p_ stands exactly at `end`. Each level of nesting puts its own field in front of an
  // inner error, so the text reads as a path from the outermost message inwards.
  std::optional<std::string> message(const pb::Descriptor* d, const char* end, int depth) {
    while (p_ < end) {
      uint64_t tag;
      int n;
      if (auto e = varint(end, tag, n)) return e;
      // Tag 0x0A is field 1 with wire type 2. Testing n as well refuses a small tag padded beyond
      // 5 bytes.
      if (n > 5 || tag > UINT32_MAX || (tag >> 3) == 0) return "invalid field tag";
      auto number = static_cast<int>(tag >> 3);
      int wire = static_cast<int>(tag & 7);
      // skip consumes the end tag of a group it has entered, so one met here closes nothing.
      if (wire == 4) return fmt::format("unexpected end of group {}", number);
      const pb::FieldDescriptor* f = d ? d->FindFieldByNumber(number) : nullptr;
      // A wire type other than the declared one is no error here: the field is stepped over like
      // an unknown one.
      if (f && wire == wire_type(f)) {
        if (auto e = field(f, end, depth)) return fmt::format("field {} of {}: {}", f->name(), d->full_name(), *e);
      } else if (auto e = skip(number, wire, end, depth)) {
        return e;
      }
    }
    return std::nullopt;
  }

 private:
  static int wire_type(const pb::FieldDescriptor* f) {
    switch (f->type()) {
      case pb::FieldDescriptor::TYPE_FIXED64:
      case pb::FieldDescriptor::TYPE_SFIXED64:
      case pb::FieldDescriptor::TYPE_DOUBLE:
        return 1;
      case pb::FieldDescriptor::TYPE_STRING:
      case pb::FieldDescriptor::TYPE_BYTES:
      case pb::FieldDescriptor::TYPE_MESSAGE:
        return 2;
      case pb::FieldDescriptor::TYPE_GROUP:
        return 3;
      case pb::FieldDescriptor::TYPE_FIXED32:
      case pb::FieldDescriptor::TYPE_SFIXED32:
      case pb::FieldDescriptor::TYPE_FLOAT:
        return 5;
      default:
        return 0;
    }
  }

  // Leaves in n the number of bytes consumed, which lets callers refuse padded encodings that the
  // value alone doesn't reveal.
  std::optional<std::string> varint(const char* end, uint64_t& v, int& n) {
    v = 0;
    for (n = 1; n <= 10; ++n) {
      if (p_ >= end) return "truncated varint";
      auto b = static_cast<uint8_t>(*p_++);
      if (n == 10 && b > 1) return "varint exceeds 64 bits";
      v |= static_cast<uint64_t>(b & 0x7F) << (7 * (n - 1));
      if ((b & 0x80) == 0) return std::nullopt;
    }
    return "varint longer than 10 bytes";
  }

  std::optional<std::string> length(const char* end, size_t& len) {
    uint64_t v;
    int n;
    if (auto e = varint(end, v, n)) return e;
    // Compared as a count of remaining bytes, before any pointer is moved; callers rely on p_ +
    // len staying within `end`.
    if (v > static_cast<uint64_t>(end - p_)) return "length runs past the end of the message";
    len = static_cast<size_t>(v);
    return std::nullopt;
  }

  std::optional<std::string> field(const pb::FieldDescriptor* f, const char* end, int depth) {
    uint64_t v;
    int n;
    size_t len;
    switch (f->type()) {
      case pb::FieldDescriptor::TYPE_INT32:
      case pb::FieldDescriptor::TYPE_ENUM: {
        if (auto e = varint(end, v, n)) return e;
        // Negative values travel sign-extended to 64 bits: -1 arrives as 2^64 - 1 and turns back
        // into -1 here, while 2^31 stays positive and is refused.
        auto s = static_cast<int64_t>(v);
        if (s < INT32_MIN || s > INT32_MAX) return "varint does not fit a signed 32-bit integer";
        return std::nullopt;
      }
      case pb::FieldDescriptor::TYPE_UINT32:
        if (auto e = varint(end, v, n)) return e;
        if (n > 5 || v > UINT32_MAX) return "varint does not fit an unsigned 32-bit integer";
        return std::nullopt;
      case pb::FieldDescriptor::TYPE_STRING:
        if (auto e = length(end, len)) return e;
        if (!redis::is_valid_utf8(std::string_view(p_, len))) return "string is not valid UTF-8";
        p_ += len;
        return std::nullopt;
      case pb::FieldDescriptor::TYPE_MESSAGE: {
        if (auto e = length(end, len)) return e;
        if (depth + 1 > MAX_DEPTH) return "messages nested too deeply";
        // The inner end replaces the parent's, so a nested field can't read into the bytes that
        // follow its message.
        const char* inner_end = p_ + len;
        if (auto e = message(f->message_type(), inner_end, depth + 1)) return e;
        return std::nullopt;
      }
      default:
        return skip(f->number(), wire_type(f), end, depth);
    }
  }

  std::optional<std::string> skip(int number, int wire, const char* end, int depth) {
    uint64_t v;
    int n;
    size_t len;
    switch (wire) {
      case 0:
        return varint(end, v, n);
      case 1:
      case 5: {
        size_t k = wire == 1 ? 8 : 4;
        if (static_cast<size_t>(end - p_) < k) return "truncated fixed-width field";
        p_ += k;
        return std::nullopt;
      }
      case 2:
        if (auto e = length(end, len)) return e;
        p_ += len;
        return std::nullopt;
      case 3:
        if (depth + 1 > MAX_DEPTH) return "groups nested too deeply";
        // A group carries no length, so its fields are skipped one by one until an end tag with
        // the same number.
        while (true) {
          uint64_t tag;
          if (p_ >= end) return "truncated group";
          if (auto e = varint(end, tag, n)) return e;
          if (n > 5 || tag > UINT32_MAX || (tag >> 3) == 0) return "invalid field tag";
          auto inner = static_cast<int>(tag >> 3);
          int inner_wire = static_cast<int>(tag & 7);
          if (inner_wire == 4) {
            if (inner != number) return "mismatched end of group";
            return std::nullopt;
          }
          if (auto e = skip(inner, inner_wire, end, depth + 1)) return e;
        }
      default:
        return fmt::format("invalid wire type {}", wire);
    }
  }

  const char* p_;
};

}  // namespace

std::expected<void, DecodeError> decode_message(std::string_view bytes, pb::Message& out) {
  const pb::Descriptor* d = out.GetDescriptor();
  StrictCheck check(bytes.data());
  if (auto e = check.message(d, bytes.data() + bytes.size(), 1)) return std::unexpected(DecodeError{std::move(*e)});
  // ParseFromArray takes an int, so the size must be tested before the cast.
  if (bytes.size() > static_cast<size_t>(INT32_MAX) ||
      !out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return std::unexpected(DecodeError{fmt::format("invalid {} message", d->full_name())});
  return {};
}

// A capacity of 0 becomes 1, since doubling 0 would never make room.
RotatingBuffer::RotatingBuffer(size_t capacity)
    : data_(std::make_unique_for_overwrite<char[]>(capacity ? capacity : 1)), cap_(capacity ? capacity : 1) {}

std::span<char> RotatingBuffer::current_buffer() {
  if (len_ == cap_) reserve(cap_ * 2);
  return {data_.get() + len_, cap_ - len_};
}

// The clamp keeps len_ within cap_, which the subtraction in current_buffer depends on.
void RotatingBuffer::commit(size_t n) { len_ += std::min(n, cap_ - len_); }

void RotatingBuffer::reserve(size_t total) {
  if (total <= cap_) return;
  auto grown = std::make_unique_for_overwrite<char[]>(total);
  std::memcpy(grown.get(), data_.get(), len_);
  data_ = std::move(grown);
  cap_ = total;
}

// `from` must not exceed len_, or the subtraction wraps around. With 100 bytes filled and from =
// 60, the last 40 move to the front; memmove is needed because the ranges can overlap.
void RotatingBuffer::keep_tail(size_t from) {
  size_t rest = len_ - from;
  if (from > 0 && rest > 0) std::memmove(data_.get(), data_.get() + from, rest);
  len_ = rest;
  // A kept message whose length is known gets its room now, so it arrives in few reads; the
  // announced length is not trusted beyond a bound, larger messages grow the buffer as they come.
  if (auto prefix = decode_length_prefix(filled()))
    reserve(std::min(prefix->size + static_cast<size_t>(prefix->length), MAX_PRESIZE));
}

void RotatingBuffer::log_parse_failure(const DecodeError& e) {
  logger_core::log_error("parse input", fmt::format("Failed to parse request: {}", e.message));
}

}  // namespace pelgo
