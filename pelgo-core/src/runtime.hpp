// The process-wide background runtime: one io_context run by "pelgo-runtime-thread", created by
// the first caller that needs it (socket listener, telemetry) and kept for the life of the process.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "single_thread_runtime.hpp"

namespace pelgo {

namespace asio = boost::asio;

inline constexpr std::string_view RUNTIME_THREAD_NAME = "pelgo-runtime-thread";

// Through the handle any thread can post or co_spawn onto the runtime. It keeps the io_context
// alive, so a handle outliving the thread only means its work never runs.
class RuntimeHandle {
 public:
  using executor_type = asio::io_context::executor_type;

  RuntimeHandle() = default;
  explicit RuntimeHandle(std::shared_ptr<asio::io_context> io) : io_(std::move(io)) {}

  executor_type get_executor() const { return io_->get_executor(); }
  asio::io_context& context() const { return *io_; }
  const std::shared_ptr<asio::io_context>& shared_context() const { return io_; }
  explicit operator bool() const { return io_ != nullptr; }

  template <class F>
  void post(F&& f) const {
    asio::post(*io_, std::forward<F>(f));
  }

 private:
  std::shared_ptr<asio::io_context> io_;
};

// A one-shot wake-up for the runtime thread; firing it ends the thread's run loop.
class ShutdownNotify {
 public:
  void notify();
  // Called once the runtime's loop runs; runs `stop` at once when the notification has already
  // fired.
  void arm(std::function<void()> stop);

 private:
  std::mutex mu_;
  bool fired_ = false;
  std::function<void()> stop_;
};

struct PelgoRt {
  RuntimeHandle handle;
  std::shared_ptr<ShutdownNotify> shutdown;
  // The thread and the io_context it runs. Dropping it never joins: the runtime thread is not
  // ours to wait for unless shut down explicitly.
  logger_core::SingleThreadRuntime thread;

  PelgoRt(RuntimeHandle h, std::shared_ptr<ShutdownNotify> s, logger_core::SingleThreadRuntime t)
      : handle(std::move(h)), shutdown(std::move(s)), thread(std::move(t)) {}
  PelgoRt(PelgoRt&&) = default;
  PelgoRt& operator=(PelgoRt&&) = delete;

  // Fires the shutdown notification and waits for the thread. Not used by the process-wide
  // runtime, which runs until the process ends.
  void shutdown_and_join();
};

// Builds the io_context on the new thread. Throwing std::system_error reports "Failed to create
// runtime: <OS text>"; any other exception drops the start channel without a message.
using RuntimeBuilder = logger_core::SingleThreadRuntime::Builder;

std::shared_ptr<asio::io_context> build_default_runtime();

// Starts one runtime thread and waits until it reports its handle or its failure.
std::expected<PelgoRt, std::string> spawn_runtime_thread(const RuntimeBuilder& build = build_default_runtime);

// A cell that is filled at most once. Callers arriving during an initialisation wait for it; a
// failed one leaves the cell empty for the next caller. Filled cells never change.
class RuntimeCell {
 public:
  using Spawner = std::function<std::expected<PelgoRt, std::string>()>;

  explicit RuntimeCell(Spawner spawn) : spawn_(std::move(spawn)) {}
  ~RuntimeCell();

  std::expected<const PelgoRt*, std::string> get_or_init();
  // The stored runtime, or null while the cell is empty.
  const PelgoRt* get() const { return value_.load(std::memory_order_acquire); }
  // Shuts the stored runtime down and empties the cell (tests only).
  void reset_for_tests();

 private:
  Spawner spawn_;
  std::mutex init_mu_;
  std::atomic<PelgoRt*> value_{nullptr};
};

// The process-wide runtime; never stopped.
std::expected<const PelgoRt*, std::string> get_or_init_runtime();
// The process-wide runtime when it already exists, else null.
const PelgoRt* existing_runtime();

}  // namespace pelgo
