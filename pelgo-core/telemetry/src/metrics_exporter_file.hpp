#pragma once

// Each collection appended to a JSON-lines file as one compact line.

#include <atomic>
#include <expected>
#include <string>

#include "sdk/metrics.hpp"

namespace telemetry {

// The line's JSON text (without the line feed), or the export's error text.
std::expected<std::string, std::string> metrics_to_json(const sdk::ResourceMetrics& metrics);

class MetricsExporterFile final : public sdk::MetricExporter {
 public:
  explicit MetricsExporterFile(std::string path) : path_(std::move(path)) {}

  sdk::ExportResult export_metrics(const sdk::ResourceMetrics& metrics) override {
    return export_metrics_to_file(metrics);
  }
  sdk::ExportResult export_metrics_to_file(const sdk::ResourceMetrics& metrics);
  sdk::ExportResult force_flush() override { return sdk::ExportResult::success(); }
  sdk::ExportResult shutdown() override {
    shut_down_.store(true);
    return sdk::ExportResult::success();
  }
  sdk::Temporality temporality(sdk::InstrumentKind) const override { return sdk::Temporality::Cumulative; }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace telemetry
