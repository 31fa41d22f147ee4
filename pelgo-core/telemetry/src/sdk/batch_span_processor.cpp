#include "sdk/batch_span_processor.hpp"

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>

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
  std::unique_ptr<SpanExporter> exporter;  // used on the executor only

  mutable std::mutex mutex;
  std::deque<SpanData> queue;
  size_t dropped = 0;
  bool export_requested = false;
  bool shut_down = false;

  // Exports everything queued, one batch at a time. Runs on the executor.
  ExportResult export_queued() {
    ExportResult result;
    for (;;) {
      std::vector<SpanData> batch;
      {
        std::lock_guard lock(mutex);
        export_requested = false;
        const size_t n = std::min(queue.size(), config.max_export_batch_size);
        if (n == 0) break;
        batch.reserve(n);
        for (size_t i = 0; i < n; ++i) {
          batch.push_back(std::move(queue.front()));
          queue.pop_front();
        }
      }
      auto r = exporter->export_spans(std::move(batch));
      if (!r.ok) result = std::move(r);
    }
    return result;
  }

  static void schedule_tick(const std::shared_ptr<State>& state) {
    std::weak_ptr<State> weak = state;
    state->executor->post_after(state->config.scheduled_delay, [weak] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mutex);
        if (self->shut_down) return;
      }
      self->export_queued();
      schedule_tick(self);
    });
  }

  template <typename Work>
  ExportResult run_and_wait(const std::shared_ptr<State>& self, Work work) {
    return sdk::run_and_wait(
        *executor, config.export_timeout, [self, work]() mutable { return work(*self); },
        ExportResult::failure("export timed out"));
  }
};

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchConfig config,
                                       std::shared_ptr<Executor> executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {
  config.max_export_batch_size = std::max<size_t>(1, std::min(config.max_export_batch_size, config.max_queue_size));
  state_->executor = executor_.get();
  state_->config = config;
  state_->exporter = std::move(exporter);
  State::schedule_tick(state_);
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
      if (auto self = weak.lock()) self->export_queued();
    });
  }
}

ExportResult BatchSpanProcessor::force_flush() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->shut_down) return ExportResult::failure("processor is shut down");
  }
  return state_->run_and_wait(state_, [](State& s) {
    auto r = s.export_queued();
    auto f = s.exporter->force_flush();
    return r.ok ? f : r;
  });
}

ExportResult BatchSpanProcessor::shutdown() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->shut_down) return ExportResult::failure("processor is already shut down");
    state_->shut_down = true;
  }
  return state_->run_and_wait(state_, [](State& s) {
    auto r = s.export_queued();
    s.exporter->shutdown();
    return r;
  });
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
