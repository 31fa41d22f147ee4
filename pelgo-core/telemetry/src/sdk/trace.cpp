/*
 * Creates spans, decides which are recorded, and passes finished ones to the span processors. A
 * tracer takes the trace id from a valid parent or draws a new one, asks the sampler, and returns
 * either a recording span or one that only carries its context. Ending a recording span moves its
 * data out to the processors. Provider, tracers and recording spans share one state object, whose
 * shutdown flag stops both new recordings and later deliveries.
 */
#include "sdk/trace.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <random>
#include <utility>

namespace telemetry::sdk {

namespace {

// One generator per thread, so drawing ids needs no lock.
std::mt19937_64& id_rng() {
  thread_local std::mt19937_64 rng([] {
    std::random_device device;
    // Two draws make one 64-bit seed, the first in the upper half: 0x1 and 0x2 give
    // 0x0000000100000002.
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }());
  return rng;
}

// Zero stands for "no id" in the validity checks, so it is drawn again.
uint64_t nonzero_random() {
  uint64_t value = 0;
  while (value == 0) value = id_rng()();
  return value;
}

}  // namespace

std::array<uint8_t, 16> TraceId::bytes() const {
  std::array<uint8_t, 16> out{};
  for (int i = 0; i < 8; ++i) {
    // Most significant byte first: the shift runs from 56 down to 0, so a `high` of
    // 0x0102030405060708 fills out[0] to out[7] with 1 to 8, and `low` follows from out[8].
    out[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  return out;
}

std::array<uint8_t, 8> span_id_bytes(SpanId id) {
  std::array<uint8_t, 8> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(id >> (56 - 8 * i));
  return out;
}

// Only the lower half is forced to be nonzero, which is enough to make the whole id valid.
TraceId new_trace_id() { return {id_rng()(), nonzero_random()}; }

SpanId new_span_id() { return nonzero_random(); }

Sampler Sampler::from_env() {
  Sampler sampler;
  auto name = env_text("OTEL_TRACES_SAMPLER");
  // Without a sampler name the argument is not looked at, and the defaults stand.
  if (!name) return sampler;
  double ratio = 1.0;
  if (auto arg = env_text("OTEL_TRACES_SAMPLER_ARG")) {
    double parsed = 0;
    auto [ptr, ec] = std::from_chars(arg->data(), arg->data() + arg->size(), parsed);
    // The whole text must be a number from 0 to 1: "0.25" is taken, while "0.25x" and "1.5" leave
    // the ratio at 1.0.
    if (ec == std::errc() && ptr == arg->data() + arg->size() && parsed >= 0.0 && parsed <= 1.0) ratio = parsed;
  }
  // A name that matches none of these, "parentbased_always_on" included, keeps the default kind,
  // which is parent-based always-on.
  if (*name == "always_on") sampler.kind = SamplerKind::AlwaysOn;
  if (*name == "always_off") sampler.kind = SamplerKind::AlwaysOff;
  if (*name == "traceidratio") sampler.kind = SamplerKind::TraceIdRatio;
  if (*name == "parentbased_always_off") sampler.kind = SamplerKind::ParentBasedAlwaysOff;
  if (*name == "parentbased_traceidratio") sampler.kind = SamplerKind::ParentBasedRatio;
  sampler.ratio = ratio;
  return sampler;
}

bool Sampler::should_sample(const std::optional<SpanContext>& parent, const TraceId& trace_id) const {
  auto by_ratio = [&] {
    if (ratio >= 1.0) return true;
    // The lower half of the trace id decides, so every span of a trace agrees.
    const auto bound = static_cast<uint64_t>(ratio * static_cast<double>(UINT64_MAX >> 1));
    // Both sides are on a 63-bit scale. A ratio of 0.25 gives a bound of 2^61: a `low` of 2^61
    // becomes 2^60 and is sampled, a `low` of 2^62 becomes 2^61 and is not. A ratio of 0 samples
    // nothing.
    return (trace_id.low >> 1) < bound;
  };
  // A parent with a zero trace or span id counts as no parent, the same test start_span() uses.
  const bool has_parent = parent && parent->valid();
  switch (kind) {
    case SamplerKind::AlwaysOn:
      return true;
    case SamplerKind::AlwaysOff:
      return false;
    case SamplerKind::TraceIdRatio:
      // Ignores the parent's decision, unlike the parent-based kinds below, which copy its sampled
      // flag and fall back to their own rule for root spans only.
      return by_ratio();
    case SamplerKind::ParentBasedAlwaysOn:
      return has_parent ? parent->sampled() : true;
    case SamplerKind::ParentBasedAlwaysOff:
      return has_parent ? parent->sampled() : false;
    case SamplerKind::ParentBasedRatio:
      return has_parent ? parent->sampled() : by_ratio();
  }
  return true;
}

SpanLimits SpanLimits::from_env() {
  SpanLimits limits;
  // Caps rather than wraps: 5000000000 becomes 4294967295, where a plain cast would give
  // 705032704.
  auto clamp = [](uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); };
  if (auto v = env_u64("OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT")) limits.max_attributes = clamp(*v);
  if (auto v = env_u64("OTEL_SPAN_EVENT_COUNT_LIMIT")) limits.max_events = clamp(*v);
  if (auto v = env_u64("OTEL_SPAN_LINK_COUNT_LIMIT")) limits.max_links = clamp(*v);
  return limits;
}

// Processors and config are filled in by the provider's constructor and then read without a lock;
// only the atomic flag changes later. An open recording span holds this object, so the processors
// outlive the provider until that span is gone.
struct SdkTracerProvider::Shared {
  std::vector<std::shared_ptr<SpanProcessor>> processors;
  TracerProviderConfig config;
  std::atomic<bool> shut_down{false};
};

namespace {

// Stands in for an unsampled span. Its context still matters: children started under it inherit
// the trace id and, with a parent-based sampler, the decision not to record.
class NonRecordingSpan final : public Span {
 public:
  explicit NonRecordingSpan(SpanContext context) : context_(std::move(context)) {}
  SpanContext context() const override { return context_; }
  bool is_recording() const override { return false; }
  void set_attribute(KeyValue) override {}
  void add_event(std::string, Attributes) override {}
  void add_link(SpanContext, Attributes) override {}
  void set_status(Status) override {}
  void end(SystemTime) override {}

 private:
  SpanContext context_;
};

// The data and the ended flag have no lock, so calls on one span must not overlap. Once ended, a
// span ignores every change.
class RecordingSpan final : public Span {
 public:
  RecordingSpan(std::shared_ptr<SdkTracerProvider::Shared> provider, SpanData data)
      : provider_(std::move(provider)), data_(std::move(data)) {}

  ~RecordingSpan() override {
    // A span dropped without an end is ended now rather than lost.
    if (!ended_) end(now());
  }

  SpanContext context() const override { return data_.context; }
  bool is_recording() const override { return !ended_; }

  void set_attribute(KeyValue attribute) override {
    if (ended_) return;
    // Looked up before the limit is checked, so an existing key can be updated on a full span.
    // With a limit of 128, only a new 129th key is counted as dropped.
    for (auto& kv : data_.attributes) {
      if (kv.key == attribute.key) {
        kv.value = std::move(attribute.value);
        return;
      }
    }
    if (data_.attributes.size() >= provider_->config.limits.max_attributes) {
      ++data_.dropped_attributes;
      return;
    }
    data_.attributes.push_back(std::move(attribute));
  }

  void add_event(std::string name, Attributes attributes) override {
    if (ended_) return;
    // The earliest events are kept; those past the limit are only counted.
    if (data_.events.size() >= provider_->config.limits.max_events) {
      ++data_.dropped_events;
      return;
    }
    data_.events.push_back({std::move(name), now(), std::move(attributes)});
  }

  void add_link(SpanContext context, Attributes attributes) override {
    // A link to an invalid context is ignored without being counted as dropped.
    if (ended_ || !context.valid()) return;
    if (data_.links.size() >= provider_->config.limits.max_links) {
      ++data_.dropped_links;
      return;
    }
    data_.links.push_back({std::move(context), std::move(attributes)});
  }

  void set_status(Status status) override {
    if (ended_) return;
    // Ok is final; Unset never replaces a status that was set.
    if (data_.status.code == StatusCode::Ok || status.code == StatusCode::Unset) return;
    // A description is kept for errors only. An error may replace an earlier error, and Ok may
    // replace either.
    if (status.code == StatusCode::Ok) status.description.clear();
    data_.status = std::move(status);
  }

  void end(SystemTime end_time) override {
    if (ended_) return;
    // Set before the data is given away, so that neither a second end() nor the destructor
    // delivers the span again.
    ended_ = true;
    data_.end_time = end_time;
    // After the provider's shutdown the span is dropped here, as its processors have been told to
    // stop.
    if (provider_->shut_down.load()) return;
    const auto& processors = provider_->processors;
    for (size_t i = 0; i < processors.size(); ++i) {
      // Only the last processor can be given the data itself; the earlier ones get copies. With
      // one processor nothing is copied.
      if (i + 1 == processors.size()) {
        processors[i]->on_end(std::move(data_));
      } else {
        processors[i]->on_end(data_);
      }
    }
  }

 private:
  std::shared_ptr<SdkTracerProvider::Shared> provider_;
  SpanData data_;
  bool ended_ = false;
};

class SdkTracer final : public Tracer {
 public:
  SdkTracer(std::shared_ptr<SdkTracerProvider::Shared> provider, InstrumentationScope scope)
      : provider_(std::move(provider)), scope_(std::move(scope)) {}

  std::unique_ptr<Span> start_span(std::string name, const Context& parent, SpanKind kind) override {
    const auto& parent_span = parent.active_span;
    const bool has_parent = parent_span && parent_span->valid();
    SpanContext context;
    // The sampler needs the trace id, so it is settled first; a child takes over its parent's,
    // which gives ratio sampling the same answer throughout the trace.
    context.trace_id = has_parent ? parent_span->trace_id : new_trace_id();
    context.span_id = new_span_id();
    context.trace_state = has_parent ? parent_span->trace_state : std::string();
    const bool sampled =
        !provider_->shut_down.load() && provider_->config.sampler.should_sample(parent_span, context.trace_id);
    // Built from this decision alone; other flag bits of the parent are not passed on.
    context.trace_flags = sampled ? SpanContext::SAMPLED : 0;
    if (!sampled) return std::make_unique<NonRecordingSpan>(std::move(context));

    SpanData data;
    data.scope = scope_;
    data.name = std::move(name);
    data.context = std::move(context);
    // Zero marks a root span.
    data.parent_span_id = has_parent ? parent_span->span_id : 0;
    data.kind = kind;
    data.start_time = now();
    return std::make_unique<RecordingSpan>(provider_, std::move(data));
  }

 private:
  std::shared_ptr<SdkTracerProvider::Shared> provider_;
  InstrumentationScope scope_;
};

class NoopTracer final : public Tracer {
 public:
  std::unique_ptr<Span> start_span(std::string, const Context& parent, SpanKind) override {
    // Without a parent the context is all zeros and so invalid; a recording tracer given it as
    // parent starts a new trace.
    return std::make_unique<NonRecordingSpan>(parent.active_span.value_or(SpanContext{}));
  }
};

class NoopTracerProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> tracer(InstrumentationScope) override { return tracer_; }

 private:
  std::shared_ptr<Tracer> tracer_ = std::make_shared<NoopTracer>();
};

struct GlobalTracerProvider {
  std::mutex mutex;
  std::shared_ptr<TracerProvider> provider = noop_tracer_provider();
};

GlobalTracerProvider& global_holder() {
  // Never destroyed: spans may end on other threads while the process exits.
  static auto* holder = new GlobalTracerProvider;
  return *holder;
}

}  // namespace

SdkTracerProvider::SdkTracerProvider(std::vector<std::shared_ptr<SpanProcessor>> processors,
                                     TracerProviderConfig config)
    : shared_(std::make_shared<Shared>()) {
  shared_->processors = std::move(processors);
  shared_->config = std::move(config);
  // Done before any tracer exists, so processors know the resource before the first span reaches
  // them.
  for (auto& processor : shared_->processors) processor->set_resource(shared_->config.resource);
}

SdkTracerProvider::~SdkTracerProvider() = default;

std::shared_ptr<Tracer> SdkTracerProvider::tracer(InstrumentationScope scope) {
  return std::make_shared<SdkTracer>(shared_, std::move(scope));
}

ExportResult SdkTracerProvider::force_flush() {
  ExportResult result;
  // A failing processor does not keep the others from being flushed; the first failure is the one
  // returned.
  for (auto& processor : shared_->processors) {
    auto r = processor->force_flush();
    if (!r.ok && result.ok) result = std::move(r);
  }
  return result;
}

ExportResult SdkTracerProvider::shutdown() {
  // The exchange lets exactly one caller through, even when two threads shut down together. The
  // flag goes up before the processors are stopped, so spans that end later are no longer sent to
  // them.
  if (shared_->shut_down.exchange(true)) return ExportResult::failure("tracer provider already shut down");
  ExportResult result;
  for (auto& processor : shared_->processors) {
    auto r = processor->shutdown();
    if (!r.ok && result.ok) result = std::move(r);
  }
  return result;
}

std::shared_ptr<TracerProvider> noop_tracer_provider() {
  static auto* provider = new std::shared_ptr<TracerProvider>(std::make_shared<NoopTracerProvider>());
  return *provider;
}

std::shared_ptr<TracerProvider> global_tracer_provider() {
  auto& holder = global_holder();
  std::lock_guard lock(holder.mutex);
  // The copy is made under the lock and keeps the provider alive for the caller even if another
  // one is installed meanwhile.
  return holder.provider;
}

void set_global_tracer_provider(std::shared_ptr<TracerProvider> provider) {
  auto& holder = global_holder();
  std::shared_ptr<TracerProvider> previous;
  {
    std::lock_guard lock(holder.mutex);
    previous = std::exchange(holder.provider, std::move(provider));
  }
  // `previous` is released outside the lock: its processors may join their work.
}

}  // namespace telemetry::sdk
