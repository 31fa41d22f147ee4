#include "sdk/executor.hpp"

#include <mutex>
#include <optional>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "single_thread_runtime.hpp"

namespace telemetry::sdk {

namespace {

namespace asio = boost::asio;

constexpr const char* EXPORT_THREAD_NAME = "pelgo-telemetry";

// The tasks run on an io_context; with `owned`, on the runtime this executor started itself,
// which ends with it (after the task running now).
class ContextExecutor final : public Executor {
 public:
  explicit ContextExecutor(std::shared_ptr<asio::io_context> io,
                           std::optional<logger_core::SingleThreadRuntime> owned = std::nullopt)
      : io_(std::move(io)), owned_(std::move(owned)) {}

  ~ContextExecutor() override {
    if (owned_) owned_->stop_and_join();
  }

  void post(Task task) override { asio::post(*io_, std::move(task)); }

  void post_after(std::chrono::steady_clock::duration delay, Task task) override {
    auto timer = std::make_shared<asio::steady_timer>(*io_, delay);
    timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
      if (!ec) task();
    });
  }

  bool on_executor_thread() const override { return io_->get_executor().running_in_this_thread(); }

 private:
  std::shared_ptr<asio::io_context> io_;
  std::optional<logger_core::SingleThreadRuntime> owned_;
};

}  // namespace

std::shared_ptr<Executor> make_thread_executor() {
  auto rt = logger_core::SingleThreadRuntime::start(EXPORT_THREAD_NAME);
  if (!rt) throw std::runtime_error("Failed to start the telemetry thread: " + rt.error().text);
  auto io = rt->shared_context();
  return std::make_shared<ContextExecutor>(std::move(io), std::move(*rt));
}

std::shared_ptr<Executor> make_context_executor(std::shared_ptr<boost::asio::io_context> io) {
  return std::make_shared<ContextExecutor>(std::move(io));
}

namespace {

// Never destroyed: installed providers and their tasks live until the process ends,
// and a thread torn down during static destruction would race with them.
struct SharedSlot {
  std::mutex mu;
  std::shared_ptr<Executor> executor;
};

SharedSlot& shared_slot() {
  static auto* slot = new SharedSlot();
  return *slot;
}

}  // namespace

std::shared_ptr<Executor> shared_executor() {
  auto& slot = shared_slot();
  std::lock_guard g(slot.mu);
  if (!slot.executor) slot.executor = make_thread_executor();
  return slot.executor;
}

bool install_shared_executor(std::shared_ptr<Executor> executor) {
  if (!executor) return false;
  auto& slot = shared_slot();
  std::lock_guard g(slot.mu);
  if (slot.executor) return false;
  slot.executor = std::move(executor);
  return true;
}

}  // namespace telemetry::sdk
