/*
 * Counts timeouts, retries and redirections for the whole process and reports increments that
 * fail. The slots are meant to be filled by a set-up run through the once cell; when that cell is
 * done, record_counter finds the slot's counter and adds 1, and before that it does nothing.
 * Failures come back as TelemetryError values, which record_or_log turns into a message for the
 * installed sink or the default one. The shared mutable state is atomic, so recording takes no
 * lock here.
 */
#include "telemetry_counters.hpp"

#include <new>

#include "logger_core.hpp"

namespace telemetry {

namespace {

// Process-wide cells that are never destroyed: counters may still be called while the
// process exits.
template <class T>
union NoDestroy {
  constexpr NoDestroy() : value() {}
  // The empty body is what keeps `value` alive: a union does not destroy its members by itself.
  ~NoDestroy() {}
  T value;
};

// Constant initialization lets other static initializers use these cells, whatever order they run
// in.
constinit NoDestroy<TelemetryOnce> g_once;
constinit NoDestroy<TelemetryCounters> g_counters;

void default_sink(std::string_view identifier, std::string_view message) {
  logger_core::log_error(identifier, message);
}

std::atomic<ErrorLogSink> g_sink{nullptr};

struct SlotTexts {
  std::string_view not_initialized;
  std::string_view fill_failed;
  std::string_view log_identifier;
  std::string_view log_prefix;
};

// Indexed by CounterSlot, so the rows must stay in the order Timeout, Retries, Moved.
constexpr SlotTexts SLOT_TEXTS[3] = {
    {"OpenTelemetry error: Timeout counter not initialized",
     "OpenTelemetry error: Failed to initialize timeout counter", "OpenTelemetry:timeout_error",
     "Failed to record timeout error: "},
    {"OpenTelemetry error: Retries counter not initialized",
     "OpenTelemetry error: Failed to initialize retries counter", "OpenTelemetry:retry_error",
     "Failed to record retry attempt: "},
    {"OpenTelemetry error: Moved counter not initialized", "OpenTelemetry error: Failed to initialize moved counter",
     "OpenTelemetry:moved_error", "Failed to record moved error: "},
};

const SlotTexts& texts(CounterSlot s) { return SLOT_TEXTS[static_cast<size_t>(s)]; }

}  // namespace

std::string TelemetryError::to_string() const {
  switch (kind_) {
    case Kind::TraceError:
      return "Pelgo OpenTelemetry trace error: " + message_;
    case Kind::MetricError:
      return "Pelgo OpenTelemetry metric error: " + message_;
    case Kind::ReadLockError:
      return "Pelgo OpenTelemetry error: Failed to acquire read lock";
    case Kind::WriteLockError:
      return "Pelgo OpenTelemetry error: Failed to acquire write lock";
    case Kind::Other:
      break;
  }
  return "Other error: " + message_;
}

TelemetryCounters::~TelemetryCounters() {
  for (auto& s : slots_) delete s.load(std::memory_order_acquire);
}

TelemetryResult TelemetryCounters::fill(CounterSlot slot, std::unique_ptr<MonotonicCounter> counter) {
  MonotonicCounter* expected = nullptr;
  // The exchange succeeds only on an empty slot. Ownership is released after that, so on failure
  // `counter` still deletes the rejected object.
  if (slots_[static_cast<size_t>(slot)].compare_exchange_strong(expected, counter.get(), std::memory_order_acq_rel)) {
    counter.release();
    return {};
  }
  return std::unexpected(TelemetryError::other(std::string(texts(slot).fill_failed)));
}

TelemetryOnce& telemetry_once() { return g_once.value; }
TelemetryCounters& telemetry_counters() { return g_counters.value; }

TelemetryResult record_counter(const TelemetryOnce& once, const TelemetryCounters& counters, CounterSlot slot) {
  if (!once.is_done()) return {};
  MonotonicCounter* c = counters.get(slot);
  // Done with an empty slot is an error, whereas not yet done is a normal state.
  if (c == nullptr) return std::unexpected(TelemetryError::other(std::string(texts(slot).not_initialized)));
  c->add(1);
  return {};
}

TelemetryResult record_timeout_error() { return record_counter(g_once.value, g_counters.value, CounterSlot::Timeout); }
TelemetryResult record_retry_attempt() { return record_counter(g_once.value, g_counters.value, CounterSlot::Retries); }
TelemetryResult record_moved_error() { return record_counter(g_once.value, g_counters.value, CounterSlot::Moved); }

void log_record_failure(CounterSlot slot, const TelemetryError& error) {
  const SlotTexts& t = texts(slot);
  // A missing timeout counter reads "Failed to record timeout error: Other error: OpenTelemetry
  // error: Timeout counter not initialized".
  std::string message(t.log_prefix);
  message += error.to_string();
  // Loaded once, so the null test and the call use the same pointer even if the sink is swapped in
  // between.
  ErrorLogSink sink = g_sink.load(std::memory_order_acquire);
  (sink != nullptr ? sink : default_sink)(t.log_identifier, message);
}

void record_or_log(CounterSlot slot) {
  if (auto r = record_counter(g_once.value, g_counters.value, slot); !r) log_record_failure(slot, r.error());
}

void set_error_log_sink(ErrorLogSink sink) { g_sink.store(sink, std::memory_order_release); }

}  // namespace telemetry
