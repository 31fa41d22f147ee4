/*
 * Drives the batch span processor and the periodic metric reader end to end, first with in-memory
 * exporters and then with OTLP exporters talking to local collectors. Test exporters put their
 * observations into a shared struct, because the processor or reader takes ownership of the
 * exporter and the test needs its own way in. Timers are mostly set to an hour, so that a full
 * batch, a flush or a shutdown is what moves data and the expected counts are exact. Tests of
 * stalled exports then check the bounds: queue size, dropped spans and the time a shutdown may
 * take.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <type_traits>

#include "otlp_exporter.hpp"
#include "sdk/batch_span_processor.hpp"
#include "sdk/metrics.hpp"
#include "test_collectors.hpp"
#include "test_support.hpp"

using namespace telemetry;
using telemetry_test::EnvGuard;

namespace {

// An exporter that records batches and can be held inside an export.
class HoldingExporter final : public sdk::SpanExporter {
 public:
  // Held jointly by the test and the exporter. The mutex guards the fields below it; the test
  // clears hold and waits on inside or batch_sizes through cv.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool hold = false;
    bool inside = false;
    std::vector<size_t> batch_sizes;
    bool shut_down = false;
  };
  explicit HoldingExporter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::string describe() const override { return "HoldingExporter"; }
  // Reports inside before it blocks, so a test can wait until an export is really under way. The
  // wait releases the mutex while hold is set; otherwise the test could neither see inside nor
  // clear hold.
  sdk::ExportResult export_spans(std::vector<sdk::SpanData> batch) override {
    std::unique_lock lock(shared_->mutex);
    shared_->inside = true;
    shared_->cv.notify_all();
    shared_->cv.wait(lock, [&] { return !shared_->hold; });
    shared_->inside = false;
    // A size is recorded only after the hold is lifted, so an entry here means a finished export,
    // not a started one.
    shared_->batch_sizes.push_back(batch.size());
    shared_->cv.notify_all();
    return {};
  }
  void shutdown() override {
    std::lock_guard lock(shared_->mutex);
    shared_->shut_down = true;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

sdk::SpanData span_named(std::string name) {
  sdk::SpanData s;
  s.name = std::move(name);
  return s;
}

TEST(BatchConfig, DefaultsAndVariables) {
  {
    // The five variables are guarded with nullopt so that the defaults show whatever the
    // surrounding environment holds. The block ends these guards before the same variables get
    // values below.
    EnvGuard a("OTEL_BSP_MAX_QUEUE_SIZE", std::nullopt);
    EnvGuard b("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", std::nullopt);
    EnvGuard c("OTEL_BSP_EXPORT_TIMEOUT", std::nullopt);
    EnvGuard d("OTEL_BSP_SCHEDULE_DELAY", std::nullopt);
    EnvGuard e("OTEL_BSP_MAX_CONCURRENT_EXPORTS", std::nullopt);
    auto config = sdk::BatchConfig::from_env();
    EXPECT_EQ(config.max_queue_size, 2048u);
    EXPECT_EQ(config.max_export_batch_size, 512u);
    EXPECT_EQ(config.max_concurrent_exports, 1u);
    EXPECT_EQ(config.export_timeout, std::chrono::seconds(30));
    EXPECT_EQ(config.scheduled_delay, std::chrono::seconds(5));
  }
  EnvGuard a("OTEL_BSP_MAX_QUEUE_SIZE", "100");
  EnvGuard b("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "500");  // capped by the queue
  // The value counts milliseconds: 1500 becomes 1.5 s.
  EnvGuard c("OTEL_BSP_EXPORT_TIMEOUT", "1500");
  // Text that is not a number is no error; the setting falls back to its default of 1.
  EnvGuard d("OTEL_BSP_MAX_CONCURRENT_EXPORTS", "junk");
  auto config = sdk::BatchConfig::from_env();
  EXPECT_EQ(config.max_queue_size, 100u);
  EXPECT_EQ(config.max_export_batch_size, 100u);
  EXPECT_EQ(config.export_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(config.max_concurrent_exports, 1u);
}

// Traced with a queue of 8 and batches of 4: the first 4 spans go to the exporter and stick there.
// Of the next 1000, 8 fit in the queue and 992 are dropped. Once released, the flush sends those 8
// as two more batches of 4.
TEST(BatchSpanProcessor, FullQueueDropsWhileTheExporterIsStuck) {
  auto shared = std::make_shared<HoldingExporter::Shared>();
  shared->hold = true;
  sdk::BatchConfig config;
  config.max_queue_size = 8;
  config.max_export_batch_size = 4;
  // The timer must not fire during the test; only reaching 4 queued spans may start the first
  // export.
  config.scheduled_delay = std::chrono::hours(1);
  sdk::BatchSpanProcessor processor(std::make_unique<HoldingExporter>(shared), config, sdk::make_thread_executor());

  for (int i = 0; i < 4; ++i) processor.on_end(span_named("a"));
  {
    // The full batch went to the exporter, which now holds the executor.
    std::unique_lock lock(shared->mutex);
    // Without this wait the first batch might still be in the queue when the next spans arrive,
    // and the count of 992 drops would no longer be exact.
    ASSERT_TRUE(shared->cv.wait_for(lock, std::chrono::seconds(20), [&] { return shared->inside; }));
  }
  // Ending spans never waits for the stuck export; the queue stays bounded.
  for (int i = 0; i < 1000; ++i) processor.on_end(span_named("b"));
  EXPECT_EQ(processor.queued(), 8u);
  EXPECT_EQ(processor.dropped(), 992u);

  {
    // hold is changed under the mutex so that the exporter cannot test the old value and then miss
    // the notification.
    std::lock_guard lock(shared->mutex);
    shared->hold = false;
  }
  shared->cv.notify_all();
  // The flush has to cover both the export that was stuck and everything queued behind it before
  // it returns.
  EXPECT_TRUE(processor.force_flush().ok);
  EXPECT_EQ(processor.queued(), 0u);
  {
    std::lock_guard lock(shared->mutex);
    EXPECT_EQ(shared->batch_sizes, (std::vector<size_t>{4, 4, 4}));
  }
  EXPECT_TRUE(processor.shutdown().ok);
  // The processor passes its shutdown on to the exporter, and has done so by the time shutdown
  // returns.
  EXPECT_TRUE(shared->shut_down);
  // A span that ends after shutdown is discarded quietly: it neither fails nor stays in the queue.
  processor.on_end(span_named("late"));
  EXPECT_EQ(processor.queued(), 0u);
}

TEST(BatchSpanProcessor, ScheduledDelayExportsAPartialBatch) {
  auto shared = std::make_shared<HoldingExporter::Shared>();
  sdk::BatchConfig config;
  config.scheduled_delay = std::chrono::milliseconds(10);
  sdk::BatchSpanProcessor processor(std::make_unique<HoldingExporter>(shared), config, sdk::make_thread_executor());
  // A single span is meant to fall short of a full batch, so the 10 ms timer is what has to send
  // it.
  processor.on_end(span_named("one"));
  // Declared after the processor, so it is destroyed first and releases the mutex before the
  // processor goes away. The exporter's methods take the same mutex, and holding it through that
  // teardown could block them.
  std::unique_lock lock(shared->mutex);
  // The predicate is tested before waiting, so an export that finished earlier is not missed.
  EXPECT_TRUE(shared->cv.wait_for(lock, std::chrono::seconds(20), [&] { return !shared->batch_sizes.empty(); }));
  EXPECT_EQ(shared->batch_sizes.front(), 1u);
}

// The collector never replies, so an export can take up to the 300 ms send time-out while the loop
// ends spans as fast as it can. With room for 64 spans, most of the 20000 must be dropped instead
// of slowing the loop or growing the queue.
TEST(BatchSpanProcessor, DeadCollectorDoesNotSlowSpansAndTheQueueStaysBounded) {
  telemetry_test::HttpCollector silent(/*silent=*/true);
  otlp::ExporterOptions options;
  options.endpoint = silent.url("/v1/traces");
  options.timeout = std::chrono::milliseconds(300);
  auto exporter = otlp::make_span_exporter(options);
  ASSERT_TRUE(exporter.has_value()) << exporter.error();
  sdk::BatchConfig config;
  config.max_queue_size = 64;
  config.max_export_batch_size = 16;
  config.scheduled_delay = std::chrono::milliseconds(5);
  config.export_timeout = std::chrono::seconds(5);
  // Shared, because the provider needs the processor and the test still has to ask it for queued
  // and dropped.
  auto processor = std::make_shared<sdk::BatchSpanProcessor>(std::move(*exporter), config, sdk::make_thread_executor());
  sdk::SdkTracerProvider provider({processor});
  auto tracer = provider.tracer({"quelmo_pelgo", {}, {}, {}});

  size_t max_queued = 0;
  for (int i = 0; i < 20000; ++i) {
    tracer->start_span("send_command", {})->end(sdk::now());
    // Sampled after every span to catch the peak; a look at the end alone could miss an overrun in
    // between.
    max_queued = std::max(max_queued, processor->queued());
  }
  EXPECT_LE(max_queued, 64u);
  EXPECT_GT(processor->dropped(), 0u);
}

class CountingMetricExporter final : public sdk::MetricExporter {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<sdk::ResourceMetrics> exports;
  };
  explicit CountingMetricExporter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Stores a copy of each export, so the test can compare successive exports after the flushes.
  // The lock is released before the notification, so a woken thread need not wait for it.
  sdk::ExportResult export_metrics(const sdk::ResourceMetrics& metrics) override {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->exports.push_back(metrics);
    }
    shared_->cv.notify_all();
    return {};
  }
  sdk::ExportResult shutdown() override { return {}; }

 private:
  std::shared_ptr<Shared> shared_;
};

// The first flush reports 1 + 2 = 3 and the second 3 + 1 = 4. A reader that reset the counter
// between exports would report 1 the second time.
TEST(PeriodicReader, ExportsCumulativeCountersThatWereMeasured) {
  auto shared = std::make_shared<CountingMetricExporter::Shared>();
  sdk::PeriodicReaderConfig config;
  // Keeps the timer out of the way, so the two flushes account for exactly two exports.
  config.interval = std::chrono::hours(1);
  auto reader = std::make_unique<sdk::PeriodicReader>(std::make_unique<CountingMetricExporter>(shared), config,
                                                      sdk::make_thread_executor());
  sdk::SdkMeterProvider provider(std::move(reader));
  auto meter = provider.meter({"quelmo_pelgo", {}, {}, {}});
  auto moved = meter->u64_counter("pelgo.moved_errors", "Number of moved errors encountered", "1");
  auto unused = meter->u64_counter("pelgo.timeout_errors", "Number of timeout errors encountered", "1");
  moved.add(1);
  moved.add(2);
  EXPECT_TRUE(provider.force_flush().ok);
  moved.add(1);
  EXPECT_TRUE(provider.force_flush().ok);

  std::lock_guard lock(shared->mutex);
  // Stops the test here on a mismatch, since the next line indexes the second export.
  ASSERT_EQ(shared->exports.size(), 2u);
  const auto& scopes = shared->exports[1].scope_metrics;
  ASSERT_EQ(scopes.size(), 1u);
  EXPECT_EQ(scopes[0].scope.name, "quelmo_pelgo");
  ASSERT_EQ(scopes[0].metrics.size(), 1u);  // nothing measured, nothing reported
  const auto& sum = std::get<sdk::Sum<uint64_t>>(scopes[0].metrics[0].data);
  EXPECT_TRUE(sum.monotonic);
  EXPECT_EQ(sum.temporality, sdk::Temporality::Cumulative);
  ASSERT_EQ(sum.points.size(), 1u);
  EXPECT_EQ(sum.points[0].value, 4u);
  EXPECT_TRUE(sum.points[0].start_time && sum.points[0].time);
  EXPECT_LE(*sum.points[0].start_time, *sum.points[0].time);
}

// ---- OTLP exporters, whose sends leave the executor free ----

struct OtlpTarget {
  // The name only labels failures, as the loops below run the same checks for both transports.
  otlp::Transport transport;
  const char* name;
};

constexpr OtlpTarget TARGETS[] = {{otlp::Transport::HttpBinary, "http"}, {otlp::Transport::Grpc, "grpc"}};

std::string grpc_url(int port) { return "grpc://127.0.0.1:" + std::to_string(port); }

// A healthy collector of either transport, counting what reached it.
class AnyCollector {
 public:
  // Exactly one of the two pointers is set, and the other methods tell the transport by whether
  // grpc_ is null.
  explicit AnyCollector(otlp::Transport transport) {
    if (transport == otlp::Transport::Grpc) {
      grpc_ = std::make_unique<telemetry_test::GrpcCollector>();
    } else {
      http_ = std::make_unique<telemetry_test::HttpCollector>();
    }
  }

  // The path matters for HTTP only; over gRPC the service that is called tells the signals apart,
  // so it is ignored.
  std::string url(std::string_view path) const { return grpc_ ? grpc_url(grpc_->port()) : http_->url(path); }

  // Sums over all requests, so it does not matter how the spans were split into batches.
  size_t spans() {
    size_t n = 0;
    for (const auto& r : received<telemetry_test::GrpcCollector::TraceRequest>("/v1/traces"))
      for (const auto& rs : r.resource_spans())
        for (const auto& ss : rs.scope_spans()) n += static_cast<size_t>(ss.spans_size());
    return n;
  }

  // The latest value of the named counter, if any export carried it.
  std::optional<int64_t> counter(const std::string& name) {
    // Later requests overwrite earlier ones. Because the sums are cumulative, the last one is the
    // total, and adding them up would count twice.
    std::optional<int64_t> value;
    for (const auto& r : received<telemetry_test::GrpcCollector::MetricsRequest>("/v1/metrics"))
      for (const auto& rm : r.resource_metrics())
        for (const auto& sm : rm.scope_metrics())
          for (const auto& m : sm.metrics())
            if (m.name() == name && m.sum().data_points_size() > 0) value = m.sum().data_points(0).as_int();
    return value;
  }

 private:
  // Every request of the signal that arrived so far.
  template <typename Request>
  std::vector<Request> received(std::string_view path) {
    // Accepts whatever has arrived, so nothing is waited for here; a test that reads too early
    // sees too little and fails.
    const auto any = [](const auto&) { return true; };
    if (grpc_) {
      // Has to be decided at compile time: the two calls return vectors of different request
      // types, and only one converts to the return type.
      if constexpr (std::is_same_v<Request, telemetry_test::GrpcCollector::TraceRequest>) {
        return grpc_->wait_for_traces(any);
      } else {
        return grpc_->wait_for_metrics(any);
      }
    }
    std::vector<Request> out;
    // The path is compared first, so only matching requests add an element. It is parsed in place
    // and removed again if the body is not valid protobuf.
    for (const auto& r : http_->wait_for(0))
      if (r.target == path && !out.emplace_back().ParseFromString(r.body)) out.pop_back();
    return out;
  }

  std::unique_ptr<telemetry_test::HttpCollector> http_;
  std::unique_ptr<telemetry_test::GrpcCollector> grpc_;
};

otlp::ExporterOptions options_for(otlp::Transport transport, std::string endpoint) {
  otlp::ExporterOptions options;
  options.transport = transport;
  options.endpoint = std::move(endpoint);
  return options;
}

// Flush and shutdown wait until the exporter's own thread has the data out: once they return,
// the collector holds everything that was queued.
TEST(OtlpExport, FlushAndShutdownDeliverWhatIsQueued) {
  for (const auto& target : TARGETS) {
    for (const bool shut_down : {false, true}) {
      SCOPED_TRACE(std::string(target.name) + (shut_down ? " shutdown" : " force_flush"));
      // A fresh collector for each combination, so the counts start from zero.
      AnyCollector collector(target.transport);

      auto spans = otlp::make_span_exporter(options_for(target.transport, collector.url("/v1/traces")));
      ASSERT_TRUE(spans.has_value()) << spans.error();
      sdk::BatchConfig batch;
      batch.scheduled_delay = std::chrono::hours(1);
      sdk::BatchSpanProcessor processor(std::move(*spans), batch, sdk::make_thread_executor());
      for (int i = 0; i < 3; ++i) processor.on_end(span_named("queued"));
      auto spans_out = shut_down ? processor.shutdown() : processor.force_flush();
      EXPECT_TRUE(spans_out.ok) << spans_out.error;
      // Checked at once and without polling, which is the point: a flush that returned before the
      // send had finished would give fewer than 3.
      EXPECT_EQ(collector.spans(), 3u);

      auto metrics = otlp::make_metric_exporter(options_for(target.transport, collector.url("/v1/metrics")));
      ASSERT_TRUE(metrics.has_value()) << metrics.error();
      sdk::PeriodicReaderConfig every_hour;
      every_hour.interval = std::chrono::hours(1);
      sdk::SdkMeterProvider provider(
          std::make_unique<sdk::PeriodicReader>(std::move(*metrics), every_hour, sdk::make_thread_executor()));
      // The meter and the counter are temporaries that are gone after this statement; the measured
      // value must survive in the provider until the flush.
      provider.meter({"quelmo_pelgo", {}, {}, {}})->u64_counter("pelgo.moved_errors", "", "1").add(2);
      auto metrics_out = shut_down ? provider.shutdown() : provider.force_flush();
      EXPECT_TRUE(metrics_out.ok) << metrics_out.error;
      EXPECT_EQ(collector.counter("pelgo.moved_errors"), std::optional<int64_t>(2));
    }
  }
}

// A collector that never answers holds a shutdown no longer than the export timeout, and the
// send still under way ends with it, so dropping the exporter does not wait for the send's own
// time-out either.
TEST(OtlpExport, ShutdownAgainstAHangingCollectorEndsWithTheExportTimeout) {
  // The two limits lie far apart so that the elapsed time shows which one ended the shutdown:
  // about 0.3 s for the export, 60 s for the send.
  constexpr auto EXPORT_TIMEOUT = std::chrono::milliseconds(300);
  constexpr auto SEND_TIMEOUT = std::chrono::seconds(60);
  for (const auto& target : TARGETS) {
    for (const bool metrics : {false, true}) {
      SCOPED_TRACE(std::string(target.name) + (metrics ? " metrics" : " spans"));
      telemetry_test::HttpCollector silent(/*silent=*/true);
      // The silent HTTP collector serves both transports, since it only has to accept a connection
      // and never answer. For gRPC just its port is used.
      const auto endpoint =
          target.transport == otlp::Transport::Grpc ? grpc_url(silent.port()) : silent.url("/v1/anything");
      auto options = options_for(target.transport, endpoint);
      options.timeout = SEND_TIMEOUT;
      const auto started = std::chrono::steady_clock::now();
      // Declared outside the branches because the processor or provider is destroyed at the end of
      // its branch, while the result is checked afterwards.
      sdk::ExportResult result;
      if (metrics) {
        auto exporter = otlp::make_metric_exporter(options);
        ASSERT_TRUE(exporter.has_value()) << exporter.error();
        sdk::PeriodicReaderConfig config;
        config.interval = std::chrono::hours(1);
        config.timeout = EXPORT_TIMEOUT;
        sdk::SdkMeterProvider provider(
            std::make_unique<sdk::PeriodicReader>(std::move(*exporter), config, sdk::make_thread_executor()));
        provider.meter({"quelmo_pelgo", {}, {}, {}})->u64_counter("pelgo.retry_attempts", "", "1").add(1);
        result = provider.shutdown();
      } else {
        auto exporter = otlp::make_span_exporter(options);
        ASSERT_TRUE(exporter.has_value()) << exporter.error();
        sdk::BatchConfig config;
        config.scheduled_delay = std::chrono::hours(1);
        config.export_timeout = EXPORT_TIMEOUT;
        sdk::BatchSpanProcessor processor(std::move(*exporter), config, sdk::make_thread_executor());
        processor.on_end(span_named("stuck"));
        result = processor.shutdown();
      }
      // Taken after the branch has closed, so it includes destroying the exporter as well as the
      // shutdown call.
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.error, "export timed out");
      // Shows that the time-out hit a send in progress and not an export that had never reached
      // the network.
      EXPECT_GE(silent.connections(), 1u) << "the export never started";
      // Far below the send's own time-out, which an unended send would have waited for.
      EXPECT_LT(took, std::chrono::seconds(10));
    }
  }
}

}  // namespace
