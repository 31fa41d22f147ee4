/*
 * Fills the addon's export object from a constant table that pairs a JavaScript name with a
 * builder function. `build_exports` walks the table in order, calls each builder for its value and
 * sets that value under its name. The first failure is thrown and ends the walk, leaving the
 * exports set so far on the object. `init_exports` wraps the walk so that C++ exceptions also end
 * as a JavaScript error.
 */
#include "module.hpp"

#include <string_view>

#include <fmt/format.h>

#include "addresses.hpp"
#include "async_client.hpp"
#include "classes.hpp"
#include "logging_exports.hpp"
#include "napi_util.hpp"
#include "reply_value.hpp"
#include "socket_export.hpp"

namespace pelgo::addon {

namespace {

constexpr uint32_t MAX_REQUEST_ARGS_LEN = 4096;
// Backs both the request and the connection timeout export, so a change here moves both.
constexpr uint32_t DEFAULT_TIMEOUT_IN_MILLISECONDS = 250;
constexpr uint32_t DEFAULT_INFLIGHT_REQUESTS_LIMIT = 1000;

using Builder = NResult<napi_value> (*)(napi_env);

// One row of the table. The builder is a plain function pointer, so a row carries no state beyond
// its name.
struct Export {
  std::string_view js_name;
  Builder build;
};

// The number is a template argument because a `Builder` receives nothing but the environment; each
// value gets its own function.
template <uint32_t N>
NResult<napi_value> constant(napi_env env) {
  napi_value v;
  PELGO_NAPI_TRY(napi_create_uint32(env, N, &v));
  return v;
}

// Fixed names make fixed texts: a failure names the native function, not the export.
#define PELGO_FUNCTION(js_name, native_name, callback)                                            \
  +[](napi_env env) -> NResult<napi_value> {                                                      \
    napi_value fn;                                                                                \
    napi_status s = napi_create_function(env, js_name, NAPI_AUTO_LENGTH, callback, nullptr, &fn); \
    if (s != napi_ok) return failure(s, "Failed to register function `" native_name "`");         \
    return fn;                                                                                    \
  }

// Rows are set in this order. The unary plus in `PELGO_FUNCTION` turns its lambda into a function
// pointer, which lets the callbacks sit beside the class and constant builders.
constexpr Export EXPORTS[] = {
    {"Level", register_level_enum},
    {"MAX_REQUEST_ARGS_LEN", constant<MAX_REQUEST_ARGS_LEN>},
    {"DEFAULT_REQUEST_TIMEOUT_IN_MILLISECONDS", constant<DEFAULT_TIMEOUT_IN_MILLISECONDS>},
    {"DEFAULT_CONNECTION_TIMEOUT_IN_MILLISECONDS", constant<DEFAULT_TIMEOUT_IN_MILLISECONDS>},
    {"DEFAULT_INFLIGHT_REQUESTS_LIMIT", constant<DEFAULT_INFLIGHT_REQUESTS_LIMIT>},
    {"AsyncClient", define_async_client_class},
    {"StartSocketConnection",
     PELGO_FUNCTION("StartSocketConnection", "start_socket_listener_external", start_socket_listener_external)},
    {"InitOpenTelemetry", PELGO_FUNCTION("InitOpenTelemetry", "init_open_telemetry", init_open_telemetry)},
    {"log", PELGO_FUNCTION("log", "log", log)},
    {"InitInternalLogger", PELGO_FUNCTION("InitInternalLogger", "init", init_internal_logger)},
    {"valueFromSplitPointer",
     PELGO_FUNCTION("valueFromSplitPointer", "value_from_split_pointer", value_from_split_pointer)},
    {"createLeakedStringVec",
     PELGO_FUNCTION("createLeakedStringVec", "create_leaked_string_vec", create_leaked_string_vec)},
    {"createLeakedOtelSpan",
     PELGO_FUNCTION("createLeakedOtelSpan", "create_leaked_otel_span", create_leaked_otel_span)},
    {"dropOtelSpan", PELGO_FUNCTION("dropOtelSpan", "drop_otel_span", drop_otel_span)},
    {"Script", define_script_class},
    {"ClusterScanCursor", define_cluster_scan_cursor_class},
    {"getStatistics", PELGO_FUNCTION("getStatistics", "get_statistics", get_statistics)},
};

napi_value build_exports(napi_env env, napi_value exports) {
  for (const auto& e : EXPORTS) {
    auto value = e.build(env);
    if (!value) {
      throw_failure(env, value.error());
      return nullptr;
    }
    // A `string_view` does not promise a terminating NUL, which `napi_set_named_property` needs,
    // hence the copy.
    const std::string name(e.js_name);
    napi_status s = napi_set_named_property(env, exports, name.c_str(), *value);
    if (s != napi_ok) {
      throw_failure(env, Failure{s, fmt::format("Failed to set the export `{}`", name)});
      return nullptr;
    }
  }
  return exports;
}

}  // namespace

// Catches what building may throw, such as a failed allocation, because a C++ exception must not
// unwind into Node.
napi_value init_exports(napi_env env, napi_value exports) {
  try {
    return build_exports(env, exports);
  } catch (...) {
    throw_failure(env, Failure{UNKNOWN_STATUS, "Failed to build the module's exports"});
    return nullptr;
  }
}

}  // namespace pelgo::addon
