/*
 * Converts the SDK's span and metric records into OTLP protobuf requests, and renders such a
 * message as OTLP JSON. The two request builders fill one resource entry, then scope entries, then
 * spans or metrics, with shared helpers for attributes, scopes, ids and times. Metric data goes
 * through MetricFiller, which picks the protobuf data kind from the variant's type. to_otlp_json
 * works on a finished message: protobuf prints it, then a second pass over the parsed text
 * rewrites the ids. The functions hold no state, so separate calls do not affect one another.
 */
#include "otlp_encoding.hpp"

#include <google/protobuf/util/json_util.h>

#include <boost/json.hpp>

namespace telemetry::otlp {

namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace metrics = opentelemetry::proto::metrics::v1;

namespace {

// AnyValue holds one value at a time, so the setter called for the variant's type also decides the
// kind on the wire.
void set_value(common::AnyValue& out, const sdk::AttributeValue& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          out.set_bool_value(v);
        } else if constexpr (std::is_same_v<V, int64_t>) {
          out.set_int_value(v);
        } else if constexpr (std::is_same_v<V, double>) {
          out.set_double_value(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          out.set_string_value(v);
        } else {
          // Asking for the mutable array selects that kind even if no element follows, so an empty
          // list is sent as an empty array and not as an unset value.
          auto* array = out.mutable_array_value();
          // Wrapping an element as an AttributeValue lets the scalar branches above encode it.
          for (const auto& element : v) set_value(*array->add_values(), sdk::AttributeValue(element));
        }
      },
      value);
}

// Appends in the given order and keeps repeated keys; nothing is merged or sorted here, unlike in
// the file exporter for metrics.
template <typename Repeated>
void add_attributes(Repeated* out, const sdk::Attributes& attributes) {
  for (const auto& kv : attributes) {
    auto* item = out->Add();
    item->set_key(kv.key);
    set_value(*item->mutable_value(), kv.value);
  }
}

// The scope's schema URL is not set here because OTLP keeps it on the enclosing scope entry, where
// both request builders set it.
void set_scope(common::InstrumentationScope& out, const sdk::InstrumentationScope& scope) {
  out.set_name(scope.name);
  if (scope.version) out.set_version(*scope.version);
  add_attributes(out.mutable_attributes(), scope.attributes);
}

// Protobuf keeps a bytes field in a std::string. The explicit length matters, since an id may
// contain zero bytes that would end a C string.
std::string id_bytes(const sdk::TraceId& id) {
  auto b = id.bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string id_bytes(sdk::SpanId id) {
  auto b = sdk::span_id_bytes(id);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The protobuf field is unsigned, so a time before the epoch becomes 0; a plain cast of -1 would
// give the largest 64-bit value instead.
uint64_t nanos(sdk::SystemTime t) {
  const auto n = sdk::unix_nanos(t);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

trace::Span::SpanKind kind_of(sdk::SpanKind kind) {
  switch (kind) {
    case sdk::SpanKind::Client:
      return trace::Span::SPAN_KIND_CLIENT;
    case sdk::SpanKind::Server:
      return trace::Span::SPAN_KIND_SERVER;
    case sdk::SpanKind::Producer:
      return trace::Span::SPAN_KIND_PRODUCER;
    case sdk::SpanKind::Consumer:
      return trace::Span::SPAN_KIND_CONSUMER;
    case sdk::SpanKind::Internal:
      break;
  }
  // Internal and any value outside the enumeration end up here.
  return trace::Span::SPAN_KIND_INTERNAL;
}

// Copies one finished span with its events and links. The dropped counts travel beside the lists,
// so a receiver can tell that a list is incomplete.
void fill_span(trace::Span& out, const sdk::SpanData& span) {
  out.set_trace_id(id_bytes(span.context.trace_id));
  out.set_span_id(id_bytes(span.context.span_id));
  out.set_trace_state(span.context.trace_state);
  // A zero parent id marks a root span. The field then stays empty, which is how OTLP expresses
  // having no parent; eight zero bytes would be a different value.
  if (span.parent_span_id != 0) out.set_parent_span_id(id_bytes(span.parent_span_id));
  out.set_flags(span.context.trace_flags);
  out.set_name(span.name);
  out.set_kind(kind_of(span.kind));
  out.set_start_time_unix_nano(nanos(span.start_time));
  out.set_end_time_unix_nano(nanos(span.end_time));
  add_attributes(out.mutable_attributes(), span.attributes);
  out.set_dropped_attributes_count(span.dropped_attributes);
  for (const auto& event : span.events) {
    auto* e = out.add_events();
    e->set_time_unix_nano(nanos(event.time));
    e->set_name(event.name);
    add_attributes(e->mutable_attributes(), event.attributes);
  }
  out.set_dropped_events_count(span.dropped_events);
  for (const auto& link : span.links) {
    auto* l = out.add_links();
    l->set_trace_id(id_bytes(link.context.trace_id));
    l->set_span_id(id_bytes(link.context.span_id));
    l->set_trace_state(link.context.trace_state);
    l->set_flags(link.context.trace_flags);
    add_attributes(l->mutable_attributes(), link.attributes);
  }
  out.set_dropped_links_count(span.dropped_links);
  auto* status = out.mutable_status();
  switch (span.status.code) {
    case sdk::StatusCode::Unset:
      status->set_code(trace::Status::STATUS_CODE_UNSET);
      break;
    case sdk::StatusCode::Ok:
      status->set_code(trace::Status::STATUS_CODE_OK);
      break;
    case sdk::StatusCode::Error:
      status->set_code(trace::Status::STATUS_CODE_ERROR);
      // Only an error carries its description; for the other codes the message stays empty.
      status->set_message(span.status.description);
      break;
  }
}

metrics::AggregationTemporality temporality_of(sdk::Temporality t) {
  return t == sdk::Temporality::Delta ? metrics::AGGREGATION_TEMPORALITY_DELTA
                                      : metrics::AGGREGATION_TEMPORALITY_CUMULATIVE;
}

// Shared by sums and gauges. A missing time leaves the protobuf field at 0, where the file
// exporter for metrics would report an error for a sum or gauge.
template <typename T>
void set_number(metrics::NumberDataPoint& out, const sdk::NumberPoint<T>& p) {
  add_attributes(out.mutable_attributes(), p.attributes);
  if (p.start_time) out.set_start_time_unix_nano(nanos(*p.start_time));
  if (p.time) out.set_time_unix_nano(nanos(*p.time));
  if constexpr (std::is_same_v<T, double>) {
    out.set_as_double(p.value);
  } else {
    // The integer field is a signed 64-bit one, so unsigned counters need the cast; values up to
    // 2^63 - 1 pass unchanged.
    out.set_as_int(static_cast<int64_t>(p.value));
  }
}

// The templates accept any number type the variant holds, so no metric is refused here, in
// contrast to the file exporter. Calling the mutable accessor selects the metric's data kind even
// when there are no points.
struct MetricFiller {
  metrics::Metric& out;

  template <typename T>
  void operator()(const sdk::Sum<T>& sum) const {
    auto* s = out.mutable_sum();
    s->set_aggregation_temporality(temporality_of(sum.temporality));
    s->set_is_monotonic(sum.monotonic);
    for (const auto& p : sum.points) set_number(*s->add_data_points(), p);
  }
  template <typename T>
  void operator()(const sdk::Gauge<T>& gauge) const {
    auto* g = out.mutable_gauge();
    for (const auto& p : gauge.points) set_number(*g->add_data_points(), p);
  }
  template <typename T>
  void operator()(const sdk::Histogram<T>& histogram) const {
    auto* h = out.mutable_histogram();
    h->set_aggregation_temporality(temporality_of(histogram.temporality));
    for (const auto& p : histogram.points) {
      auto* d = h->add_data_points();
      add_attributes(d->mutable_attributes(), p.attributes);
      d->set_start_time_unix_nano(nanos(p.start_time));
      d->set_time_unix_nano(nanos(p.time));
      d->set_count(p.count);
      d->set_sum(static_cast<double>(p.sum));
      // Counts and bounds are copied in order without checking that their lengths agree. In OTLP a
      // histogram with n bounds has n + 1 counts.
      for (auto c : p.bucket_counts) d->add_bucket_counts(c);
      for (auto b : p.bounds) d->add_explicit_bounds(b);
      // Minimum and maximum are set only if recorded, so a receiver can tell an absent value from
      // a real 0.
      if (p.min) d->set_min(static_cast<double>(*p.min));
      if (p.max) d->set_max(static_cast<double>(*p.max));
    }
  }
};

// Collects six bits per character and emits a byte as soon as eight are there. For "/w==" the
// sextets are 63 and 48, so acc is 4080 with 12 bits; shifted right by 4 it gives 255, written as
// ff. The four bits left over are dropped.
std::string base64_to_hex(std::string_view b64) {
  static constexpr char HEX[] = "0123456789abcdef";
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    // Both the standard and the URL-safe alphabet are accepted, here and for 63.
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string hex;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : b64) {
    const int v = sextet(c);
    if (v < 0) continue;  // padding
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Older bits may still sit above this byte in acc; the narrowing cast removes them, and the
      // 32-bit shift lets them fall off the top in time.
      const auto byte = static_cast<uint8_t>(acc >> bits);
      hex.push_back(HEX[byte >> 4]);
      hex.push_back(HEX[byte & 0xF]);
    }
  }
  return hex;
}

// Walks the whole document and changes it in place. The names are those of protobuf's JSON
// mapping, which writes trace_id as traceId, so printing with the original field names would stop
// the match.
void ids_to_hex(boost::json::value& value) {
  if (auto* object = value.if_object()) {
    for (auto& member : *object) {
      const auto key = member.key();
      // A span attribute that happens to be called traceId is not touched, because its name is the
      // value of a "key" member and not a member name itself.
      if ((key == "traceId" || key == "spanId" || key == "parentSpanId") && member.value().is_string()) {
        member.value() = base64_to_hex(member.value().get_string());
      } else {
        ids_to_hex(member.value());
      }
    }
  } else if (auto* array = value.if_array()) {
    for (auto& element : *array) ids_to_hex(element);
  }
}

}  // namespace

// Spans are grouped by equal scope, not by neighbourhood: scopes A, B, A give two entries, the
// first holding spans one and three. An empty list still yields one resource entry, without
// scopes.
opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest to_trace_request(
    const std::vector<sdk::SpanData>& spans, const sdk::Resource& resource) {
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest request;
  auto* resource_spans = request.add_resource_spans();
  add_attributes(resource_spans->mutable_resource()->mutable_attributes(), resource.attributes);
  if (resource.schema_url) resource_spans->set_schema_url(*resource.schema_url);
  // One entry per scope, in order of first appearance.
  std::vector<std::pair<const sdk::InstrumentationScope*, trace::ScopeSpans*>> scopes;
  for (const auto& span : spans) {
    trace::ScopeSpans* target = nullptr;
    // The linear search suits a handful of scopes. The stored pointers stay valid, because the
    // span list is not changed and protobuf does not move existing messages when a repeated field
    // grows.
    for (auto& [scope, entry] : scopes)
      if (*scope == span.scope) target = entry;
    if (target == nullptr) {
      target = resource_spans->add_scope_spans();
      set_scope(*target->mutable_scope(), span.scope);
      if (span.scope.schema_url) target->set_schema_url(*span.scope.schema_url);
      scopes.emplace_back(&span.scope, target);
    }
    fill_span(*target->add_spans(), span);
  }
  return request;
}

opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest to_metrics_request(
    const sdk::ResourceMetrics& data) {
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest request;
  auto* resource_metrics = request.add_resource_metrics();
  // Without a resource the entry is still created, but its resource field stays unset.
  if (data.resource) {
    add_attributes(resource_metrics->mutable_resource()->mutable_attributes(), data.resource->attributes);
    if (data.resource->schema_url) resource_metrics->set_schema_url(*data.resource->schema_url);
  }
  // Scopes are taken over one to one; equal scopes are not merged as they are for spans.
  for (const auto& scope_metrics : data.scope_metrics) {
    auto* sm = resource_metrics->add_scope_metrics();
    set_scope(*sm->mutable_scope(), scope_metrics.scope);
    if (scope_metrics.scope.schema_url) sm->set_schema_url(*scope_metrics.scope.schema_url);
    for (const auto& metric : scope_metrics.metrics) {
      auto* m = sm->add_metrics();
      m->set_name(metric.name);
      m->set_description(metric.description);
      m->set_unit(metric.unit);
      std::visit(MetricFiller{*m}, metric.data);
    }
  }
  return request;
}

// The id rewriting needs a parsed document, so the text is printed, parsed, changed and serialised
// again.
std::string to_otlp_json(const google::protobuf::Message& message) {
  google::protobuf::util::JsonPrintOptions options;
  options.always_print_enums_as_ints = true;
  std::string text;
  (void)google::protobuf::util::MessageToJsonString(message, &text, options);
  boost::json::error_code ec;
  auto value = boost::json::parse(text, ec);
  // Text that does not parse is returned as protobuf printed it, with its ids still in base64.
  if (ec) return text;
  ids_to_hex(value);
  return boost::json::serialize(value);
}

}  // namespace telemetry::otlp
