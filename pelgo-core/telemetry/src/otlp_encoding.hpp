#pragma once

// Our span and metric records in OTLP's protobuf messages, and OTLP's JSON form.

#include <string>
#include <vector>

#include "otlp/metrics_service.pb.h"
#include "otlp/trace_service.pb.h"
#include "sdk/metrics.hpp"
#include "sdk/trace.hpp"

namespace telemetry::otlp {

opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest to_trace_request(
    const std::vector<sdk::SpanData>& spans, const sdk::Resource& resource);

opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest to_metrics_request(
    const sdk::ResourceMetrics& metrics);

// The protobuf JSON mapping with OTLP's differences: ids as hexadecimal, enums as numbers.
std::string to_otlp_json(const google::protobuf::Message& message);

}  // namespace telemetry::otlp
