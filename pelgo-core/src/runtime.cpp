#include "runtime.hpp"

#include <pthread.h>

#include <future>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/system/system_error.hpp>

#include "logger_core.hpp"

namespace pelgo {

namespace {

using StartMessage = std::expected<RuntimeHandle, std::string>;

// Linux keeps at most 15 bytes of a thread name; the logs carry the full one.
void name_this_thread() {
  constexpr size_t kMaxName = 15;
  std::string name(RUNTIME_THREAD_NAME.substr(0, kMaxName));
  pthread_setname_np(pthread_self(), name.c_str());
}

void runtime_thread_main(std::shared_ptr<ShutdownNotify> shutdown, std::promise<StartMessage> start,
                         RuntimeBuilder build) {
  name_this_thread();
  std::shared_ptr<asio::io_context> io;
  try {
    io = build();
  } catch (const boost::system::system_error& e) {
    start.set_value(std::unexpected(fmt::format("Failed to create runtime: {}", e.code().message())));
    return;
  } catch (const std::system_error& e) {
    start.set_value(std::unexpected(fmt::format("Failed to create runtime: {}", e.code().message())));
    return;
  } catch (...) {
    return;  // the caller sees the start channel closed without a message
  }
  auto work = asio::make_work_guard(*io);
  shutdown->arm([io] { io->stop(); });
  logger_core::log_debug("runtime", fmt::format("Thread `{}` is running", RUNTIME_THREAD_NAME));
  start.set_value(RuntimeHandle(io));
  for (;;) {
    try {
      io->run();
      break;
    } catch (const std::exception& e) {
      // A failing task must not take the process's background work down with it.
      logger_core::log_error("runtime", fmt::format("A task on `{}` failed: {}", RUNTIME_THREAD_NAME, e.what()));
    } catch (...) {
      logger_core::log_error("runtime", fmt::format("A task on `{}` failed", RUNTIME_THREAD_NAME));
    }
  }
  work.reset();
}

}  // namespace

void ShutdownNotify::notify() {
  std::function<void()> stop;
  {
    std::lock_guard g(mu_);
    if (fired_) return;
    fired_ = true;
    stop = std::move(stop_);
  }
  if (stop) stop();
}

void ShutdownNotify::arm(std::function<void()> stop) {
  {
    std::lock_guard g(mu_);
    if (!fired_) {
      stop_ = std::move(stop);
      return;
    }
  }
  stop();
}

PelgoRt::~PelgoRt() {
  if (thread.joinable()) thread.detach();
}

void PelgoRt::shutdown_and_join() {
  if (shutdown) shutdown->notify();
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

std::shared_ptr<asio::io_context> build_default_runtime() {
  // One thread drives it: the hint lets Asio drop its internal locking.
  return std::make_shared<asio::io_context>(1);
}

std::expected<PelgoRt, std::string> spawn_runtime_thread(const RuntimeBuilder& build) {
  auto shutdown = std::make_shared<ShutdownNotify>();
  std::promise<StartMessage> start;
  std::future<StartMessage> started = start.get_future();
  std::thread thread;
  try {
    thread = std::thread(runtime_thread_main, shutdown, std::move(start), build);
  } catch (...) {
    return std::unexpected(std::string("Failed to spawn runtime thread"));
  }
  try {
    StartMessage message = started.get();
    if (!message) {
      thread.detach();
      return std::unexpected(std::move(message.error()));
    }
    return PelgoRt(std::move(*message), std::move(shutdown), std::move(thread));
  } catch (const std::future_error& e) {
    thread.detach();
    return std::unexpected(fmt::format("Failed to receive runtime handle: {}", e.code().message()));
  }
}

RuntimeCell::~RuntimeCell() { delete value_.load(std::memory_order_acquire); }

std::expected<const PelgoRt*, std::string> RuntimeCell::get_or_init() {
  if (const PelgoRt* rt = get()) return rt;
  std::lock_guard g(init_mu_);
  if (const PelgoRt* rt = get()) return rt;
  auto spawned = spawn_();
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  auto* rt = new PelgoRt(std::move(*spawned));
  value_.store(rt, std::memory_order_release);
  return rt;
}

void RuntimeCell::reset_for_tests() {
  std::lock_guard g(init_mu_);
  PelgoRt* rt = value_.exchange(nullptr, std::memory_order_acq_rel);
  if (!rt) return;
  rt->shutdown_and_join();
  delete rt;
}

namespace {

RuntimeCell& process_cell() {
  // Never destroyed: the runtime thread lives until the process ends.
  static auto* cell = new RuntimeCell([] { return spawn_runtime_thread(); });
  return *cell;
}

}  // namespace

std::expected<const PelgoRt*, std::string> get_or_init_runtime() { return process_cell().get_or_init(); }

const PelgoRt* existing_runtime() { return process_cell().get(); }

}  // namespace pelgo
