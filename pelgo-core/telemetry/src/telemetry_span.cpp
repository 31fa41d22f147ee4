/*
 * Holds one span behind a read/write lock that every copy of a handle shares. Each change goes
 * through Record::write, which marks the record as poisoned when the change throws and refuses
 * later changes. Starting a child reads the parent's context under a shared lock, then takes the
 * write lock separately to add the link. Callers learn of a refused change through the log, except
 * that a poisoned parent stops add_span with an error.
 */
#include "telemetry_span.hpp"

#include <shared_mutex>

#include "logger_core.hpp"

namespace telemetry {

namespace {

constexpr std::string_view WRITE_LOCK_FAILURE = "Failed to acquire span write lock";

std::shared_ptr<sdk::Tracer> pelgo_tracer() {
  return sdk::global_tracer_provider()->tracer(
      sdk::InstrumentationScope{std::string(INSTRUMENTATION_SCOPE), {}, {}, {}});
}

}  // namespace

struct TelemetrySpan::Record {
  std::shared_mutex lock;
  // Set when a writer failed while holding the lock; the span may be half-changed.
  bool poisoned = false;
  std::unique_ptr<sdk::Span> span;

  // Runs `change` on the span under the write lock; a poisoned lock refuses it.
  template <typename Change>
  bool write(Change&& change) {
    std::unique_lock guard(lock);
    // False means that an earlier change threw. A throw from this change reaches the caller as the
    // exception itself.
    if (poisoned) return false;
    try {
      change(*span);
    } catch (...) {
      // Set while the guard is still held, so the next writer cannot get in before seeing the
      // mark.
      poisoned = true;
      throw;
    }
    return true;
  }
};

std::string SpanError::debug_form() const {
  std::string out = "Other(Custom(\"";
  for (char c : text) {
    // A text of a"b comes out as Other(Custom("a\"b")).
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\"))";
  return out;
}

TelemetrySpan::TelemetrySpan(std::unique_ptr<sdk::Span> span) : record_(std::make_shared<Record>()) {
  record_->span = std::move(span);
}

TelemetrySpan TelemetrySpan::start_root(std::string_view name) {
  return TelemetrySpan(pelgo_tracer()->start_span(std::string(name), sdk::Context{}));
}

sdk::SpanContext TelemetrySpan::span_context() const {
  std::shared_lock guard(record_->lock);
  return record_->span->context();
}

std::expected<TelemetrySpan, SpanError> add_span(const TelemetrySpan& parent, std::string_view name) {
  sdk::SpanContext parent_context;
  {
    std::shared_lock guard(parent.record_->lock);
    if (parent.record_->poisoned) {
      return std::unexpected(
          SpanError{"Failed to create child span '" + std::string(name) + "': Failed to acquire span read lock"});
    }
    // Copied out so that the shared lock ends with this block. The write below needs the same
    // mutex exclusively, and std::shared_mutex cannot be upgraded.
    parent_context = parent.record_->span->context();
  }
  // A fresh context: nothing is taken over from the calling thread.
  sdk::Context context{parent_context};
  TelemetrySpan child(pelgo_tracer()->start_span(std::string(name), context));

  // The child is not shared yet, so taking its lock first cannot deadlock.
  std::shared_lock child_guard(child.record_->lock);
  const auto child_context = child.record_->span->context();
  // A refused link is logged and the child is still returned: it already has its parent context.
  if (!parent.record_->write([&](sdk::Span& span) { span.add_link(child_context, {}); })) {
    logger_core::log_error("OpenTelemetry error", WRITE_LOCK_FAILURE);
  }
  child_guard.unlock();
  return child;
}

std::optional<TelemetrySpan> create_child_span(const std::optional<TelemetrySpan>& parent, std::string_view name) {
  if (!parent) return std::nullopt;
  auto child = add_span(*parent, name);
  if (child) return std::move(*child);
  logger_core::log_error("OpenTelemetry error", "Failed to create child span with name `" + std::string(name) +
                                                    "`. Error: " + child.error().debug_form());
  return std::nullopt;
}

void set_span_status(const TelemetrySpan& span, std::optional<std::string_view> message) {
  sdk::Status status;
  if (message) {
    status.code = sdk::StatusCode::Error;
    status.description = std::string(*message);
  } else {
    status.code = sdk::StatusCode::Ok;
  }
  if (!span.record_->write([&](sdk::Span& s) { s.set_status(std::move(status)); })) {
    logger_core::log_error("OpenTelemetry error", WRITE_LOCK_FAILURE);
  }
}

void end_span(const TelemetrySpan& span) {
  // Taken before waiting for the lock, so contention does not lengthen the span.
  const auto end_time = sdk::now();
  if (!span.record_->write([&](sdk::Span& s) { s.end(end_time); })) {
    logger_core::log_error("OpenTelemetry error", WRITE_LOCK_FAILURE);
  }
}

}  // namespace telemetry
