#include "sdk/batch_span_processor.hpp"

#include "sdk/background.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace telemetry::sdk {

BatchConfig BatchConfig::from_env() {
  BatchConfig config;
  if (auto v = env_u64("OTEL_BSP_MAX_QUEUE_SIZE"); v && *v > 0) config.max_queue_size = *v;
  if (auto v = env_u64("OTEL_BSP_SCHEDULE_DELAY")) config.scheduled_delay = std::chrono::milliseconds(*v);
  if (auto v = env_u64("OTEL_BSP_MAX_EXPORT_BATCH_SIZE"); v && *v > 0) config.max_export_batch_size = *v;
  if (auto v = env_u64("OTEL_BSP_MAX_CONCURRENT_EXPORTS"); v && *v > 0) config.max_concurrent_exports = *v;
  if (auto v = env_u64("OTEL_BSP_EXPORT_TIMEOUT")) config.export_timeout = std::chrono::milliseconds(*v);
  config.max_export_batch_size = std::min(config.max_export_batch_size, config.max_queue_size);
  return config;
}

struct BatchSpanProcessor::State {
  Executor* executor = nullptr;
  BatchConfig config;
  std::unique_ptr<SpanExporter> exporter;  // exports start on the executor only

  mutable std::mutex mutex;
  std::deque<SpanData> queue;
  size_t dropped = 0;
  bool export_requested = false;
  bool shut_down = false;

  // On the executor only: the batch under way, and who waits for the queue to run dry.
  bool exporting = false;
  struct DrainWaiter {
    ExportResult result;
    ExportCallback done;
  };
  std::vector<DrainWaiter> drain_waiters;

  std::vector<SpanData> take_batch() {
    std::vector<SpanData> batch;
    std::lock_guard lock(mutex);
    export_requested = false;
    const size_t n = std::min(queue.size(), config.max_export_batch_size);
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    return batch;
  }

  // Exports everything queued, one batch after the other. The executor is free while a batch
  // is on its way; the next one starts when it is out.
  static void pump(const std::shared_ptr<State>& self) {
    if (self->exporting) return;
    auto batch = self->take_batch();
    if (batch.empty()) {
      for (auto& waiter : std::exchange(self->drain_waiters, {})) waiter.done(std::move(waiter.result));
      return;
    }
    self->exporting = true;
    std::weak_ptr<State> weak = self;
    Executor* executor = self->executor;
    self->exporter->start_export(std::move(batch), [weak, executor](ExportResult result) {
      executor->post([weak, result = std::move(result)] {
        auto s = weak.lock();
        if (!s) return;
        s->exporting = false;
        if (!result.ok)
          for (auto& waiter : s->drain_waiters) waiter.result = result;
        pump(s);
      });
    });
  }

  // `done` runs on the executor once everything queued so far is out.
  static void drain(const std::shared_ptr<State>& self, ExportCallback done) {
    self->drain_waiters.push_back({ExportResult::success(), std::move(done)});
    pump(self);
  }

  // What a flush does on the executor's own thread, where no completion could be awaited.
  ExportResult export_queued_blocking() {
    ExportResult result;
    for (auto batch = take_batch(); !batch.empty(); batch = take_batch()) {
      auto r = exporter->export_spans(std::move(batch));
      if (!r.ok) result = std::move(r);
    }
    return result;
  }
};

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchConfig config,
                                       std::shared_ptr<Executor> executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {
  config.max_export_batch_size = std::max<size_t>(1, std::min(config.max_export_batch_size, config.max_queue_size));
  state_->executor = executor_.get();
  state_->config = config;
  state_->exporter = std::move(exporter);
  schedule_exports(state_, config.scheduled_delay, &State::drain);
}

BatchSpanProcessor::~BatchSpanProcessor() { shutdown(); }

void BatchSpanProcessor::on_end(SpanData span) {
  bool request_export = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->shut_down) return;
    if (state_->queue.size() >= state_->config.max_queue_size) {
      ++state_->dropped;
      return;
    }
    state_->queue.push_back(std::move(span));
    if (state_->queue.size() >= state_->config.max_export_batch_size && !state_->export_requested) {
      state_->export_requested = true;
      request_export = true;
    }
  }
  if (request_export) {
    std::weak_ptr<State> weak = state_;
    executor_->post([weak] {
      if (auto self = weak.lock()) State::pump(self);
    });
  }
}

ExportResult BatchSpanProcessor::force_flush() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->shut_down) return ExportResult::failure("processor is shut down");
  }
  auto result = export_and_wait(
      state_, state_->config.export_timeout, &State::drain, [s = state_.get()] { return s->export_queued_blocking(); },
      [](SpanExporter& exporter) { return exporter.force_flush(); });
  return result.value_or(ExportResult::failure("export timed out"));
}

ExportResult BatchSpanProcessor::shutdown() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->shut_down) return ExportResult::failure("processor is already shut down");
    state_->shut_down = true;
  }
  auto result = export_and_wait(
      state_, state_->config.export_timeout, &State::drain, [s = state_.get()] { return s->export_queued_blocking(); },
      [](SpanExporter& exporter) {
        exporter.shutdown();
        return ExportResult::success();
      });
  if (result) return *result;
  // Past the time-out the exporter is stopped from here: what is still under way ends now, and
  // nothing it started calls back once this returns.
  state_->exporter->shutdown();
  return ExportResult::failure("export timed out");
}

void BatchSpanProcessor::set_resource(std::shared_ptr<const Resource> resource) {
  // Before the first export is due; the exporter is not yet in use elsewhere.
  state_->exporter->set_resource(std::move(resource));
}

const BatchConfig& BatchSpanProcessor::config() const { return state_->config; }

size_t BatchSpanProcessor::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

size_t BatchSpanProcessor::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

}  // namespace telemetry::sdk
