// Telemetry exports share the runtime thread with the socket listener's connection set-up. A
// collector that hangs or answers slowly must hold neither that set-up nor the other signal's
// exports. Telemetry, the shared runtime and the listener exist once per process, so every case
// runs in a child process of its own (a death test that must exit 0; it reports on stderr).

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "open_telemetry.hpp"
#include "runtime.hpp"
#include "sdk/executor.hpp"
#include "socket_driver.hpp"
#include "socket_listener.hpp"
#include "telemetry_span.hpp"
#include "test_collectors.hpp"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using socket_driver::connection_to;
using socket_driver::Driver;

enum class Transport { Http, Grpc };
enum class Signal { Traces, Metrics };
enum class Collector { Healthy, NeverAnswers, AnswersAfterTwoSeconds };

constexpr auto FLUSH_INTERVAL = 100ms;
constexpr auto WINDOW = 3s;

// One loopback collector for one signal: where to send, and how many exports reached it.
struct Endpoint {
  std::string url;
  std::function<size_t()> arrivals;
  std::shared_ptr<void> collector;
};

Endpoint make_endpoint(Transport transport, Signal signal, Collector kind) {
  const std::string path = signal == Signal::Traces ? "/v1/traces" : "/v1/metrics";
  const auto grpc_url = [](int port) { return fmt::format("grpc://127.0.0.1:{}", port); };
  if (kind == Collector::NeverAnswers) {
    // Accepts and reads, never speaks: an HTTP client and a gRPC client both wait.
    auto c = std::make_shared<telemetry_test::HttpCollector>(/*silent=*/true);
    return {transport == Transport::Http ? c->url(path) : grpc_url(c->port()), [c] { return c->connections(); }, c};
  }
  const auto delay = kind == Collector::AnswersAfterTwoSeconds ? std::chrono::milliseconds(2s) : 0ms;
  if (transport == Transport::Http) {
    auto c = std::make_shared<telemetry_test::HttpCollector>(delay);
    return {c->url(path), [c] { return c->requests(); }, c};
  }
  auto c = std::make_shared<telemetry_test::GrpcCollector>(delay);
  if (signal == Signal::Traces) return {grpc_url(c->port()), [c] { return c->trace_calls(); }, c};
  return {grpc_url(c->port()), [c] { return c->metrics_calls(); }, c};
}

struct Case {
  const char* name;
  Transport transport;
  Signal stuck;  // the signal whose collector misbehaves; the other one is healthy
  Collector how;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// What went wrong, empty when nothing did.
std::string exports_leave_the_runtime_free(const Case& c) {
  std::string problems;
  test_support::RedisServer server;
  auto traces = make_endpoint(c.transport, Signal::Traces, c.stuck == Signal::Traces ? c.how : Collector::Healthy);
  auto metrics = make_endpoint(c.transport, Signal::Metrics, c.stuck == Signal::Metrics ? c.how : Collector::Healthy);
  const Endpoint& stuck = c.stuck == Signal::Traces ? traces : metrics;
  const Endpoint& healthy = c.stuck == Signal::Traces ? metrics : traces;

  // What InitOpenTelemetry and StartSocketConnection do.
  auto rt = get_or_init_runtime();
  if (!rt) return "runtime: " + rt.error();
  telemetry::sdk::install_shared_executor(telemetry::sdk::make_context_executor((*rt)->handle.shared_context()));
  auto traces_endpoint = telemetry::parse_endpoint(traces.url);
  auto metrics_endpoint = telemetry::parse_endpoint(metrics.url);
  if (!traces_endpoint || !metrics_endpoint) return "endpoints do not parse";
  telemetry::TelemetryConfig config{telemetry::TracesConfig{*traces_endpoint, 100},
                                    telemetry::MetricsConfig{*metrics_endpoint},
                                    {0, static_cast<uint32_t>(std::chrono::nanoseconds(FLUSH_INTERVAL).count())}};
  if (auto done = telemetry::init_telemetry(config); !done) return "init: " + done.error().to_string();
  auto socket = start_socket_listener();
  if (!socket) return "listener: " + socket.error();

  // Both signals always have something to send. Starting and dropping a span is what
  // createLeakedOtelSpan and dropOtelSpan do; neither may wait for an export.
  std::atomic<bool> stop{false};
  std::chrono::steady_clock::duration slowest_span{};
  std::thread load([&] {
    while (!stop) {
      const auto started = std::chrono::steady_clock::now();
      telemetry::end_span(telemetry::TelemetrySpan::start_root("root"));
      (void)telemetry::record_moved_error();
      slowest_span = std::max(slowest_span, std::chrono::steady_clock::now() - started);
      std::this_thread::sleep_for(10ms);
    }
  });

  // From the first arrival on, the stuck collector holds an export.
  for (int i = 0; i < 2000 && stuck.arrivals() == 0; ++i) std::this_thread::sleep_for(10ms);
  if (stuck.arrivals() == 0) problems += "no export ever reached the stuck collector\n";

  const size_t healthy_before = healthy.arrivals();
  const auto window_end = std::chrono::steady_clock::now() + WINDOW;
  std::chrono::milliseconds slowest{0};
  for (int attempt = 1; std::chrono::steady_clock::now() < window_end; ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    Driver client(*socket);
    client.send(connection_to(server));
    auto answer = client.next(5s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    slowest = std::max(slowest, took);
    if (!answer || !answer->has_constant_response())
      problems += fmt::format("connect {}: no success answer within {} ms\n", attempt, took.count());
    std::this_thread::sleep_for(200ms);
  }
  const size_t healthy_during = healthy.arrivals() - healthy_before;
  const auto init_started = std::chrono::steady_clock::now();
  if (auto again = telemetry::init_telemetry(config); !again) problems += "second init failed\n";
  const auto init_took = std::chrono::steady_clock::now() - init_started;
  stop = true;
  load.join();
  ::unlink(socket->c_str());

  if (slowest >= 1s) problems += fmt::format("the slowest connect took {} ms\n", slowest.count());
  if (slowest_span >= 1s || init_took >= 1s) problems += "a span or a second set-up waited for an export\n";
  // At the interval about 30 exports fit into the window; a third of them is a generous floor.
  const size_t expected = static_cast<size_t>(WINDOW / FLUSH_INTERVAL) / 3;
  if (healthy_during < expected)
    problems += fmt::format("the healthy collector got {} exports in {} s, expected at least {}\n", healthy_during,
                            std::chrono::seconds(WINDOW).count(), expected);
  return problems;
}

class TelemetryExports : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(TelemetryExports, LeaveConnectionSetUpAndTheOtherSignalAlone) {
  EXPECT_EXIT(
      {
        const auto problems = exports_leave_the_runtime_free(GetParam());
        std::fputs(problems.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    StuckCollectors, TelemetryExports,
    ::testing::Values(
        Case{"HttpTracesNeverAnswer", Transport::Http, Signal::Traces, Collector::NeverAnswers},
        Case{"GrpcTracesNeverAnswer", Transport::Grpc, Signal::Traces, Collector::NeverAnswers},
        Case{"HttpMetricsNeverAnswer", Transport::Http, Signal::Metrics, Collector::NeverAnswers},
        Case{"HttpTracesAnswerAfterTwoSeconds", Transport::Http, Signal::Traces, Collector::AnswersAfterTwoSeconds},
        Case{"GrpcTracesAnswerAfterTwoSeconds", Transport::Grpc, Signal::Traces, Collector::AnswersAfterTwoSeconds},
        Case{"GrpcMetricsAnswerAfterTwoSeconds", Transport::Grpc, Signal::Metrics, Collector::AnswersAfterTwoSeconds}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelgo
