// A scripted RESP server on a loopback port, for what a real server cannot be made to do:
// stay silent, answer late or wrongly, close in the middle. The script runs on a thread of its
// own against the first client that connects. MultiFakeServer serves several clients at once,
// one script and thread per accepted connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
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

// For clients that dial several connections together (say, a cluster node's user and
// management connections): each accepted connection runs its script on a thread of its own.
class MultiFakeServer {
 public:
  // `index` counts accepted connections from 0, in accept order.
  using Script = std::function<void(FakeClient&, size_t index)>;
  // Serves up to `connections` clients, all with `script`. The server waits at most
  // `accept_limit` for each next client.
  MultiFakeServer(size_t connections, Script script, std::chrono::milliseconds accept_limit = std::chrono::seconds(10));
  // One script per connection, in accept order.
  explicit MultiFakeServer(std::vector<FakeServer::Script> scripts,
                           std::chrono::milliseconds accept_limit = std::chrono::seconds(10));
  // Stops accepting, then waits for the scripts of the clients already accepted.
  ~MultiFakeServer();
  MultiFakeServer(const MultiFakeServer&) = delete;
  MultiFakeServer& operator=(const MultiFakeServer&) = delete;

  int port() const { return port_; }
  size_t accepted() const { return accepted_; }
  // Waits until every expected client has connected (or stopped coming) and every script ended.
  void join();
  // Empty when all went well; else one line per fault: clients that never came, scripts that
  // threw ("connection 1: ...").
  std::string error() const;

 private:
  void accept_loop(size_t connections, std::chrono::milliseconds accept_limit);
  void add_error(const std::string& line);

  int listen_fd_ = -1;
  int port_ = 0;
  Script script_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> accepted_{0};
  mutable std::mutex mutex_;
  std::string error_;
  std::vector<std::thread> scripts_;
  std::thread acceptor_;
};

}  // namespace test_support
