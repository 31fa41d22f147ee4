/*
 * Counts monotonic u64 totals and exports them at intervals. Meters register counters by scope in
 * a shared registry and hand out handles that add to the totals without its lock. A reader on the
 * executor takes snapshots of that registry and passes them to the exporter. Flush and shutdown
 * push one more snapshot down the same path and wait for it. The registry must be attached before
 * the reader can report anything, and the process-wide provider is swapped under a lock of its
 * own.
 */
#include "sdk/metrics.hpp"

#include "sdk/background.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace telemetry::sdk {

// The mutex guards the list of scopes and their counters, not the totals, which are atomics. The
// resource is read without the lock, so it must be in place before a reader is attached.
struct MeterRegistry {
  std::shared_ptr<const Resource> resource;
  mutable std::mutex mutex;
  // Counters are shared with the handles given out, and entries are not removed: a total is still
  // reported after its last handle has gone.
  struct ScopeEntry {
    InstrumentationScope scope;
    std::vector<std::shared_ptr<CounterState>> counters;
  };
  std::vector<ScopeEntry> scopes;

  ResourceMetrics collect() const {
    ResourceMetrics out;
    out.resource = resource;
    const auto time = now();
    std::lock_guard lock(mutex);
    for (const auto& entry : scopes) {
      ScopeMetrics scope_metrics;
      scope_metrics.scope = entry.scope;
      for (const auto& counter : entry.counters) {
        // An instrument without measurements has nothing to report yet.
        if (!counter->measured.load(std::memory_order_relaxed)) continue;
        Sum<uint64_t> sum;
        sum.temporality = Temporality::Cumulative;
        sum.monotonic = true;
        // Totals are cumulative and not reset by a collection: after add(3) one collection reports
        // 3, after a further add(2) the next reports 5, both with the same start time.
        sum.points.push_back({{}, counter->start_time, time, counter->value.load(std::memory_order_relaxed)});
        scope_metrics.metrics.push_back({counter->name, counter->description, counter->unit, std::move(sum)});
      }
      // Leaving out scopes without measured counters lets the reader take an empty list to mean
      // that there is nothing to export.
      if (!scope_metrics.metrics.empty()) out.scope_metrics.push_back(std::move(scope_metrics));
    }
    return out;
  }
};

namespace {

class SdkMeter final : public Meter {
 public:
  SdkMeter(std::shared_ptr<MeterRegistry> registry, InstrumentationScope scope)
      : registry_(std::move(registry)), scope_(std::move(scope)) {}

  // A repeated name returns the first instrument; the description and unit of the later call are
  // ignored.
  Counter u64_counter(std::string name, std::string description, std::string unit) override {
    // Held over both search and insertion, so two threads asking for the same new name end up with
    // one shared total.
    std::lock_guard lock(registry_->mutex);
    MeterRegistry::ScopeEntry* entry = nullptr;
    for (auto& e : registry_->scopes)
      if (e.scope == scope_) entry = &e;
    // The pointer into the vector stays good because nothing else is added to the scopes before
    // the lock is released.
    if (entry == nullptr) entry = &registry_->scopes.emplace_back(MeterRegistry::ScopeEntry{scope_, {}});
    // The same name in the same scope is the same instrument.
    for (auto& existing : entry->counters)
      if (existing->name == name) return Counter(existing);
    auto state = std::make_shared<CounterState>();
    state->name = std::move(name);
    state->description = std::move(description);
    state->unit = std::move(unit);
    state->start_time = now();
    entry->counters.push_back(state);
    return Counter(std::move(state));
  }

 private:
  std::shared_ptr<MeterRegistry> registry_;
  InstrumentationScope scope_;
};

class NoopMeter final : public Meter {
 public:
  Counter u64_counter(std::string, std::string, std::string) override { return Counter(); }
};

class NoopMeterProvider final : public MeterProvider {
 public:
  std::shared_ptr<Meter> meter(InstrumentationScope) override { return meter_; }

 private:
  std::shared_ptr<Meter> meter_ = std::make_shared<NoopMeter>();
};

struct GlobalMeterProvider {
  std::mutex mutex;
  std::shared_ptr<MeterProvider> provider = noop_meter_provider();
};

// Allocated once and not freed, so a call during static destruction still finds a live holder.
GlobalMeterProvider& global_holder() {
  static auto* holder = new GlobalMeterProvider;
  return *holder;
}

}  // namespace

PeriodicReaderConfig PeriodicReaderConfig::from_env() {
  PeriodicReaderConfig config;
  // Zero is ignored here and keeps the default of 60000 ms, while a time-out of zero is accepted.
  if (auto v = env_u64("OTEL_METRIC_EXPORT_INTERVAL"); v && *v > 0) config.interval = std::chrono::milliseconds(*v);
  if (auto v = env_u64("OTEL_METRIC_EXPORT_TIMEOUT")) config.timeout = std::chrono::milliseconds(*v);
  return config;
}

// Held by shared pointer, apart from the reader itself, so that export work can keep it alive
// through `self`.
struct PeriodicReader::State {
  Executor* executor = nullptr;
  PeriodicReaderConfig config;
  std::unique_ptr<MetricExporter> exporter;  // exports start on the executor only
  // Weak, so pending export work does not keep the counters of a discarded provider alive.
  std::weak_ptr<MeterRegistry> registry;
  std::mutex mutex;
  bool shut_down = false;

  // Empty when there is nothing to report.
  std::optional<ResourceMetrics> collect() const {
    auto source = registry.lock();
    if (!source) return std::nullopt;
    auto metrics = source->collect();
    if (metrics.scope_metrics.empty()) return std::nullopt;
    return metrics;
  }

  // Collects and starts the export; `done` runs on the executor once the metrics are out. The
  // executor is free meanwhile.
  static void collect_and_export(const std::shared_ptr<State>& self, ExportCallback done) {
    auto metrics = self->collect();
    // With the registry gone or nothing measured, the exporter is not called and `done` runs at
    // once with success.
    if (!metrics) return done(ExportResult::success());
    Executor* executor = self->executor;
    self->exporter->start_export(std::move(*metrics), [executor, done = std::move(done)](ExportResult result) {
      // The exporter may call back from a thread of its own, or before start_export() returns;
      // posting brings `done` back to the executor in both cases.
      executor->post([done, result = std::move(result)] { done(result); });
    });
  }

  // What a flush does on the executor's own thread, where no completion could be awaited.
  ExportResult collect_and_export_blocking() {
    auto metrics = collect();
    return metrics ? exporter->export_metrics(*metrics) : ExportResult::success();
  }
};

PeriodicReader::PeriodicReader(std::unique_ptr<MetricExporter> exporter, PeriodicReaderConfig config,
                               std::shared_ptr<Executor> executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {
  // A config built by hand can carry a zero or negative interval; at least 1 ms keeps the periodic
  // export from being rescheduled without any delay.
  if (config.interval <= std::chrono::milliseconds::zero()) config.interval = std::chrono::milliseconds(1);
  state_->executor = executor_.get();
  state_->config = config;
  state_->exporter = std::move(exporter);
}

PeriodicReader::~PeriodicReader() { shutdown(); }

const PeriodicReaderConfig& PeriodicReader::config() const { return state_->config; }

void PeriodicReader::attach(std::weak_ptr<MeterRegistry> registry) {
  // Set before scheduling, because a collection that finds no registry reports nothing.
  state_->registry = std::move(registry);
  schedule_exports(state_, state_->config.interval, &State::collect_and_export);
}

ExportResult PeriodicReader::force_flush() {
  {
    // The lock covers only the flag and is released before the wait, which can last as long as the
    // time-out.
    std::lock_guard lock(state_->mutex);
    if (state_->shut_down) return ExportResult::failure("reader is shut down");
  }
  auto result = export_and_wait(
      state_, state_->config.timeout, &State::collect_and_export,
      [s = state_.get()] { return s->collect_and_export_blocking(); },
      [](MetricExporter& exporter) { return exporter.force_flush(); });
  return result.value_or(ExportResult::failure("export timed out"));
}

ExportResult PeriodicReader::shutdown() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->shut_down) return ExportResult::failure("reader is already shut down");
    // Raised before the last export, so a second shutdown() or a later force_flush() fails at
    // once. The destructor's own call is therefore harmless after an explicit shutdown.
    state_->shut_down = true;
  }
  auto result = export_and_wait(
      state_, state_->config.timeout, &State::collect_and_export,
      [s = state_.get()] { return s->collect_and_export_blocking(); },
      [](MetricExporter& exporter) { return exporter.shutdown(); });
  if (result) return *result;
  // Past the time-out the exporter is stopped from here: what is still under way ends now, and
  // nothing it started calls back once this returns.
  state_->exporter->shutdown();
  return ExportResult::failure("export timed out");
}

SdkMeterProvider::SdkMeterProvider(std::unique_ptr<PeriodicReader> reader, std::shared_ptr<const Resource> resource)
    : registry_(std::make_shared<MeterRegistry>()), reader_(std::move(reader)) {
  // Must come before attach(), since collections read the resource without the lock.
  registry_->resource = std::move(resource);
  if (reader_) reader_->attach(registry_);
}

// Members go in reverse order, so the reader is destroyed first and its shutdown can still collect
// from the registry for the last export.
SdkMeterProvider::~SdkMeterProvider() = default;

std::shared_ptr<Meter> SdkMeterProvider::meter(InstrumentationScope scope) {
  // Each call makes a new meter, but meters with equal scopes meet in the same registry entry and
  // share their counters.
  return std::make_shared<SdkMeter>(registry_, std::move(scope));
}

ResourceMetrics SdkMeterProvider::collect() const { return registry_->collect(); }

// Without a reader there is nothing to send, which counts as success; the totals are then
// reachable through collect() only.
ExportResult SdkMeterProvider::force_flush() { return reader_ ? reader_->force_flush() : ExportResult::success(); }

ExportResult SdkMeterProvider::shutdown() { return reader_ ? reader_->shutdown() : ExportResult::success(); }

std::shared_ptr<MeterProvider> noop_meter_provider() {
  static auto* provider = new std::shared_ptr<MeterProvider>(std::make_shared<NoopMeterProvider>());
  return *provider;
}

std::shared_ptr<MeterProvider> global_meter_provider() {
  auto& holder = global_holder();
  std::lock_guard lock(holder.mutex);
  return holder.provider;
}

void set_global_meter_provider(std::shared_ptr<MeterProvider> provider) {
  auto& holder = global_holder();
  // Outlives the lock below: dropping the last reference to a provider can run a final export and
  // wait for it, which must not block other callers of the global provider.
  std::shared_ptr<MeterProvider> previous;
  {
    std::lock_guard lock(holder.mutex);
    previous = std::exchange(holder.provider, std::move(provider));
  }
}

}  // namespace telemetry::sdk
