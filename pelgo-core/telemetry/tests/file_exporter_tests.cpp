/*
 * Checks the JSON lines that the span and metrics file exporters append, from the text of single
 * values up to whole files. The conversion functions are compared with literal JSON, so member
 * order, number form and escaping are all part of what is fixed here. The exporter tests then
 * write to temporary directories and read the files back, covering repeated exports, open
 * failures, a write cut off by a size limit, and shutdown. Shared sample builders return fresh
 * data, which the tests modify for their own case.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cmath>
#include <csignal>
#include <limits>

#include "json_text.hpp"
#include "metrics_exporter_file.hpp"
#include "span_exporter_file.hpp"
#include "test_support.hpp"

using namespace telemetry;
using sdk::SystemTime;
using telemetry_test::read_file;
using telemetry_test::read_lines;
using telemetry_test::TempDir;

namespace {

// The extra nanoseconds lie below the precision of the output: (1500000, 999) is 1500000999 ns and
// must still be written as 1500000.
SystemTime at_micros(int64_t micros, int64_t extra_nanos = 0) {
  return SystemTime(std::chrono::nanoseconds(micros * 1000 + extra_nanos));
}

// The ids have leading zeros to show the padding to 32 and 16 hex digits, and the start time
// carries 999 ns that must disappear. Scope version, schema URL, status, events and links stay
// unset, so tests can add them one at a time.
sdk::SpanData sample_span() {
  sdk::SpanData span;
  span.scope.name = "quelmo_pelgo";
  span.name = "send_command";
  span.context.trace_id = {0x0123456789abcdefull, 0x00000000000000ffull};
  span.context.span_id = 0x00000000000000a1ull;
  span.parent_span_id = 0x1122334455667788ull;
  span.kind = sdk::SpanKind::Client;
  span.start_time = at_micros(1'700'000'000'000'001, 999);
  span.end_time = at_micros(1'700'000'000'500'000);
  return span;
}

// Boost.JSON objects keep the order of insertion, so the keys come back in the order in which they
// stand in the line.
std::vector<std::string> member_keys(const std::string& json_line) {
  std::vector<std::string> keys;
  const auto doc = boost::json::parse(json_line);
  for (const auto& m : doc.as_object()) keys.emplace_back(m.key());
  return keys;
}

TEST(JsonText, NumberTexts) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole numbers lose the decimal point, and large or small ones are written out without an
  // exponent. Negative zero keeps its sign. NaN and the infinities have no JSON number form, so
  // these texts can stand in a document only inside a string.
  const Case cases[] = {
      {2.0, "2"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text::number_text(c.value), c.text);
}

TEST(JsonText, StringEscapes) {
  std::string out;
  static constexpr char INPUT[] = "q\" b\\ \b\f\n\r\t \x01\x1f \x7f \xc3\xa9";
  json_text::append_string(out, std::string(INPUT, sizeof INPUT - 1));
  EXPECT_EQ(out, "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f \xc3\xa9\"");
}

TEST(JsonText, AttributeValueTexts) {
  using V = sdk::AttributeValue;
  EXPECT_EQ(json_text::attribute_value_text(V(true)), "true");
  EXPECT_EQ(json_text::attribute_value_text(V(int64_t{-42})), "-42");
  EXPECT_EQ(json_text::attribute_value_text(V(2.0)), "2");
  // A single string is returned bare, without quotes or escapes.
  EXPECT_EQ(json_text::attribute_value_text(V(std::string("a\"b"))), "a\"b");
  EXPECT_EQ(json_text::attribute_value_text(V(std::vector<bool>{true, false})), "[true,false]");
  EXPECT_EQ(json_text::attribute_value_text(V(std::vector<int64_t>{1, -2})), "[1,-2]");
  EXPECT_EQ(json_text::attribute_value_text(V(std::vector<double>{0.5, 3.0})), "[0.5,3]");
  // Elements get quotes around them, but a quote inside an element is not escaped at this level.
  // Escaping happens when the finished text is written as a JSON string.
  EXPECT_EQ(json_text::attribute_value_text(V(std::vector<std::string>{"x", "y\"z"})), "[\"x\",\"y\"z\"]");
  EXPECT_EQ(json_text::attribute_value_text(V(std::vector<std::string>{})), "[]");
}

TEST(JsonText, Times) {
  // 1500000999 ns divided by 1000 and rounded down. For -1 ns the same rule gives -1, where
  // truncation would give 0.
  EXPECT_EQ(json_text::unix_micros(at_micros(1500000, 999)), 1500000);
  // Floor, not truncation, before the epoch.
  EXPECT_EQ(json_text::unix_micros(SystemTime(std::chrono::nanoseconds(-1))), -1);
  EXPECT_EQ(json_text::utc_datetime_micros(at_micros(1'700'000'000'123'456, 789)), "2023-11-14 22:13:20.123456");
  EXPECT_EQ(json_text::utc_datetime_micros(SystemTime{}), "1970-01-01 00:00:00.000000");
}

TEST(SpanFile, LineFormAndMemberOrder) {
  auto span = sample_span();
  auto lines = spans_to_json({span});
  ASSERT_EQ(lines.size(), 1u);
  // Members are in alphabetical order and times are strings of microseconds. Empty lists are
  // written as [], but the unset scope version and schema URL leave no member behind.
  EXPECT_EQ(lines[0],
            R"({"end_time":"1700000000500000","events":[],"kind":"Client","links":[],"name":"send_command",)"
            R"("parent_span_id":"1122334455667788","scope":"quelmo_pelgo","scope_attributes":[],"span_attributes":[],)"
            R"("span_id":"00000000000000a1","start_time":"1700000000000001","status":"Unset",)"
            R"("trace_id":"0123456789abcdef00000000000000ff"})");

  span.scope.version = "1.2";
  span.scope.schema_url = "https://schemas/1";
  auto keys = member_keys(spans_to_json({span})[0]);
  // The 13 members of the plain span plus schema_url and version, each placed at its sorted
  // position.
  EXPECT_EQ(keys.size(), 15u);
  EXPECT_EQ(keys.front(), "end_time");
  EXPECT_EQ(keys.back(), "version");
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(member_keys(lines[0]).size(), 13u);
  EXPECT_EQ(member_keys(lines[0]).back(), "trace_id");
}

TEST(SpanFile, AttributesEventsLinksAndRoot) {
  auto span = sample_span();
  // A root span still has the member, written as sixteen zeros.
  span.parent_span_id = 0;
  span.start_time = at_micros(-2);  // before the epoch, and after the end: written unchanged
  span.end_time = at_micros(-5);
  // Attributes become a list of one-member objects, so both values of the repeated key "k" survive
  // in their order.
  span.attributes = {{"k", int64_t{1}}, {"k", int64_t{2}}, {"arr", std::vector<std::string>{"a\"b"}}};
  span.scope.attributes = {{"s", true}};
  // Event times are written as a UTC date and time, unlike the span's own microsecond counts, and
  // the 999 ns are dropped.
  span.events.push_back({"ev\n", at_micros(1'700'000'000'000'042, 999), {{"x", 0.5}}});
  // Only the two ids of a link are written; its attribute is left out. The trace id {1, 2} prints
  // as two 16-digit halves, the first value in front.
  span.links.push_back({{{1, 2}, 3, 1, false, {}}, {{"ignored", true}}});
  auto line = spans_to_json({span})[0];
  auto doc = boost::json::parse(line).as_object();
  EXPECT_EQ(doc["parent_span_id"], "0000000000000000");
  EXPECT_EQ(doc["start_time"], "-2");
  EXPECT_EQ(doc["end_time"], "-5");
  // The array text ["a"b"] gains its backslashes here, because it is held as a JSON string.
  EXPECT_EQ(boost::json::serialize(doc["span_attributes"]), R"([{"k":"1"},{"k":"2"},{"arr":"[\"a\"b\"]"}])");
  EXPECT_EQ(boost::json::serialize(doc["scope_attributes"]), R"([{"s":"true"}])");
  EXPECT_NE(
      line.find(
          R"("events":[{"event_attributes":[{"x":"0.5"}],"name":"ev\n","timestamp":"2023-11-14 22:13:20.000042"}])"),
      std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("links":[{"span_id":"0000000000000003","trace_id":"00000000000000010000000000000002"}])"),
            std::string::npos)
      << line;
}

TEST(SpanFile, StatusTexts) {
  using sdk::Status;
  using sdk::StatusCode;
  EXPECT_EQ(span_status_text({StatusCode::Unset, ""}), "Unset");
  EXPECT_EQ(span_status_text({StatusCode::Ok, ""}), "Ok");
  EXPECT_EQ(span_status_text({StatusCode::Error, ""}), "Error { description: \"\" }");
  // The single quote stays as it is, while double quotes, backslashes and the whitespace controls
  // are escaped.
  EXPECT_EQ(span_status_text({StatusCode::Error, "it's \"bad\" \\ \t\r\n"}),
            "Error { description: \"it's \\\"bad\\\" \\\\ \\t\\r\\n\" }");
  EXPECT_EQ(span_status_text({StatusCode::Error, std::string("nul\0 bell\x07 del\x7f", 15)}),
            "Error { description: \"nul\\0 bell\\u{7} del\\u{7f}\" }");
  // A combining mark is escaped; other non-ASCII text stays.
  EXPECT_EQ(span_status_text({StatusCode::Error, "e\xcc\x81 \xc3\xa9"}),
            "Error { description: \"e\\u{301} \xc3\xa9\" }");

  // In the file the status is one JSON string, escaped once more.
  auto span = sample_span();
  // Two rounds of escaping: x"y becomes x\"y in the status text and x\\\"y in the file.
  span.status = {StatusCode::Error, "x\"y"};
  EXPECT_NE(spans_to_json({span})[0].find(R"("status":"Error { description: \"x\\\"y\" }")"), std::string::npos);
}

TEST(SpanFile, ExportAppendsOneLinePerSpan) {
  TempDir dir;
  SpanExporterFile exporter(dir.str("spans.json"));
  EXPECT_EQ(exporter.describe(), "SpanExporterFile");

  // An empty batch creates the file and writes nothing.
  EXPECT_TRUE(exporter.export_spans_to_file({}).ok);
  EXPECT_TRUE(std::filesystem::exists(dir.str("spans.json")));
  EXPECT_EQ(read_file(dir.str("spans.json")), "");

  auto a = sample_span();
  auto b = sample_span();
  b.name = "second";
  EXPECT_TRUE(exporter.export_spans_to_file({a, b}).ok);
  // The second export must append, which leaves three lines with "second" in the middle.
  EXPECT_TRUE(exporter.export_spans_to_file({a}).ok);
  auto lines = read_lines(dir.str("spans.json"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("\"name\":\"second\""), std::string::npos);
  const auto content = read_file(dir.str("spans.json"));
  EXPECT_EQ(content.back(), '\n');

  // A file removed between exports is created afresh.
  std::filesystem::remove(dir.str("spans.json"));
  EXPECT_TRUE(exporter.export_spans_to_file({a}).ok);
  EXPECT_EQ(read_lines(dir.str("spans.json")).size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(dir.str("spans.json").c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(SpanFile, Failures) {
  TempDir dir;
  const auto missing = dir.str("nope/spans.json");
  SpanExporterFile in_missing_dir(missing);
  auto r = in_missing_dir.export_spans_to_file({sample_span()});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Unable to open exporter file: " + missing + " for append.");
  // The failed open must not create the missing directory.
  EXPECT_FALSE(std::filesystem::exists(dir.str("nope")));
  // The next export tries the open again.
  std::filesystem::create_directory(dir.str("nope"));
  EXPECT_TRUE(in_missing_dir.export_spans_to_file({sample_span()}).ok);

  // Shut down before its first export, so the refusal has to come before the file is opened or
  // created.
  SpanExporterFile shut(dir.str("shut.json"));
  shut.shutdown();
  r = shut.export_spans_to_file({sample_span()});
  EXPECT_EQ(r.error, "Exporter is shutdown");
  EXPECT_FALSE(std::filesystem::exists(dir.str("shut.json")));
}

// SIGXFSZ ends the process by default. Once it is ignored, a write beyond the limit fails with
// EFBIG instead, which is the error 27 expected below.
TEST(SpanFile, WriteFailureKeepsEarlierLines) {
  TempDir dir;
  const auto path = dir.str("small.json");
  // The added byte is the newline. For a line of 400 bytes the limit would be 1000, which has room
  // for two lines and half of a third.
  const auto one_line = spans_to_json({sample_span()})[0].size() + 1;
  // A file-size limit of two and a half lines: the third write fails.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Only the soft limit is lowered, so the old value can be restored without privileges.
  rlimit small = old;
  small.rlim_cur = one_line * 2 + one_line / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  SpanExporterFile exporter(path);
  auto r = exporter.export_spans_to_file({sample_span(), sample_span(), sample_span(), sample_span()});
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "File write error. File too large (os error 27)");
  auto lines = read_lines(path);
  // At least two, because the part of the third line that fits under the limit may also be in the
  // file.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], spans_to_json({sample_span()})[0]);
  EXPECT_EQ(lines[1], lines[0]);
}

// One metric of each kind that the document supports. The resource and point attributes are
// deliberately out of order, and the sum repeats the key "b", so that sorting and duplicates are
// exercised.
sdk::ResourceMetrics sample_metrics() {
  auto resource = std::make_shared<sdk::Resource>();
  resource->attributes = {{"service.name", std::string("svc")}, {"a.count", int64_t{3}}};
  sdk::ResourceMetrics metrics;
  metrics.resource = resource;
  sdk::ScopeMetrics scope;
  scope.scope.name = "quelmo_pelgo";
  sdk::Sum<uint64_t> sum;
  sum.points.push_back(
      {{{"b", int64_t{1}}, {"a", true}, {"b", int64_t{2}}}, at_micros(1500000, 7), at_micros(2500000), 3});
  scope.metrics.push_back({"pelgo.moved_errors", "Number of moved errors encountered", "1", sum});
  sdk::Gauge<double> gauge;
  // No start time, which a gauge may lack.
  gauge.points.push_back({{}, std::nullopt, at_micros(7), 0.1});
  scope.metrics.push_back({"g", "", "", gauge});
  sdk::Histogram<double> histogram;
  // One bound separates two buckets, and their counts 1 and 3 add up to the count of 4. The last
  // two values, 1.0 and 9.0, do not appear in the document.
  histogram.points.push_back({{}, at_micros(1), at_micros(2), 4, 12.5, {1, 3}, {5.0}, 1.0, 9.0});
  scope.metrics.push_back({"h", "d", "ms", histogram});
  metrics.scope_metrics.push_back(scope);
  return metrics;
}

TEST(MetricsFile, DocumentForm) {
  auto json = metrics_to_json(sample_metrics());
  ASSERT_TRUE(json.has_value()) << json.error();
  // Attributes form one sorted object here, unlike the lists in the span file, so the later "b"
  // replaces the earlier one and leaves "2". The integer sum is a JSON number, while
  // floating-point values and bounds are strings.
  EXPECT_EQ(
      *json,
      R"({"resource":{"a.count":"3","service.name":"svc"},"scope_metrics":[{"metrics":[)"
      R"({"data_points":[{"attributes":{"a":"true","b":"2"},"start_time":"1500000","time":"2500000","value":3}],)"
      R"("description":"Number of moved errors encountered","name":"pelgo.moved_errors","unit":"1"},)"
      R"({"data_points":[{"attributes":{},"time":"7","value":"0.1"}],"description":"","name":"g","unit":""},)"
      R"({"data_points":[{"attributes":{},"bounds":["5"],"bucket_counts":[1,3],"count":4,"start_time":"1","sum":"12.5","time":"2"}],)"
      R"("description":"d","name":"h","unit":"ms"}],"scope":{"name":"quelmo_pelgo"}}]})");

  sdk::ResourceMetrics empty;
  empty.resource = std::make_shared<sdk::Resource>();
  EXPECT_EQ(*metrics_to_json(empty), R"({"resource":{},"scope_metrics":[]})");

  auto scoped = sample_metrics();
  scoped.scope_metrics[0].scope.version = "2";
  scoped.scope_metrics[0].scope.schema_url = "u";
  EXPECT_NE(metrics_to_json(scoped)->find(R"("scope":{"name":"quelmo_pelgo","schema_url":"u","version":"2"})"),
            std::string::npos);
}

TEST(MetricsFile, PointFailures) {
  auto no_start = sample_metrics();
  std::get<sdk::Sum<uint64_t>>(no_start.scope_metrics[0].metrics[0].data).points[0].start_time.reset();
  // With both times missing the start time is reported, which fixes the order of the checks.
  std::get<sdk::Sum<uint64_t>>(no_start.scope_metrics[0].metrics[0].data).points[0].time.reset();
  EXPECT_EQ(metrics_to_json(no_start).error(), "Missing start time");

  auto no_time = sample_metrics();
  std::get<sdk::Sum<uint64_t>>(no_time.scope_metrics[0].metrics[0].data).points[0].time.reset();
  EXPECT_EQ(metrics_to_json(no_time).error(), "Missing time");

  auto gauge_no_time = sample_metrics();
  std::get<sdk::Gauge<double>>(gauge_no_time.scope_metrics[0].metrics[1].data).points[0].time.reset();
  EXPECT_EQ(metrics_to_json(gauge_no_time).error(), "Missing time");

  auto other = sample_metrics();
  // The value type decides: a sum of doubles is refused even though it holds no points, so the
  // error does not depend on the data.
  other.scope_metrics[0].metrics[0].data = sdk::Sum<double>{};
  EXPECT_EQ(metrics_to_json(other).error(), "Unsupported metric type: Sum<f64>");
}

TEST(MetricsFile, Export) {
  TempDir dir;
  MetricsExporterFile exporter(dir.str("m.json"));
  EXPECT_EQ(exporter.temporality(sdk::InstrumentKind::Counter), sdk::Temporality::Cumulative);
  EXPECT_TRUE(exporter.export_metrics_to_file(sample_metrics()).ok);
  EXPECT_TRUE(exporter.export_metrics_to_file(sample_metrics()).ok);
  auto lines = read_lines(dir.str("m.json"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], *metrics_to_json(sample_metrics()));

  // A failed document writes nothing.
  auto bad = sample_metrics();
  std::get<sdk::Sum<uint64_t>>(bad.scope_metrics[0].metrics[0].data).points[0].start_time.reset();
  // The document is built completely before it is written, so the file keeps its two earlier
  // lines.
  EXPECT_EQ(exporter.export_metrics_to_file(bad).error, "Missing start time");
  EXPECT_EQ(read_lines(dir.str("m.json")).size(), 2u);

  MetricsExporterFile missing(dir.str("none/m.json"));
  // This exporter reports the system error, where the span exporter names the path.
  EXPECT_EQ(missing.export_metrics_to_file(sample_metrics()).error,
            "Unable to open exporter file: No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(dir.str("none")));

  MetricsExporterFile shut(dir.str("shut.json"));
  EXPECT_TRUE(shut.shutdown().ok);
  // A second shutdown succeeds as well; exports after it are refused without creating the file.
  EXPECT_TRUE(shut.shutdown().ok);
  EXPECT_EQ(shut.export_metrics_to_file(sample_metrics()).error, "Exporter is shutdown");
  EXPECT_FALSE(std::filesystem::exists(dir.str("shut.json")));
}

}  // namespace
