// Real redis-server processes for tests: started on a free 127.0.0.1 port or a Unix socket
// in a private temporary directory, stopped by pid when the handle goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace test_support {

class TlsCerts;

// A small blocking client over a raw socket, for tests that check bytes on the wire.
class RawConnection {
 public:
  static RawConnection tcp(const std::string& host, int port);
  static RawConnection unix_socket(const std::string& path);
  // TLS, with the server's chain checked against `ca_file`. With `verify_name` (a host name or
  // an IP address) the certificate must also name it; without, any name is accepted, since
  // the fixtures dial by address whatever the certificate names.
  static RawConnection tls(const std::string& host, int port, const std::string& ca_file,
                           const std::string& verify_name = "");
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
  // One read of what is there (waiting at most `limit`); 0 when nothing came, -1 at the end.
  long read_some(char* buf, size_t size, std::chrono::milliseconds limit);
  int fd_ = -1;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
};

struct ServerOptions {
  bool tcp = true;
  bool unix_socket = false;
  std::vector<std::string> extra_args;  // appended to the command line as given
  // A fixed TCP port, tried once. 0 picks a free one, and a fresh one again if another process
  // takes it first.
  int port = 0;
  // A fixed working directory, left in place at the end. Empty makes a private temporary one
  // that goes with the handle.
  std::string dir{};
  // Serve TLS only, on the TCP port, with these certificates (no plain port is open; the
  // readiness check speaks TLS). Clients need no certificate.
  const TlsCerts* tls = nullptr;
  bool tls_dns_only_cert = false;  // present the certificate that names only "localhost"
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
  bool tls() const { return !tls_ca_file_.empty(); }
  const std::string& tls_ca_file() const { return tls_ca_file_; }
  // Whether the process is still there (an exited one is reaped).
  bool running();
  bool paused() const { return paused_; }

  // SIGTERM, and SIGKILL when it has not exited after 5 s.
  void stop();
  void kill_hard();
  // Starts the server again on the same port, in the same directory, with the same command
  // line (a cluster node rejoins from its nodes file). A running server is stopped first.
  void restart();
  // SIGSTOP; returns once the process is stopped. Connections stay open and go unanswered.
  void pause();
  // SIGCONT; what clients sent meanwhile is then served.
  void resume();
  // Stops several servers at once: every one gets SIGTERM first, so their shutdowns overlap.
  static void stop_all(const std::vector<RedisServer*>& servers);

  // A fresh connection the way the server listens (TLS, TCP or its Unix socket).
  RawConnection connect() const;

 private:
  std::vector<std::string> command_line(const ServerOptions& opts) const;
  void launch();
  void wait_ready(std::chrono::milliseconds limit);
  void signal_stop();
  std::string log_tail() const;

  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string socket_path_;
  std::string dir_;
  bool owns_dir_ = true;
  std::string tls_ca_file_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  bool paused_ = false;
};

// A free loopback port that no other test process of this machine was given while it runs.
int free_port();
std::string make_temp_dir(const std::string& prefix);
void remove_tree(const std::string& path);

// Starts `argv` (found on PATH) with standard input from /dev/null and standard output and
// error appended to the given files (empty: /dev/null). The child is killed when the thread
// that started it ends.
pid_t spawn_process(const std::vector<std::string>& argv, const std::string& stdout_file,
                    const std::string& stderr_file);
// The exit status of `pid` once it has exited, or nothing when `limit` passed first.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit);

// Polls `pred` every few milliseconds until it holds (true) or `limit` passes (false). A
// predicate that throws (say, a node that is still restarting) counts as not yet.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit);

// One RESP reply as a tree, for tests and fixtures that look inside replies.
struct RawReply {
  char type = 0;                // the type byte: '+', '-', ':', '$', '*', '%', '_', ...
  bool null = false;            // "$-1", "*-1" and '_'
  std::string text;             // a simple line, a number or a bulk payload
  std::vector<RawReply> items;  // elements of an aggregate (a map's keys and values in turn)
};

// True when `buf` holds at least one complete RESP reply (a minimal scanner for tests).
bool has_complete_reply(const std::string& buf);
// The first reply in `bytes`; throws std::runtime_error when it is incomplete or malformed.
RawReply parse_reply(const std::string& bytes);

}  // namespace test_support
