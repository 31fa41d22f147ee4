/*
 * Runs the core's single-threaded runtime on a thread of its own and keeps one instance per
 * process, created on first use. The process-wide cell spawns it under a lock and publishes it
 * through an atomic pointer. A failed start leaves the cell empty, so the next call tries again.
 * To stop, the armed action of ShutdownNotify runs first and then the thread is joined.
 */
#include "runtime.hpp"

#include <fmt/format.h>

namespace pelgo {

void ShutdownNotify::notify() {
  std::function<void()> stop;
  {
    std::lock_guard g(mu_);
    if (fired_) return;
    fired_ = true;
    stop = std::move(stop_);
  }
  // Called after the lock is released, so a stop action that comes back to this object can't
  // deadlock.
  if (stop) stop();
}

// Works in either order with notify: if that already fired, the action runs here at once instead
// of being stored.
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

void PelgoRt::shutdown_and_join() {
  if (shutdown) shutdown->notify();
  thread.join();
}

std::shared_ptr<asio::io_context> build_default_runtime() {
  return logger_core::SingleThreadRuntime::single_threaded_context();
}

std::expected<PelgoRt, std::string> spawn_runtime_thread(const RuntimeBuilder& build) {
  using Kind = logger_core::RuntimeStartError::Kind;
  auto started = logger_core::SingleThreadRuntime::start(std::string(RUNTIME_THREAD_NAME), build);
  if (!started) {
    const auto& e = started.error();
    switch (e.kind) {
      case Kind::Spawn:
        return std::unexpected(std::string("Failed to spawn runtime thread"));
      case Kind::Build:
        return std::unexpected(fmt::format("Failed to create runtime: {}", e.text));
      case Kind::Abandoned:
        break;
    }
    return std::unexpected(fmt::format("Failed to receive runtime handle: {}", e.text));
  }
  auto shutdown = std::make_shared<ShutdownNotify>();
  // The captured pointer keeps the io_context alive for as long as the action is held.
  shutdown->arm([io = started->shared_context()] { io->stop(); });
  RuntimeHandle handle(started->shared_context());
  return PelgoRt(std::move(handle), std::move(shutdown), std::move(*started));
}

RuntimeCell::~RuntimeCell() { delete value_.load(std::memory_order_acquire); }

std::expected<const PelgoRt*, std::string> RuntimeCell::get_or_init() {
  if (const PelgoRt* rt = get()) return rt;
  std::lock_guard g(init_mu_);
  // Another thread may have filled the cell while this one waited for the lock.
  if (const PelgoRt* rt = get()) return rt;
  auto spawned = spawn_();
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  auto* rt = new PelgoRt(std::move(*spawned));
  value_.store(rt, std::memory_order_release);
  return rt;
}

void RuntimeCell::reset_for_tests() {
  std::lock_guard g(init_mu_);
  // Pointers handed out earlier dangle once the delete below has run.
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
