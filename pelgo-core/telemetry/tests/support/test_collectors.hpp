#pragma once

// Loopback collectors for the exporter tests: a minimal HTTP/1.1 server and a gRPC
// server for the two OTLP services, both recording what they receive.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "otlp/metrics_service.grpc.pb.h"
#include "otlp/trace_service.grpc.pb.h"

namespace telemetry_test {

// Waits on `cv` until `ready()` holds; the bound only keeps a broken test from hanging.
template <typename Ready>
bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ready ready) {
  return cv.wait_for(lock, std::chrono::seconds(20), ready);
}

struct HttpRequest {
  std::string target;
  std::string content_type;
  std::string body;
};

class HttpCollector {
 public:
  // `silent`: accept connections and read, but never answer (a collector that hangs). Since it
  // never speaks, it hangs a gRPC client just the same.
  explicit HttpCollector(bool silent = false);
  // Answers each request only `answer_after` after it arrived (a slow collector).
  explicit HttpCollector(std::chrono::milliseconds answer_after);
  ~HttpCollector();

  uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;
  // Blocks until at least `n` requests arrived; returns a copy of all.
  std::vector<HttpRequest> wait_for(size_t n);
  // Blocks until a request satisfies `match`.
  HttpRequest wait_for_match(const std::function<bool(const HttpRequest&)>& match);
  // What arrived so far, without waiting: requests read whole, and connections accepted.
  size_t requests();
  size_t connections();

 private:
  void start();
  void serve();
  void handle(int fd);

  bool silent_ = false;
  std::chrono::milliseconds answer_after_{0};
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<HttpRequest> requests_;
  size_t connections_ = 0;
  std::thread thread_;
};

class GrpcCollector final : public opentelemetry::proto::collector::trace::v1::TraceService::Service,
                            public opentelemetry::proto::collector::metrics::v1::MetricsService::Service {
 public:
  using TraceRequest = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
  using MetricsRequest = opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;

  // Answers each call only `answer_after` after it arrived (a slow collector).
  explicit GrpcCollector(std::chrono::milliseconds answer_after = std::chrono::milliseconds(0));
  ~GrpcCollector() override;

  int port() const { return port_; }
  std::vector<TraceRequest> wait_for_traces(const std::function<bool(const std::vector<TraceRequest>&)>& done);
  std::vector<MetricsRequest> wait_for_metrics(const std::function<bool(const std::vector<MetricsRequest>&)>& done);
  // Calls that arrived so far, without waiting.
  size_t trace_calls();
  size_t metrics_calls();

  grpc::Status Export(grpc::ServerContext*, const TraceRequest* request,
                      opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse*) override;
  grpc::Status Export(grpc::ServerContext*, const MetricsRequest* request,
                      opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceResponse*) override;

 private:
  // Keeps the request, then answers once `answer_after_` has passed.
  template <typename Request>
  grpc::Status receive(std::vector<Request>& into, const Request& request, grpc::ServerContext* context);

  std::chrono::milliseconds answer_after_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<TraceRequest> traces_;
  std::vector<MetricsRequest> metrics_;
};

}  // namespace telemetry_test
