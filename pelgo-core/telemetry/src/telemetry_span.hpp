#pragma once

// The system's shared handle on one span, usable from every thread.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/trace.hpp"

namespace telemetry {

// The instrumentation scope of every span and counter of the system.
inline constexpr std::string_view INSTRUMENTATION_SCOPE = "quelmo_pelgo";

// A trace error of kind Other carrying a text.
struct SpanError {
  std::string text;
  // The debug form: Other(Custom("text")) with quotes and backslashes escaped.
  std::string debug_form() const;
};

// A counted shared reference to a span behind a read/write lock. Copies share the span.
class TelemetrySpan {
 public:
  // A root span from the process-wide tracer provider, without a parent.
  static TelemetrySpan start_root(std::string_view name);
  explicit TelemetrySpan(std::unique_ptr<sdk::Span> span);

  sdk::SpanContext span_context() const;
  long use_count() const { return record_.use_count(); }

  struct Record;

 private:
  friend std::expected<TelemetrySpan, SpanError> add_span(const TelemetrySpan& parent, std::string_view name);
  friend void set_span_status(const TelemetrySpan& span, std::optional<std::string_view> message);
  friend void end_span(const TelemetrySpan& span);

  std::shared_ptr<Record> record_;
};

// Starts a child in the parent's trace and links the parent to it.
std::expected<TelemetrySpan, SpanError> add_span(const TelemetrySpan& parent, std::string_view name);

// add_span for callers that go on without a child when it fails (the failure is logged).
std::optional<TelemetrySpan> create_child_span(const std::optional<TelemetrySpan>& parent, std::string_view name);

// No message: Ok. A message, even empty: Error with it as the description.
void set_span_status(const TelemetrySpan& span, std::optional<std::string_view> message);

// Ends the span at the current wall-clock time.
void end_span(const TelemetrySpan& span);

}  // namespace telemetry
