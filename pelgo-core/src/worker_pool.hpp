// Worker threads for socket connections: each runs its own single-threaded io_context, and a
// task placed on a worker stays on that thread for its whole life. New tasks go to the worker
// that runs the fewest.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace pelgo {

namespace asio = boost::asio;

// The processors this process may run on (its affinity mask), at least 1.
size_t available_processors();

class PinnedWorkerPool {
 public:
  using TaskFactory = std::function<asio::awaitable<void>()>;

  explicit PinnedWorkerPool(size_t workers = available_processors());
  // Lets every worker finish the tasks it still runs, then its thread ends on its own; nothing
  // waits for them here.
  ~PinnedWorkerPool();
  PinnedWorkerPool(const PinnedWorkerPool&) = delete;
  PinnedWorkerPool& operator=(const PinnedWorkerPool&) = delete;

  size_t size() const { return workers_.size(); }
  // Tasks currently pinned to worker `i`.
  size_t task_count(size_t i) const;
  asio::io_context& context(size_t i) const;

  // Picks the least-loaded worker (the first on a tie) and counts one more task on it.
  size_t reserve_worker();
  // Runs `make()` on worker `i`, whose count must already have been raised by reserve_worker;
  // the count falls when the task ends. The factory itself runs on the worker's thread.
  void spawn_on(size_t i, TaskFactory make);
  // reserve_worker, then spawn_on; returns the chosen worker.
  size_t spawn_pinned(TaskFactory make);

  struct Worker;

 private:
  std::vector<std::shared_ptr<Worker>> workers_;
};

}  // namespace pelgo
