#pragma once

// The trace half of our OpenTelemetry subset: span identity, the finished-span
// record handed to exporters, tracers and the process-wide tracer provider.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sdk/common.hpp"

namespace telemetry::sdk {

struct TraceId {
  uint64_t high = 0;
  uint64_t low = 0;

  bool valid() const { return high != 0 || low != 0; }
  std::array<uint8_t, 16> bytes() const;  // big-endian, as on the wire
  bool operator==(const TraceId&) const = default;
};

using SpanId = uint64_t;

// Random ids, never zero.
TraceId new_trace_id();
SpanId new_span_id();

std::array<uint8_t, 8> span_id_bytes(SpanId id);  // big-endian

struct SpanContext {
  TraceId trace_id;
  SpanId span_id = 0;
  uint8_t trace_flags = 0;
  bool remote = false;
  std::string trace_state;

  static constexpr uint8_t SAMPLED = 0x01;

  bool valid() const { return trace_id.valid() && span_id != 0; }
  bool sampled() const { return (trace_flags & SAMPLED) != 0; }
  bool operator==(const SpanContext&) const = default;
};

enum class SpanKind { Client, Server, Producer, Consumer, Internal };

enum class StatusCode { Unset, Ok, Error };

struct Status {
  StatusCode code = StatusCode::Unset;
  std::string description;
};

struct Event {
  std::string name;
  SystemTime time;
  Attributes attributes;
};

struct Link {
  SpanContext context;
  Attributes attributes;
};

// A finished span as exporters receive it.
struct SpanData {
  InstrumentationScope scope;
  std::string name;
  SpanContext context;
  SpanId parent_span_id = 0;
  SpanKind kind = SpanKind::Internal;
  SystemTime start_time{};
  SystemTime end_time{};
  Status status;
  Attributes attributes;
  std::vector<Event> events;
  std::vector<Link> links;
  uint32_t dropped_attributes = 0;
  uint32_t dropped_events = 0;
  uint32_t dropped_links = 0;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual std::string describe() const = 0;
  // Called one batch at a time; the batch is the exporter's. Blocks until the batch is out.
  virtual ExportResult export_spans(std::vector<SpanData> batch) = 0;
  // The same without holding the caller: exporters that wait on the network send elsewhere and
  // call `done` when the batch is out; the others export at once, before this returns.
  virtual void start_export(std::vector<SpanData> batch, ExportCallback done) { done(export_spans(std::move(batch))); }
  // May come from another thread while a started export is under way: an exporter that sends
  // elsewhere stops it, and calls no `done` any more once this returns.
  virtual void shutdown() = 0;
  virtual ExportResult force_flush() { return ExportResult::success(); }
  virtual void set_resource(std::shared_ptr<const Resource> resource) { (void)resource; }
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // Called on the thread that ends the span; must not wait for an export.
  virtual void on_end(SpanData span) = 0;
  virtual ExportResult force_flush() = 0;
  virtual ExportResult shutdown() = 0;
  virtual void set_resource(std::shared_ptr<const Resource> resource) = 0;
};

class Span {
 public:
  virtual ~Span() = default;
  virtual SpanContext context() const = 0;
  virtual bool is_recording() const = 0;
  virtual void set_attribute(KeyValue attribute) = 0;
  virtual void add_event(std::string name, Attributes attributes) = 0;
  virtual void add_link(SpanContext context, Attributes attributes) = 0;
  virtual void set_status(Status status) = 0;
  virtual void end(SystemTime end_time) = 0;
};

// What a new span starts under: only the active span is carried.
struct Context {
  std::optional<SpanContext> active_span;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual std::unique_ptr<Span> start_span(std::string name, const Context& parent,
                                           SpanKind kind = SpanKind::Internal) = 0;
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual std::shared_ptr<Tracer> tracer(InstrumentationScope scope) = 0;
};

enum class SamplerKind {
  AlwaysOn,
  AlwaysOff,
  TraceIdRatio,
  ParentBasedAlwaysOn,
  ParentBasedAlwaysOff,
  ParentBasedRatio
};

struct Sampler {
  SamplerKind kind = SamplerKind::ParentBasedAlwaysOn;
  double ratio = 1.0;

  // OTEL_TRACES_SAMPLER and OTEL_TRACES_SAMPLER_ARG; parent-based always-on otherwise.
  static Sampler from_env();
  bool should_sample(const std::optional<SpanContext>& parent, const TraceId& trace_id) const;
};

struct SpanLimits {
  uint32_t max_attributes = 128;
  uint32_t max_events = 128;
  uint32_t max_links = 128;

  // OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT, OTEL_SPAN_EVENT_COUNT_LIMIT, OTEL_SPAN_LINK_COUNT_LIMIT.
  static SpanLimits from_env();
};

struct TracerProviderConfig {
  Sampler sampler = Sampler::from_env();
  SpanLimits limits = SpanLimits::from_env();
  std::shared_ptr<const Resource> resource = default_resource();
};

// The recording provider: every span it samples goes to its processors when it ends.
class SdkTracerProvider final : public TracerProvider {
 public:
  SdkTracerProvider(std::vector<std::shared_ptr<SpanProcessor>> processors, TracerProviderConfig config = {});
  ~SdkTracerProvider() override;

  std::shared_ptr<Tracer> tracer(InstrumentationScope scope) override;
  ExportResult force_flush();
  ExportResult shutdown();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Records nothing; a span started under a parent carries the parent's context.
std::shared_ptr<TracerProvider> noop_tracer_provider();

// The process-wide provider: the no-op one until a set-up installs its own.
std::shared_ptr<TracerProvider> global_tracer_provider();
void set_global_tracer_provider(std::shared_ptr<TracerProvider> provider);

}  // namespace telemetry::sdk
