#include "span_exporter_file.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>

#include "file_append.hpp"
#include "json_text.hpp"
#include "utf8_text.hpp"

namespace telemetry {

namespace {

using json_text::append_string;

const char* kind_text(sdk::SpanKind kind) {
  switch (kind) {
    case sdk::SpanKind::Client:
      return "Client";
    case sdk::SpanKind::Server:
      return "Server";
    case sdk::SpanKind::Producer:
      return "Producer";
    case sdk::SpanKind::Consumer:
      return "Consumer";
    case sdk::SpanKind::Internal:
      break;
  }
  return "Internal";
}

void append_attributes(std::string& out, const sdk::Attributes& attributes) {
  out.push_back('[');
  bool first = true;
  for (const auto& kv : attributes) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('{');
    append_string(out, kv.key);
    out.push_back(':');
    append_string(out, json_text::attribute_value_text(kv.value));
    out.push_back('}');
  }
  out.push_back(']');
}

void append_member(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  append_string(out, key);
  out.push_back(':');
}

// Members in ascending byte order of their keys.
std::string span_to_json(const sdk::SpanData& span) {
  std::string out = "{";
  append_member(out, "end_time", true);
  append_string(out, fmt::format("{}", json_text::unix_micros(span.end_time)));
  append_member(out, "events");
  out.push_back('[');
  for (size_t i = 0; i < span.events.size(); ++i) {
    const auto& event = span.events[i];
    if (i > 0) out.push_back(',');
    out.push_back('{');
    append_member(out, "event_attributes", true);
    append_attributes(out, event.attributes);
    append_member(out, "name");
    append_string(out, event.name);
    append_member(out, "timestamp");
    append_string(out, json_text::utc_datetime_micros(event.time));
    out.push_back('}');
  }
  out.push_back(']');
  append_member(out, "kind");
  append_string(out, kind_text(span.kind));
  append_member(out, "links");
  out.push_back('[');
  for (size_t i = 0; i < span.links.size(); ++i) {
    const auto& link = span.links[i].context;
    if (i > 0) out.push_back(',');
    out.push_back('{');
    append_member(out, "span_id", true);
    append_string(out, json_text::hex_u64(link.span_id));
    append_member(out, "trace_id");
    append_string(out, json_text::hex_u128(link.trace_id.high, link.trace_id.low));
    out.push_back('}');
  }
  out.push_back(']');
  append_member(out, "name");
  append_string(out, span.name);
  append_member(out, "parent_span_id");
  append_string(out, json_text::hex_u64(span.parent_span_id));
  if (span.scope.schema_url) {
    append_member(out, "schema_url");
    append_string(out, *span.scope.schema_url);
  }
  append_member(out, "scope");
  append_string(out, span.scope.name);
  append_member(out, "scope_attributes");
  append_attributes(out, span.scope.attributes);
  append_member(out, "span_attributes");
  append_attributes(out, span.attributes);
  append_member(out, "span_id");
  append_string(out, json_text::hex_u64(span.context.span_id));
  append_member(out, "start_time");
  append_string(out, fmt::format("{}", json_text::unix_micros(span.start_time)));
  append_member(out, "status");
  append_string(out, span_status_text(span.status));
  append_member(out, "trace_id");
  append_string(out, json_text::hex_u128(span.context.trace_id.high, span.context.trace_id.low));
  if (span.scope.version) {
    append_member(out, "version");
    append_string(out, *span.scope.version);
  }
  out.push_back('}');
  return out;
}

}  // namespace

std::string span_status_text(const sdk::Status& status) {
  switch (status.code) {
    case sdk::StatusCode::Unset:
      return "Unset";
    case sdk::StatusCode::Ok:
      return "Ok";
    case sdk::StatusCode::Error:
      break;
  }
  std::string out = "Error { description: ";
  logger_core::quote_text(out, status.description, logger_core::Escaped::Invisible);
  out += " }";
  return out;
}

std::vector<std::string> spans_to_json(std::vector<sdk::SpanData> batch) {
  std::vector<std::string> out;
  out.reserve(batch.size());
  for (const auto& span : batch) out.push_back(span_to_json(span));
  return out;
}

SpanExporterFile::SpanExporterFile(std::string path, std::shared_ptr<const sdk::Resource> resource)
    : path_(std::move(path)), resource_(std::move(resource)) {}

sdk::ExportResult SpanExporterFile::export_spans_to_file(std::vector<sdk::SpanData> batch) {
  if (shut_down_.load()) return sdk::ExportResult::failure("Exporter is shutdown");
  const int fd = file_append::open_for_append(path_);
  if (fd < 0) return sdk::ExportResult::failure("Unable to open exporter file: " + path_ + " for append.");
  auto lines = spans_to_json(std::move(batch));
  sdk::ExportResult result;
  for (auto& line : lines) {
    line.push_back('\n');
    std::string error;
    if (!file_append::write_line(fd, line, error)) {
      result = sdk::ExportResult::failure("File write error. " + error);
      break;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace telemetry
