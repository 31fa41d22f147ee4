#pragma once

// Where the telemetry background work (batch exports, metric collection) runs.
// The processors only post tasks; the host hands in its own runtime (install_shared_executor
// with make_context_executor), or a thread of the telemetry's own runs them.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

namespace boost::asio {
class io_context;
}

namespace telemetry::sdk {

class Executor {
 public:
  using Task = std::function<void()>;
  virtual ~Executor() = default;
  // Runs the task soon, on the executor's thread.
  virtual void post(Task task) = 0;
  // Runs the task once the delay has passed, on the executor's thread.
  virtual void post_after(std::chrono::steady_clock::duration delay, Task task) = 0;
  // True when called from the executor's own thread (waiting there would deadlock).
  virtual bool on_executor_thread() const = 0;
};

// One io_context run by one thread of its own; the thread ends when the executor is
// destroyed, after the tasks already running.
std::shared_ptr<Executor> make_thread_executor();

// The tasks run on `io`, a runtime that somebody else runs (and keeps).
std::shared_ptr<Executor> make_context_executor(std::shared_ptr<boost::asio::io_context> io);

// The process-wide executor of the telemetry layer, started on first use and kept for
// the life of the process.
std::shared_ptr<Executor> shared_executor();

// Makes `executor` the process-wide one, for hosts with a background thread of their own. Only
// before anything has asked for shared_executor(): false, and nothing changed, afterwards.
bool install_shared_executor(std::shared_ptr<Executor> executor);

// Starts `work` on the executor, handing it a completion to call once with the result, and
// waits at most `limit` for that result: none when the limit passed first (the work goes on; its
// result is dropped) or the executor dropped the work. Not for the executor's own thread, which
// could not run the work while it waits.
template <typename Result, typename Work>
std::optional<Result> run_and_wait(Executor& executor, std::chrono::steady_clock::duration limit, Work work) {
  auto done = std::make_shared<std::promise<Result>>();
  auto future = done->get_future();
  executor.post([done, work]() mutable { work([done](Result result) { done->set_value(std::move(result)); }); });
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace telemetry::sdk
