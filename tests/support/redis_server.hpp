// Real redis-server processes for tests: started on a free 127.0.0.1 port or a Unix socket
// in a private temporary directory, stopped by pid when the handle goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace test_support {

struct ServerOptions {
  bool tcp = true;
  bool unix_socket = false;
  std::vector<std::string> extra_args;  // appended to the command line as given
};

class RedisServer {
 public:
  explicit RedisServer(ServerOptions opts = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  const std::string& host() const { return host_; }
  const std::string& socket_path() const { return socket_path_; }
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

  void stop();
  void kill_hard();

 private:
  void start(const ServerOptions& opts);
  void wait_ready(std::chrono::milliseconds limit);

  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string socket_path_;
  std::string dir_;
  pid_t pid_ = -1;
};

// A free loopback port (bound to 0 and released; good enough for tests).
int free_port();
std::string make_temp_dir(const std::string& prefix);
void remove_tree(const std::string& path);

// A small blocking client over a raw socket, for tests that check bytes on the wire.
class RawConnection {
 public:
  static RawConnection tcp(const std::string& host, int port);
  static RawConnection unix_socket(const std::string& path);
  RawConnection(RawConnection&& o) noexcept;
  ~RawConnection();

  void write_all(std::string_view bytes);
  // Reads until `done(buffer)` holds or the deadline passes; returns what was read.
  std::string read_until(bool (*done)(const std::string&), std::chrono::milliseconds limit);
  // Sends a command as a RESP array of bulk strings and reads one complete reply.
  std::string command(const std::vector<std::string>& args);
  int fd() const { return fd_; }

 private:
  explicit RawConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// True when `buf` holds at least one complete RESP reply (a minimal scanner for tests).
bool has_complete_reply(const std::string& buf);

}  // namespace test_support
