#include "worker_pool.hpp"

#include <sched.h>

#include <exception>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "logger_core.hpp"

namespace pelgo {

size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

struct PinnedWorkerPool::Worker {
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>(1);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{io->get_executor()};
  std::atomic<size_t> tasks{0};
};

namespace {

void worker_main(std::shared_ptr<asio::io_context> io) {
  for (;;) {
    try {
      io->run();
      return;
    } catch (const std::exception& e) {
      // One failing task must not take the other connections of this worker down.
      logger_core::log_error("worker", fmt::format("A connection task failed: {}", e.what()));
    } catch (...) {
      logger_core::log_error("worker", "A connection task failed");
    }
  }
}

}  // namespace

PinnedWorkerPool::PinnedWorkerPool(size_t workers) {
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    auto w = std::make_shared<Worker>();
    try {
      std::thread(worker_main, w->io).detach();
    } catch (const std::system_error& e) {
      logger_core::log_error("listen_on_socket", fmt::format("Failed to start a worker thread: {}", e.what()));
      continue;
    }
    workers_.push_back(std::move(w));
  }
}

PinnedWorkerPool::~PinnedWorkerPool() {
  // Without the guard a worker's run() returns once its last connection has ended.
  for (auto& w : workers_) asio::post(*w->io, [w] { w->guard.reset(); });
}

size_t PinnedWorkerPool::task_count(size_t i) const { return workers_.at(i)->tasks.load(std::memory_order_acquire); }

asio::io_context& PinnedWorkerPool::context(size_t i) const { return *workers_.at(i)->io; }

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
    if (workers_[best]->tasks.compare_exchange_strong(best_count, best_count + 1, std::memory_order_acq_rel))
      return best;
  }
}

void PinnedWorkerPool::spawn_on(size_t i, TaskFactory make) {
  auto w = workers_.at(i);
  asio::post(*w->io, [w, make = std::move(make)]() mutable {
    struct Release {
      explicit Release(std::shared_ptr<Worker> worker) : w(std::move(worker)) {}
      Release(const Release&) = delete;
      ~Release() { w->tasks.fetch_sub(1, std::memory_order_acq_rel); }
      std::shared_ptr<Worker> w;
    };
    auto release = std::make_shared<Release>(w);
    // The factory lives as long as its task: a coroutine lambda's captures live in it.
    auto factory = std::make_shared<TaskFactory>(std::move(make));
    asio::co_spawn(*w->io, (*factory)(), [release, factory](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        logger_core::log_error("worker", fmt::format("A connection task failed: {}", ex.what()));
      } catch (...) {
        logger_core::log_error("worker", "A connection task failed");
      }
    });
  });
}

size_t PinnedWorkerPool::spawn_pinned(TaskFactory make) {
  size_t i = reserve_worker();
  spawn_on(i, std::move(make));
  return i;
}

}  // namespace pelgo
