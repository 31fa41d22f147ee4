#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "sdk/executor.hpp"
#include "sdk/trace.hpp"

namespace telemetry::sdk {

struct BatchConfig {
  size_t max_queue_size = 2048;
  std::chrono::milliseconds scheduled_delay{5000};
  size_t max_export_batch_size = 512;  // never more than the queue size
  size_t max_concurrent_exports = 1;
  std::chrono::milliseconds export_timeout{30000};

  // The defaults adjusted by OTEL_BSP_MAX_QUEUE_SIZE, OTEL_BSP_SCHEDULE_DELAY,
  // OTEL_BSP_MAX_EXPORT_BATCH_SIZE, OTEL_BSP_MAX_CONCURRENT_EXPORTS and OTEL_BSP_EXPORT_TIMEOUT.
  static BatchConfig from_env();
};

// Queues finished spans (bounded: a full queue drops the newest) and exports them in
// batches on the executor, every scheduled delay or as soon as a full batch is waiting.
// Ending a span never waits for the exporter.
class BatchSpanProcessor final : public SpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchConfig config,
                     std::shared_ptr<Executor> executor = shared_executor());
  ~BatchSpanProcessor() override;

  void on_end(SpanData span) override;
  ExportResult force_flush() override;
  ExportResult shutdown() override;
  void set_resource(std::shared_ptr<const Resource> resource) override;

  const BatchConfig& config() const;
  size_t queued() const;
  size_t dropped() const;

  struct State;

 private:
  std::shared_ptr<Executor> executor_;
  std::shared_ptr<State> state_;
};

}  // namespace telemetry::sdk
