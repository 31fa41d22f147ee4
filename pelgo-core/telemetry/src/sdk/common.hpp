#pragma once

// Data shared by the trace and metric halves of our OpenTelemetry subset.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace telemetry::sdk {

// Wall-clock time with nanosecond resolution; may lie before the epoch.
using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

inline SystemTime now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

inline int64_t unix_nanos(SystemTime t) { return t.time_since_epoch().count(); }

using AttributeValue = std::variant<bool, int64_t, double, std::string, std::vector<bool>, std::vector<int64_t>,
                                    std::vector<double>, std::vector<std::string>>;

struct KeyValue {
  std::string key;
  AttributeValue value;

  bool operator==(const KeyValue&) const = default;
};

using Attributes = std::vector<KeyValue>;

struct InstrumentationScope {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> schema_url;
  Attributes attributes;

  bool operator==(const InstrumentationScope&) const = default;
};

struct Resource {
  Attributes attributes;
  std::optional<std::string> schema_url;
};

// service.name, the telemetry.sdk.* attributes, then OTEL_RESOURCE_ATTRIBUTES and
// OTEL_SERVICE_NAME, read once per process.
std::shared_ptr<const Resource> default_resource();

// The same, read from the environment as it is now.
std::shared_ptr<const Resource> resource_from_env();

// The outcome of one export, as the processors see it.
struct ExportResult {
  bool ok = true;
  std::string error;

  static ExportResult success() { return {}; }
  static ExportResult failure(std::string text) { return {false, std::move(text)}; }
};

// Receives the outcome of an export that was started and not waited for; called once, on
// whichever thread the export finished.
using ExportCallback = std::function<void(ExportResult)>;

// Reads a non-negative integer variable; unset, empty or malformed values give nothing.
std::optional<uint64_t> env_u64(const char* name);

// Reads a variable whose value is valid UTF-8; anything else counts as unset.
std::optional<std::string> env_text(const char* name);

// Without leading and trailing white space.
std::string trim(std::string_view text);

// "key=value,key=value" as the OTLP header variables and OTEL_RESOURCE_ATTRIBUTES write it: each
// key and value percent-decoded (a malformed escape stays as written), then trimmed of white
// space; items without "=" or with an empty key are skipped.
std::vector<std::pair<std::string, std::string>> parse_key_value_list(std::string_view text);

}  // namespace telemetry::sdk
