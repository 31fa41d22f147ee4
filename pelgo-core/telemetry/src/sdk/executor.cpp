#include "sdk/executor.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <thread>

namespace telemetry::sdk {

namespace {

namespace asio = boost::asio;

class ThreadExecutor final : public Executor {
 public:
  ThreadExecutor() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

  ~ThreadExecutor() override {
    work_.reset();
    io_.stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void post(Task task) override { asio::post(io_, std::move(task)); }

  void post_after(std::chrono::steady_clock::duration delay, Task task) override {
    auto timer = std::make_shared<asio::steady_timer>(io_, delay);
    timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
      if (!ec) task();
    });
  }

  bool on_executor_thread() const override { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Executor> make_thread_executor() { return std::make_shared<ThreadExecutor>(); }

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
