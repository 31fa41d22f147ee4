#pragma once

// Where spans and metrics go, and the OTLP transport the environment asks for.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace telemetry {

struct TelemetryEndpoint {
  enum class Kind { Grpc, Http, File };
  Kind kind;
  // The endpoint text unchanged for Grpc and Http; the file path for File.
  std::string value;

  static TelemetryEndpoint grpc(std::string text) { return {Kind::Grpc, std::move(text)}; }
  static TelemetryEndpoint http(std::string text) { return {Kind::Http, std::move(text)}; }
  static TelemetryEndpoint file(std::string path) { return {Kind::File, std::move(path)}; }
  bool operator==(const TelemetryEndpoint&) const = default;
};

enum class OtlpProtocol { Grpc, HttpBinary, HttpJson };

// "Grpc", "HttpBinary", "HttpJson".
std::string_view protocol_name(OtlpProtocol protocol);

enum class Signal { Traces, Metrics };

// An invalid-input error whose text is the whole message.
struct InvalidInput {
  std::string message;
};

std::expected<TelemetryEndpoint, InvalidInput> parse_endpoint(std::string_view text);

// OTEL_EXPORTER_OTLP_{TRACES,METRICS}_PROTOCOL, else OTEL_EXPORTER_OTLP_PROTOCOL.
std::optional<OtlpProtocol> protocol_from_env(Signal signal);

std::optional<OtlpProtocol> parse_protocol(std::string_view text);

// Web-URL rules for an absolute URL, as far as the endpoint parser needs them: the
// lower-cased scheme, or the parser's description of the problem.
std::expected<std::string, std::string> absolute_url_scheme(std::string_view text);

}  // namespace telemetry
