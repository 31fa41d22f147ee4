// One connection to a local server: GET and SET of 100-byte values with a fixed number of
// requests in flight, ours next to hiredis (pipelined over a blocking socket, and its
// asynchronous client on libevent, each keeping the same window) and the server's own
// benchmark tool, all in one run against the same server.
#include <event2/event.h>
#include <hiredis/adapters/libevent.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "aio/connection_driver.hpp"
#include "aio/socket_stream.hpp"
#include "cmd.hpp"
#include "redis_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace redis;
using namespace redis::aio;
using Clock = std::chrono::steady_clock;

const std::string VALUE(100, 'v');

struct Result {
  double ops_per_sec = 0;
  double p50_us = 0;
  double p99_us = 0;
  size_t errors = 0;
  double cpu_us = 0;  // this thread's CPU time per request
};

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Every side times one request in this many: two clock readings per request would cost each
// side more than a tenth of its time at the larger windows (the server's tool times none).
constexpr size_t TIME_ONE_IN = 8;

bool timed(size_t request) { return request % TIME_ONE_IN == 0; }

Result summarize(std::vector<double>& lat_us, size_t requests, Clock::duration elapsed, size_t errors, double cpu_us) {
  Result r;
  r.errors = errors;
  r.cpu_us = cpu_us / static_cast<double>(requests);
  r.ops_per_sec = static_cast<double>(requests) / std::chrono::duration<double>(elapsed).count();
  std::sort(lat_us.begin(), lat_us.end());
  r.p50_us = lat_us[lat_us.size() / 2];
  r.p99_us = lat_us[std::min(lat_us.size() - 1, lat_us.size() * 99 / 100)];
  return r;
}

// Each figure's median over the rounds, taken separately.
Result median(std::vector<Result> rs) {
  auto mid = [&](auto field) {
    std::vector<double> v;
    for (const Result& r : rs) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  Result m;
  m.ops_per_sec = mid(&Result::ops_per_sec);
  m.p50_us = mid(&Result::p50_us);
  m.p99_us = mid(&Result::p99_us);
  m.cpu_us = mid(&Result::cpu_us);
  for (const Result& r : rs) m.errors += r.errors;
  return m;
}

Cmd make_cmd(bool set, size_t i) {
  Cmd c;
  cmd_push_arg(c, set ? "SET" : "GET");
  cmd_push_arg(c, fmt::format("key:{}", i % 10000));
  if (set) cmd_push_arg(c, VALUE);
  return c;
}

Result run_ours(int port, bool set, size_t window, size_t total) {
  asio::io_context io(1);
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  s.set_option(asio::ip::tcp::no_delay(true));
  MultiplexedConnectionParams p;
  p.response_timeout = std::chrono::seconds(30);
  auto parts = new_multiplexed_connection(make_tcp_stream(std::move(s)), std::move(p));
  auto conn = std::make_unique<MultiplexedConnection>(std::move(parts.connection));
  auto driver = spawn(io.get_executor(), run_connection_driver(std::move(parts.driver)));
  std::vector<double> lat;
  lat.reserve(total);
  size_t next = 0, errors = 0, workers_left = window;
  auto start = Clock::now();
  const double cpu0 = thread_cpu_us();
  for (size_t w = 0; w < window; ++w) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (next < total) {
            const size_t i = next++;
            Cmd c = make_cmd(set, i);
            Clock::time_point t0;
            if (timed(i)) t0 = Clock::now();
            auto r = co_await send_packed_command(*conn, c);
            if (timed(i)) lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (!r) ++errors;
          }
          if (--workers_left == 0) conn.reset();  // lets the driver finish
        },
        [](std::exception_ptr) {});
  }
  io.run();
  auto elapsed = Clock::now() - start;
  return summarize(lat, total, elapsed, errors, thread_cpu_us() - cpu0);
}

Result run_hiredis(int port, bool set, size_t window, size_t total) {
  redisContext* c = redisConnect("127.0.0.1", port);
  if (!c || c->err) {
    std::fprintf(stderr, "hiredis connect failed\n");
    return {};
  }
  std::vector<double> lat;
  lat.reserve(total);
  std::vector<Clock::time_point> sent(total);
  size_t appended = 0, done = 0, errors = 0;
  auto append = [&] {
    std::string key = fmt::format("key:{}", appended % 10000);
    if (timed(appended)) sent[appended] = Clock::now();
    if (set)
      redisAppendCommand(c, "SET %b %b", key.data(), key.size(), VALUE.data(), VALUE.size());
    else
      redisAppendCommand(c, "GET %b", key.data(), key.size());
    ++appended;
  };
  auto start = Clock::now();
  const double cpu0 = thread_cpu_us();
  while (appended < std::min(window, total)) append();
  while (done < total) {
    void* reply = nullptr;
    if (redisGetReply(c, &reply) != REDIS_OK || !reply) {
      ++errors;
      break;
    }
    if (static_cast<redisReply*>(reply)->type == REDIS_REPLY_ERROR) ++errors;
    freeReplyObject(reply);
    if (timed(done)) lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[done]).count());
    ++done;
    if (appended < total) append();
  }
  auto elapsed = Clock::now() - start;
  const double cpu = thread_cpu_us() - cpu0;
  redisFree(c);
  return summarize(lat, total, elapsed, errors, cpu);
}

// hiredis's asynchronous client on an event loop, as ours runs on one: each reply sends the
// next request.
struct AsyncRun {
  bool set = false;
  size_t total = 0;
  size_t issued = 0;
  size_t done = 0;
  size_t errors = 0;
  redisAsyncContext* ac = nullptr;
  std::vector<Clock::time_point> sent;
  std::vector<double> lat;
};

void issue_async(AsyncRun& run);

void on_async_reply(redisAsyncContext*, void* r, void* privdata) {
  auto& run = *static_cast<AsyncRun*>(privdata);
  auto* reply = static_cast<redisReply*>(r);
  if (!reply || reply->type == REDIS_REPLY_ERROR) ++run.errors;
  if (timed(run.done))
    run.lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - run.sent[run.done]).count());
  ++run.done;
  if (run.issued < run.total) {
    issue_async(run);
  } else if (run.done == run.total) {
    redisAsyncDisconnect(run.ac);
  }
}

void issue_async(AsyncRun& run) {
  std::string key = fmt::format("key:{}", run.issued % 10000);
  if (timed(run.issued)) run.sent[run.issued] = Clock::now();
  if (run.set)
    redisAsyncCommand(run.ac, on_async_reply, &run, "SET %b %b", key.data(), key.size(), VALUE.data(), VALUE.size());
  else
    redisAsyncCommand(run.ac, on_async_reply, &run, "GET %b", key.data(), key.size());
  ++run.issued;
}

Result run_hiredis_async(int port, bool set, size_t window, size_t total) {
  event_base* base = event_base_new();
  AsyncRun run;
  run.set = set;
  run.total = total;
  run.sent.resize(total);
  run.lat.reserve(total);
  run.ac = redisAsyncConnect("127.0.0.1", port);
  if (!run.ac || run.ac->err) {
    std::fprintf(stderr, "hiredis async connect failed\n");
    event_base_free(base);
    return {};
  }
  redisLibeventAttach(run.ac, base);
  auto start = Clock::now();
  const double cpu0 = thread_cpu_us();
  while (run.issued < std::min(window, total)) issue_async(run);
  event_base_dispatch(base);  // until the disconnect after the last reply
  auto elapsed = Clock::now() - start;
  const double cpu = thread_cpu_us() - cpu0;
  event_base_free(base);
  return summarize(run.lat, total, elapsed, run.errors + (total - run.done), cpu);
}

// Requests per second that the server's benchmark tool reports for one client at this depth.
double run_tool(int port, bool set, size_t window, size_t total) {
  std::string cmd =
      fmt::format("redis-benchmark -h 127.0.0.1 -p {} -c 1 -P {} -n {} -d 100 -r 10000 -t {} --csv 2>/dev/null", port,
                  window, total, set ? "set" : "get");
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return 0;
  char line[512];
  double rps = 0;
  while (std::fgets(line, sizeof line, f)) {
    // "\"SET\",\"123456.79\",..." (the header line has no number)
    std::string s(line);
    auto a = s.find("\",\"");
    if (a == std::string::npos) continue;
    auto b = s.find('"', a + 3);
    try {
      rps = std::stod(s.substr(a + 3, b - a - 3));
    } catch (...) {
    }
  }
  ::pclose(f);
  return rps;
}

// The client and the server each get a core of their own (the last two this process may
// use), the same for every side: unpinned, the scheduler's placement alone moves results by
// a factor of almost two from one run to the next.
void pin_to_own_cores(pid_t server) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
  int picked[2] = {-1, -1};
  for (int cpu = CPU_SETSIZE - 1, n = 0; cpu >= 0 && n < 2; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) picked[n++] = cpu;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(picked[0], &one);
  sched_setaffinity(0, sizeof one, &one);
  CPU_ZERO(&one);
  CPU_SET(picked[1], &one);
  sched_setaffinity(server, sizeof one, &one);
}

}  // namespace

int main(int argc, char** argv) {
  test_support::RedisServer server;
  const int port = server.port();
  pin_to_own_cores(server.pid());
  if (argc == 4) {  // one side only, for profiling: <ours|hiredis|async> <get|set> <window>
    bool set = std::string(argv[2]) == "set";
    size_t w = std::stoul(argv[3]);
    run_ours(port, true, 128, 10000);
    const std::string side = argv[1];
    Result r = side == "ours"    ? run_ours(port, set, w, 400000)
               : side == "async" ? run_hiredis_async(port, set, w, 400000)
                                 : run_hiredis(port, set, w, 400000);
    std::printf("%.0f ops/s p50 %.1f p99 %.1f cpu %.2f us/op\n", r.ops_per_sec, r.p50_us, r.p99_us, r.cpu_us);
    return 0;
  }
  // The machine is shared and single runs swing by tens of percent: each side runs several
  // rounds, alternating, and the table shows the medians.
  constexpr int ROUNDS = 5;
  const size_t windows[] = {1, 16, 128, 1024};
  std::printf("%d rounds each, medians; cpu: this thread's CPU time per request (user and kernel)\n", ROUNDS);
  std::printf("%-4s %6s | %10s %7s %7s %6s | %-32s | %-32s | %-17s\n", "", "", "ours", "", "", "", "hiredis pipelined",
              "hiredis async (libevent)", "redis-benchmark -P");
  std::printf("%-4s %6s | %10s %7s %7s %6s | %10s %7s %6s %6s | %10s %7s %6s %6s | %10s %6s\n", "op", "window", "ops/s",
              "p50 us", "p99 us", "cpu us", "ops/s", "p50 us", "cpu us", "ratio", "ops/s", "p50 us", "cpu us", "ratio",
              "ops/s", "ratio");
  for (bool set : {false, true}) {
    // Warm the keys so GET returns values.
    run_ours(port, true, 128, 10000);
    for (size_t w : windows) {
      const size_t total = w == 1 ? 30000 : 400000;
      std::vector<Result> pipelined, async, ours;
      std::vector<double> tool;
      for (int r = 0; r < ROUNDS; ++r) {
        pipelined.push_back(run_hiredis(port, set, w, total));
        async.push_back(run_hiredis_async(port, set, w, total));
        ours.push_back(run_ours(port, set, w, total));
        if (r < 3) tool.push_back(run_tool(port, set, w, total));
      }
      Result p = median(pipelined), a = median(async), o = median(ours);
      std::sort(tool.begin(), tool.end());
      const double t = tool[tool.size() / 2];
      std::printf(
          "%-4s %6zu | %10.0f %7.1f %7.1f %6.2f | %10.0f %7.1f %6.2f %5.2fx | %10.0f %7.1f %6.2f %5.2fx | %10.0f "
          "%5.2fx%s\n",
          set ? "SET" : "GET", w, o.ops_per_sec, o.p50_us, o.p99_us, o.cpu_us, p.ops_per_sec, p.p50_us, p.cpu_us,
          o.ops_per_sec / p.ops_per_sec, a.ops_per_sec, a.p50_us, a.cpu_us, o.ops_per_sec / a.ops_per_sec, t,
          t > 0 ? o.ops_per_sec / t : 0.0, o.errors || p.errors || a.errors ? "  (errors!)" : "");
      std::fflush(stdout);
    }
  }
  return 0;
}
