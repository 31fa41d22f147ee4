/*
 * Checks how endpoint texts, file paths and the OTLP protocol variables are turned into settings,
 * including the exact wording of each error. The URL and protocol tests run tables of inputs,
 * while the path tests build real directories, because the result depends on what exists on disk.
 * Some tests change state of the whole process, namely the working directory and environment
 * variables, so each puts it back or guards it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "telemetry_endpoint.hpp"
#include "test_support.hpp"

using telemetry::OtlpProtocol;
using telemetry::parse_endpoint;
using telemetry::TelemetryEndpoint;
using telemetry_test::EnvGuard;
using telemetry_test::TempDir;

namespace {

// Gives a marker on success, so a text that is wrongly accepted shows up as a plain mismatch
// instead of a read of an absent error.
std::string error_of(std::string_view text) {
  auto r = parse_endpoint(text);
  return r ? std::string("<ok>") : r.error().message;
}

TEST(ParseEndpoint, UrlSchemesKeepTheTextAsWritten) {
  struct Case {
    std::string text;
    TelemetryEndpoint expected;
  };
  const Case cases[] = {
      {"http://localhost:4318/v1/traces", TelemetryEndpoint::http("http://localhost:4318/v1/traces")},
      {"https://collector.example:443", TelemetryEndpoint::http("https://collector.example:443")},
      {"HTTPS://Collector.Example/V1", TelemetryEndpoint::http("HTTPS://Collector.Example/V1")},
      {"grpc://localhost:4317", TelemetryEndpoint::grpc("grpc://localhost:4317")},
      {"GRPC://LOCALHOST:4317", TelemetryEndpoint::grpc("GRPC://LOCALHOST:4317")},
      // The parse decides only the scheme; the result is never the normalised form.
      {"http://127.1:80/a/../b", TelemetryEndpoint::http("http://127.1:80/a/../b")},
      {"http://[::1]:4318", TelemetryEndpoint::http("http://[::1]:4318")},
      {"grpc://", TelemetryEndpoint::grpc("grpc://")},
  };
  for (const auto& c : cases) {
    auto r = parse_endpoint(c.text);
    // The streamed part runs only when the assertion fails, which is when r holds an error to
    // read.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(ParseEndpoint, FailuresCarryTheirExactText) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"localhost:4317", "localhost:4317"},  // a host name parses as the scheme
      {"ftp://example.com/x", "ftp://example.com/x"},
      {"redis://127.0.0.1:6379", "redis://127.0.0.1:6379"},
      {"127.0.0.1:4317", "Parse error. relative URL without a base"},
      {"/var/log/spans.json", "Parse error. relative URL without a base"},
      {"", "Parse error. relative URL without a base"},
      {"http://", "Parse error. empty host"},
      {"https://:4318/v1", "Parse error. empty host"},
      {"http://host:99999", "Parse error. invalid port number"},
      {"http://host:12ab", "Parse error. invalid port number"},
      {"grpc://host:70000", "Parse error. invalid port number"},
      {"http://exa mple.com", "Parse error. invalid domain character"},
      {"http://1.2.3.256", "Parse error. invalid IPv4 address"},
      {"http://[::1", "Parse error. invalid IPv6 address"},
      {"http://[12345::1]/", "Parse error. invalid IPv6 address"},
      {"FILE:///tmp/spans.json", "File path must start with 'file://'"},
      {"file:/tmp/spans.json", "File path must start with 'file://'"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(ParseEndpoint, FilePaths) {
  TempDir dir;
  const std::string d = dir.str();
  std::ofstream(dir.str("existing.json")) << "";
  // The dot in the name matters: it looks like an extension, so this directory shows that the
  // directory check decides first.
  std::filesystem::create_directory(dir.path() / "sub.d");

  // A directory, or a final name without an extension, gets "signals.json".
  EXPECT_EQ(*parse_endpoint("file://" + d), TelemetryEndpoint::file(d + "/signals.json"));
  // The trailing slash must not be doubled when the default name is appended.
  EXPECT_EQ(*parse_endpoint("file://" + d + "/"), TelemetryEndpoint::file(d + "/signals.json"));
  EXPECT_EQ(*parse_endpoint("file://" + d + "/sub.d"), TelemetryEndpoint::file(d + "/sub.d/signals.json"));
  // With an extension, whether or not the file exists.
  EXPECT_EQ(*parse_endpoint("file://" + d + "/existing.json"), TelemetryEndpoint::file(d + "/existing.json"));
  EXPECT_EQ(*parse_endpoint("file://" + d + "/new.jsonl"), TelemetryEndpoint::file(d + "/new.jsonl"));
  // Taken literally: no percent-decoding, query and fragment characters included.
  EXPECT_EQ(*parse_endpoint("file://" + d + "/a%20b.json?x#y"), TelemetryEndpoint::file(d + "/a%20b.json?x#y"));
  // A leading dot alone is no extension.
  EXPECT_EQ(error_of("file://" + d + "/.hidden"),
            "The directory does not exist or is not a directory: " + d + "/.hidden");

  // A missing path without an extension becomes the parent, which is missing.
  EXPECT_EQ(error_of("file://" + d + "/missing"),
            "The directory does not exist or is not a directory: " + d + "/missing");
  // The message names the parent that was checked, not the full path that was given.
  EXPECT_EQ(error_of("file://" + d + "/missing/x.json"),
            "The directory does not exist or is not a directory: " + d + "/missing");
  // The parent is a file, or lies under one.
  EXPECT_EQ(error_of("file://" + d + "/existing.json/x.json"),
            "The directory does not exist or is not a directory: " + d + "/existing.json");
  // Differs from the case above: there the parent itself can be examined and is a plain file,
  // while here the lookup passes through a file and the system call fails with ENOTDIR.
  EXPECT_EQ(error_of("file://" + d + "/existing.json/sub/x.json"),
            "Error checking if parent directory exists: Not a directory (os error 20)");
  // A single name, or nothing at all: the parent is empty.
  EXPECT_EQ(error_of("file://spans.json"), "The directory does not exist or is not a directory: ");
  // An empty parent is not read as the current directory, so the message ends right after its
  // colon and space.
  EXPECT_EQ(error_of("file://"), "The directory does not exist or is not a directory: ");
}

TEST(ParseEndpoint, FileHostPartIsARelativePath) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "logs");
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto r = parse_endpoint("file://logs/spans.json");
  // Restored before the assertion, since ASSERT_TRUE returns from the test on failure and would
  // leave later tests in the wrong directory.
  std::filesystem::current_path(old);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, TelemetryEndpoint::file("logs/spans.json"));
}

TEST(ParseEndpoint, ParentThatCannotBeSearched) {
  // Permission bits do not stop root, so the expected error would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root can search every directory";
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "locked");
  // Has to be created before the chmod. It exists, but looking it up needs search permission on
  // "locked".
  std::filesystem::create_directory(dir.path() / "locked" / "inner");
  ::chmod(dir.str("locked").c_str(), 0);
  // EXPECT_EQ lets the test go on after a failure, so the chmod that restores the mode still runs.
  EXPECT_EQ(error_of("file://" + dir.str("locked/inner/x.json")),
            "Error checking if parent directory exists: Permission denied (os error 13)");
  ::chmod(dir.str("locked").c_str(), 0755);
}

TEST(Protocol, ParseTable) {
  struct Case {
    std::string text;
    std::optional<OtlpProtocol> expected;
  };
  // Matching ignores case but does not trim, so a space on either side gives no protocol. Plain
  // "http" means the binary form.
  const Case cases[] = {
      {"grpc", OtlpProtocol::Grpc},
      {"GRPC", OtlpProtocol::Grpc},
      {"http", OtlpProtocol::HttpBinary},
      {"http_proto", OtlpProtocol::HttpBinary},
      {"http/binary", OtlpProtocol::HttpBinary},
      {"HTTP/Protobuf", OtlpProtocol::HttpBinary},
      {"http/json", OtlpProtocol::HttpJson},
      {"HTTP/JSON", OtlpProtocol::HttpJson},
      {"", std::nullopt},
      {" grpc", std::nullopt},
      {"grpc ", std::nullopt},
      {"json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(telemetry::parse_protocol(c.text), c.expected) << "'" << c.text << "'";
  EXPECT_EQ(telemetry::protocol_name(OtlpProtocol::Grpc), "Grpc");
  EXPECT_EQ(telemetry::protocol_name(OtlpProtocol::HttpBinary), "HttpBinary");
  EXPECT_EQ(telemetry::protocol_name(OtlpProtocol::HttpJson), "HttpJson");
}

TEST(Protocol, SignalVariableComesFirstEvenWhenUnrecognised) {
  using telemetry::protocol_from_env;
  using telemetry::Signal;
  {
    // All three variables are guarded so that settings of the surrounding shell cannot decide the
    // outcome.
    EnvGuard t("OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", std::nullopt);
    EnvGuard m("OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", std::nullopt);
    EnvGuard g("OTEL_EXPORTER_OTLP_PROTOCOL", std::nullopt);
    EXPECT_EQ(protocol_from_env(Signal::Traces), std::nullopt);
    EXPECT_EQ(protocol_from_env(Signal::Metrics), std::nullopt);
  }
  {
    EnvGuard t("OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "GRPC");
    EnvGuard m("OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", std::nullopt);
    EnvGuard g("OTEL_EXPORTER_OTLP_PROTOCOL", "http/json");
    EXPECT_EQ(protocol_from_env(Signal::Traces), OtlpProtocol::Grpc);
    // The metrics variable is unset, so the general one applies, while traces keeps its own value.
    EXPECT_EQ(protocol_from_env(Signal::Metrics), OtlpProtocol::HttpJson);
  }
  {
    EnvGuard t("OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", " grpc");
    EnvGuard g("OTEL_EXPORTER_OTLP_PROTOCOL", "http/json");
    // A set but unrecognised value ends the search: the result is empty, not HttpJson from the
    // general variable.
    EXPECT_EQ(protocol_from_env(Signal::Traces), std::nullopt);
  }
  {
    // Not UTF-8 counts as unset, so the general variable is read.
    EnvGuard t("OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", std::string("\xff\xfe"));
    EnvGuard g("OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf");
    EXPECT_EQ(protocol_from_env(Signal::Traces), OtlpProtocol::HttpBinary);
  }
}

}  // namespace
