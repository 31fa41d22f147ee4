#pragma once

// The once-per-process set-up of spans and metrics.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "telemetry_counters.hpp"
#include "telemetry_endpoint.hpp"

namespace telemetry {

struct TracesConfig {
  TelemetryEndpoint endpoint;
  uint32_t sample_percentage = 100;
};

struct MetricsConfig {
  TelemetryEndpoint endpoint;
};

struct FlushInterval {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;

  bool is_zero() const { return seconds == 0 && nanoseconds == 0; }
  // Clamped so that no deadline computed from it overflows.
  std::chrono::milliseconds to_millis() const;
};

struct TelemetryConfig {
  std::optional<TracesConfig> traces;
  std::optional<MetricsConfig> metrics;
  FlushInterval flush_interval;
};

// Builds the pipelines the first time it succeeds in the process; every later call
// succeeds at once and changes nothing, while a failed one leaves the next call to try again.
TelemetryResult init_telemetry(TelemetryConfig config);

// The body that init_telemetry runs inside its one-time cell.
TelemetryResult build_telemetry(const TelemetryConfig& config);

enum class ExporterKind { File, OtlpHttpBinary, OtlpHttpJson, OtlpGrpc };

struct ExporterChoice {
  ExporterKind kind;
  // The warning logged when a gRPC endpoint is overruled by the environment.
  std::optional<std::string> warning;
};

ExporterChoice choose_exporter(const TelemetryEndpoint& endpoint, std::optional<OtlpProtocol> protocol);

}  // namespace telemetry
