// The "key=value,..." lists of the OTLP header variables and OTEL_RESOURCE_ATTRIBUTES.

#include <gtest/gtest.h>

#include "otlp_exporter.hpp"
#include "sdk/common.hpp"
#include "test_support.hpp"

using namespace telemetry;
using telemetry_test::EnvGuard;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(KeyValueList, DecodesThenTrimsEachKeyAndValue) {
  struct Case {
    std::string text;
    Pairs expected;
  };
  const Case cases[] = {
      {"team=a%20b", {{"team", "a b"}}},
      {" k = v ,x=1", {{"k", "v"}, {"x", "1"}}},
      // Escaped separators belong to the key or value.
      {"a%3Db=c%2Cd", {{"a=b", "c,d"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"k=%41%62%e2%82%ac", {{"k", "Ab\xE2\x82\xAC"}}},
      // Decoded blanks at the ends are trimmed like written ones.
      {"k=%20v%09", {{"k", "v"}}},
      // A malformed escape stays as written.
      {"k=%2,j=%zz%4", {{"k", "%2"}, {"j", "%zz%4"}}},
      {"k=100%", {{"k", "100%"}}},
      // No "=", or an empty key: skipped. An empty value is kept.
      {"novalue,=v, %20 =v,k=", {{"k", ""}}},
      {"", {}},
      {",,", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sdk::parse_key_value_list(c.text), c.expected) << c.text;
}

std::optional<std::string> attribute(const sdk::Resource& resource, const std::string& key) {
  for (const auto& kv : resource.attributes)
    if (kv.key == key) return std::get<std::string>(kv.value);
  return std::nullopt;
}

TEST(ResourceFromEnv, AttributesArePercentDecoded) {
  EnvGuard service("OTEL_SERVICE_NAME", std::nullopt);
  struct Case {
    std::string variable;
    std::string key;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"team=a%20b", "team", "a b"},
      {"service.name=svc%2C1", "service.name", "svc,1"},
      {"team=a,team=b", "team", "b"},
      // Not UTF-8 once decoded: the variable is dropped as a whole.
      {"team=a,bad=%FF", "team", std::nullopt},
      {"team=a,bad=%FF", "service.name", "unknown_service"},
  };
  for (const auto& c : cases) {
    EnvGuard variable("OTEL_RESOURCE_ATTRIBUTES", c.variable);
    EXPECT_EQ(attribute(*sdk::resource_from_env(), c.key), c.expected) << c.variable;
  }
}

TEST(ExporterOptions, HeadersAreDecodedTheSameWay) {
  EnvGuard general("OTEL_EXPORTER_OTLP_HEADERS", "x-general=1");
  EnvGuard traces("OTEL_EXPORTER_OTLP_TRACES_HEADERS", "api-key=a%20b, x-team = c%2Cd");
  const auto options =
      otlp::ExporterOptions::from_env(Signal::Traces, otlp::Transport::HttpBinary, "http://127.0.0.1:1");
  EXPECT_EQ(options.headers, (Pairs{{"api-key", "a b"}, {"x-team", "c,d"}}));
  EXPECT_EQ(otlp::ExporterOptions::from_env(Signal::Metrics, otlp::Transport::Grpc, "grpc://127.0.0.1:1").headers,
            (Pairs{{"x-general", "1"}}));
}

}  // namespace
