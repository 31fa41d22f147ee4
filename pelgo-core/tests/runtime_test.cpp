/*
 * Checks a runtime that is created on first use and runs on its own named thread. Some tests go
 * through the process-wide accessors, which share one instance, and the others through a local
 * RuntimeCell whose spawn function the test supplies, so that it can count starts or make the
 * build throw. A local cell that did start a thread is reset before its test ends, while the
 * shared runtime is not reset here.
 */
#include "runtime.hpp"

#include <dirent.h>
#include <pthread.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pelgo {
namespace {

std::string this_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Counts this process's threads by their comm files. Returns -1 when /proc cannot be opened, so an
// expected count cannot be met by accident.
int threads_named(const std::string& wanted) {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    // getline drops the newline that ends comm. A thread that ended after readdir leaves the name
    // empty and is not counted.
    std::getline(comm, name);
    n += (name == wanted);
  }
  closedir(dir);
  return n;
}

// What Linux keeps of "pelgo-runtime-thread".
const std::string KERNEL_NAME = "pelgo-runtime-t";

TEST(SharedRuntime, ConcurrentFirstCallsShareOneNamedThread) {
  std::vector<std::thread> callers;
  std::vector<const PelgoRt*> seen(8, nullptr);
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread takes its own copy of i and writes only its own slot, so seen needs no lock and
    // is read after the joins.
    callers.emplace_back([&, i] {
      auto rt = get_or_init_runtime();
      // ASSERT leaves only this lambda; the slot then stays null and the comparisons below report
      // it.
      ASSERT_TRUE(rt.has_value()) << rt.error();
      seen[i] = *rt;
    });
  }
  for (auto& t : callers) t.join();
  for (auto* rt : seen) EXPECT_EQ(rt, seen[0]);
  EXPECT_EQ(existing_runtime(), seen[0]);
  EXPECT_EQ(*get_or_init_runtime(), seen[0]);
  EXPECT_EQ(threads_named(KERNEL_NAME), 1);
}

TEST(SharedRuntime, PostedTaskRunsOnTheRuntimeThread) {
  auto rt = get_or_init_runtime();
  ASSERT_TRUE(rt.has_value()) << rt.error();
  std::promise<std::pair<std::thread::id, std::string>> ran;
  (*rt)->handle.post([&] { ran.set_value({std::this_thread::get_id(), this_thread_name()}); });
  // Waiting here also keeps the promise, which the task holds by reference, alive until it has
  // been set.
  auto [id, name] = ran.get_future().get();
  EXPECT_EQ(id, (*rt)->thread.get_id());
  EXPECT_EQ(name, KERNEL_NAME);
}

TEST(RuntimeCell, FailedBuildLeavesTheCellEmptyAndTheNextCallStartsOver) {
  std::atomic<int> builds{0};
  RuntimeCell cell([&] {
    return spawn_runtime_thread([&]() -> std::shared_ptr<asio::io_context> {
      // fetch_add returns the old count: the first build sees 0 and throws, the second sees 1 and
      // succeeds.
      if (builds.fetch_add(1) == 0) throw std::system_error(EMFILE, std::generic_category());
      return build_default_runtime();
    });
  });
  auto first = cell.get_or_init();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "Failed to create runtime: Too many open files");
  EXPECT_EQ(cell.get(), nullptr);

  auto second = cell.get_or_init();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(builds.load(), 2);
  EXPECT_EQ(*cell.get_or_init(), *second);
  // Still 2: the third call reused the stored runtime instead of building again.
  EXPECT_EQ(builds.load(), 2);
  cell.reset_for_tests();
}

TEST(RuntimeCell, ThreadThatEndsWithoutReportingIsAReceiveFailure) {
  RuntimeCell cell([] {
    // Unlike the system_error above, this exception is not turned into a creation error; the
    // caller only learns that no handle arrived.
    return spawn_runtime_thread([]() -> std::shared_ptr<asio::io_context> { throw std::runtime_error("boom"); });
  });
  auto r = cell.get_or_init();
  ASSERT_FALSE(r.has_value());
  const std::string prefix = "Failed to receive runtime handle: ";
  EXPECT_EQ(r.error().substr(0, prefix.size()), prefix);
  EXPECT_GT(r.error().size(), prefix.size());
  EXPECT_EQ(cell.get(), nullptr);
}

TEST(RuntimeCell, ConcurrentCallersWaitForOneInitialisation) {
  std::atomic<int> spawns{0};
  RuntimeCell cell([&] {
    spawns.fetch_add(1);
    return spawn_runtime_thread();
  });
  std::vector<std::thread> callers;
  std::vector<const PelgoRt*> seen(6, nullptr);
  for (size_t i = 0; i < seen.size(); ++i) {
    callers.emplace_back([&, i] {
      auto rt = cell.get_or_init();
      if (rt) seen[i] = *rt;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(spawns.load(), 1);
  for (auto* rt : seen) EXPECT_EQ(rt, seen[0]);
  EXPECT_NE(seen[0], nullptr);
  cell.reset_for_tests();
}

TEST(RuntimeCell, TaskPostedFromTheCallerRunsAfterItReturns) {
  RuntimeCell cell([] { return spawn_runtime_thread(); });
  auto rt = cell.get_or_init();
  ASSERT_TRUE(rt.has_value()) << rt.error();
  std::promise<void> ran;
  std::thread([&] { (*rt)->handle.post([&] { ran.set_value(); }); }).join();
  ran.get_future().get();
  cell.reset_for_tests();
  EXPECT_EQ(cell.get(), nullptr);
}

}  // namespace
}  // namespace pelgo
