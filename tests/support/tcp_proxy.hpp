// A loopback TCP proxy in front of one server, for tests that cut a connection in the middle of
// a reply. Every accepted connection is forwarded both ways to the target by one thread; on
// request, the connections open at that moment are closed (both sides) once each has carried a
// given number of further bytes from the server to the client.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>

namespace test_support {

class TcpProxy {
 public:
  // Listens on a free 127.0.0.1 port; connections accepted before a target is set are closed.
  TcpProxy();
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  void set_target(int port);
  // Every connection open now closes once it has carried `bytes` more from the server (0: at
  // once; none: no longer). Connections accepted later are left alone. Returns once the proxy
  // has taken it up.
  void cut_open_after(std::optional<size_t> bytes);
  // Connections accepted, and closed by a cut, so far.
  size_t accepted() const { return accepted_; }
  size_t cuts() const { return cuts_; }

 private:
  void run();
  void wake();

  int listen_fd_ = -1;
  int port_ = 0;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<int> target_port_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> cuts_{0};
  std::mutex mutex_;
  std::optional<std::optional<size_t>> pending_cut_;  // taken up by the proxy thread
  std::atomic<unsigned> cut_requests_{0};
  std::atomic<unsigned> cut_requests_done_{0};
  std::thread thread_;
};

}  // namespace test_support
