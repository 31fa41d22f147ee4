// The set-up runs once per process, so each scenario runs in a fresh child process
// (a death test that must exit 0); a child reports what went wrong on stderr.

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <sstream>
#include <thread>

#include "open_telemetry.hpp"
#include "telemetry_counters.hpp"
#include "telemetry_span.hpp"
#include "test_collectors.hpp"
#include "test_support.hpp"

using namespace telemetry;
using telemetry_test::TempDir;

namespace {

// Collects failures as text in the child process and turns them into its exit code, which is what
// EXPECT_SCENARIO looks at. A failed check does not stop the scenario, so one run can report
// several problems; code that depends on a check needs its own guard.
class Problems {
 public:
  void check(bool ok, const std::string& what) {
    if (!ok) text_ << what << "\n";
  }
  // Both values must be comparable with == and printable to a stream, since a mismatch is reported
  // with the two of them.
  template <typename A, typename B>
  void equal(const A& actual, const B& expected, const std::string& what) {
    if (!(actual == expected)) {
      std::ostringstream s;
      s << what << ": got [" << actual << "] expected [" << expected << "]";
      check(false, s.str());
    }
  }
  // Every scenario must end here, as this sets the exit code: 0 without problems, 1 otherwise.
  // _Exit runs no destructors or exit handlers, so the telemetry still running in the child is not
  // torn down; for the same reason stderr is flushed by hand.
  [[noreturn]] void finish() {
    const auto t = text_.str();
    std::fputs(t.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(t.empty() ? 0 : 1);
  }

 private:
  std::ostringstream text_;
};

// Polls the file until `done` holds for its lines; the bound only stops a broken run.
template <typename Done>
std::vector<std::string> wait_for_lines(const std::string& path, Done done) {
  // 2000 rounds of 10 ms give about 20 s. When they run out, the last reading is returned although
  // done never held, so callers have to check the lines again.
  for (int i = 0; i < 2000; ++i) {
    auto lines = telemetry_test::read_lines(path);
    if (done(lines)) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return telemetry_test::read_lines(path);
}

// Dereferences the parse result unchecked, so it is only for texts known to be valid endpoints.
TelemetryEndpoint endpoint(const std::string& text) { return *parse_endpoint(text); }

// Splits milliseconds into whole seconds and nanoseconds: 1500 gives {1, 500'000'000}. The
// remainder is at most 999 ms, or 999'000'000 ns, which fits in 32 bits.
FlushInterval ms(uint32_t n) { return {n / 1000, (n % 1000) * 1'000'000}; }

// Maps success to a fixed text, so expected successes and expected errors can both be compared
// with Problems::equal.
std::string error_text(const TelemetryResult& r) { return r ? "<ok>" : r.error().to_string(); }

class Setup : public ::testing::Test {
 protected:
  // In the threadsafe style the child runs the test binary anew instead of continuing from a bare
  // fork, so each scenario starts with set-up not yet done and without threads left from other
  // tests.
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The empty pattern matches any stderr output, so the exit code alone decides.
#define EXPECT_SCENARIO(body) EXPECT_EXIT(body, ::testing::ExitedWithCode(0), "")

// Writes two spans and some counters to files, reads them back as JSON lines, then shows that a
// second set-up has no effect.
void file_endpoints_scenario() {
  Problems p;
  TempDir dir;
  const auto spans = dir.str("spans.json");
  const auto metrics = dir.str("metrics.json");
  // Sampling 100 percent makes sure both spans are written, and the short interval keeps the
  // polling brief.
  TelemetryConfig config{TracesConfig{endpoint("file://" + spans), 100}, MetricsConfig{endpoint("file://" + metrics)},
                         ms(100)};
  p.equal(error_text(init_telemetry(config)), "<ok>", "init");

  auto root = TelemetrySpan::start_root("root");
  // Besides setting the parent, this adds a link from the root to the child; the checks on the
  // root's links below rely on it.
  auto child = create_child_span(root, "send_command");
  p.check(child.has_value(), "child");
  // A status without an error text means Ok. The root gets no status at all and must therefore
  // come out as Unset.
  set_span_status(*child, std::nullopt);
  end_span(*child);
  end_span(root);
  for (int i = 0; i < 3; ++i) p.check(record_moved_error().has_value(), "record_moved_error");
  p.check(record_retry_attempt().has_value(), "record_retry_attempt");

  auto lines = wait_for_lines(spans, [](const auto& l) { return l.size() >= 2; });
  p.equal(lines.size(), 2u, "span lines");
  if (lines.size() == 2) {
    auto a = boost::json::parse(lines[0]).as_object();
    auto b = boost::json::parse(lines[1]).as_object();
    // Tells the two lines apart by name, so the checks do not depend on the order in which the
    // spans were written.
    auto& c = a["name"] == "send_command" ? a : b;
    auto& r = a["name"] == "send_command" ? b : a;
    p.equal(c["name"].as_string(), "send_command", "child name");
    p.equal(r["name"].as_string(), "root", "root name");
    p.equal(c["parent_span_id"].as_string(), r["span_id"].as_string(), "child's parent id");
    p.equal(c["trace_id"].as_string(), r["trace_id"].as_string(), "trace id");
    // In the file format a missing parent is written as 16 zeros, while the protobuf form checked
    // further down leaves it empty.
    p.equal(r["parent_span_id"].as_string(), "0000000000000000", "root parent id");
    p.equal(c["status"].as_string(), "Ok", "child status");
    p.equal(r["status"].as_string(), "Unset", "root status");
    p.equal(c["scope"].as_string(), "quelmo_pelgo", "scope");
    p.equal(c["kind"].as_string(), "Internal", "kind");
    // Fixes the set of members in a span line: adding or dropping one has to be matched here.
    p.equal(c.size(), 13u, "member count");
    p.equal(r["links"].as_array().size(), 1u, "root links");
    if (r["links"].as_array().size() == 1) {
      auto link = r["links"].as_array()[0].as_object();
      p.equal(link["span_id"].as_string(), c["span_id"].as_string(), "link span id");
      p.equal(link["trace_id"].as_string(), c["trace_id"].as_string(), "link trace id");
    }
    p.equal(c["span_id"].as_string().size(), 16u, "span id form");
    p.equal(c["trace_id"].as_string().size(), 32u, "trace id form");
    p.check(c["start_time"].is_string() && c["end_time"].is_string(), "times are strings");
  }

  // Both texts must be on the same line. A flush between the calls may first write a lower value
  // such as 1 or 2, and polling then simply goes on until the 3 appears.
  auto has_moved_3 = [](const std::vector<std::string>& l) {
    for (const auto& line : l)
      if (line.find(R"("name":"pelgo.moved_errors","unit":"1")") != std::string::npos &&
          line.find(R"("value":3})") != std::string::npos)
        return true;
    return false;
  };
  auto metric_lines = wait_for_lines(metrics, has_moved_3);
  p.check(has_moved_3(metric_lines), "pelgo.moved_errors = 3 in the metrics file");
  if (!metric_lines.empty()) {
    // Each line is a whole export and the counters are cumulative, so the last line is the one
    // with the current totals.
    auto doc = boost::json::parse(metric_lines.back()).as_object();
    auto& scope = doc["scope_metrics"].as_array()[0].as_object();
    p.equal(scope["scope"].as_object()["name"].as_string(), "quelmo_pelgo", "metrics scope");
    // Looking up a name that was not exported yields 0, so a missing counter shows up as a wrong
    // value and not as an exception.
    std::map<std::string, uint64_t> values;
    for (auto& m : scope["metrics"].as_array()) {
      auto& metric = m.as_object();
      values[std::string(metric["name"].as_string())] =
          metric["data_points"].as_array()[0].as_object()["value"].to_number<uint64_t>();
      if (metric["name"] == "pelgo.moved_errors")
        p.equal(metric["description"].as_string(), "Number of moved errors encountered", "description");
    }
    p.equal(values["pelgo.moved_errors"], 3u, "moved");
    p.equal(values["pelgo.retry_attempts"], 1u, "retries");
    // The timeout counter was never raised, so it may be absent or reported as zero.
    p.check(!values.contains("pelgo.timeout_errors") || values["pelgo.timeout_errors"] == 0, "timeouts");
  }

  // After a success any further set-up changes nothing, even one that would fail.
  TelemetryConfig invalid{TracesConfig{endpoint("file://" + dir.str("other.json")), 500}, std::nullopt, ms(0)};
  // The zero interval alone would make a first set-up fail, as validation_scenario shows; here the
  // earlier success is returned without looking at the new configuration.
  p.equal(error_text(init_telemetry(invalid)), "<ok>", "second init");
  end_span(TelemetrySpan::start_root("after"));
  // Waiting for the third line shows that new spans still go to the first file, and leaves time
  // for the other file to appear if the second configuration were in use.
  wait_for_lines(spans, [](const auto& l) { return l.size() >= 3; });
  p.check(!std::filesystem::exists(dir.str("other.json")), "second configuration ignored");
  p.finish();
}

TEST_F(Setup, FileEndpointsCarrySpansAndCounters) { EXPECT_SCENARIO(file_endpoints_scenario()); }

// The sink is a plain function with no state of its own, so what it catches goes into this global.
// It starts empty in each child process.
std::vector<std::pair<std::string, std::string>> logged;
void capture_log(std::string_view identifier, std::string_view message) {
  // The views are copied into strings because the text behind them need not outlive the call.
  logged.emplace_back(std::string(identifier), std::string(message));
}

// Walks through the states in order: before set-up, after failed set-ups, and after a success with
// traces only. The order matters, because a success is final for the process.
void validation_scenario() {
  Problems p;
  TempDir dir;
  set_error_log_sink(&capture_log);
  // Before any set-up the counters record nothing and fail nothing.
  p.check(record_timeout_error().has_value(), "counter before set-up");
  // Returns nothing to check, so the captured log is the only evidence of whether it failed.
  record_or_log(CounterSlot::Retries);
  p.check(logged.empty(), "nothing logged before set-up");

  auto traces = [&](uint32_t pct) { return TracesConfig{endpoint("file://" + dir.str("t.json")), pct}; };
  // Both the percentage and the interval are invalid here. The message about the interval shows
  // that it is checked first.
  p.equal(error_text(init_telemetry({traces(500), std::nullopt, ms(0)})),
          "Other error: InvalidInput: flushIntervalMs cannot be zero", "zero interval first");
  // With a valid interval the percentage is reached, and 101 is the first value above the limit.
  p.equal(error_text(init_telemetry({traces(101), std::nullopt, ms(10)})),
          "Other error: Trace sample percentage must be between 0 and 100", "percentage");
  // Only a success fills the cell; if a failure did, the retry below could not run its own set-up.
  p.check(!telemetry_once().is_done(), "failure leaves the cell empty");

  // The next attempt runs its own set-up; traces only, so no counters.
  p.equal(error_text(init_telemetry({traces(100), std::nullopt, ms(10)})), "<ok>", "retry after failure");
  p.check(telemetry_once().is_done(), "done");
  // Before set-up this call succeeded silently. Now set-up is done but has no metrics, and the
  // missing counter is an error.
  p.equal(error_text(record_retry_attempt()), "Other error: OpenTelemetry error: Retries counter not initialized",
          "retries without metrics");
  record_or_log(CounterSlot::Retries);
  // Exactly one event, from record_or_log: the direct call above hands its error back and logs
  // nothing.
  p.equal(logged.size(), 1u, "one log event");
  if (logged.size() == 1) {
    p.equal(logged[0].first, "OpenTelemetry:retry_error", "identifier");
    p.equal(logged[0].second,
            "Failed to record retry attempt: Other error: OpenTelemetry error: Retries counter not initialized",
            "message");
  }
  p.finish();
}

TEST_F(Setup, ValidationFailuresAndRetry) { EXPECT_SCENARIO(validation_scenario()); }

// The only scenario without a traces configuration: the counters must be filled from the metrics
// part alone.
void percentage_without_traces_scenario() {
  Problems p;
  TempDir dir;
  // Without traces the percentage is never looked at, and metrics alone fill the counters.
  p.equal(error_text(init_telemetry({std::nullopt, MetricsConfig{endpoint("file://" + dir.str("m.json"))}, ms(10)})),
          "<ok>", "metrics only");
  p.check(record_timeout_error().has_value(), "timeout counted");
  p.finish();
}

TEST_F(Setup, MetricsOnly) { EXPECT_SCENARIO(percentage_without_traces_scenario()); }

TEST(ExporterChoice, Table) {
  using K = ExporterKind;
  using P = OtlpProtocol;
  const auto http = TelemetryEndpoint::http("http://h:4318");
  const auto grpc = TelemetryEndpoint::grpc("grpc://h:4317");
  const auto file = TelemetryEndpoint::file("/tmp/x.json");
  struct Case {
    TelemetryEndpoint endpoint;
    std::optional<P> protocol;
    K kind;
    bool warns;
  };
  // A file endpoint ignores the protocol, and a protocol given for any other endpoint overrides
  // what its scheme suggests. Only a gRPC endpoint with an HTTP protocol warns; an HTTP endpoint
  // switched to gRPC does not.
  const Case cases[] = {
      {file, std::nullopt, K::File, false},
      {file, P::Grpc, K::File, false},
      {file, P::HttpJson, K::File, false},
      {http, std::nullopt, K::OtlpHttpBinary, false},
      {http, P::HttpBinary, K::OtlpHttpBinary, false},
      {http, P::HttpJson, K::OtlpHttpJson, false},
      {http, P::Grpc, K::OtlpGrpc, false},
      {grpc, std::nullopt, K::OtlpGrpc, false},
      {grpc, P::Grpc, K::OtlpGrpc, false},
      {grpc, P::HttpBinary, K::OtlpHttpBinary, true},
      {grpc, P::HttpJson, K::OtlpHttpJson, true},
  };
  for (const auto& c : cases) {
    auto choice = choose_exporter(c.endpoint, c.protocol);
    EXPECT_EQ(choice.kind, c.kind) << c.endpoint.value;
    EXPECT_EQ(choice.warning.has_value(), c.warns) << c.endpoint.value;
  }
  EXPECT_EQ(*choose_exporter(grpc, P::HttpJson).warning,
            "Inconsistent configuration: The endpoint URL 'grpc://h:4317' suggests gRPC, but the protocol is set to "
            "'HttpJson' via environment variables. The environment variable setting will be used.");
}

// OTLP over HTTP through the set-up: protobuf bodies by default, OTLP JSON when the
// protocol variable says so; the protocol is read once, at set-up.
void otlp_http_scenario(bool json) {
  Problems p;
  telemetry_test::HttpCollector collector;
  // Must precede init_telemetry, which reads it. The change stays within the child process, so
  // other scenarios do not see it.
  if (json) ::setenv("OTEL_EXPORTER_OTLP_PROTOCOL", "http/json", 1);
  TelemetryConfig config{TracesConfig{TelemetryEndpoint::http(collector.url("/v1/traces")), 100},
                         MetricsConfig{TelemetryEndpoint::http(collector.url("/v1/metrics"))}, ms(50)};
  p.equal(error_text(init_telemetry(config)), "<ok>", "init");
  ::unsetenv("OTEL_EXPORTER_OTLP_PROTOCOL");
  auto root = TelemetrySpan::start_root("root");
  auto child = *create_child_span(root, "send_command");
  // A text marks the span as failed and becomes the status message, in contrast to nullopt, which
  // gives Ok.
  set_span_status(child, "boom");
  end_span(child);
  end_span(root);
  record_moved_error();

  // Spans and metrics go to the same collector, so the request is picked by its target and not by
  // its order of arrival.
  auto traces = collector.wait_for_match([](const auto& r) { return r.target == "/v1/traces"; });
  p.equal(traces.content_type, json ? "application/json" : "application/x-protobuf", "content type");
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest request;
  if (json) {
    auto doc = boost::json::parse(traces.body).as_object();
    auto& spans = doc["resourceSpans"].as_array()[0].as_object()["scopeSpans"].as_array()[0].as_object();
    p.equal(spans["scope"].as_object()["name"].as_string(), "quelmo_pelgo", "json scope");
    // Joined in the order received, so one comparison checks the names, their number and that the
    // child, which ended first, comes first.
    std::string names;
    for (auto& s : spans["spans"].as_array()) {
      auto& span = s.as_object();
      names += std::string(span["name"].as_string()) + ";";
      // OTLP JSON writes ids as hex digits, not as the base64 that protobuf's usual JSON form has
      // for bytes. A trace id of 16 bytes gives 32 digits, a span id of 8 bytes gives 16.
      p.equal(span["traceId"].as_string().size(), 32u, "hex trace id");
      p.equal(span["spanId"].as_string().size(), 16u, "hex span id");
      if (span["name"] == "send_command") {
        p.equal(span["parentSpanId"].as_string().size(), 16u, "hex parent id");
        // OTLP JSON carries enums as numbers; a name in place of the 2 for an error would not be
        // accepted here.
        p.equal(span["status"].as_object()["code"].as_int64(), 2, "status code as number");
        p.equal(span["status"].as_object()["message"].as_string(), "boom", "status message");
        p.equal(span["kind"].as_int64(), 1, "kind as number");
      }
    }
    p.equal(names, "send_command;root;", "span names");
  } else {
    p.check(request.ParseFromString(traces.body), "protobuf body");
    const auto& spans = request.resource_spans(0).scope_spans(0);
    p.equal(spans.scope().name(), "quelmo_pelgo", "scope");
    p.equal(spans.spans_size(), 2, "span count");
    if (spans.spans_size() == 2) {
      const auto& c = spans.spans(0);
      const auto& r = spans.spans(1);
      p.equal(c.name(), "send_command", "child first");
      p.check(c.parent_span_id() == r.span_id(), "child's parent is the root");
      p.check(c.trace_id() == r.trace_id(), "same trace");
      // In protobuf the id is raw bytes, hence 16 here against 32 hex digits in JSON.
      p.equal(c.trace_id().size(), 16u, "trace id bytes");
      p.equal(static_cast<int>(c.status().code()), 2, "error status");
      p.equal(c.status().message(), "boom", "status message");
      p.equal(r.links_size(), 1, "root link");
      p.check(r.parent_span_id().empty(), "root has no parent");
    }
    // Only the presence of the key is checked, as its value may depend on the environment of the
    // test run.
    bool service_name = false;
    for (const auto& kv : request.resource_spans(0).resource().attributes())
      service_name = service_name || kv.key() == "service.name";
    p.check(service_name, "resource carries service.name");
  }

  auto metrics = collector.wait_for_match([](const auto& r) { return r.target == "/v1/metrics"; });
  p.equal(metrics.content_type, json ? "application/json" : "application/x-protobuf", "metrics content type");
  if (json) {
    p.check(metrics.body.find("\"pelgo.moved_errors\"") != std::string::npos, "json metric name");
  } else {
    opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest m;
    p.check(m.ParseFromString(metrics.body), "metrics protobuf");
    // Only the moved counter was raised, and counters without a measurement are not exported, so
    // the first metric must be this one.
    const auto& metric = m.resource_metrics(0).scope_metrics(0).metrics(0);
    p.equal(metric.name(), "pelgo.moved_errors", "metric name");
    p.equal(metric.sum().data_points(0).as_int(), 1, "moved count");
    p.check(metric.sum().is_monotonic(), "monotonic");
    // The number 2 is the protocol's value for cumulative temporality.
    p.equal(static_cast<int>(metric.sum().aggregation_temporality()), 2, "cumulative");
  }
  p.finish();
}

TEST_F(Setup, OtlpHttpProtobuf) { EXPECT_SCENARIO(otlp_http_scenario(false)); }
TEST_F(Setup, OtlpHttpJson) { EXPECT_SCENARIO(otlp_http_scenario(true)); }

// OTEL_RESOURCE_ATTRIBUTES reaches the collector decoded, with spans and with metrics.
void resource_attributes_scenario() {
  Problems p;
  ::setenv("OTEL_RESOURCE_ATTRIBUTES", "team=a%20b", 1);
  telemetry_test::HttpCollector collector;
  TelemetryConfig config{TracesConfig{TelemetryEndpoint::http(collector.url("/v1/traces")), 100},
                         MetricsConfig{TelemetryEndpoint::http(collector.url("/v1/metrics"))}, ms(50)};
  p.equal(error_text(init_telemetry(config)), "<ok>", "init");
  end_span(TelemetrySpan::start_root("root"));
  record_moved_error();
  // Generic, so it takes the resource of a trace request and of a metrics request. A missing
  // attribute comes back as a visible text and fails the comparison with a clear message.
  auto team_of = [](const auto& resource) {
    for (const auto& kv : resource.attributes())
      if (kv.key() == "team") return kv.value().string_value();
    return std::string("<missing>");
  };
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest traces;
  p.check(traces.ParseFromString(collector.wait_for_match([](const auto& r) { return r.target == "/v1/traces"; }).body),
          "traces body");
  // Guards the index: if the body did not parse, that problem is already noted and the scenario
  // carries on to the metrics.
  if (traces.resource_spans_size() > 0) p.equal(team_of(traces.resource_spans(0).resource()), "a b", "span resource");
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest metrics;
  p.check(
      metrics.ParseFromString(collector.wait_for_match([](const auto& r) { return r.target == "/v1/metrics"; }).body),
      "metrics body");
  if (metrics.resource_metrics_size() > 0)
    p.equal(team_of(metrics.resource_metrics(0).resource()), "a b", "metric resource");
  p.finish();
}

TEST_F(Setup, ResourceAttributesArePercentDecoded) { EXPECT_SCENARIO(resource_attributes_scenario()); }

// The same path over gRPC, where one endpoint without any path serves both signals.
void otlp_grpc_scenario() {
  Problems p;
  telemetry_test::GrpcCollector collector;
  const auto target = "grpc://127.0.0.1:" + std::to_string(collector.port());
  TelemetryConfig config{TracesConfig{endpoint(target), 100}, MetricsConfig{endpoint(target)}, ms(50)};
  p.equal(error_text(init_telemetry(config)), "<ok>", "init");
  auto root = TelemetrySpan::start_root("root");
  end_span(*create_child_span(root, "send_batch"));
  end_span(root);
  record_timeout_error();
  record_timeout_error();

  // The 50 ms flush may fall between the two spans and send them in separate requests, so the
  // spans are added up over all requests.
  auto traces = collector.wait_for_traces([](const auto& r) {
    int n = 0;
    for (const auto& req : r) n += req.resource_spans(0).scope_spans(0).spans_size();
    return n >= 2;
  });
  std::vector<std::string> names;
  for (const auto& req : traces)
    for (const auto& s : req.resource_spans(0).scope_spans(0).spans()) names.push_back(s.name());
  // Compared in order: the child ended first and must arrive first, whether in one request or two.
  p.check(names == std::vector<std::string>({"send_batch", "root"}), "spans over gRPC");

  // A flush between the two calls can export a 1 first. Since the counter is cumulative, a later
  // request then carries 2, and that is the one waited for.
  auto metrics = collector.wait_for_metrics([](const auto& r) {
    for (const auto& req : r)
      for (const auto& m : req.resource_metrics(0).scope_metrics(0).metrics())
        if (m.name() == "pelgo.timeout_errors" && m.sum().data_points(0).as_int() == 2) return true;
    return false;
  });
  p.check(!metrics.empty(), "counters over gRPC");
  p.finish();
}

TEST_F(Setup, OtlpGrpc) { EXPECT_SCENARIO(otlp_grpc_scenario()); }

// A gRPC endpoint with an HTTP protocol variable: the warning names the protocol.
void inconsistent_protocol_scenario() {
  Problems p;
  ::setenv("OTEL_EXPORTER_OTLP_PROTOCOL", "http/json", 1);
  // Has to start before set-up, because the warning is printed while the exporter is being chosen.
  testing::internal::CaptureStdout();
  // No collector is needed at this address: the scenario creates no spans and looks only at the
  // result and output of set-up.
  TelemetryConfig config{TracesConfig{TelemetryEndpoint::grpc("grpc://127.0.0.1:9"), 100}, std::nullopt, ms(1000)};
  p.equal(error_text(init_telemetry(config)), "<ok>", "init");
  // Ends the capture before finish leaves the process; the captured text also goes into the
  // problem message, so a wrong wording can be seen.
  const auto out = testing::internal::GetCapturedStdout();
  p.check(out.find("opentelemetry - Inconsistent configuration: The endpoint URL 'grpc://127.0.0.1:9' suggests gRPC, "
                   "but the protocol is set to 'HttpJson' via environment variables. The environment variable "
                   "setting will be used.") != std::string::npos,
          "warning logged, got: " + out);
  p.finish();
}

TEST_F(Setup, InconsistentProtocolWarns) { EXPECT_SCENARIO(inconsistent_protocol_scenario()); }

}  // namespace
