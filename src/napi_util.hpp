// The addon's edge: Node-API failures as values, and how they are thrown to JavaScript.
#pragma once

#include <node_api.h>

#include <array>
#include <cstdint>
#include <exception>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger_core.hpp"

namespace pelgo::addon {

// A Node-API status number (0..22), or UNKNOWN_STATUS for the system's own failures.
using StatusCode = int;
inline constexpr StatusCode UNKNOWN_STATUS = 1024;

struct Failure {
  StatusCode status = UNKNOWN_STATUS;
  std::string text;
};

template <class T>
using NResult = std::expected<T, Failure>;

inline std::unexpected<Failure> failure(StatusCode status, std::string text = {}) {
  return std::unexpected(Failure{status, std::move(text)});
}

// "InvalidArg", "NumberExpected", ...; "Unknown" for anything outside 0..22.
std::string_view status_name(StatusCode status);

// Node-API gives no text with its statuses; the failing call's status alone.
#define PELGO_NAPI_TRY(call)                                                               \
  do {                                                                                     \
    napi_status pelgo_napi_status_ = (call);                                               \
    if (pelgo_napi_status_ != napi_ok) return ::pelgo::addon::failure(pelgo_napi_status_); \
  } while (0)

// A pending exception is rethrown unchanged; anything else becomes an Error whose code is the
// status name and whose message is the failure text.
void throw_failure(napi_env env, const Failure& f);

// Throws the failure, or returns the value (undefined as null napi_value on failure).
napi_value settle(napi_env env, NResult<napi_value> r);

// Runs a callback body so that no C++ exception reaches Node.
template <class F>
napi_value guarded(napi_env env, F&& body) {
  try {
    return settle(env, std::forward<F>(body)());
  } catch (const std::bad_alloc&) {
    throw_failure(env, Failure{UNKNOWN_STATUS, "out of memory"});
  } catch (const std::exception& e) {
    throw_failure(env, Failure{UNKNOWN_STATUS, e.what()});
  } catch (...) {
    throw_failure(env, Failure{UNKNOWN_STATUS, "unexpected native failure"});
  }
  return nullptr;
}

// On the stack: valueFromSplitPointer reads its arguments once per reply.
struct CallInfo {
  static constexpr size_t MAX_ARGS = 4;
  napi_value self = nullptr;
  std::array<napi_value, MAX_ARGS> args{};  // the asked count of them; missing ones are undefined
};
// The failures below are made out of line; the reads are inline, as a few run per reply.
Failure call_info_failure(napi_status status);
Failure conversion_failure(napi_env env, napi_value v, napi_status status, std::string_view expected);

inline NResult<CallInfo> call_info(napi_env env, napi_callback_info info, size_t count) {
  CallInfo ci;
  if (count > CallInfo::MAX_ARGS) [[unlikely]]
    return failure(napi_invalid_arg, "Too many arguments asked of a function call");
  size_t argc = count;
  napi_status s = napi_get_cb_info(env, info, &argc, ci.args.data(), &ci.self, nullptr);
  if (s != napi_ok) [[unlikely]]
    return std::unexpected(call_info_failure(s));
  return ci;
}

std::string_view type_name(napi_valuetype t);
NResult<napi_valuetype> type_of(napi_env env, napi_value v);
bool is_nullish(napi_valuetype t);

// Conversions that name the JavaScript type they received when they fail. Inline: they read
// every argument of every request.
template <class T, napi_status (*Get)(napi_env, napi_value, T*)>
inline NResult<T> converted(napi_env env, napi_value v, std::string_view expected) {
  T out;
  napi_status s = Get(env, v, &out);
  if (s != napi_ok) [[unlikely]]
    return std::unexpected(conversion_failure(env, v, s, expected));
  return out;
}

inline NResult<uint32_t> to_u32(napi_env env, napi_value v) {
  return converted<uint32_t, napi_get_value_uint32>(env, v, "an unsigned 32-bit integer");
}
inline NResult<int32_t> to_i32(napi_env env, napi_value v) {
  return converted<int32_t, napi_get_value_int32>(env, v, "a 32-bit integer");
}
inline NResult<bool> to_bool(napi_env env, napi_value v) {
  return converted<bool, napi_get_value_bool>(env, v, "a boolean");
}
inline NResult<int64_t> to_i64(napi_env env, napi_value v) {
  return converted<int64_t, napi_get_value_int64>(env, v, "a 64-bit integer");
}
NResult<std::string> to_string(napi_env env, napi_value v);

NResult<napi_value> make_string(napi_env env, std::string_view s);
NResult<napi_value> make_undefined(napi_env env);

// Level as a byte: 0..5, read from a JavaScript number.
NResult<logger_core::Level> level_from_js(napi_env env, napi_value v);
// The enumeration object exported as `Level`.
NResult<napi_value> register_level_enum(napi_env env);

}  // namespace pelgo::addon
