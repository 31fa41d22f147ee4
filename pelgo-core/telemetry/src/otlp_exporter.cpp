/*
 * Sends span and metric batches to an OTLP collector over HTTP or gRPC. An exporter hands a
 * request builder to its Line, whose own thread encodes and sends one request at a time and then
 * calls the completion callback. HTTP goes through HttpClient, a libcurl transfer that another
 * thread can interrupt; gRPC uses a generated stub and a cancellable context. Shutdown sets the
 * exporter's flag, then closes the line, which ends the running send and waits until the thread
 * has worked off its queue. The factories at the end choose the transport from the options and
 * report a client that could not be created.
 */
#include "otlp_exporter.hpp"

#include <curl/curl.h>
#include <grpcpp/grpcpp.h>
#include <zlib.h>

#include <fmt/format.h>
#include <atomic>
#include <cctype>
#include <charconv>
#include <future>
#include <mutex>

#include "otlp/metrics_service.grpc.pb.h"
#include "otlp/trace_service.grpc.pb.h"
#include "otlp_encoding.hpp"
#include "sdk/common.hpp"
#include "sdk/executor.hpp"

namespace telemetry::otlp {

namespace {

// The variable for the one signal wins over the general one: for traces and TIMEOUT,
// OTEL_EXPORTER_OTLP_TRACES_TIMEOUT is read first, then OTEL_EXPORTER_OTLP_TIMEOUT.
std::optional<std::string> signal_env(Signal signal, std::string_view suffix) {
  const auto specific =
      fmt::format("OTEL_EXPORTER_OTLP_{}_{}", signal == Signal::Traces ? "TRACES" : "METRICS", suffix);
  if (auto v = sdk::env_text(specific.c_str())) return v;
  return sdk::env_text(fmt::format("OTEL_EXPORTER_OTLP_{}", suffix).c_str());
}

sdk::ExportResult failure(std::string_view what, std::string detail) {
  return sdk::ExportResult::failure(fmt::format("{}: {}", what, detail));
}

// Compresses the whole body in one call; an empty result means zlib failed.
std::optional<std::string> gzip(const std::string& body) {
  z_stream stream{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own format.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  // deflateBound gives an upper limit for the output, which lets the single Z_FINISH call below
  // complete without a loop.
  std::string out(deflateBound(&stream, body.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  // Called before the result is checked, so zlib's memory is released on failure too. total_out
  // remains readable in the struct afterwards.
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(stream.total_out);
  return out;
}

// ---- HTTP ----

// One easy handle driven through a multi handle of its own, so that a send under way can be
// woken and ended from another thread.
class HttpClient {
 public:
  static std::expected<std::unique_ptr<HttpClient>, std::string> create(const ExporterOptions& options) {
    static std::once_flag once;
    // libcurl's global set-up must run before the first handle is made; call_once keeps exporters
    // created at the same time from running it twice.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* handle = curl_easy_init();
    CURLM* multi = handle != nullptr ? curl_multi_init() : nullptr;
    if (multi == nullptr) {
      // If only the multi handle failed, the easy handle already exists and has to be freed here,
      // since no HttpClient will own it.
      if (handle != nullptr) curl_easy_cleanup(handle);
      return std::unexpected(std::string("failed to create an HTTP client"));
    }
    return std::unique_ptr<HttpClient>(new HttpClient(handle, multi, options));
  }

  ~HttpClient() {
    // The easy handle goes first, as libcurl asks, and the header list last, because the handle
    // refers to it without a copy.
    curl_easy_cleanup(handle_);
    curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }

  // Blocks until the collector answered, the time-out passed or cancel() was called.
  sdk::ExportResult post(std::string body) {
    if (cancelled_.load()) return sdk::ExportResult::failure("Exporter is shutdown");
    if (options_.gzip) {
      // Compression must come before the body is given to curl, as it replaces both the buffer and
      // the length.
      auto packed = gzip(body);
      if (!packed) return sdk::ExportResult::failure("OTLP HTTP export failed: gzip compression failed");
      body = std::move(*packed);
    }
    std::string response;
    // curl keeps only the pointer, so body must stay alive and unchanged until perform() returns;
    // the same holds for response.
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &response);
    const auto rc = perform();
    if (!rc) return failure("OTLP HTTP export failed", rc.error());
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    // A finished transfer can still carry a refusal. Redirects are not followed, so a 3xx status
    // counts as a failure too.
    if (status < 200 || status >= 300) {
      return sdk::ExportResult::failure(fmt::format("OTLP HTTP export failed with status {}", status));
    }
    return sdk::ExportResult::success();
  }

  // Ends the send under way and refuses later ones; any thread.
  void cancel() {
    // The flag has to be set before the wake-up. In the other order the loop could wake, see false
    // and go back to waiting.
    cancelled_.store(true);
    curl_multi_wakeup(multi_);
  }

 private:
  HttpClient(CURL* handle, CURLM* multi, const ExporterOptions& options)
      : handle_(handle), multi_(multi), options_(options) {
    // The options set here stay on the handle for later posts, so post() sets just the body and
    // the response target.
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
    // Keeps libcurl from using signals for its time-outs, which is needed in a process with
    // several threads.
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &HttpClient::on_body);
  }

  // The transfer's outcome, or the text of what ended it.
  std::expected<void, std::string> perform() {
    if (const auto mc = curl_multi_add_handle(multi_, handle_); mc != CURLM_OK)
      return std::unexpected(curl_multi_strerror(mc));
    // Stands if curl reports no running transfer and also no completion message.
    std::expected<void, std::string> outcome = std::unexpected(std::string("the transfer ended without a result"));
    for (;;) {
      int running = 0;
      if (const auto mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
        outcome = std::unexpected(curl_multi_strerror(mc));
        break;
      }
      int left = 0;
      bool finished = false;
      // The queue is drained completely, so no old message can be taken for the result of the next
      // post.
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        finished = true;
        if (message->data.result == CURLE_OK) {
          outcome = {};
        } else {
          outcome = std::unexpected(curl_easy_strerror(message->data.result));
        }
      }
      // Tested before the cancel flag, so a transfer that completed just before shutdown keeps its
      // real outcome.
      if (finished || running == 0) break;
      if (cancelled_.load()) {
        outcome = std::unexpected(std::string("cancelled by the exporter's shutdown"));
        break;
      }
      // Woken early by cancel(); curl's own time-out ends the transfer otherwise.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    // Reached from each exit of the loop. The handle must leave the multi handle, or adding it for
    // the next post would fail.
    curl_multi_remove_handle(multi_, handle_);
    return outcome;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    // Returning fewer bytes than were offered would make curl abort the transfer.
    return size * count;
  }

  CURL* handle_;
  CURLM* multi_;
  ExporterOptions options_;
  curl_slist* headers_ = nullptr;
  std::atomic<bool> cancelled_{false};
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
    // The scheme is compared in lower case because URL schemes ignore case.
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
  // The deadline is a point in time, so it has to be computed anew for each call; a client context
  // cannot be reused either.
  context.set_deadline(std::chrono::system_clock::now() + options.timeout);
  for (const auto& [key, value] : options.headers) {
    std::string lowered;
    // gRPC accepts metadata keys only in lower case, while header names from the environment may
    // be mixed.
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

// Bundles the generated types of one signal, so that Line can be written once for both.
struct TraceMessages {
  using Service = trace_service::TraceService;
  using Request = trace_service::ExportTraceServiceRequest;
  using Response = trace_service::ExportTraceServiceResponse;
};

struct MetricsMessages {
  using Service = metrics_service::MetricsService;
  using Request = metrics_service::ExportMetricsServiceRequest;
  using Response = metrics_service::ExportMetricsServiceResponse;
};

// ---- one signal's line to its collector ----

// The client of one exporter and the thread its blocking sends run on: whoever starts an export
// (the shared runtime's thread) only hands the request over. Sends go out one at a time, in the
// order they were handed over.
template <typename Messages>
class Line {
 public:
  using Request = typename Messages::Request;

  Line(ExporterOptions options, std::unique_ptr<HttpClient> http)
      : options_(std::move(options)), http_(std::move(http)) {
    // No HTTP client means gRPC. The endpoint is read from options_, because the parameter has
    // been moved from by now.
    if (!http_) stub_ = Messages::Service::NewStub(make_channel(options_.endpoint));
  }

  // Never runs on the line's own thread: the exporter is dropped by its processor.
  ~Line() { close(); }

  // Builds the request and sends it on the line's thread, where `done` gets the outcome; once
  // the line is closed, `done` gets the failure at once.
  template <typename Build>
  void submit(Build build, sdk::ExportCallback done) {
    {
      // Checking and posting under one lock means no send can be queued behind the marker task
      // that close() posts after setting closed_.
      std::lock_guard lock(mutex_);
      if (!closed_) {
        // The task uses this; that is sound only because close(), called by the destructor, waits
        // for queued tasks before the members go.
        thread_->post([this, build = std::move(build), done = std::move(done)]() mutable { done(send(build())); });
        return;
      }
    }
    // Called after the lock is released, so a callback that uses the line again does not block on
    // the mutex.
    done(sdk::ExportResult::failure("Exporter is shutdown"));
  }

  // Must not be called on the line's own thread: it would wait for a task that can start only
  // after it returns.
  template <typename Build>
  sdk::ExportResult send_and_wait(Build build) {
    // The callback shares ownership, because the waiting caller may wake and return while
    // set_value is still finishing on the other thread.
    auto result = std::make_shared<std::promise<sdk::ExportResult>>();
    auto future = result->get_future();
    submit(std::move(build), [result](sdk::ExportResult r) { result->set_value(std::move(r)); });
    return future.get();
  }

  // Refuses further sends, ends the one under way, and returns once the thread holds no send
  // and no `done` any more.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      // The context lives on the stack of send(), which clears the pointer under this same mutex,
      // so the call cannot hit a context that is already gone.
      if (active_ != nullptr) active_->TryCancel();
    }
    if (http_) http_->cancel();
    // On its own thread the marker below could not run until this call returned, so waiting for it
    // would block for good.
    if (thread_->on_executor_thread()) return;
    auto idle = std::make_shared<std::promise<void>>();
    auto future = idle->get_future();
    // Tasks run in order, so the marker runs after all earlier sends. Those still queued end
    // quickly, as the closed and cancelled flags make them fail before sending.
    thread_->post([idle] { idle->set_value(); });
    future.wait();
  }

 private:
  sdk::ExportResult send(const Request& request) {
    if (http_) return http_->post(encode(request, options_.transport));
    grpc::ClientContext context;
    prepare(context, options_);
    {
      std::lock_guard lock(mutex_);
      // The task may have been queued before close() ran. Checking and publishing the context
      // under one lock leaves no gap in which a cancel could miss the call.
      if (closed_) return sdk::ExportResult::failure("Exporter is shutdown");
      active_ = &context;
    }
    typename Messages::Response response;
    const auto status = stub_->Export(&context, request, &response);
    {
      std::lock_guard lock(mutex_);
      active_ = nullptr;
    }
    return grpc_result(status);
  }

  ExporterOptions options_;
  std::unique_ptr<HttpClient> http_;
  std::unique_ptr<typename Messages::Service::Stub> stub_;
  std::mutex mutex_;
  bool closed_ = false;
  grpc::ClientContext* active_ = nullptr;  // the gRPC call under way
  // Last: its thread ends first, before the clients it uses go.
  std::shared_ptr<sdk::Executor> thread_ = sdk::make_thread_executor();
};

class OtlpSpanExporter final : public sdk::SpanExporter {
  // The encoding is left to the line's thread.
  auto request_for(std::vector<sdk::SpanData> batch) const {
    // The closure holds its own reference to the resource, so a later set_resource does not affect
    // a batch that is already queued.
    return [batch = std::move(batch), resource = resource_] { return to_trace_request(batch, *resource); };
  }

 public:
  explicit OtlpSpanExporter(std::unique_ptr<Line<TraceMessages>> line) : line_(std::move(line)) {}

  std::string describe() const override { return "OtlpSpanExporter"; }

  sdk::ExportResult export_spans(std::vector<sdk::SpanData> batch) override {
    // Answers at once after shutdown; a call that slips past this check is still refused by the
    // line.
    if (shut_down_.load()) return sdk::ExportResult::failure("Exporter is shutdown");
    // An empty batch succeeds without a request to the collector.
    if (batch.empty()) return sdk::ExportResult::success();
    return line_->send_and_wait(request_for(std::move(batch)));
  }

  void start_export(std::vector<sdk::SpanData> batch, sdk::ExportCallback done) override {
    if (shut_down_.load()) return done(sdk::ExportResult::failure("Exporter is shutdown"));
    if (batch.empty()) return done(sdk::ExportResult::success());
    line_->submit(request_for(std::move(batch)), std::move(done));
  }

  void shutdown() override {
    shut_down_.store(true);
    line_->close();
  }

  void set_resource(std::shared_ptr<const sdk::Resource> resource) override { resource_ = std::move(resource); }

 private:
  std::shared_ptr<const sdk::Resource> resource_ = sdk::default_resource();
  std::atomic<bool> shut_down_{false};
  std::unique_ptr<Line<TraceMessages>> line_;
};

class OtlpMetricExporter final : public sdk::MetricExporter {
 public:
  explicit OtlpMetricExporter(std::unique_ptr<Line<MetricsMessages>> line) : line_(std::move(line)) {}

  sdk::ExportResult export_metrics(const sdk::ResourceMetrics& metrics) override {
    if (shut_down_.load()) return sdk::ExportResult::failure("Exporter is shutdown");
    // The metrics are only borrowed here, so they are converted before queuing. start_export owns
    // its copy and leaves the conversion to the line's thread.
    return line_->send_and_wait([request = to_metrics_request(metrics)] { return request; });
  }

  void start_export(sdk::ResourceMetrics metrics, sdk::ExportCallback done) override {
    if (shut_down_.load()) return done(sdk::ExportResult::failure("Exporter is shutdown"));
    line_->submit([metrics = std::move(metrics)] { return to_metrics_request(metrics); }, std::move(done));
  }

  sdk::ExportResult shutdown() override {
    shut_down_.store(true);
    line_->close();
    return sdk::ExportResult::success();
  }

 private:
  std::atomic<bool> shut_down_{false};
  std::unique_ptr<Line<MetricsMessages>> line_;
};

// Creates the HTTP client before the options are moved into the line; the client keeps a copy of
// its own. For gRPC the client stays null, which the line takes as its sign to build a stub.
template <typename Messages>
std::expected<std::unique_ptr<Line<Messages>>, std::string> line_for(ExporterOptions options) {
  std::unique_ptr<HttpClient> http;
  if (options.transport != Transport::Grpc) {
    auto client = HttpClient::create(options);
    if (!client) return std::unexpected(std::move(client.error()));
    http = std::move(*client);
  }
  return std::make_unique<Line<Messages>>(std::move(options), std::move(http));
}

}  // namespace

ExporterOptions ExporterOptions::from_env(Signal signal, Transport transport, std::string endpoint) {
  ExporterOptions options;
  options.endpoint = std::move(endpoint);
  options.transport = transport;
  if (auto headers = signal_env(signal, "HEADERS")) options.headers = sdk::parse_key_value_list(*headers);
  // Only the exact word gzip turns compression on; any other value that is set turns it off.
  if (auto compression = signal_env(signal, "COMPRESSION")) options.gzip = sdk::trim(*compression) == "gzip";
  if (auto timeout = signal_env(signal, "TIMEOUT")) {
    uint64_t ms = 0;
    auto text = sdk::trim(*timeout);
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // The number must use up the whole text: "5000" is taken as 5000 ms, while "10s" stops at the
    // s and leaves the default time-out in place.
    if (ec == std::errc() && ptr == text.data() + text.size()) options.timeout = std::chrono::milliseconds(ms);
  }
  return options;
}

std::expected<std::unique_ptr<sdk::SpanExporter>, std::string> make_span_exporter(ExporterOptions options) {
  auto line = line_for<TraceMessages>(std::move(options));
  if (!line) return std::unexpected(std::move(line.error()));
  return std::make_unique<OtlpSpanExporter>(std::move(*line));
}

std::expected<std::unique_ptr<sdk::MetricExporter>, std::string> make_metric_exporter(ExporterOptions options) {
  auto line = line_for<MetricsMessages>(std::move(options));
  if (!line) return std::unexpected(std::move(line.error()));
  return std::make_unique<OtlpMetricExporter>(std::move(*line));
}

}  // namespace telemetry::otlp
