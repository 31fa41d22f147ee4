// A scripted RESP server on a loopback port, for what a real server cannot be made to do:
// stay silent, answer late or wrongly, close in the middle. The script runs on a thread of its
// own against the first client that connects.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

using Command = std::vector<std::string>;

// Complete commands (RESP arrays of bulk strings) at the front of `bytes`; `consumed` is set
// to the bytes they take.
std::vector<Command> parse_commands(std::string_view bytes, size_t* consumed = nullptr);

class FakeClient {
 public:
  explicit FakeClient(int fd) : fd_(fd) {}
  FakeClient(const FakeClient&) = delete;
  FakeClient& operator=(const FakeClient&) = delete;
  ~FakeClient();

  // One read of what the client sent (bytes not yet taken by read_commands come first); empty
  // when the client closed or nothing came within `limit`.
  std::string read_some(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads until `n` complete commands have arrived; fewer when the client closed or `limit` passed.
  std::vector<Command> read_commands(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
  void send(std::string_view bytes);
  // Closes the socket (the client sees the end of the stream).
  void close();
  // Reads and discards until the client closes its end; false when `limit` passed first.
  bool wait_for_close(std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool closed() const { return fd_ < 0; }

 private:
  bool read_more(std::chrono::milliseconds limit);
  int fd_;
  std::string pending_;
  bool peer_closed_ = false;
};

class FakeServer {
 public:
  using Script = std::function<void(FakeClient&)>;
  explicit FakeServer(Script script);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  // Waits for the script to finish.
  void join();
  // Set when no client connected in time or the script threw.
  const std::string& error() const { return error_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::string error_;
  std::thread thread_;
};

}  // namespace test_support
