// One connection to a local server: GET and SET of 100-byte values with a fixed number of
// requests in flight, ours next to hiredis (pipelined with the same window) and the server's
// own benchmark tool, all in one run against the same server.
#include <hiredis/hiredis.h>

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

const std::string kValue(100, 'v');

struct Result {
  double ops_per_sec = 0;
  double p50_us = 0;
  double p99_us = 0;
  size_t errors = 0;
};

Result summarize(std::vector<double>& lat_us, Clock::duration elapsed, size_t errors) {
  Result r;
  r.errors = errors;
  r.ops_per_sec = static_cast<double>(lat_us.size()) / std::chrono::duration<double>(elapsed).count();
  std::sort(lat_us.begin(), lat_us.end());
  r.p50_us = lat_us[lat_us.size() / 2];
  r.p99_us = lat_us[std::min(lat_us.size() - 1, lat_us.size() * 99 / 100)];
  return r;
}

Cmd make_cmd(bool set, size_t i) {
  Cmd c;
  cmd_push_arg(c, set ? "SET" : "GET");
  cmd_push_arg(c, fmt::format("key:{}", i % 10000));
  if (set) cmd_push_arg(c, kValue);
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
  for (size_t w = 0; w < window; ++w) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (next < total) {
            Cmd c = make_cmd(set, next++);
            auto t0 = Clock::now();
            auto r = co_await send_packed_command(*conn, c);
            lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (!r) ++errors;
          }
          if (--workers_left == 0) conn.reset();  // lets the driver finish
        },
        [](std::exception_ptr) {});
  }
  io.run();
  return summarize(lat, Clock::now() - start, errors);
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
    sent[appended] = Clock::now();
    if (set)
      redisAppendCommand(c, "SET %b %b", key.data(), key.size(), kValue.data(), kValue.size());
    else
      redisAppendCommand(c, "GET %b", key.data(), key.size());
    ++appended;
  };
  auto start = Clock::now();
  while (appended < std::min(window, total)) append();
  while (done < total) {
    void* reply = nullptr;
    if (redisGetReply(c, &reply) != REDIS_OK || !reply) {
      ++errors;
      break;
    }
    if (static_cast<redisReply*>(reply)->type == REDIS_REPLY_ERROR) ++errors;
    freeReplyObject(reply);
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[done]).count());
    ++done;
    if (appended < total) append();
  }
  auto elapsed = Clock::now() - start;
  redisFree(c);
  return summarize(lat, elapsed, errors);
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

}  // namespace

int main(int argc, char** argv) {
  test_support::RedisServer server;
  const int port = server.port();
  if (argc == 4) {  // one side only, for profiling: <ours|hiredis> <get|set> <window>
    bool set = std::string(argv[2]) == "set";
    size_t w = std::stoul(argv[3]);
    run_ours(port, true, 128, 10000);
    Result r = std::string(argv[1]) == "ours" ? run_ours(port, set, w, 400000) : run_hiredis(port, set, w, 400000);
    std::printf("%.0f ops/s p50 %.1f p99 %.1f\n", r.ops_per_sec, r.p50_us, r.p99_us);
    return 0;
  }
  const size_t windows[] = {1, 16, 128, 1024};
  std::printf("%-4s %6s | %12s %8s %8s | %12s %8s %8s | %7s | %12s %7s\n", "op", "window", "ours ops/s", "p50 us",
              "p99 us", "hiredis op/s", "p50 us", "p99 us", "ratio", "tool ops/s", "ratio");
  for (bool set : {false, true}) {
    // Warm the keys so GET returns values.
    run_ours(port, true, 128, 10000);
    for (size_t w : windows) {
      const size_t total = w == 1 ? 50000 : 400000;
      Result hi = run_hiredis(port, set, w, total);
      Result ours = run_ours(port, set, w, total);
      double tool = run_tool(port, set, w, total);
      std::printf("%-4s %6zu | %12.0f %8.1f %8.1f | %12.0f %8.1f %8.1f | %6.2fx | %12.0f %6.2fx%s\n",
                  set ? "SET" : "GET", w, ours.ops_per_sec, ours.p50_us, ours.p99_us, hi.ops_per_sec, hi.p50_us,
                  hi.p99_us, ours.ops_per_sec / hi.ops_per_sec, tool, tool > 0 ? ours.ops_per_sec / tool : 0.0,
                  ours.errors || hi.errors ? "  (errors!)" : "");
      std::fflush(stdout);
    }
  }
  return 0;
}
