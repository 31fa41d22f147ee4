#include "otlp_exporter.hpp"

#include <curl/curl.h>
#include <grpcpp/grpcpp.h>
#include <zlib.h>

#include <fmt/format.h>
#include <atomic>
#include <cctype>
#include <charconv>
#include <mutex>

#include "otlp/metrics_service.grpc.pb.h"
#include "otlp/trace_service.grpc.pb.h"
#include "otlp_encoding.hpp"
#include "sdk/common.hpp"

namespace telemetry::otlp {

namespace {

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::string> signal_env(Signal signal, std::string_view suffix) {
  const auto specific =
      fmt::format("OTEL_EXPORTER_OTLP_{}_{}", signal == Signal::Traces ? "TRACES" : "METRICS", suffix);
  if (auto v = sdk::env_text(specific.c_str())) return v;
  return sdk::env_text(fmt::format("OTEL_EXPORTER_OTLP_{}", suffix).c_str());
}

sdk::ExportResult failure(std::string_view what, std::string detail) {
  return sdk::ExportResult::failure(fmt::format("{}: {}", what, detail));
}

std::optional<std::string> gzip(const std::string& body) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out(deflateBound(&stream, body.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(stream.total_out);
  return out;
}

// ---- HTTP ----

class HttpClient {
 public:
  static std::expected<std::unique_ptr<HttpClient>, std::string> create(const ExporterOptions& options) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* handle = curl_easy_init();
    if (handle == nullptr) return std::unexpected(std::string("failed to create an HTTP client"));
    return std::unique_ptr<HttpClient>(new HttpClient(handle, options));
  }

  ~HttpClient() {
    curl_easy_cleanup(handle_);
    curl_slist_free_all(headers_);
  }

  sdk::ExportResult post(std::string body) {
    if (options_.gzip) {
      auto packed = gzip(body);
      if (!packed) return sdk::ExportResult::failure("OTLP HTTP export failed: gzip compression failed");
      body = std::move(*packed);
    }
    std::string response;
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &response);
    const CURLcode rc = curl_easy_perform(handle_);
    if (rc != CURLE_OK) return failure("OTLP HTTP export failed", curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) {
      return sdk::ExportResult::failure(fmt::format("OTLP HTTP export failed with status {}", status));
    }
    return sdk::ExportResult::success();
  }

 private:
  HttpClient(CURL* handle, const ExporterOptions& options) : handle_(handle), options_(options) {
    headers_ =
        curl_slist_append(headers_, options.transport == Transport::HttpJson ? "Content-Type: application/json"
                                                                             : "Content-Type: application/x-protobuf");
    // No 100-continue round trip before larger bodies.
    headers_ = curl_slist_append(headers_, "Expect:");
    if (options.gzip) headers_ = curl_slist_append(headers_, "Content-Encoding: gzip");
    for (const auto& [key, value] : options.headers)
      headers_ = curl_slist_append(headers_, fmt::format("{}: {}", key, value).c_str());
    curl_easy_setopt(handle_, CURLOPT_URL, options.endpoint.c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(handle_, CURLOPT_POST, 1L);
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &HttpClient::on_body);
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  }

  CURL* handle_;
  ExporterOptions options_;
  curl_slist* headers_ = nullptr;
};

template <typename Message>
std::string encode(const Message& message, Transport transport) {
  if (transport == Transport::HttpJson) return to_otlp_json(message);
  return message.SerializeAsString();
}

// ---- gRPC ----

// "scheme://host:port/..." becomes the channel target "host:port"; https means TLS.
std::shared_ptr<grpc::Channel> make_channel(const std::string& endpoint) {
  std::string_view target = endpoint;
  bool tls = false;
  if (auto sep = target.find("://"); sep != std::string_view::npos) {
    std::string scheme;
    for (char c : target.substr(0, sep))
      scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    tls = scheme == "https";
    target.remove_prefix(sep + 3);
  }
  target = target.substr(0, target.find('/'));
  auto credentials = tls ? grpc::SslCredentials(grpc::SslCredentialsOptions()) : grpc::InsecureChannelCredentials();
  return grpc::CreateChannel(std::string(target), credentials);
}

void prepare(grpc::ClientContext& context, const ExporterOptions& options) {
  context.set_deadline(std::chrono::system_clock::now() + options.timeout);
  for (const auto& [key, value] : options.headers) {
    std::string lowered;
    for (char c : key) lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    context.AddMetadata(lowered, value);
  }
  if (options.gzip) context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
}

sdk::ExportResult grpc_result(const grpc::Status& status) {
  if (status.ok()) return sdk::ExportResult::success();
  return sdk::ExportResult::failure(fmt::format("OTLP gRPC export failed with status {}: {}",
                                                static_cast<int>(status.error_code()), status.error_message()));
}

namespace trace_service = opentelemetry::proto::collector::trace::v1;
namespace metrics_service = opentelemetry::proto::collector::metrics::v1;

class OtlpSpanExporter final : public sdk::SpanExporter {
 public:
  OtlpSpanExporter(ExporterOptions options, std::unique_ptr<HttpClient> http)
      : options_(std::move(options)), http_(std::move(http)) {
    if (!http_) stub_ = trace_service::TraceService::NewStub(make_channel(options_.endpoint));
  }

  std::string describe() const override { return "OtlpSpanExporter"; }

  sdk::ExportResult export_spans(std::vector<sdk::SpanData> batch) override {
    if (shut_down_.load()) return sdk::ExportResult::failure("Exporter is shutdown");
    if (batch.empty()) return sdk::ExportResult::success();
    auto request = to_trace_request(batch, *resource_);
    if (http_) return http_->post(encode(request, options_.transport));
    grpc::ClientContext context;
    prepare(context, options_);
    trace_service::ExportTraceServiceResponse response;
    return grpc_result(stub_->Export(&context, request, &response));
  }

  void shutdown() override { shut_down_.store(true); }
  void set_resource(std::shared_ptr<const sdk::Resource> resource) override { resource_ = std::move(resource); }

 private:
  ExporterOptions options_;
  std::unique_ptr<HttpClient> http_;
  std::unique_ptr<trace_service::TraceService::Stub> stub_;
  std::shared_ptr<const sdk::Resource> resource_ = sdk::default_resource();
  std::atomic<bool> shut_down_{false};
};

class OtlpMetricExporter final : public sdk::MetricExporter {
 public:
  OtlpMetricExporter(ExporterOptions options, std::unique_ptr<HttpClient> http)
      : options_(std::move(options)), http_(std::move(http)) {
    if (!http_) stub_ = metrics_service::MetricsService::NewStub(make_channel(options_.endpoint));
  }

  sdk::ExportResult export_metrics(const sdk::ResourceMetrics& metrics) override {
    if (shut_down_.load()) return sdk::ExportResult::failure("Exporter is shutdown");
    auto request = to_metrics_request(metrics);
    if (http_) return http_->post(encode(request, options_.transport));
    grpc::ClientContext context;
    prepare(context, options_);
    metrics_service::ExportMetricsServiceResponse response;
    return grpc_result(stub_->Export(&context, request, &response));
  }

  sdk::ExportResult shutdown() override {
    shut_down_.store(true);
    return sdk::ExportResult::success();
  }

 private:
  ExporterOptions options_;
  std::unique_ptr<HttpClient> http_;
  std::unique_ptr<metrics_service::MetricsService::Stub> stub_;
  std::atomic<bool> shut_down_{false};
};

std::expected<std::unique_ptr<HttpClient>, std::string> http_client_for(const ExporterOptions& options) {
  if (options.transport == Transport::Grpc) return nullptr;
  return HttpClient::create(options);
}

}  // namespace

ExporterOptions ExporterOptions::from_env(Signal signal, Transport transport, std::string endpoint) {
  ExporterOptions options;
  options.endpoint = std::move(endpoint);
  options.transport = transport;
  if (auto headers = signal_env(signal, "HEADERS")) {
    std::string_view rest = *headers;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      auto eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      auto key = trim(percent_decode(item.substr(0, eq)));
      if (!key.empty()) options.headers.emplace_back(std::move(key), trim(percent_decode(item.substr(eq + 1))));
    }
  }
  if (auto compression = signal_env(signal, "COMPRESSION")) options.gzip = trim(*compression) == "gzip";
  if (auto timeout = signal_env(signal, "TIMEOUT")) {
    uint64_t ms = 0;
    auto text = trim(*timeout);
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec == std::errc() && ptr == text.data() + text.size()) options.timeout = std::chrono::milliseconds(ms);
  }
  return options;
}

std::expected<std::unique_ptr<sdk::SpanExporter>, std::string> make_span_exporter(ExporterOptions options) {
  auto http = http_client_for(options);
  if (!http) return std::unexpected(std::move(http.error()));
  return std::make_unique<OtlpSpanExporter>(std::move(options), std::move(*http));
}

std::expected<std::unique_ptr<sdk::MetricExporter>, std::string> make_metric_exporter(ExporterOptions options) {
  auto http = http_client_for(options);
  if (!http) return std::unexpected(std::move(http.error()));
  return std::make_unique<OtlpMetricExporter>(std::move(options), std::move(*http));
}

}  // namespace telemetry::otlp
