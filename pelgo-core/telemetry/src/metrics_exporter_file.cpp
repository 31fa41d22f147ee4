/*
 * Writes one metrics collection as a single JSON line at the end of a file. The exporter opens the
 * file, has metrics_to_json build the whole document in memory, and writes it only if that
 * succeeded. metrics_to_json walks scopes and metrics and visits the metric data with
 * PointsWriter, which appends to the same string or returns an error text that ends the export.
 * The file is opened and closed again within one export, so the exporter's own state is just its
 * path and the shutdown flag.
 */
#include "metrics_exporter_file.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <map>

#include "file_append.hpp"
#include "json_text.hpp"

namespace telemetry {

namespace {

using json_text::append_string;

// Later values of a repeated key win; members come out in byte order of their keys.
void append_attribute_object(std::string& out, const sdk::Attributes& attributes) {
  // The map removes duplicates and sorts in one step. Values are already text, so an integer 5
  // comes out as the JSON string "5", not as a number.
  std::map<std::string, std::string> members;
  for (const auto& kv : attributes) members[kv.key] = json_text::attribute_value_text(kv.value);
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    append_string(out, key);
    out.push_back(':');
    append_string(out, value);
  }
  out.push_back('}');
}

// Writes the separator, the key and the colon; the caller must append exactly one value next. Pass
// first = true for the first member of an object, or a stray comma follows the brace.
void member(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  append_string(out, key);
  out.push_back(':');
}

// Returns bare digits; the callers quote them with append_string, so times are JSON strings.
std::string time_text(sdk::SystemTime t) { return fmt::format("{}", json_text::unix_micros(t)); }

// Names the number type for the error texts below; a type other than the two integers tested
// counts as f64.
template <typename T>
constexpr const char* type_name() {
  if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, int64_t>) return "i64";
  return "f64";
}

// Appends the "data_points" array, or returns the export's error text.
struct PointsWriter {
  // The buffer belongs to metrics_to_json. After an error it holds a half-written array and must
  // be thrown away.
  std::string& out;

  // For this exact type the non-template overload is preferred to the Sum template below. Both
  // times are checked before the point's brace is written.
  std::optional<std::string> operator()(const sdk::Sum<uint64_t>& sum) const {
    out.push_back('[');
    for (size_t i = 0; i < sum.points.size(); ++i) {
      const auto& p = sum.points[i];
      if (!p.start_time) return "Missing start time";
      if (!p.time) return "Missing time";
      if (i > 0) out.push_back(',');
      out.push_back('{');
      member(out, "attributes", true);
      append_attribute_object(out, p.attributes);
      member(out, "start_time");
      append_string(out, time_text(*p.start_time));
      member(out, "time");
      append_string(out, time_text(*p.time));
      member(out, "value");
      out += fmt::format("{}", p.value);
      out.push_back('}');
    }
    out.push_back(']');
    return std::nullopt;
  }

  // A gauge point needs only its time; a start time is neither required nor written.
  std::optional<std::string> operator()(const sdk::Gauge<double>& gauge) const {
    out.push_back('[');
    for (size_t i = 0; i < gauge.points.size(); ++i) {
      const auto& p = gauge.points[i];
      if (!p.time) return "Missing time";
      if (i > 0) out.push_back(',');
      out.push_back('{');
      member(out, "attributes", true);
      append_attribute_object(out, p.attributes);
      member(out, "time");
      append_string(out, time_text(*p.time));
      member(out, "value");
      // Quoted because number_text can return NaN or inf, for which JSON has no number form.
      append_string(out, json_text::number_text(p.value));
      out.push_back('}');
    }
    out.push_back(']');
    return std::nullopt;
  }

  // The times are not optional here, so this overload cannot fail. Bounds and bucket counts are
  // copied as two separate arrays, without comparing their lengths.
  std::optional<std::string> operator()(const sdk::Histogram<double>& histogram) const {
    out.push_back('[');
    for (size_t i = 0; i < histogram.points.size(); ++i) {
      const auto& p = histogram.points[i];
      if (i > 0) out.push_back(',');
      out.push_back('{');
      member(out, "attributes", true);
      append_attribute_object(out, p.attributes);
      member(out, "bounds");
      out.push_back('[');
      for (size_t k = 0; k < p.bounds.size(); ++k) {
        if (k > 0) out.push_back(',');
        append_string(out, json_text::number_text(p.bounds[k]));
      }
      out.push_back(']');
      member(out, "bucket_counts");
      out.push_back('[');
      for (size_t k = 0; k < p.bucket_counts.size(); ++k) {
        if (k > 0) out.push_back(',');
        out += fmt::format("{}", p.bucket_counts[k]);
      }
      out.push_back(']');
      member(out, "count");
      out += fmt::format("{}", p.count);
      member(out, "start_time");
      append_string(out, time_text(p.start_time));
      member(out, "sum");
      append_string(out, json_text::number_text(p.sum));
      member(out, "time");
      append_string(out, time_text(p.time));
      out.push_back('}');
    }
    out.push_back(']');
    return std::nullopt;
  }

  // These templates catch the number types without an overload of their own, such as Sum<double>,
  // and turn them into an error.
  template <typename T>
  std::optional<std::string> operator()(const sdk::Sum<T>&) const {
    return fmt::format("Unsupported metric type: Sum<{}>", type_name<T>());
  }
  template <typename T>
  std::optional<std::string> operator()(const sdk::Gauge<T>&) const {
    return fmt::format("Unsupported metric type: Gauge<{}>", type_name<T>());
  }
  template <typename T>
  std::optional<std::string> operator()(const sdk::Histogram<T>&) const {
    return fmt::format("Unsupported metric type: Histogram<{}>", type_name<T>());
  }
};

}  // namespace

// Members are written by hand in byte order of their names, matching the sorted attribute objects;
// a new member should go in its sorted place.
std::expected<std::string, std::string> metrics_to_json(const sdk::ResourceMetrics& metrics) {
  std::string out = "{";
  member(out, "resource", true);
  // A missing resource is written as an empty object, so the member is present either way.
  append_attribute_object(out, metrics.resource ? metrics.resource->attributes : sdk::Attributes{});
  member(out, "scope_metrics");
  out.push_back('[');
  for (size_t s = 0; s < metrics.scope_metrics.size(); ++s) {
    const auto& scope_metrics = metrics.scope_metrics[s];
    if (s > 0) out.push_back(',');
    out.push_back('{');
    member(out, "metrics", true);
    out.push_back('[');
    for (size_t m = 0; m < scope_metrics.metrics.size(); ++m) {
      const auto& metric = scope_metrics.metrics[m];
      if (m > 0) out.push_back(',');
      out.push_back('{');
      member(out, "data_points", true);
      // One bad metric ends the whole document, including the metrics already appended to it.
      if (auto error = std::visit(PointsWriter{out}, metric.data)) return std::unexpected(std::move(*error));
      member(out, "description");
      append_string(out, metric.description);
      member(out, "name");
      append_string(out, metric.name);
      member(out, "unit");
      append_string(out, metric.unit);
      out.push_back('}');
    }
    out.push_back(']');
    member(out, "scope");
    out.push_back('{');
    member(out, "name", true);
    append_string(out, scope_metrics.scope.name);
    // An absent schema URL or version leaves its member out instead of writing null.
    if (scope_metrics.scope.schema_url) {
      member(out, "schema_url");
      append_string(out, *scope_metrics.scope.schema_url);
    }
    if (scope_metrics.scope.version) {
      member(out, "version");
      append_string(out, *scope_metrics.scope.version);
    }
    out += "}}";
  }
  out += "]}";
  return out;
}

sdk::ExportResult MetricsExporterFile::export_metrics_to_file(const sdk::ResourceMetrics& metrics) {
  if (shut_down_.load()) return sdk::ExportResult::failure("Exporter is shutdown");
  const int fd = file_append::open_for_append(path_);
  if (fd < 0) return sdk::ExportResult::failure("Unable to open exporter file: " + file_append::os_error_text(errno));
  sdk::ExportResult result;
  auto document = metrics_to_json(metrics);
  // Both outcomes fall through to the close below, so the descriptor is not leaked when the
  // conversion fails.
  if (!document) {
    result = sdk::ExportResult::failure(std::move(document.error()));
  } else {
    document->push_back('\n');
    std::string error;
    if (!file_append::write_line(fd, *document, error))
      result = sdk::ExportResult::failure("File write error: " + error);
  }
  ::close(fd);
  return result;
}

}  // namespace telemetry
