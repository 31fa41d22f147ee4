#pragma once

// Finished spans appended to a JSON-lines file, one compact object per span.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "sdk/trace.hpp"

namespace telemetry {

// One JSON object text per span, in batch order.
std::vector<std::string> spans_to_json(std::vector<sdk::SpanData> batch);

// The status text of the file form: "Unset", "Ok", or Error { description: "..." }.
std::string span_status_text(const sdk::Status& status);

class SpanExporterFile final : public sdk::SpanExporter {
 public:
  explicit SpanExporterFile(std::string path, std::shared_ptr<const sdk::Resource> resource = sdk::default_resource());

  std::string describe() const override { return "SpanExporterFile"; }
  sdk::ExportResult export_spans(std::vector<sdk::SpanData> batch) override {
    return export_spans_to_file(std::move(batch));
  }
  sdk::ExportResult export_spans_to_file(std::vector<sdk::SpanData> batch);
  void shutdown() override { shut_down_.store(true); }
  sdk::ExportResult force_flush() override { return sdk::ExportResult::success(); }
  void set_resource(std::shared_ptr<const sdk::Resource> resource) override { resource_ = std::move(resource); }

  const std::string& path() const { return path_; }
  // Held only; never written to the file.
  const std::shared_ptr<const sdk::Resource>& resource() const { return resource_; }

 private:
  std::string path_;
  std::shared_ptr<const sdk::Resource> resource_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace telemetry
