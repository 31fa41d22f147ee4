#pragma once

// Spans and metrics sent to an OTLP collector: over HTTP (protobuf or JSON bodies,
// libcurl) or gRPC.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/metrics.hpp"
#include "sdk/trace.hpp"
#include "telemetry_endpoint.hpp"

namespace telemetry::otlp {

enum class Transport { HttpBinary, HttpJson, Grpc };

struct ExporterOptions {
  std::string endpoint;  // used exactly as configured
  Transport transport = Transport::HttpBinary;
  std::chrono::milliseconds timeout{10000};
  std::vector<std::pair<std::string, std::string>> headers;
  bool gzip = false;

  // The standard OTLP variables for headers, compression and time-out, the signal's own
  // one first (OTEL_EXPORTER_OTLP_TRACES_HEADERS, ...), then the general one.
  static ExporterOptions from_env(Signal signal, Transport transport, std::string endpoint);
};

std::expected<std::unique_ptr<sdk::SpanExporter>, std::string> make_span_exporter(ExporterOptions options);
std::expected<std::unique_ptr<sdk::MetricExporter>, std::string> make_metric_exporter(ExporterOptions options);

}  // namespace telemetry::otlp
