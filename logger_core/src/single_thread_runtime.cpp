/*
 * Runs an io_context on a thread of its own and hands the caller a handle to it. Both start
 * functions go through start_with, which spawns thread_main and blocks on a future until that
 * thread delivers a Loop, an error, or drops the promise. Handle and thread share the Loop, whose
 * work guard keeps an idle context running. The thread stays in run_loop until the context is
 * stopped or the guard is released and the remaining work is done.
 */
#include "single_thread_runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "logger_core.hpp"

namespace logger_core {

namespace {

using StartReport = std::expected<std::shared_ptr<SingleThreadRuntime::Loop>, RuntimeStartError>;

constexpr std::string_view RUNTIME_LOG_ID = "runtime";
// Linux keeps at most 15 bytes of a thread name; the logs carry the full one.
constexpr size_t MAX_THREAD_NAME = 15;

// pthread_setname_np rejects a longer name outright instead of shortening it, so without the cut
// the thread would keep its inherited name.
void name_this_thread(const std::string& name) {
  const std::string kept = name.substr(0, MAX_THREAD_NAME);
  pthread_setname_np(pthread_self(), kept.c_str());
}

using Clock = std::chrono::steady_clock;

// The smallest window worth polling for; a shrinking window below it stops polling.
constexpr std::chrono::nanoseconds MIN_POLL_WINDOW = std::chrono::microseconds(8);

// Returns when the context stops or runs out of work, as io_context::run does.
void run_polling(SingleThreadRuntime::Context& io, std::chrono::nanoseconds max_window,
                 std::chrono::nanoseconds& window) {
  for (;;) {
    // The counter is thread-local, so this reads the load recorded by handlers that ran on this
    // very thread.
    if (!request_load.one_at_a_time()) {
      // Requests come in batches: the wake-up that ends this wait is shared by a batch.
      if (io.run_one() == 0) return;
      continue;
    }
    bool ran = false;
    if (window.count() > 0) {
      const auto until = Clock::now() + window;
      do {
        if (io.poll() != 0) {
          ran = true;
          break;
        }
        // A poll that ran nothing and left the context stopped means stop() was called or the work
        // ran out.
        if (io.stopped()) return;
      } while (Clock::now() < until);
    }
    // Work found while polling leaves the window as it is; only a sleep changes it.
    if (ran) continue;
    const auto slept_from = Clock::now();
    if (io.run_one() == 0) return;
    // A sleep that ended within the largest window would have been saved by a longer one.
    if (Clock::now() - slept_from < max_window) {
      // With a largest window of 50 us, long sleeps take it from 50 to 25, 12.5 and then 0, as
      // 6.25 is below the minimum. Short sleeps bring it back through 8, 16 and 32 to 50.
      window = std::min(max_window, std::max(MIN_POLL_WINDOW, window * 2));
    } else {
      window /= 2;
      if (window < MIN_POLL_WINDOW) window = std::chrono::nanoseconds(0);
    }
  }
}

void run_loop(const std::string& name, SingleThreadRuntime::Context& io, std::chrono::nanoseconds poll_window) {
  // Declared outside the loop so that a throwing task does not reset the adapted window. Asio
  // allows run to be called again after an exception without a restart.
  std::chrono::nanoseconds window = poll_window;
  for (;;) {
    try {
      if (poll_window.count() > 0)
        run_polling(io, poll_window, window);
      else
        io.run();
      return;
    } catch (...) {
      // One failing task must not take the other tasks of this thread down.
      log_task_failure(RUNTIME_LOG_ID, fmt::format("A task on `{}` failed", name), std::current_exception());
    }
  }
}

void thread_main(std::string name, std::promise<StartReport> started, SingleThreadRuntime::Builder build,
                 std::chrono::nanoseconds poll_window) {
  name_this_thread(name);
  std::shared_ptr<SingleThreadRuntime::Context> io;
  try {
    io = build();
  } catch (const boost::system::system_error& e) {
    // Boost's system_error does not derive from std::system_error, so it needs its own handler to
    // count as a Build failure.
    started.set_value(std::unexpected(RuntimeStartError{RuntimeStartError::Kind::Build, e.code().message()}));
    return;
  } catch (const std::system_error& e) {
    started.set_value(std::unexpected(RuntimeStartError{RuntimeStartError::Kind::Build, e.code().message()}));
    return;
  } catch (...) {
    return;  // the starter sees the channel dropped without a report
  }
  // Returning destroys the unfulfilled promise, which start_with receives as a future_error and
  // turns into Abandoned.
  if (!io) return;
  auto loop = std::make_shared<SingleThreadRuntime::Loop>(std::move(io));
  // The guard must be in place before the loop is entered, or run would return at once for lack of
  // work, and before the report, after which the caller may already call release.
  loop->work.emplace(loop->io->get_executor());
  log_debug(RUNTIME_LOG_ID, fmt::format("Thread `{}` is running", name));
  started.set_value(loop);
  run_loop(name, *loop->io, poll_window);
}

}  // namespace

std::shared_ptr<SingleThreadRuntime::Context> SingleThreadRuntime::single_threaded_context() {
  return std::make_shared<Context>(1);
}

std::expected<SingleThreadRuntime, RuntimeStartError> SingleThreadRuntime::start(std::string name,
                                                                                 const Builder& build) {
  return start_with(std::move(name), build, std::chrono::nanoseconds(0));
}

std::expected<SingleThreadRuntime, RuntimeStartError> SingleThreadRuntime::start_polling(
    std::string name, std::chrono::microseconds poll_window) {
  return start_with(std::move(name), single_threaded_context, poll_window);
}

std::expected<SingleThreadRuntime, RuntimeStartError> SingleThreadRuntime::start_with(
    std::string name, const Builder& build, std::chrono::nanoseconds poll_window) {
  std::promise<StartReport> started;
  std::future<StartReport> report = started.get_future();
  std::thread thread;
  try {
    thread = std::thread(thread_main, name, std::move(started), build, poll_window);
  } catch (const std::system_error& e) {
    return std::unexpected(RuntimeStartError{RuntimeStartError::Kind::Spawn, e.code().message()});
  } catch (...) {
    return std::unexpected(RuntimeStartError{RuntimeStartError::Kind::Spawn, {}});
  }
  try {
    StartReport r = report.get();
    if (!r) {
      // Destroying a joinable std::thread terminates the process, so the thread is let go before
      // the error is returned.
      thread.detach();  // it ends by itself
      return std::unexpected(std::move(r.error()));
    }
    return SingleThreadRuntime(std::move(name), std::move(*r), std::move(thread));
  } catch (const std::future_error& e) {
    thread.detach();
    return std::unexpected(RuntimeStartError{RuntimeStartError::Kind::Abandoned, e.code().message()});
  }
}

SingleThreadRuntime::~SingleThreadRuntime() {
  // The thread holds its own reference to the Loop, so the context outlives the handle. A
  // moved-from handle has nothing to detach.
  if (thread_.joinable()) thread_.detach();
}

void SingleThreadRuntime::release() {
  if (!loop_) return;
  // The reset is posted because the guard belongs to the loop's thread; the captured pointer keeps
  // the Loop alive until then.
  boost::asio::post(*loop_->io, [loop = loop_] { loop->work.reset(); });
}

void SingleThreadRuntime::stop() {
  if (loop_) loop_->io->stop();
}

// Call stop or release first, since the guard otherwise keeps the loop, and so this wait, going. A
// repeated call returns at once.
void SingleThreadRuntime::join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

}  // namespace logger_core
