// Process-wide counters for timeouts, retries and MOVED redirections, the one-time cell of the
// telemetry set-up, and the telemetry layer's error type.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace telemetry {

class TelemetryError {
 public:
  enum class Kind : uint8_t { TraceError, MetricError, ReadLockError, WriteLockError, Other };

  static TelemetryError trace_error(std::string sdk_text) { return {Kind::TraceError, std::move(sdk_text)}; }
  static TelemetryError metric_error(std::string sdk_text) { return {Kind::MetricError, std::move(sdk_text)}; }
  static TelemetryError read_lock_error() { return {Kind::ReadLockError, {}}; }
  static TelemetryError write_lock_error() { return {Kind::WriteLockError, {}}; }
  static TelemetryError other(std::string message) { return {Kind::Other, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The SDK error's text for TraceError and MetricError, the message for Other.
  const std::string& message() const { return message_; }
  std::string to_string() const;

 private:
  TelemetryError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
};

using TelemetryResult = std::expected<void, TelemetryError>;

// The one-time cell of the telemetry set-up. Done is final; a failed run returns it to empty.
class TelemetryOnce {
 public:
  enum class State : uint8_t { Empty, Running, Done };

  constexpr TelemetryOnce() = default;
  State state() const { return state_.load(std::memory_order_acquire); }
  bool is_done() const { return state() == State::Done; }

  // Runs `setup` unless the cell is done; callers arriving while it runs wait for its end.
  template <class F>
  TelemetryResult run(F&& setup) {
    for (;;) {
      State s = state_.load(std::memory_order_acquire);
      if (s == State::Done) return {};
      if (s == State::Running) {
        state_.wait(State::Running, std::memory_order_acquire);
        continue;
      }
      if (!state_.compare_exchange_weak(s, State::Running, std::memory_order_acq_rel)) continue;
      TelemetryResult r = std::forward<F>(setup)();
      state_.store(r ? State::Done : State::Empty, std::memory_order_release);
      state_.notify_all();
      return r;
    }
  }

 private:
  std::atomic<State> state_{State::Empty};
};

// What the set-up puts in a slot: a monotonic counter that is safe to add to from any thread.
class MonotonicCounter {
 public:
  virtual ~MonotonicCounter() = default;
  virtual void add(uint64_t value) noexcept = 0;
};

enum class CounterSlot : uint8_t { Timeout = 0, Retries = 1, Moved = 2 };

// The three one-time counter slots. A filled slot is never changed and owns its counter.
class TelemetryCounters {
 public:
  constexpr TelemetryCounters() = default;
  ~TelemetryCounters();
  TelemetryCounters(const TelemetryCounters&) = delete;
  TelemetryCounters& operator=(const TelemetryCounters&) = delete;

  // Fails with Other ("... Failed to initialize ... counter") when the slot is already filled;
  // the new counter is then discarded.
  TelemetryResult fill(CounterSlot slot, std::unique_ptr<MonotonicCounter> counter);
  MonotonicCounter* get(CounterSlot slot) const {
    return slots_[static_cast<size_t>(slot)].load(std::memory_order_acquire);
  }

 private:
  std::atomic<MonotonicCounter*> slots_[3] = {};
};

// TELEMETRY_ONCE and TELEMETRY_COUNTERS of the process.
TelemetryOnce& telemetry_once();
TelemetryCounters& telemetry_counters();

// Adds 1 to the slot's counter; succeeds without counting while `once` is not done.
TelemetryResult record_counter(const TelemetryOnce& once, const TelemetryCounters& counters, CounterSlot slot);

TelemetryResult record_timeout_error();
TelemetryResult record_retry_attempt();
TelemetryResult record_moved_error();

// How every caller handles a failed increment: one Error log event, then carry on.
void log_record_failure(CounterSlot slot, const TelemetryError& error);
// record_* of the process and log_record_failure on failure.
void record_or_log(CounterSlot slot);

// Where Error events of this layer go, as (identifier, message). Until the process logger is
// wired in they go to standard error; tests install their own sink. Null restores the default.
using ErrorLogSink = void (*)(std::string_view identifier, std::string_view message);
void set_error_log_sink(ErrorLogSink sink);

}  // namespace telemetry
