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
  // `silent`: accept connections and read, but never answer (a collector that hangs).
  explicit HttpCollector(bool silent = false);
  ~HttpCollector();

  uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;
  // Blocks until at least `n` requests arrived; returns a copy of all.
  std::vector<HttpRequest> wait_for(size_t n);
  // Blocks until a request satisfies `match`.
  HttpRequest wait_for_match(const std::function<bool(const HttpRequest&)>& match);

 private:
  void serve();
  void handle(int fd);

  bool silent_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<HttpRequest> requests_;
  std::vector<int> open_fds_;
  std::thread thread_;
};

class GrpcCollector final : public opentelemetry::proto::collector::trace::v1::TraceService::Service,
                            public opentelemetry::proto::collector::metrics::v1::MetricsService::Service {
 public:
  using TraceRequest = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
  using MetricsRequest = opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;

  GrpcCollector();
  ~GrpcCollector() override;

  int port() const { return port_; }
  std::vector<TraceRequest> wait_for_traces(const std::function<bool(const std::vector<TraceRequest>&)>& done);
  std::vector<MetricsRequest> wait_for_metrics(const std::function<bool(const std::vector<MetricsRequest>&)>& done);

  grpc::Status Export(grpc::ServerContext*, const TraceRequest* request,
                      opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse*) override;
  grpc::Status Export(grpc::ServerContext*, const MetricsRequest* request,
                      opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceResponse*) override;

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<TraceRequest> traces_;
  std::vector<MetricsRequest> metrics_;
};

}  // namespace telemetry_test
