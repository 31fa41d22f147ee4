#include "single_thread_runtime.hpp"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "test_helpers.hpp"

namespace {

using logger_core::RuntimeStartError;
using logger_core::SingleThreadRuntime;
using namespace logger_test;

std::string this_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Runs `f` on the runtime's thread and waits for its result.
template <class F>
auto on_runtime(SingleThreadRuntime& rt, F f) -> decltype(f()) {
  std::promise<decltype(f())> done;
  boost::asio::post(rt.context(), [&] { done.set_value(f()); });
  return done.get_future().get();
}

TEST(SingleThreadRuntime, TasksRunOnOneThreadNamedAfterTheRuntime) {
  auto rt = SingleThreadRuntime::start("pelgo-a-long-runtime-name");
  ASSERT_TRUE(rt.has_value()) << rt.error().text;
  EXPECT_EQ(rt->name(), "pelgo-a-long-runtime-name");
  auto [id, name, inside] = on_runtime(*rt, [&] {
    return std::make_tuple(std::this_thread::get_id(), this_thread_name(), rt->running_in_this_thread());
  });
  EXPECT_EQ(id, rt->get_id());
  EXPECT_EQ(name, "pelgo-a-long-ru");  // what Linux keeps of it
  EXPECT_TRUE(inside);
  EXPECT_FALSE(rt->running_in_this_thread());
  rt->stop_and_join();
}

TEST(SingleThreadRuntime, FailedBuildsSayWhy) {
  struct Case {
    const char* name;
    SingleThreadRuntime::Builder build;
    RuntimeStartError::Kind kind;
    std::string text;  // empty: any non-empty text
  };
  const Case cases[] = {
      {"system error",
       []() -> std::shared_ptr<SingleThreadRuntime::Context> {
         throw std::system_error(EMFILE, std::generic_category());
       },
       RuntimeStartError::Kind::Build, "Too many open files"},
      {"other exception", []() -> std::shared_ptr<SingleThreadRuntime::Context> { throw std::runtime_error("x"); },
       RuntimeStartError::Kind::Abandoned, ""},
      {"no context", [] { return std::shared_ptr<SingleThreadRuntime::Context>(); }, RuntimeStartError::Kind::Abandoned,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = SingleThreadRuntime::start("pelgo-failing", c.build);
    ASSERT_FALSE(rt.has_value());
    EXPECT_EQ(rt.error().kind, c.kind);
    if (c.text.empty())
      EXPECT_FALSE(rt.error().text.empty());
    else
      EXPECT_EQ(rt.error().text, c.text);
  }
}

TEST(SingleThreadRuntime, AReleasedRuntimeEndsAfterItsLastTask) {
  auto rt = SingleThreadRuntime::start("pelgo-released");
  ASSERT_TRUE(rt.has_value()) << rt.error().text;
  std::promise<void> go;
  auto gate = go.get_future().share();
  bool ran_last = false;
  boost::asio::post(rt->context(), [gate] { gate.wait(); });
  boost::asio::post(rt->context(), [&] { ran_last = true; });
  rt->release();
  go.set_value();
  rt->join();  // returns only because the loop ran out of work
  EXPECT_TRUE(ran_last);
}

TEST(SingleThreadRuntime, StoppingFromItsOwnThreadDoesNotWaitForItself) {
  auto rt = SingleThreadRuntime::start("pelgo-self-stop");
  ASSERT_TRUE(rt.has_value()) << rt.error().text;
  auto* handle = new SingleThreadRuntime(std::move(*rt));
  std::promise<void> stopped;
  boost::asio::post(handle->context(), [&] {
    handle->stop_and_join();
    stopped.set_value();
  });
  stopped.get_future().get();
  delete handle;
}

TEST(SingleThreadRuntime, AThrowingTaskIsLoggedAndTheLoopGoesOn) {
  TempDir tmp;
  auto out = run_in_child(tmp.path(), {}, [](Child& c) {
    auto plain = SingleThreadRuntime::start("pelgo-throwing");
    auto polling = SingleThreadRuntime::start_polling("pelgo-throwing-p", std::chrono::microseconds(200));
    for (auto* rt : {&plain, &polling}) {
      c.check(rt->has_value(), "started");
      if (!*rt) return;
      std::promise<void> later;
      boost::asio::post((*rt)->context(), [] { throw std::runtime_error("boom"); });
      boost::asio::post((*rt)->context(), [&] { later.set_value(); });
      c.check(later.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready,
              "the task after the throwing one ran");
      (*rt)->stop_and_join();
    }
  });
  EXPECT_NE(out.out.find("runtime - A task on `pelgo-throwing` failed: boom"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("runtime - A task on `pelgo-throwing-p` failed: boom"), std::string::npos) << out.out;
}

std::chrono::nanoseconds thread_cpu_time() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

TEST(SingleThreadRuntime, APollingRuntimeRunsTimersSleepsWhenIdleAndEndsWhenReleased) {
  using namespace std::chrono_literals;
  auto rt = SingleThreadRuntime::start_polling("pelgo-polling", 200us);
  ASSERT_TRUE(rt.has_value()) << rt.error().text;
  // A busy turn first, so that the loop polls at its widest window once it goes idle.
  for (int i = 0; i < 100; ++i) on_runtime(*rt, [] { return 0; });
  const auto cpu_before = on_runtime(*rt, [] { return thread_cpu_time(); });
  const auto wall_before = std::chrono::steady_clock::now();
  std::promise<std::chrono::nanoseconds> fired;
  boost::asio::steady_timer timer(rt->context(), 300ms);
  timer.async_wait([&](const boost::system::error_code&) { fired.set_value(thread_cpu_time()); });
  const auto cpu_after = fired.get_future().get();
  EXPECT_GE(std::chrono::steady_clock::now() - wall_before, 300ms);
  // A loop that never slept would have spent the whole 300 ms polling.
  EXPECT_LT(cpu_after - cpu_before, 100ms);

  bool ran_last = false;
  boost::asio::post(rt->context(), [&] { ran_last = true; });
  rt->release();
  rt->join();  // returns only because the loop ran out of work
  EXPECT_TRUE(ran_last);
}

}  // namespace

namespace {

// Steps of a request load: '+' a request starts, '-' one finishes.
logger_core::RequestLoad load_after(std::string_view steps) {
  logger_core::RequestLoad load;
  for (char c : steps) c == '+' ? load.started() : load.finished();
  return load;
}

}  // namespace

TEST(RequestLoad, OnlyRequestsThatComeOneAtATimeAreWorthPollingFor) {
  struct Case {
    std::string_view steps;
    bool one_at_a_time;
  };
  const Case cases[] = {
      {"", true},             // nothing served yet
      {"+", true},            // a lone request waits for its reply
      {"+-+-", true},         // ping-pong: the next request follows the last reply
      {"++", false},          // a batch is in progress
      {"++-", false},         // its tail
      {"++--", false},        // just after a batch: the caller's next batch is far off
      {"++--+", true},        // a lone request again
      {"++--+-", true},       // and once it is answered
      {"+++-+--+--", false},  // overlapping requests are a batch too
  };
  for (const auto& c : cases) EXPECT_EQ(load_after(c.steps).one_at_a_time(), c.one_at_a_time) << c.steps;
}
