/*
 * Turns a server reply held in C++ into JavaScript values. `value_from_split_pointer` rebuilds an
 * address from two numbers, takes the record registered under it and hands it to `consume_value`,
 * which switches on the value's tag and recurses through the list, pair and push helpers for
 * nested replies. The `decode_utf8` flag travels down the whole tree and decides whether strings
 * become JavaScript strings or Buffers. Conversion empties the record as it goes, so a value can
 * be converted once. A failure at any depth abandons the entire reply.
 */
#include "reply_value.hpp"

#include <jemalloc/jemalloc.h>

#include <cstring>
#include <new>

#include <fmt/format.h>

#include "address_registry.hpp"
#include "utf8_text.hpp"

namespace pelgo::addon {

namespace {

// Converts the value in place, moving out what the JavaScript value takes over: the caller's
// record is released afterwards, so nothing is moved twice.
NResult<napi_value> consume_value(napi_env env, redis::RespValue& value, bool decode_utf8);

// The bytes behind an external Buffer, kept by the addon's own allocator.
struct OwnedBytes {
  // The Buffer's memory is this string's own storage, so the string must be neither changed nor
  // moved until the finalizer runs.
  std::string bytes;
};

// Runs when the Buffer is collected, and is also called directly when no Buffer took the bytes.
// The size and flags given to `je_sdallocx` must match the `je_mallocx` call that made the block.
void free_owned_bytes(napi_env, void*, void* hint) {
  auto* owned = static_cast<OwnedBytes*>(hint);
  owned->~OwnedBytes();
  je_sdallocx(owned, sizeof(OwnedBytes), 0);
}

// Here `hint` is not a pointer but the block's size, stored in the pointer's bits, so no extra
// record is needed to free the copy.
void free_copied_bytes(napi_env, void* data, void* hint) { je_sdallocx(data, reinterpret_cast<uintptr_t>(hint), 0); }

// Gives empty input an ordinary Buffer, so nothing is allocated or registered for a finalizer.
NResult<napi_value> empty_buffer(napi_env env) {
  napi_value out;
  void* data;
  PELGO_NAPI_TRY(napi_create_buffer(env, 0, &data, &out));
  return out;
}

// A Buffer that takes the bytes over without copying them.
NResult<napi_value> bytes_to_buffer(napi_env env, std::string bytes) {
  if (bytes.empty()) return empty_buffer(env);
  void* mem = je_mallocx(sizeof(OwnedBytes), 0);
  if (!mem) throw std::bad_alloc();
  // The move has to happen before `data()` is taken. A short string keeps its characters inside
  // the object itself, so a pointer taken from the old object would not follow the bytes to the
  // heap.
  auto* owned = new (mem) OwnedBytes{std::move(bytes)};
  napi_value out;
  napi_status s =
      napi_create_external_buffer(env, owned->bytes.size(), owned->bytes.data(), free_owned_bytes, owned, &out);
  if (s == napi_ok) return out;
  // Some runtimes forbid Buffers over outside memory; there the bytes are copied into one that the
  // runtime allocates.
  if (s == napi_no_external_buffers_allowed) {
    s = napi_create_buffer_copy(env, owned->bytes.size(), owned->bytes.data(), nullptr, &out);
  }
  // Reached when no external Buffer was made, so the bytes still belong to this function and are
  // released whether or not the copy succeeded.
  free_owned_bytes(env, nullptr, owned);
  if (s != napi_ok) return failure(s);
  return out;
}

// A Buffer over a fresh copy of the text.
NResult<napi_value> text_to_buffer(napi_env env, std::string_view text) {
  if (text.empty()) return empty_buffer(env);
  void* copy = je_mallocx(text.size(), 0);
  if (!copy) throw std::bad_alloc();
  std::memcpy(copy, text.data(), text.size());
  // The finalizer needs the size to free the block: for 12 bytes of text the hint is the number
  // 12.
  void* hint = reinterpret_cast<void*>(static_cast<uintptr_t>(text.size()));
  napi_value out;
  napi_status s = napi_create_external_buffer(env, text.size(), copy, free_copied_bytes, hint, &out);
  if (s == napi_ok) return out;
  if (s == napi_no_external_buffers_allowed) s = napi_create_buffer_copy(env, text.size(), copy, nullptr, &out);
  free_copied_bytes(env, copy, hint);
  if (s != napi_ok) return failure(s);
  return out;
}

// Eight bytes at a time: most replies are plain ASCII text.
bool is_ascii(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  // Collects the OR of all bytes and tests once at the end, so the loop has no branch on the data.
  uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    // Copying into a word avoids a misaligned read, as the text may start at any address.
    std::memcpy(&word, p, 8);
    high |= word;
  }
  for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
  // A byte is ASCII when its top bit is clear, and the mask picks the top bit of all eight
  // positions. For "é" (C3 A9) the tail loop gives EB, whose top bit is set, so the result is
  // false. Empty text counts as ASCII.
  return (high & 0x8080808080808080ull) == 0;
}

// ASCII text is its own Latin-1 form, which V8 takes without decoding it.
NResult<napi_value> ascii_string(napi_env env, std::string_view text) {
  napi_value out;
  PELGO_NAPI_TRY(napi_create_string_latin1(env, text.data(), text.size(), &out));
  return out;
}

NResult<napi_value> text_to_js(napi_env env, std::string_view text) {
  return is_ascii(text) ? ascii_string(env, text) : make_string(env, text);
}

// Takes the list by value, so its elements are released on return, including those not reached
// after a failure.
NResult<napi_value> list_to_js(napi_env env, redis::ValueList items, bool decode_utf8) {
  napi_value arr;
  PELGO_NAPI_TRY(napi_create_array_with_length(env, items.size(), &arr));
  for (size_t i = 0; i < items.size(); ++i) {
    auto v = consume_value(env, items[i], decode_utf8);
    if (!v) return v;
    PELGO_NAPI_TRY(napi_set_element(env, arr, static_cast<uint32_t>(i), *v));
  }
  return arr;
}

// Produces an array of objects with `key` and `value`, not one object with properties. That keeps
// the reply's order and repeated keys, and allows keys that are not strings.
NResult<napi_value> pairs_to_js(napi_env env, redis::PairList pairs, bool decode_utf8) {
  napi_value arr;
  PELGO_NAPI_TRY(napi_create_array_with_length(env, pairs.size(), &arr));
  for (size_t i = 0; i < pairs.size(); ++i) {
    auto key = consume_value(env, pairs[i].first, decode_utf8);
    if (!key) return key;
    auto value = consume_value(env, pairs[i].second, decode_utf8);
    if (!value) return value;
    napi_value obj;
    PELGO_NAPI_TRY(napi_create_object(env, &obj));
    PELGO_NAPI_TRY(napi_set_named_property(env, obj, "key", *key));
    PELGO_NAPI_TRY(napi_set_named_property(env, obj, "value", *value));
    PELGO_NAPI_TRY(napi_set_element(env, arr, static_cast<uint32_t>(i), obj));
  }
  return arr;
}

// The kind is text in either mode; `decode_utf8` affects only the values.
NResult<napi_value> push_to_js(napi_env env, redis::Push push, bool decode_utf8) {
  std::string kind;
  redis::fmt_push_kind(kind, push.kind);
  napi_value values;
  napi_status s = napi_create_array_with_length(env, push.data.size(), &values);
  if (s != napi_ok) return failure(s, "Failed to create the array of the push message's values");
  for (size_t i = 0; i < push.data.size(); ++i) {
    auto v = consume_value(env, push.data[i], decode_utf8);
    if (!v) return v;
    s = napi_set_element(env, values, static_cast<uint32_t>(i), *v);
    if (s != napi_ok) return failure(s, fmt::format("Failed to set element with index `{}`", i));
  }
  auto kind_js = make_string(env, kind);
  if (!kind_js) return kind_js;
  napi_value obj;
  PELGO_NAPI_TRY(napi_create_object(env, &obj));
  PELGO_NAPI_TRY(napi_set_named_property(env, obj, "kind", *kind_js));
  PELGO_NAPI_TRY(napi_set_named_property(env, obj, "values", values));
  return obj;
}

// The error is returned as a value and not thrown, so one failed item inside an array leaves its
// neighbours readable. The name is set afterwards because a newly created error is called "Error".
NResult<napi_value> server_error_to_js(napi_env env, redis::ServerError e) {
  const std::string message = redis::fmt_error(redis::server_error_into_error(std::move(e)));
  auto msg = make_string(env, message);
  if (!msg) return msg;
  napi_value error;
  PELGO_NAPI_TRY(napi_create_error(env, nullptr, *msg, &error));
  auto name = make_string(env, "RequestError");
  if (!name) return name;
  PELGO_NAPI_TRY(napi_set_named_property(env, error, "name", *name));
  return error;
}

NResult<napi_value> consume_value(napi_env env, redis::RespValue& value, bool decode_utf8) {
  napi_value out;
  switch (value.tag()) {
    case redis::ValueTag::Nil:
      PELGO_NAPI_TRY(napi_get_null(env, &out));
      return out;
    case redis::ValueTag::Int:
      // Integers become JavaScript numbers; a BigInt is produced only for the `BigNumber` tag.
      PELGO_NAPI_TRY(napi_create_int64(env, std::get<int64_t>(value.v), &out));
      return out;
    case redis::ValueTag::BulkString: {
      auto& bytes = std::get<redis::BulkString>(value.v).bytes;
      // Moves the bytes out, leaving the reply's string behind for release without a copy having
      // been made.
      if (!decode_utf8) return bytes_to_buffer(env, std::move(bytes));
      if (is_ascii(bytes)) return ascii_string(env, bytes);
      // Checked here because Node-API would replace malformed bytes silently, whereas this makes
      // the conversion fail. ASCII text has already returned and skips the check.
      if (auto fault = logger_core::find_utf8_fault(bytes))
        return failure(UNKNOWN_STATUS, logger_core::utf8_fault_message(*fault));
      return make_string(env, bytes);
    }
    case redis::ValueTag::Array:
      return list_to_js(env, std::move(std::get<redis::Array>(value.v).items), decode_utf8);
    case redis::ValueTag::SimpleString: {
      const auto& text = std::get<redis::SimpleString>(value.v).text;
      return decode_utf8 ? text_to_js(env, text) : text_to_buffer(env, text);
    }
    case redis::ValueTag::Okay:
      return make_string(env, "OK");
    case redis::ValueTag::Map:
      return pairs_to_js(env, std::move(std::get<redis::Map>(value.v).pairs), decode_utf8);
    // Wraps the reply in an object with `value` and `attributes`; the data is converted first, so
    // its failure is the one reported.
    case redis::ValueTag::Attribute: {
      auto& attr = std::get<redis::Attribute>(value.v);
      auto data = consume_value(env, *attr.data, decode_utf8);
      if (!data) return data;
      auto attributes = pairs_to_js(env, std::move(attr.attributes), decode_utf8);
      if (!attributes) return attributes;
      PELGO_NAPI_TRY(napi_create_object(env, &out));
      PELGO_NAPI_TRY(napi_set_named_property(env, out, "value", *data));
      PELGO_NAPI_TRY(napi_set_named_property(env, out, "attributes", *attributes));
      return out;
    }
    case redis::ValueTag::Set:
      return list_to_js(env, std::move(std::get<redis::Set>(value.v).items), decode_utf8);
    case redis::ValueTag::Double:
      PELGO_NAPI_TRY(napi_create_double(env, std::get<double>(value.v), &out));
      return out;
    case redis::ValueTag::Boolean:
      PELGO_NAPI_TRY(napi_get_boolean(env, std::get<bool>(value.v), &out));
      return out;
    case redis::ValueTag::VerbatimString: {
      const auto& text = std::get<redis::VerbatimString>(value.v).text;
      return decode_utf8 ? text_to_js(env, text) : text_to_buffer(env, text);
    }
    case redis::ValueTag::BigNumber: {
      const auto& n = std::get<redis::BigNumber>(value.v);
      static const uint64_t ZERO = 0;
      // Zero may arrive with no words at all. The pointer then goes to a static zero, so that
      // Node-API is not handed a null one along with a count of 0.
      const uint64_t* words = n.magnitude.empty() ? &ZERO : n.magnitude.data();
      PELGO_NAPI_TRY(napi_create_bigint_words(env, n.negative ? 1 : 0, n.magnitude.size(), words, &out));
      return out;
    }
    case redis::ValueTag::Push:
      return push_to_js(env, std::move(std::get<redis::Push>(value.v)), decode_utf8);
    case redis::ValueTag::ServerError:
      return server_error_to_js(env, std::move(std::get<redis::ServerError>(value.v)));
  }
  return failure(UNKNOWN_STATUS, "unknown reply value kind");
}

}  // namespace

// Takes the value by copy or move because the conversion empties it; callers that are done with a
// reply should move it in.
NResult<napi_value> value_to_js(napi_env env, redis::RespValue value, bool decode_utf8) {
  return consume_value(env, value, decode_utf8);
}

// The address arrives as two 32-bit halves because a JavaScript number cannot hold every 64-bit
// integer exactly.
napi_value value_from_split_pointer(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> NResult<napi_value> {
    auto ci = call_info(env, info, 3);
    if (!ci) return std::unexpected(ci.error());
    auto high = to_u32(env, ci->args[0]);
    if (!high) return std::unexpected(high.error());
    auto low = to_u32(env, ci->args[1]);
    if (!low) return std::unexpected(low.error());
    auto decode_utf8 = to_bool(env, ci->args[2]);
    if (!decode_utf8) return std::unexpected(decode_utf8.error());
    // Widening before the shift is required, since shifting a 32-bit value by 32 is undefined.
    // Halves 0x7F and 0x10 give 0x7F00000010.
    const uint64_t address = (static_cast<uint64_t>(*high) << 32) | *low;
    // Comes after all arguments are converted, so a bad third argument fails with the record not
    // yet taken. The address is looked up and never dereferenced directly here; an unknown one
    // gives an error.
    auto record = take_reply_value(address);
    if (!record) {
      return failure(napi_invalid_arg,
                     fmt::format("No live reply value at address {:#x}: unknown or already released", address));
    }
    return consume_value(env, *record, *decode_utf8);
  });
}

}  // namespace pelgo::addon
