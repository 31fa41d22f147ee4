// One io_context run by one named thread: the shared background runtime, each socket worker,
// each AsyncClient and the telemetry exports run on one of these. It sits at the bottom of the
// libraries so that every one of them, telemetry included, can use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace logger_core {

// Why a runtime did not start.
struct RuntimeStartError {
  enum class Kind : uint8_t {
    Spawn,      // the OS refused the thread; `text` is its error text
    Build,      // building the io_context failed; `text` is the OS error text
    Abandoned,  // the thread ended without reporting; `text` is the start channel's error text
  };
  Kind kind = Kind::Spawn;
  std::string text;
};

// The requests the calling thread has in progress, kept by whatever serves requests on it. A
// polling loop (start_polling) polls only while they come one at a time: with more in flight each
// wake-up is shared by a batch already, and the caller's next batch follows a whole batch of
// replies late, so polling would only burn the gaps between batches.
struct RequestLoad {
  uint32_t in_progress = 0;
  // The most in progress at once in the current busy spell, and in the last one.
  uint32_t peak = 0;
  uint32_t last_peak = 0;

  void started() {
    if (++in_progress > peak) peak = in_progress;
  }
  void finished() {
    if (--in_progress != 0) return;
    last_peak = peak;
    peak = 0;
  }
  bool one_at_a_time() const { return (in_progress == 0 ? last_peak : peak) <= 1; }
};
inline thread_local RequestLoad request_load;

// A task that throws out of the loop is logged (identifier "runtime") and the loop goes on.
// Dropping the handle never waits for the thread: it runs until stopped or released.
class SingleThreadRuntime {
 public:
  using Context = boost::asio::io_context;
  using executor_type = Context::executor_type;
  using Builder = std::function<std::shared_ptr<Context>()>;

  // An io_context for one thread: the hint lets Asio drop its internal locking.
  static std::shared_ptr<Context> single_threaded_context();

  // Starts a thread named `name` (Linux keeps its first 15 bytes), builds the io_context on it
  // with `build` and returns once the loop runs. `build` throwing a system error is a Build
  // failure; throwing anything else, or returning none, an Abandoned one.
  static std::expected<SingleThreadRuntime, RuntimeStartError> start(std::string name,
                                                                     const Builder& build = single_threaded_context);

  // As start, but the loop polls for ready work for up to `poll_window` before it sleeps. Where
  // waking a sleeping thread costs tens of microseconds, a request-reply turn that comes back
  // within the window is served without that wake-up. The window adapts: it shrinks while the
  // loop stays idle past it, so an idle loop soon sleeps at once, and grows back once a sleep
  // ends within it. It is skipped while more than one request is in progress on the thread.
  static std::expected<SingleThreadRuntime, RuntimeStartError> start_polling(std::string name,
                                                                             std::chrono::microseconds poll_window);

  SingleThreadRuntime(SingleThreadRuntime&&) noexcept = default;
  SingleThreadRuntime& operator=(SingleThreadRuntime&&) = delete;
  ~SingleThreadRuntime();

  const std::string& name() const { return name_; }
  Context& context() const { return *loop_->io; }
  const std::shared_ptr<Context>& shared_context() const { return loop_->io; }
  executor_type get_executor() const { return loop_->io->get_executor(); }
  std::thread::id get_id() const { return thread_.get_id(); }
  bool running_in_this_thread() const { return loop_->io->get_executor().running_in_this_thread(); }

  // Lets the loop end once it has no task left; the thread then ends on its own.
  void release();
  // Ends the loop after the handler running now; tasks not run yet go with the context.
  void stop();
  // Waits for the thread to end; from the thread itself it only lets it go.
  void join();
  void stop_and_join() {
    stop();
    join();
  }

  struct Loop {
    explicit Loop(std::shared_ptr<Context> c) : io(std::move(c)) {}
    std::shared_ptr<Context> io;
    // Keeps run() going while the loop is idle; touched on the loop's thread only.
    std::optional<boost::asio::executor_work_guard<executor_type>> work;
  };

 private:
  static std::expected<SingleThreadRuntime, RuntimeStartError> start_with(std::string name, const Builder& build,
                                                                          std::chrono::nanoseconds poll_window);
  SingleThreadRuntime(std::string name, std::shared_ptr<Loop> loop, std::thread thread)
      : name_(std::move(name)), loop_(std::move(loop)), thread_(std::move(thread)) {}

  std::string name_;
  std::shared_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace logger_core
