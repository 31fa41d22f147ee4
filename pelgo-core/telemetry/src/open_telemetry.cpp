/*
 * Sets up span and metric export for the process from one configuration. init_telemetry runs
 * build_telemetry through a shared one-time cell; that checks the settings, then builds an
 * exporter for each configured signal, wraps it in a batch processor or periodic reader, and
 * installs the result as a global provider. The exporter kind comes from the endpoint together
 * with the protocol set in the environment. Counters come last, because they are created from the
 * global meter provider that was just installed.
 */
#include "open_telemetry.hpp"

#include <algorithm>
#include <memory>

#include "logger_core.hpp"
#include "metrics_exporter_file.hpp"
#include "otlp_exporter.hpp"
#include "sdk/batch_span_processor.hpp"
#include "sdk/metrics.hpp"
#include "sdk/trace.hpp"
#include "span_exporter_file.hpp"
#include "telemetry_span.hpp"

namespace telemetry {

namespace {

// What fills a counter slot: an SDK counter, shared with the meter provider.
class SdkMonotonicCounter final : public MonotonicCounter {
 public:
  explicit SdkMonotonicCounter(sdk::Counter counter) : counter_(std::move(counter)) {}
  // The base interface declares this noexcept, so an exception from the SDK counter would
  // terminate the process.
  void add(uint64_t value) noexcept override { counter_.add(value); }

 private:
  sdk::Counter counter_;
};

// Callers deal with File before they come here, so the default stands for binary HTTP alone.
otlp::Transport transport_of(ExporterKind kind) {
  switch (kind) {
    case ExporterKind::OtlpHttpJson:
      return otlp::Transport::HttpJson;
    case ExporterKind::OtlpGrpc:
      return otlp::Transport::Grpc;
    default:
      return otlp::Transport::HttpBinary;
  }
}

// Reads the environment and logs a possible warning, so it should run once per signal and set-up
// attempt; a second call would log the warning twice.
ExporterKind chosen_exporter(const TelemetryEndpoint& endpoint, Signal signal) {
  auto choice = choose_exporter(endpoint, protocol_from_env(signal));
  if (choice.warning) logger_core::log_warn("opentelemetry", *choice.warning);
  return choice.kind;
}

std::expected<std::unique_ptr<sdk::SpanExporter>, std::string> span_exporter(const TelemetryEndpoint& endpoint) {
  const auto kind = chosen_exporter(endpoint, Signal::Traces);
  // The file exporter takes the endpoint value as its path and needs no OTLP options, so this
  // return comes before transport_of.
  if (kind == ExporterKind::File) return std::make_unique<SpanExporterFile>(endpoint.value, sdk::default_resource());
  return otlp::make_span_exporter(otlp::ExporterOptions::from_env(Signal::Traces, transport_of(kind), endpoint.value));
}

std::expected<std::unique_ptr<sdk::MetricExporter>, std::string> metric_exporter(const TelemetryEndpoint& endpoint) {
  const auto kind = chosen_exporter(endpoint, Signal::Metrics);
  if (kind == ExporterKind::File) return std::make_unique<MetricsExporterFile>(endpoint.value);
  return otlp::make_metric_exporter(
      otlp::ExporterOptions::from_env(Signal::Metrics, transport_of(kind), endpoint.value));
}

struct CounterSpec {
  CounterSlot slot;
  const char* name;
  const char* description;
};

// build_telemetry creates one SDK counter per row and puts it in the row's slot.
constexpr CounterSpec COUNTERS[] = {
    {CounterSlot::Timeout, "pelgo.timeout_errors", "Number of timeout errors encountered"},
    {CounterSlot::Retries, "pelgo.retry_attempts", "Number of retry attempts made"},
    {CounterSlot::Moved, "pelgo.moved_errors", "Number of moved errors encountered"},
};

}  // namespace

std::chrono::milliseconds FlushInterval::to_millis() const {
  constexpr uint64_t MAX_SECONDS = 100ull * 365 * 24 * 3600;  // far beyond any real interval
  // Capping the seconds first keeps the multiplication by 1000 small: the cap gives about 3.15e12
  // ms, far inside 64 bits. 1 s and 500,000,000 ns give 1500 ms, while 400,000 ns alone give 0 and
  // are raised to 1 ms.
  const uint64_t secs = std::min(seconds, MAX_SECONDS);
  auto ms = std::chrono::milliseconds(secs * 1000 + nanoseconds / 1'000'000);
  // Sub-millisecond intervals still tick.
  return std::max(ms, std::chrono::milliseconds(1));
}

// The endpoint kind decides first and the protocol only refines it. A file endpoint ignores the
// protocol; an HTTP one without a protocol gets binary.
ExporterChoice choose_exporter(const TelemetryEndpoint& endpoint, std::optional<OtlpProtocol> protocol) {
  switch (endpoint.kind) {
    case TelemetryEndpoint::Kind::File:
      return {ExporterKind::File, std::nullopt};
    case TelemetryEndpoint::Kind::Http:
      // An empty optional compares unequal to a protocol value, so an unset protocol passes both
      // tests and reaches the binary default.
      if (protocol == OtlpProtocol::HttpJson) return {ExporterKind::OtlpHttpJson, std::nullopt};
      if (protocol == OtlpProtocol::Grpc) return {ExporterKind::OtlpGrpc, std::nullopt};
      return {ExporterKind::OtlpHttpBinary, std::nullopt};
    case TelemetryEndpoint::Kind::Grpc:
      break;
  }
  if (!protocol || *protocol == OtlpProtocol::Grpc) return {ExporterKind::OtlpGrpc, std::nullopt};
  std::string warning = "Inconsistent configuration: The endpoint URL '" + endpoint.value +
                        "' suggests gRPC, but the protocol is set to '" + std::string(protocol_name(*protocol)) +
                        "' via environment variables. The environment variable setting will be used.";
  // Only the two HTTP protocols get here, because an unset protocol and gRPC returned above.
  return {*protocol == OtlpProtocol::HttpJson ? ExporterKind::OtlpHttpJson : ExporterKind::OtlpHttpBinary,
          std::move(warning)};
}

TelemetryResult build_telemetry(const TelemetryConfig& config) {
  // Must come before to_millis, which would turn a zero interval into 1 ms and hide the mistake.
  if (config.flush_interval.is_zero())
    return std::unexpected(TelemetryError::other("InvalidInput: flushIntervalMs cannot be zero"));
  if (config.traces && config.traces->sample_percentage > 100)
    return std::unexpected(TelemetryError::other("Trace sample percentage must be between 0 and 100"));
  const auto interval = config.flush_interval.to_millis();

  if (config.traces) {
    auto batch = sdk::BatchConfig::from_env();
    // Set after from_env, so the configured flush interval replaces whatever delay the environment
    // gave.
    batch.scheduled_delay = interval;
    auto exporter = span_exporter(config.traces->endpoint);
    if (!exporter) return std::unexpected(TelemetryError::trace_error(std::move(exporter.error())));
    auto processor = std::make_shared<sdk::BatchSpanProcessor>(std::move(*exporter), batch, sdk::shared_executor());
    sdk::set_global_tracer_provider(
        std::make_shared<sdk::SdkTracerProvider>(std::vector<std::shared_ptr<sdk::SpanProcessor>>{processor}));
  }

  // Without metrics no counter is filled, and the set-up counts as a success.
  if (!config.metrics) return {};

  auto exporter = metric_exporter(config.metrics->endpoint);
  if (!exporter) return std::unexpected(TelemetryError::metric_error(std::move(exporter.error())));
  auto reader_config = sdk::PeriodicReaderConfig::from_env();
  reader_config.interval = interval;
  auto reader = std::make_unique<sdk::PeriodicReader>(std::move(*exporter), reader_config, sdk::shared_executor());
  sdk::set_global_meter_provider(std::make_shared<sdk::SdkMeterProvider>(std::move(reader)));

  auto meter = sdk::global_meter_provider()->meter(
      sdk::InstrumentationScope{std::string(INSTRUMENTATION_SCOPE), std::nullopt, std::nullopt, {}});
  for (const auto& entry : COUNTERS) {
    auto counter = meter->u64_counter(entry.name, entry.description, "1");
    // The first slot that cannot be filled ends the set-up with its error; later rows are then not
    // created.
    if (auto filled = telemetry_counters().fill(entry.slot, std::make_unique<SdkMonotonicCounter>(std::move(counter)));
        !filled)
      return filled;
  }
  return {};
}

TelemetryResult init_telemetry(TelemetryConfig config) {
  // The configuration is released on return, whatever the outcome.
  const TelemetryConfig owned = std::move(config);
  return telemetry_once().run([&] { return build_telemetry(owned); });
}

}  // namespace telemetry
