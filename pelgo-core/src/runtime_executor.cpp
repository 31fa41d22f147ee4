/*
 * Adapts a RuntimeHandle to the telemetry layer's Executor interface: immediate and delayed tasks
 * are queued on the handle's io_context and run on the thread that runs it.
 */
#include "runtime_executor.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace pelgo {

namespace {

class RuntimeExecutor final : public telemetry::sdk::Executor {
 public:
  explicit RuntimeExecutor(RuntimeHandle runtime) : runtime_(std::move(runtime)) {}

  void post(Task task) override { asio::post(runtime_.get_executor(), std::move(task)); }

  void post_after(std::chrono::steady_clock::duration delay, Task task) override {
    auto timer = std::make_shared<asio::steady_timer>(runtime_.get_executor(), delay);
    // The handler holds its own reference to the timer, because destroying the timer when this
    // function returns would cancel the wait and drop the task.
    timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
      if (!ec) task();
    });
  }

  bool on_executor_thread() const override { return runtime_.get_executor().running_in_this_thread(); }

 private:
  RuntimeHandle runtime_;
};

}  // namespace

std::shared_ptr<telemetry::sdk::Executor> make_runtime_executor(const RuntimeHandle& runtime) {
  return std::make_shared<RuntimeExecutor>(runtime);
}

}  // namespace pelgo
