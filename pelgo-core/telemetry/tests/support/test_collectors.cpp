/*
 * Accepts exporter traffic on loopback and keeps it for tests to inspect. HttpCollector runs one
 * thread that polls the listening socket and its clients and reads one request per connection;
 * GrpcCollector is called by the gRPC server, and both its Export overloads go through receive().
 * Both store the request under mutex_ and wake the waiters before any delayed answer, so a test
 * can see a request whose sender is still waiting. The wait functions return copies, taken under
 * the same mutex.
 */
#include "test_collectors.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace telemetry_test {

HttpCollector::HttpCollector(bool silent) : silent_(silent) { start(); }

HttpCollector::HttpCollector(std::chrono::milliseconds answer_after) : answer_after_(answer_after) { start(); }

void HttpCollector::start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("cannot listen on loopback");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since serve() needs listen_fd_; a client connecting before the first poll waits
  // in the listen backlog.
  thread_ = std::thread([this] { serve(); });
}

HttpCollector::~HttpCollector() {
  stop_ = true;
  // serve() uses listen_fd_ until it returns, so the join has to precede the close.
  thread_.join();
  ::close(listen_fd_);
}

std::string HttpCollector::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpCollector::serve() {
  std::vector<int> clients;
  while (!stop_) {
    // Slot 0 is the listening socket and clients follow from 1. The set is rebuilt each round, so
    // a client accepted below is first polled in the next one.
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
    for (int c : clients) fds.push_back({c, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        clients.push_back(c);
        std::lock_guard lock(mutex_);
        ++connections_;
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      int c = fds[i].fd;
      // Silent mode drains the bytes but keeps the connection open until the peer closes it, a
      // read fails or the collector stops.
      if (silent_) {
        char sink[4096];
        if (::read(c, sink, sizeof sink) <= 0) {
          ::close(c);
          std::erase(clients, c);
        }
        continue;
      }
      handle(c);
      // handle() has closed c on every path; keeping the number would poll a closed or reused
      // descriptor.
      std::erase(clients, c);
    }
  }
  for (int c : clients) ::close(c);
}

void HttpCollector::handle(int fd) {
  std::string data;
  char buf[8192];
  size_t header_end = std::string::npos;
  size_t content_length = 0;
  for (;;) {
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::string lower;
        for (char ch : data.substr(0, header_end)) lower.push_back(static_cast<char>(std::tolower(ch)));
        auto pos = lower.find("content-length:");
        if (pos != std::string::npos) content_length = std::stoul(lower.substr(pos + 15));
      }
    }
    // Complete once head, blank line and body are in: with header_end 100 and a length of 50, that
    // takes 154 bytes. Without a length header the body counts as empty.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  HttpRequest request;
  const auto head = data.substr(0, header_end);
  auto first_space = head.find(' ');
  // For "POST /v1/traces HTTP/1.1" the spaces are at 4 and 15, so this takes 10 characters from 5.
  request.target = head.substr(first_space + 1, head.find(' ', first_space + 1) - first_space - 1);
  std::string lower;
  for (char ch : head) lower.push_back(static_cast<char>(std::tolower(ch)));
  if (auto pos = lower.find("content-type:"); pos != std::string::npos) {
    // lower has the same offsets as head, so the value is cut from head with its case intact. If
    // this is the last header, end is npos and substr() stops at the end of head.
    auto end = head.find("\r\n", pos);
    request.content_type = head.substr(pos + 13, end - pos - 13);
    while (!request.content_type.empty() && request.content_type.front() == ' ') request.content_type.erase(0, 1);
  }
  request.body = data.substr(header_end + 4, content_length);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  cv_.notify_all();
  const auto answer_at = std::chrono::steady_clock::now() + answer_after_;
  // Sleeps in short slices so that the destructor need not sit out the whole delay.
  while (!stop_ && std::chrono::steady_clock::now() < answer_at)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  static constexpr std::string_view REPLY =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, REPLY.data(), REPLY.size());
  ::close(fd);
}

size_t HttpCollector::requests() {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

size_t HttpCollector::connections() {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<HttpRequest> HttpCollector::wait_for(size_t n) {
  std::unique_lock lock(mutex_);
  // The outcome of the 20-second wait is not passed on: after a timeout the copy holds fewer than
  // n requests.
  wait_until(lock, cv_, [&] { return requests_.size() >= n; });
  return requests_;
}

HttpRequest HttpCollector::wait_for_match(const std::function<bool(const HttpRequest&)>& match) {
  std::unique_lock lock(mutex_);
  HttpRequest found;
  // match runs with mutex_ held, so it must not call back into this collector's locking methods.
  // On a timeout found stays empty.
  wait_until(lock, cv_, [&] {
    for (const auto& r : requests_)
      if (match(r)) {
        found = r;
        return true;
      }
    return false;
  });
  return found;
}

GrpcCollector::GrpcCollector(std::chrono::milliseconds answer_after) : answer_after_(answer_after) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  // Both bases derive from grpc::Service, so the cast has to say which one to register.
  builder.RegisterService(static_cast<opentelemetry::proto::collector::trace::v1::TraceService::Service*>(this));
  builder.RegisterService(static_cast<opentelemetry::proto::collector::metrics::v1::MetricsService::Service*>(this));
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("cannot start the gRPC collector");
}

// Calls still running after a second are cancelled, which ends the wait in receive().
GrpcCollector::~GrpcCollector() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1)); }

template <typename Request>
grpc::Status GrpcCollector::receive(std::vector<Request>& into, const Request& request, grpc::ServerContext* context) {
  {
    std::lock_guard lock(mutex_);
    into.push_back(request);
  }
  cv_.notify_all();
  const auto answer_at = std::chrono::steady_clock::now() + answer_after_;
  while (!context->IsCancelled() && std::chrono::steady_clock::now() < answer_at)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return grpc::Status::OK;
}

grpc::Status GrpcCollector::Export(grpc::ServerContext* context, const TraceRequest* request,
                                   opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse*) {
  return receive(traces_, *request, context);
}

grpc::Status GrpcCollector::Export(grpc::ServerContext* context, const MetricsRequest* request,
                                   opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceResponse*) {
  return receive(metrics_, *request, context);
}

size_t GrpcCollector::trace_calls() {
  std::lock_guard lock(mutex_);
  return traces_.size();
}

size_t GrpcCollector::metrics_calls() {
  std::lock_guard lock(mutex_);
  return metrics_.size();
}

std::vector<GrpcCollector::TraceRequest> GrpcCollector::wait_for_traces(
    const std::function<bool(const std::vector<TraceRequest>&)>& done) {
  std::unique_lock lock(mutex_);
  wait_until(lock, cv_, [&] { return done(traces_); });
  return traces_;
}

std::vector<GrpcCollector::MetricsRequest> GrpcCollector::wait_for_metrics(
    const std::function<bool(const std::vector<MetricsRequest>&)>& done) {
  std::unique_lock lock(mutex_);
  wait_until(lock, cv_, [&] { return done(metrics_); });
  return metrics_;
}

}  // namespace telemetry_test
