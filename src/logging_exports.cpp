/*
 * Turns JavaScript arguments into calls on the native logger and telemetry layers, and their
 * results back into JavaScript values. Each callback runs its body through `guarded`, so a step
 * that fails returns early with a `Failure` that is thrown to the caller. The telemetry setup
 * copies its whole configuration object into plain C++ values before it checks or starts anything,
 * using the small readers in the unnamed namespace. Those readers add the name of the field at
 * fault as the failure travels outwards. The logger and telemetry state itself is process-side
 * state behind the called functions; nothing is kept here.
 */
#include "logging_exports.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "client_statistics.hpp"
#include "open_telemetry.hpp"
#include "runtime.hpp"
#include "sdk/executor.hpp"

namespace pelgo::addon {

namespace {

// Keeps the status, which becomes the error's code, and replaces the empty text that `type_of`
// leaves on failure.
std::unexpected<Failure> optional_read_failure(const Failure& f) {
  return failure(f.status, "Failed to read an optional value");
}

// Appends the path of the failing field to the failure's text.
template <class T>
NResult<T> on_field(NResult<T> r, std::string_view where) {
  // Nested readers append in turn, innermost first. A numeric traces endpoint ends as "Failed to
  // convert a JavaScript number into a string on OpenTelemetryTracesConfig.endpoint on
  // OpenTelemetryConfig.traces".
  if (!r) r.error().text += fmt::format(" on {}", where);
  return r;
}

// A property the object lacks comes back as undefined with an ok status, so absence is not a
// failure at this level. A getter that throws does fail here, and `throw_failure` then rethrows
// the getter's own exception.
NResult<napi_value> property(napi_env env, napi_value obj, const char* name) {
  napi_value v;
  PELGO_NAPI_TRY(napi_get_named_property(env, obj, name, &v));
  return v;
}

// Missing and undefined are absent; null is present and fails the conversion.
NResult<std::optional<napi_value>> optional_property(napi_env env, napi_value obj, const char* name) {
  auto v = property(env, obj, name);
  if (!v) return std::unexpected(v.error());
  auto t = type_of(env, *v);
  if (!t) return std::unexpected(t.error());
  if (*t == napi_undefined) return std::optional<napi_value>();
  return std::optional<napi_value>(*v);
}

// Null has its own type in Node-API and is refused here, as are functions; arrays count as objects
// and pass.
NResult<napi_value> expect_object(napi_env env, napi_value v) {
  auto t = type_of(env, v);
  if (!t) return std::unexpected(t.error());
  if (*t != napi_object) {
    return failure(napi_object_expected,
                   fmt::format("Failed to convert a JavaScript {} into an object", type_name(*t)));
  }
  return v;
}

// A missing endpoint is an error even though the read goes through `optional_property`: that way
// it gets its own message instead of a complaint about converting undefined.
NResult<std::string> endpoint_of(napi_env env, napi_value obj, std::string_view type) {
  auto v = optional_property(env, obj, "endpoint");
  if (!v) return std::unexpected(v.error());
  if (!*v) return failure(napi_invalid_arg, "Missing field `endpoint`");
  return on_field(to_string(env, **v), fmt::format("{}.endpoint", type));
}

// The traces settings as read from JavaScript: the endpoint is still unparsed text, and an absent
// percentage stays empty so that the default is chosen in one place, in `init_open_telemetry`.
struct TracesInput {
  std::string endpoint;
  std::optional<uint32_t> sample_percentage;
};

NResult<TracesInput> read_traces(napi_env env, napi_value v) {
  auto obj = expect_object(env, v);
  if (!obj) return std::unexpected(obj.error());
  auto endpoint = endpoint_of(env, *obj, "OpenTelemetryTracesConfig");
  if (!endpoint) return std::unexpected(endpoint.error());
  TracesInput out{std::move(*endpoint), std::nullopt};
  auto sample = optional_property(env, *obj, "samplePercentage");
  if (!sample) return std::unexpected(sample.error());
  if (*sample) {
    auto n = on_field(to_u32(env, **sample), "OpenTelemetryTracesConfig.samplePercentage");
    if (!n) return std::unexpected(n.error());
    out.sample_percentage = *n;
  }
  return out;
}

// Metrics have a single setting, so the endpoint text is returned directly, without a struct of
// its own.
NResult<std::string> read_metrics(napi_env env, napi_value v) {
  auto obj = expect_object(env, v);
  if (!obj) return std::unexpected(obj.error());
  return endpoint_of(env, *obj, "OpenTelemetryMetricsConfig");
}

}  // namespace

// Takes an optional level and an optional file name, and returns the level that `init_logger`
// reports as a number on the same scale as the `Level` enumeration.
napi_value init_internal_logger(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> NResult<napi_value> {
    auto ci = call_info(env, info, 2);
    if (!ci) return std::unexpected(ci.error());
    // A separate marker is needed because 0 is a real level (Error) and could not stand for an
    // omitted argument.
    uint8_t level = logger_core::LEVEL_NOT_GIVEN;
    auto level_type = type_of(env, ci->args[0]);
    if (!level_type) return optional_read_failure(level_type.error());
    // Undefined and null both mean "not given" here, unlike in the telemetry configuration, where
    // null is a conversion error.
    if (!is_nullish(*level_type)) {
      auto l = level_from_js(env, ci->args[0]);
      if (!l) return std::unexpected(l.error());
      level = static_cast<uint8_t>(*l);
    }
    std::optional<std::string> file;
    auto file_type = type_of(env, ci->args[1]);
    if (!file_type) return optional_read_failure(file_type.error());
    if (!is_nullish(*file_type)) {
      auto f = to_string(env, ci->args[1]);
      if (!f) return std::unexpected(f.error());
      file = std::move(*f);
    }
    // The view points into `file`, which lives until the end of this body and so outlasts the
    // call.
    const logger_core::Level in_force =
        logger_core::init_logger(level, file ? std::optional<std::string_view>(*file) : std::nullopt);
    napi_value out;
    PELGO_NAPI_TRY(napi_create_int32(env, static_cast<int32_t>(in_force), &out));
    return out;
  });
}

// Converts level, identifier and message in that order, and logs only once all three have
// succeeded; a bad argument throws and writes nothing.
napi_value log(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> NResult<napi_value> {
    auto ci = call_info(env, info, 3);
    if (!ci) return std::unexpected(ci.error());
    auto level = level_from_js(env, ci->args[0]);
    if (!level) return std::unexpected(level.error());
    auto identifier = to_string(env, ci->args[1]);
    if (!identifier) return std::unexpected(identifier.error());
    auto message = to_string(env, ci->args[2]);
    if (!message) return std::unexpected(message.error());
    logger_core::log_message(*level, *identifier, *message);
    return make_undefined(env);
  });
}

// Works in three stages: read every field, check the values, then start the runtime and telemetry.
// A configuration that is refused therefore never creates the runtime or installs an executor.
napi_value init_open_telemetry(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> NResult<napi_value> {
    auto ci = call_info(env, info, 1);
    if (!ci) return std::unexpected(ci.error());
    auto config = expect_object(env, ci->args[0]);
    if (!config) return std::unexpected(config.error());

    std::optional<TracesInput> traces;
    auto traces_v = on_field(optional_property(env, *config, "traces"), "OpenTelemetryConfig.traces");
    if (!traces_v) return std::unexpected(traces_v.error());
    if (*traces_v) {
      auto t = on_field(read_traces(env, **traces_v), "OpenTelemetryConfig.traces");
      if (!t) return std::unexpected(t.error());
      traces = std::move(*t);
    }
    std::optional<std::string> metrics;
    auto metrics_v = on_field(optional_property(env, *config, "metrics"), "OpenTelemetryConfig.metrics");
    if (!metrics_v) return std::unexpected(metrics_v.error());
    if (*metrics_v) {
      auto m = on_field(read_metrics(env, **metrics_v), "OpenTelemetryConfig.metrics");
      if (!m) return std::unexpected(m.error());
      metrics = std::move(*m);
    }
    std::optional<int64_t> flush_ms;
    auto flush_v = on_field(optional_property(env, *config, "flushIntervalMs"), "OpenTelemetryConfig.flushIntervalMs");
    if (!flush_v) return std::unexpected(flush_v.error());
    if (*flush_v) {
      auto f = on_field(to_i64(env, **flush_v), "OpenTelemetryConfig.flushIntervalMs");
      if (!f) return std::unexpected(f.error());
      flush_ms = *f;
    }

    // Tested after all fields are read, so a field of the wrong type is reported before this more
    // general complaint.
    if (!traces && !metrics) {
      return failure(napi_invalid_arg,
                     "At least one of traces or metrics must be provided for OpenTelemetry configuration.");
    }
    telemetry::TelemetryConfig cfg;
    if (traces) {
      auto endpoint = telemetry::parse_endpoint(traces->endpoint);
      if (!endpoint) return failure(UNKNOWN_STATUS, endpoint.error().message);
      // An omitted sample percentage becomes 1; an explicit 0 is kept, since `value_or` looks at
      // presence and not at the value.
      cfg.traces = telemetry::TracesConfig{std::move(*endpoint), traces->sample_percentage.value_or(1)};
    }
    if (metrics) {
      auto endpoint = telemetry::parse_endpoint(*metrics);
      if (!endpoint) return failure(UNKNOWN_STATUS, endpoint.error().message);
      cfg.metrics = telemetry::MetricsConfig{std::move(*endpoint)};
    }
    const int64_t interval = flush_ms.value_or(5000);
    // Refuses zero and negative intervals. The casts below rely on this, as a negative value would
    // turn into a huge unsigned one.
    if (interval < 1) {
      return failure(UNKNOWN_STATUS,
                     fmt::format("InvalidInput: flushIntervalMs must be a positive integer (got: {})", interval));
    }
    // Splits milliseconds into whole seconds and leftover nanoseconds: 1500 gives 1 and
    // 500,000,000, and the default 5000 gives 5 and 0. The second part is at most 999,000,000,
    // which fits 32 bits.
    cfg.flush_interval = telemetry::FlushInterval{static_cast<uint64_t>(interval / 1000),
                                                  static_cast<uint32_t>((interval % 1000) * 1'000'000)};

    // Must come before the executor is installed, because the executor is built from this
    // runtime's shared context.
    auto rt = get_or_init_runtime();
    if (!rt) return failure(UNKNOWN_STATUS, fmt::format("Failed to get or init runtime: {}", rt.error()));
    // Exporter work belongs on the shared runtime; a no-op once the executor is in use.
    telemetry::sdk::install_shared_executor(telemetry::sdk::make_context_executor((*rt)->handle.shared_context()));
    auto done = telemetry::init_telemetry(std::move(cfg));
    if (!done) {
      // The same text goes to the log and into the thrown error, so the failure is recorded even
      // if JavaScript swallows the exception.
      std::string message = fmt::format("Failed to initialize OpenTelemetry: {}", done.error().to_string());
      logger_core::log_error("OpenTelemetry", message);
      return failure(UNKNOWN_STATUS, std::move(message));
    }
    return make_undefined(env);
  });
}

// Reads no arguments. Both counts are returned as decimal strings, not numbers, so JavaScript
// callers must convert them before doing arithmetic.
napi_value get_statistics(napi_env env, napi_callback_info) {
  return guarded(env, [&]() -> NResult<napi_value> {
    const std::string connections = fmt::format("{}", logger_core::total_connections());
    const std::string clients = fmt::format("{}", logger_core::total_clients());
    napi_value obj;
    PELGO_NAPI_TRY(napi_create_object(env, &obj));
    auto c = make_string(env, connections);
    if (!c) return c;
    PELGO_NAPI_TRY(napi_set_named_property(env, obj, "total_connections", *c));
    auto k = make_string(env, clients);
    if (!k) return k;
    PELGO_NAPI_TRY(napi_set_named_property(env, obj, "total_clients", *k));
    return obj;
  });
}

}  // namespace pelgo::addon
