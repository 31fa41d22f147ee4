// Helpers for the connection tests: run one coroutine to completion, a listener that accepts
// and never answers, and the process's open descriptor count.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace conn_test {

// Runs the coroutine on a private io_context, so run() returns once it and any work it started
// there have finished. On failure the handler still gets a default-constructed T, so the value is
// stored only when no exception came with it.
template <class T>
T run_co(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr err;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

inline void run_co(boost::asio::awaitable<void> a) {
  boost::asio::io_context io;
  std::exception_ptr err;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) { err = e; });
  io.run();
  if (err) std::rethrow_exception(err);
}

// Accepts on a loopback port and never writes; optionally closes each connection after its
// first read.
class SilentListener {
 public:
  explicit SilentListener(bool close_after_first_read = false) : close_after_first_read_(close_after_first_read) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("bind/listen");
    // The port was left at zero, so the kernel picked a free one at bind; it has to be read back.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because serve() reads fd_ at once.
    thread_ = std::thread([this] { serve(); });
  }
  // The join comes before the closes because clients_ has no lock and the serving thread may still
  // be polling these descriptors.
  ~SilentListener() {
    stop_ = true;
    thread_.join();
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      // Rebuilt on each pass with the listener at index 0, so clients start at 1.
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : clients_) fds.push_back({c, POLLIN, 0});
      // The 20 ms limit bounds how long the destructor waits for stop_ to be noticed; time-outs
      // and errors both go round again.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) clients_.push_back(c);
      }
      // Walks the snapshot, so erasing from clients_ does not disturb the loop. A client accepted
      // in this pass is first read in the next one.
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || close_after_first_read_) {
          ::close(fds[i].fd);
          std::erase(clients_, fds[i].fd);
        }
      }
    }
  }

  bool close_after_first_read_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> clients_;  // touched by the serving thread only until it is joined
  std::thread thread_;
};

// The count includes the descriptor the directory iterator itself holds open, so compare two calls
// rather than reading one as exact.
inline int open_fd_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace conn_test
