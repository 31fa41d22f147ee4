// Helpers for the connection-opening tests: run a coroutine to the end on a fresh io_context,
// count open file descriptors, and a listener that accepts and never answers.
#pragma once

#include <dirent.h>

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace open_test {

namespace asio = boost::asio;

template <class T>
T run_co(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
      [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline void run_co(asio::awaitable<void> aw) {
  asio::io_context io;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

inline int open_fd_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Accepts connections on 127.0.0.1 and keeps them open without ever writing; with
// `close_after_first_read` it closes each connection once the client has sent something.
class SilentListener {
 public:
  explicit SilentListener(bool close_after_first_read = false)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
        close_after_read_(close_after_first_read) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentListener() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      auto buf = std::make_shared<std::array<char, 4096>>();
      sock->async_read_some(asio::buffer(*buf), [this, sock, buf](boost::system::error_code, size_t) {
        if (close_after_read_) {
          sock->close();
        } else {
          held_.push_back(sock);
        }
      });
      accept();
    });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  bool close_after_read_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> held_;
  std::thread thread_;
};

}  // namespace open_test
