#pragma once

// The background work that the batch span processor and the periodic metric reader share: an
// export on a timer, and a flush that waits for one. `State` holds `executor` (an Executor*),
// `exporter`, `mutex` and `shut_down`. The executor is never held while an export is on its way.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "sdk/common.hpp"
#include "sdk/executor.hpp"

namespace telemetry::sdk {

// After `delay`, and until shut down, runs `run(state, next)` on the executor; the next delay
// starts when the export is out and `run` calls `next`, so exports never overlap.
template <typename State, typename Run>
void schedule_exports(const std::shared_ptr<State>& state, std::chrono::milliseconds delay, Run run) {
  std::weak_ptr<State> weak = state;
  state->executor->post_after(delay, [weak, delay, run] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex);
      if (self->shut_down) return;
    }
    run(self, [weak, delay, run](ExportResult) {
      if (auto s = weak.lock()) schedule_exports(s, delay, run);
    });
  });
}

// Runs `start(state, done)` on the executor and then `last(exporter)`, and waits at most `limit`
// for the outcome: none when the limit passed first. On the executor's own thread, where nothing
// could complete while it waits, `blocking()` stands in for `start`.
template <typename State, typename Start, typename Blocking, typename Last>
std::optional<ExportResult> export_and_wait(const std::shared_ptr<State>& state, std::chrono::milliseconds limit,
                                            Start start, Blocking blocking, Last last) {
  if (state->executor->on_executor_thread()) {
    auto r = blocking();
    auto l = last(*state->exporter);
    return r.ok ? l : r;
  }
  std::weak_ptr<State> weak = state;
  return run_and_wait<ExportResult>(*state->executor, limit, [weak, start, last](ExportCallback finish) {
    auto s = weak.lock();
    if (!s) return finish(ExportResult::failure("exporter is gone"));
    start(s, [weak, last, finish](ExportResult r) {
      auto s = weak.lock();
      if (!s) return finish(ExportResult::failure("exporter is gone"));
      auto l = last(*s->exporter);
      finish(r.ok ? l : r);
    });
  });
}

}  // namespace telemetry::sdk
