/*
 * Converts between JavaScript values and C++ ones, and turns failures into JavaScript errors.
 * Conversions return an `NResult` whose failure carries the Node-API status and, where possible, a
 * text naming the type that was received. Callbacks pass that result to `settle`, which either
 * hands the value back or calls `throw_failure`. Nothing is thrown to JavaScript before that
 * point, so callers can still add to a failure's text.
 */
#include "napi_util.hpp"

#include <array>

#include <fmt/format.h>

namespace pelgo::addon {

std::string_view status_name(StatusCode status) {
  // The position is the status number, so the order must follow Node-API's own numbering: status 1
  // yields "InvalidArg", while `UNKNOWN_STATUS` (1024) lies past the end and yields "Unknown".
  static constexpr std::array<std::string_view, 23> NAMES = {
      "Ok",
      "InvalidArg",
      "ObjectExpected",
      "StringExpected",
      "NameExpected",
      "FunctionExpected",
      "NumberExpected",
      "BooleanExpected",
      "ArrayExpected",
      "GenericFailure",
      "PendingException",
      "Cancelled",
      "EscapeCalledTwice",
      "HandleScopeMismatch",
      "CallbackScopeMismatch",
      "QueueFull",
      "Closing",
      "BigintExpected",
      "DateExpected",
      "ArrayBufferExpected",
      "DetachableArraybufferExpected",
      "WouldDeadlock",
      "NoExternalBuffersAllowed",
  };
  if (status < 0 || static_cast<size_t>(status) >= NAMES.size()) return "Unknown";
  return NAMES[static_cast<size_t>(status)];
}

void throw_failure(napi_env env, const Failure& f) {
  // The failing call left JavaScript's own exception behind. It is taken out and thrown again as
  // it was, so the caller sees the original object and not a wrapper.
  if (f.status == napi_pending_exception) {
    napi_value pending;
    if (napi_get_and_clear_last_exception(env, &pending) == napi_ok) napi_throw(env, pending);
    return;
  }
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) return;  // keep the first one
  const std::string_view name = status_name(f.status);
  napi_value code, message, error;
  if (napi_create_string_utf8(env, name.data(), name.size(), &code) != napi_ok) return;
  if (napi_create_string_utf8(env, f.text.data(), f.text.size(), &message) != napi_ok) return;
  if (napi_create_error(env, code, message, &error) != napi_ok) return;
  napi_throw(env, error);
}

// The null returned after a throw is ignored by Node, which raises the pending exception instead.
napi_value settle(napi_env env, NResult<napi_value> r) {
  if (r) return *r;
  throw_failure(env, r.error());
  return nullptr;
}

Failure call_info_failure(napi_status status) { return Failure{status, "Failed to initialize the function call"}; }

std::string_view type_name(napi_valuetype t) {
  switch (t) {
    case napi_undefined:
      return "undefined";
    case napi_null:
      return "null";
    case napi_boolean:
      return "boolean";
    case napi_number:
      return "number";
    case napi_string:
      return "string";
    case napi_symbol:
      return "symbol";
    case napi_object:
      return "object";
    case napi_function:
      return "function";
    case napi_external:
      return "external";
    case napi_bigint:
      return "bigint";
  }
  return "unknown";
}

// Unlike JavaScript's `typeof`, this tells null apart from objects, which `is_nullish` and the
// object checks depend on.
NResult<napi_valuetype> type_of(napi_env env, napi_value v) {
  napi_valuetype t;
  PELGO_NAPI_TRY(napi_typeof(env, v, &t));
  return t;
}

bool is_nullish(napi_valuetype t) { return t == napi_undefined || t == napi_null; }

namespace {

// The text of a failed conversion; empty when even the type could not be asked for.
std::string conversion_text(napi_env env, napi_value v, std::string_view expected) {
  auto t = type_of(env, v);
  if (!t) return {};
  return fmt::format("Failed to convert a JavaScript {} into {}", type_name(*t), expected);
}

}  // namespace

Failure conversion_failure(napi_env env, napi_value v, napi_status status, std::string_view expected) {
  return Failure{status, conversion_text(env, v, expected)};
}

// Asks twice: a call with no buffer gives the length in UTF-8 bytes, without the NUL, and a second
// call copies. For "né" the length is 3, the copy is offered 4 bytes, and the string ends with
// size 3.
NResult<std::string> to_string(napi_env env, napi_value v) {
  size_t length = 0;
  napi_status s = napi_get_value_string_utf8(env, v, nullptr, 0, &length);
  if (s != napi_ok) return failure(s, conversion_text(env, v, "a string"));
  std::string out(length, '\0');
  // The call writes a terminating NUL, which the std::string has room for past size().
  s = napi_get_value_string_utf8(env, v, out.data(), length + 1, &length);
  if (s != napi_ok) return failure(s, conversion_text(env, v, "a string"));
  // The second call overwrote `length` with the bytes it really copied, so the string is cut to
  // that.
  out.resize(length);
  return out;
}

NResult<napi_value> make_string(napi_env env, std::string_view s) {
  napi_value out;
  PELGO_NAPI_TRY(napi_create_string_utf8(env, s.data(), s.size(), &out));
  return out;
}

NResult<napi_value> make_undefined(napi_env env) {
  napi_value out;
  PELGO_NAPI_TRY(napi_get_undefined(env, &out));
  return out;
}

// Two separate failures are possible. A string gives "Failed to convert napi value into enum
// `Level`. StringExpected"-style text built from the status name and the received type; a number
// outside 0..5, such as 6, gives `napi_invalid_arg` and names the value.
NResult<logger_core::Level> level_from_js(napi_env env, napi_value v) {
  int32_t n;
  napi_status s = napi_get_value_int32(env, v, &n);
  if (s != napi_ok) {
    std::string inner;
    if (auto t = type_of(env, v)) inner = fmt::format(", expected a 32-bit integer, received a {}", type_name(*t));
    return failure(s, fmt::format("Failed to convert napi value into enum `Level`. {}{}", status_name(s), inner));
  }
  if (n < 0 || n > 5) {
    return failure(napi_invalid_arg, fmt::format("value `{}` does not match any variant of enum `Level`", n));
  }
  return static_cast<logger_core::Level>(n);
}

NResult<napi_value> register_level_enum(napi_env env) {
  napi_value obj;
  napi_status s = napi_create_object(env, &obj);
  if (s != napi_ok) return failure(s, "Failed to create the object of enum `Level`");
  // These numbers must agree with the range check in `level_from_js` and with
  // `logger_core::Level`, to which that function casts directly. The row order is only the order
  // in which the properties are added.
  static constexpr std::pair<const char*, int32_t> LEVELS[] = {
      {"Debug", 3}, {"Error", 0}, {"Info", 2}, {"Trace", 4}, {"Warn", 1}, {"Off", 5},
  };
  for (const auto& [name, value] : LEVELS) {
    napi_value n;
    PELGO_NAPI_TRY(napi_create_int32(env, value, &n));
    s = napi_set_named_property(env, obj, name, n);
    if (s != napi_ok) return failure(s, "Failed to define enum `Level`");
  }
  return obj;
}

}  // namespace pelgo::addon
