#pragma once

// The metric half of our OpenTelemetry subset: the collected data handed to
// exporters, monotonic u64 counters, a meter provider and a periodic reader.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sdk/common.hpp"
#include "sdk/executor.hpp"

namespace telemetry::sdk {

enum class Temporality { Cumulative, Delta };

enum class InstrumentKind {
  Counter,
  UpDownCounter,
  Histogram,
  Gauge,
  ObservableCounter,
  ObservableUpDownCounter,
  ObservableGauge
};

template <typename T>
struct NumberPoint {
  Attributes attributes;
  std::optional<SystemTime> start_time;
  std::optional<SystemTime> time;
  T value{};
};

template <typename T>
struct Sum {
  std::vector<NumberPoint<T>> points;
  Temporality temporality = Temporality::Cumulative;
  bool monotonic = true;
};

template <typename T>
struct Gauge {
  std::vector<NumberPoint<T>> points;
};

template <typename T>
struct HistogramPoint {
  Attributes attributes;
  SystemTime start_time{};
  SystemTime time{};
  uint64_t count = 0;
  T sum{};
  std::vector<uint64_t> bucket_counts;
  std::vector<double> bounds;
  std::optional<T> min;
  std::optional<T> max;
};

template <typename T>
struct Histogram {
  std::vector<HistogramPoint<T>> points;
  Temporality temporality = Temporality::Cumulative;
};

using MetricData = std::variant<Sum<uint64_t>, Sum<int64_t>, Sum<double>, Gauge<uint64_t>, Gauge<int64_t>,
                                Gauge<double>, Histogram<uint64_t>, Histogram<int64_t>, Histogram<double>>;

struct Metric {
  std::string name;
  std::string description;
  std::string unit;
  MetricData data;
};

struct ScopeMetrics {
  InstrumentationScope scope;
  std::vector<Metric> metrics;
};

struct ResourceMetrics {
  std::shared_ptr<const Resource> resource;
  std::vector<ScopeMetrics> scope_metrics;
};

class MetricExporter {
 public:
  virtual ~MetricExporter() = default;
  // Blocks until the metrics are out.
  virtual ExportResult export_metrics(const ResourceMetrics& metrics) = 0;
  // The same without holding the caller: exporters that wait on the network send elsewhere and
  // call `done` when the metrics are out; the others export at once, before this returns.
  virtual void start_export(ResourceMetrics metrics, ExportCallback done) { done(export_metrics(metrics)); }
  virtual ExportResult force_flush() { return ExportResult::success(); }
  // May come from another thread while a started export is under way: an exporter that sends
  // elsewhere stops it, and calls no `done` any more once this returns.
  virtual ExportResult shutdown() = 0;
  virtual Temporality temporality(InstrumentKind kind) const {
    (void)kind;
    return Temporality::Cumulative;
  }
};

// The shared total of one monotonic counter.
struct CounterState {
  std::string name;
  std::string description;
  std::string unit;
  SystemTime start_time{};
  std::atomic<uint64_t> value{0};
  std::atomic<bool> measured{false};
};

// A monotonic counter of u64 values without attributes. Copies share one total; a
// default-made counter (as the no-op meter hands out) counts nothing.
class Counter {
 public:
  Counter() = default;
  explicit Counter(std::shared_ptr<CounterState> state) : state_(std::move(state)) {}

  // Lock-free and allocation-free; any thread.
  void add(uint64_t value) const {
    if (!state_) return;
    state_->value.fetch_add(value, std::memory_order_relaxed);
    if (!state_->measured.load(std::memory_order_relaxed)) state_->measured.store(true, std::memory_order_relaxed);
  }

  const std::shared_ptr<CounterState>& state() const { return state_; }

 private:
  std::shared_ptr<CounterState> state_;
};

class Meter {
 public:
  virtual ~Meter() = default;
  virtual Counter u64_counter(std::string name, std::string description, std::string unit) = 0;
};

class MeterProvider {
 public:
  virtual ~MeterProvider() = default;
  virtual std::shared_ptr<Meter> meter(InstrumentationScope scope) = 0;
};

struct MeterRegistry;

struct PeriodicReaderConfig {
  std::chrono::milliseconds interval{60000};
  std::chrono::milliseconds timeout{30000};

  // OTEL_METRIC_EXPORT_INTERVAL and OTEL_METRIC_EXPORT_TIMEOUT, in milliseconds.
  static PeriodicReaderConfig from_env();
};

// Collects from its meter provider every interval and hands the result to the
// exporter, on the executor.
class PeriodicReader {
 public:
  PeriodicReader(std::unique_ptr<MetricExporter> exporter, PeriodicReaderConfig config,
                 std::shared_ptr<Executor> executor = shared_executor());
  ~PeriodicReader();

  const PeriodicReaderConfig& config() const;
  ExportResult force_flush();
  ExportResult shutdown();

  struct State;

 private:
  friend class SdkMeterProvider;
  void attach(std::weak_ptr<MeterRegistry> registry);

  std::shared_ptr<Executor> executor_;
  std::shared_ptr<State> state_;
};

class SdkMeterProvider final : public MeterProvider {
 public:
  SdkMeterProvider(std::unique_ptr<PeriodicReader> reader,
                   std::shared_ptr<const Resource> resource = default_resource());
  ~SdkMeterProvider() override;

  std::shared_ptr<Meter> meter(InstrumentationScope scope) override;
  // What the reader would export now.
  ResourceMetrics collect() const;
  ExportResult force_flush();
  ExportResult shutdown();

 private:
  std::shared_ptr<MeterRegistry> registry_;
  std::unique_ptr<PeriodicReader> reader_;
};

std::shared_ptr<MeterProvider> noop_meter_provider();

// The process-wide provider: the no-op one until a set-up installs its own.
std::shared_ptr<MeterProvider> global_meter_provider();
void set_global_meter_provider(std::shared_ptr<MeterProvider> provider);

}  // namespace telemetry::sdk
