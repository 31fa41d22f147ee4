/*
 * Spreads coroutines over single-threaded runtimes. reserve_worker raises the least-loaded
 * worker's count, then spawn_on posts the factory to that worker, and the count falls again when
 * the task's handler is destroyed. Handlers hold a shared_ptr to their Worker, so the pool may be
 * destroyed while tasks still run.
 */
#include "worker_pool.hpp"

#include <sched.h>

#include <chrono>
#include <exception>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "logger_core.hpp"
#include "single_thread_runtime.hpp"

namespace pelgo {

size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts what this process may use: pinned to 2 of 16 processors it gives 2,
  // where the hardware count could give 16.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

namespace {

// A request turn through a worker is two short waits: for the server's reply, then for the
// caller's next request. Polling through them spares two thread wake-ups a turn.
constexpr std::chrono::microseconds WORKER_POLL_WINDOW{200};

}  // namespace

struct PinnedWorkerPool::Worker {
  explicit Worker(logger_core::SingleThreadRuntime r) : rt(std::move(r)) {}
  logger_core::SingleThreadRuntime rt;
  std::atomic<size_t> tasks{0};
};

PinnedWorkerPool::PinnedWorkerPool(size_t workers) {
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    auto rt = logger_core::SingleThreadRuntime::start_polling(fmt::format("pelgo-worker-{}", i), WORKER_POLL_WINDOW);
    if (!rt) {
      logger_core::log_error("listen_on_socket", fmt::format("Failed to start a worker thread: {}", rt.error().text));
      // A failed start is skipped, so size() can end below workers, even at 0, and an index need
      // not match the number in the thread's name.
      continue;
    }
    workers_.push_back(std::make_shared<Worker>(std::move(*rt)));
  }
}

PinnedWorkerPool::~PinnedWorkerPool() {
  // A released worker's thread ends once its last connection has ended.
  for (auto& w : workers_) w->rt.release();
}

size_t PinnedWorkerPool::task_count(size_t i) const { return workers_.at(i)->tasks.load(std::memory_order_acquire); }

asio::io_context& PinnedWorkerPool::context(size_t i) const { return workers_.at(i)->rt.context(); }

size_t PinnedWorkerPool::reserve_worker() {
  for (;;) {
    size_t best = 0;
    size_t best_count = workers_[0]->tasks.load(std::memory_order_acquire);
    for (size_t i = 1; i < workers_.size(); ++i) {
      size_t c = workers_[i]->tasks.load(std::memory_order_acquire);
      if (c < best_count) {
        best = i;
        best_count = c;
      }
    }
    // Counts 2, 1, 1 choose index 1, as the strict < keeps the first of equals, and raise it to 2.
    // If another thread changed that count since the scan, the exchange fails and the scan starts
    // over.
    if (workers_[best]->tasks.compare_exchange_strong(best_count, best_count + 1, std::memory_order_acq_rel))
      return best;
  }
}

void PinnedWorkerPool::spawn_on(size_t i, TaskFactory make) {
  auto w = workers_.at(i);
  asio::post(w->rt.context(), [w, make = std::move(make)]() mutable {
    struct Release {
      explicit Release(std::shared_ptr<Worker> worker) : w(std::move(worker)) {}
      Release(const Release&) = delete;
      ~Release() { w->tasks.fetch_sub(1, std::memory_order_acq_rel); }
      std::shared_ptr<Worker> w;
    };
    // Shared by this handler and the completion handler: the count falls once, when the last of
    // them goes, whether the task returned or threw.
    auto release = std::make_shared<Release>(w);
    // The factory lives as long as its task: a coroutine lambda's captures live in it.
    auto factory = std::make_shared<TaskFactory>(std::move(make));
    asio::co_spawn(w->rt.context(), (*factory)(), [release, factory](std::exception_ptr e) {
      if (e) logger_core::log_task_failure("worker", "A connection task failed", e);
    });
  });
}

size_t PinnedWorkerPool::spawn_pinned(TaskFactory make) {
  size_t i = reserve_worker();
  spawn_on(i, std::move(make));
  return i;
}

}  // namespace pelgo
