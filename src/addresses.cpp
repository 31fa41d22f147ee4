/*
 * Hands native objects to JavaScript as 64-bit addresses split into two 32-bit numbers, and takes
 * spans back by address. The two create functions check their argument, build the object, register
 * it through a leak function and return the address pair. Dropping a span goes the other way: a
 * BigInt is read, narrowed to one 64-bit word and given to take_span. The registry is the shared
 * state, so an address counts only while it is registered there.
 */
#include "addresses.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "address_registry.hpp"

namespace pelgo::addon {

// A JavaScript number holds integers exactly only up to 53 bits, so the address travels as two
// halves, low one first. For example 0x0000000500000010 becomes [16, 5].
NResult<napi_value> pointer_to_js_pair(napi_env env, uint64_t address) {
  napi_value pair;
  PELGO_NAPI_TRY(napi_create_array_with_length(env, 2, &pair));
  const uint32_t halves[2] = {static_cast<uint32_t>(address), static_cast<uint32_t>(address >> 32)};
  for (uint32_t i = 0; i < 2; ++i) {
    napi_value n;
    PELGO_NAPI_TRY(napi_create_uint32(env, halves[i], &n));
    napi_status s = napi_set_element(env, pair, i, n);
    if (s != napi_ok) return failure(s, fmt::format("Failed to set element with index `{}`", i));
  }
  return pair;
}

uint64_t leak_span(telemetry::TelemetrySpan span) { return leak_registered(AddressKind::Span, std::move(span)); }

// The kind must be the one leak_span registered under. An empty result is what drop_otel_span
// reports as an unknown or already dropped address.
std::unique_ptr<telemetry::TelemetrySpan> take_span(uint64_t address) {
  return take_registered<telemetry::TelemetrySpan>(AddressKind::Span, address);
}

namespace {

// Used only to word the error for a wrong element type. A type outside the listed cases reaches
// the final return.
std::string_view typed_array_kind(napi_typedarray_type t) {
  switch (t) {
    case napi_int8_array:
      return "Int8Array";
    case napi_uint8_array:
      return "Uint8Array";
    case napi_uint8_clamped_array:
      return "Uint8ClampedArray";
    case napi_int16_array:
      return "Int16Array";
    case napi_uint16_array:
      return "Uint16Array";
    case napi_int32_array:
      return "Int32Array";
    case napi_uint32_array:
      return "Uint32Array";
    case napi_float32_array:
      return "Float32Array";
    case napi_float64_array:
      return "Float64Array";
    case napi_bigint64_array:
      return "BigInt64Array";
    case napi_biguint64_array:
      return "BigUint64Array";
  }
  return "an unknown typed array";
}

}  // namespace

napi_value create_leaked_string_vec(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> NResult<napi_value> {
    auto ci = call_info(env, info, 1);
    if (!ci) return std::unexpected(ci.error());
    napi_value arr = ci->args[0];
    bool is_array = false;
    PELGO_NAPI_TRY(napi_is_array(env, arr, &is_array));
    if (!is_array) return failure(napi_invalid_arg, "The argument list must be an array of Uint8Array");
    uint32_t length = 0;
    PELGO_NAPI_TRY(napi_get_array_length(env, arr, &length));

    // Every element is checked before anything is copied.
    struct View {
      // Borrowed from the typed array's memory, so it is copied into the list before this callback
      // returns.
      const char* data;
      size_t size;
    };
    std::vector<View> views;
    views.reserve(length);
    for (uint32_t i = 0; i < length; ++i) {
      napi_value element;
      napi_status s = napi_get_element(env, arr, i, &element);
      if (s != napi_ok) return failure(s, fmt::format("Failed to get element with index `{}`", i));
      napi_typedarray_type type;
      size_t size = 0;
      void* data = nullptr;
      // Fails for an element that is no typed array at all; the check below handles typed arrays
      // of another element type.
      PELGO_NAPI_TRY(napi_get_typedarray_info(env, element, &type, &size, &data, nullptr, nullptr));
      if (type != napi_uint8_array) {
        return failure(napi_invalid_arg,
                       fmt::format("Expected a Uint8Array at index {}, received a {}", i, typed_array_kind(type)));
      }
      views.push_back({static_cast<const char*>(data), size});
    }
    StringList list;
    list.reserve(views.size());
    // An empty typed array may report a null data pointer, so the pointer is not used when the
    // size is 0.
    for (const auto& v : views) list.emplace_back(v.size ? std::string(v.data, v.size) : std::string());
    return pointer_to_js_pair(env, leak_string_list(std::move(list)));
  });
}

// The name is converted before the span is started, so a bad argument leaves nothing registered.
napi_value create_leaked_otel_span(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> NResult<napi_value> {
    auto ci = call_info(env, info, 1);
    if (!ci) return std::unexpected(ci.error());
    auto name = to_string(env, ci->args[0]);
    if (!name) return std::unexpected(name.error());
    return pointer_to_js_pair(env, leak_span(telemetry::TelemetrySpan::start_root(*name)));
  });
}

// Takes the address as one BigInt, not as the pair the create function returned. A value that
// cannot be a registered address is logged and the call still returns undefined; an argument that
// is no BigInt fails the call.
napi_value drop_otel_span(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> NResult<napi_value> {
    auto ci = call_info(env, info, 1);
    if (!ci) return std::unexpected(ci.error());
    size_t count = 0;
    // With null for both sign and words, this call only reports how many 64-bit words the value
    // needs.
    PELGO_NAPI_TRY(napi_get_value_bigint_words(env, ci->args[0], nullptr, &count, nullptr));
    // 0n needs no words at all. One zeroed word is kept anyway, so that words[0] can be read
    // below.
    std::vector<uint64_t> words(count == 0 ? 1 : count, 0);
    int sign = 0;
    size_t read = words.size();
    PELGO_NAPI_TRY(napi_get_value_bigint_words(env, ci->args[0], &sign, &read, words.data()));
    if (count == 0) count = 1;

    auto refuse = [](std::string_view reason) {
      logger_core::log_error("OpenTelemetry", fmt::format("Failed to drop span. {}", reason));
    };
    // The sign comes first because the words hold only the magnitude: -5n has words[0] == 5 and
    // would otherwise be looked up as address 5.
    if (sign) {
      refuse("Received a negative pointer value.");
    } else if (count == 1 && words[0] != 0) {
      // The returned owner is a temporary, so a span that was found is destroyed right here.
      if (!take_span(words[0])) refuse("The span address is unknown or was already dropped.");
    } else if (count == 1) {
      refuse("Received a zero pointer value.");
    } else {
      // Reached with two or more words, for example 2^64, whose low word is 0 and whose second
      // word is 1.
      refuse("Some data was lost in the conversion to u64.");
    }
    return make_undefined(env);
  });
}

}  // namespace pelgo::addon
