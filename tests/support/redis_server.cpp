#include "redis_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fmt/core.h>

namespace test_support {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Length of one complete reply at `pos`, or npos when more bytes are needed.
size_t scan_reply(const std::string& b, size_t pos) {
  if (pos >= b.size()) return std::string::npos;
  size_t eol = b.find("\r\n", pos);
  if (eol == std::string::npos) return std::string::npos;
  char t = b[pos];
  std::string head = b.substr(pos + 1, eol - pos - 1);
  size_t after = eol + 2;
  switch (t) {
    case '$':
    case '=':
    case '!': {
      long n = std::stol(head);
      if (n < 0) return after - pos;
      if (b.size() < after + n + 2) return std::string::npos;
      return after + n + 2 - pos;
    }
    case '*':
    case '~':
    case '>':
    case '%':
    case '|': {
      long n = std::stol(head);
      if (n < 0) return after - pos;
      if (t == '%' || t == '|') n *= 2;
      size_t cur = after;
      for (long i = 0; i < n; i++) {
        size_t len = scan_reply(b, cur);
        if (len == std::string::npos) return std::string::npos;
        cur += len;
      }
      if (t == '|') {
        size_t len = scan_reply(b, cur);
        if (len == std::string::npos) return std::string::npos;
        cur += len;
      }
      return cur - pos;
    }
    default:
      return after - pos;
  }
}

}  // namespace

bool has_complete_reply(const std::string& buf) { return scan_reply(buf, 0) != std::string::npos; }

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string make_temp_dir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) fail("mkdtemp");
  return tmpl;
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

RedisServer::RedisServer(ServerOptions opts) {
  dir_ = make_temp_dir("pelgo-redis");
  // A port picked by free_port can be taken by a parallel test before the server binds it:
  // try a few fresh ports before giving up.
  for (int attempt = 0;; attempt++) {
    try {
      start(opts);
      return;
    } catch (const std::exception&) {
      stop();
      if (attempt == 4) {
        remove_tree(dir_);
        throw;
      }
    }
  }
}

void RedisServer::start(const ServerOptions& opts) {
  std::vector<std::string> args = {"redis-server", "--save", "", "--appendonly", "no", "--dir", dir_,
                                   "--bind", "127.0.0.1", "--logfile", dir_ + "/redis.log", "--daemonize", "no"};
  if (opts.tcp) {
    port_ = free_port();
    args.insert(args.end(), {"--port", std::to_string(port_)});
  } else {
    args.insert(args.end(), {"--port", "0"});
  }
  if (opts.unix_socket) {
    socket_path_ = dir_ + "/redis.sock";
    args.insert(args.end(), {"--unixsocket", socket_path_, "--unixsocketperm", "700"});
  }
  args.insert(args.end(), opts.extra_args.begin(), opts.extra_args.end());

  pid_ = ::fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The server must not outlive a test that crashes, nor hold the test runner's output
    // pipes open. (The death signal follows the forking thread: start servers from a thread
    // that lives as long as they should.)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = ::open("/dev/null", O_RDWR);
    int err = ::open((dir_ + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(err >= 0 ? err : devnull, 2);
    }
    ::execvp("redis-server", argv.data());
    ::_exit(127);
  }
  wait_ready(std::chrono::seconds(10));
}

RedisServer::~RedisServer() {
  stop();
  remove_tree(dir_);
}

void RedisServer::wait_ready(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("redis-server exited during start-up; see " + dir_ + "/redis.log");
    }
    try {
      auto c = port_ ? RawConnection::tcp(host_, port_) : RawConnection::unix_socket(socket_path_);
      // A server with requirepass answers NOAUTH: it is up all the same.
      std::string reply = c.command({"PING"});
      if (reply.rfind("+PONG", 0) == 0 || reply.rfind("-NOAUTH", 0) == 0) return;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("redis-server did not answer PING in time");
}

void RedisServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);  // a test may have paused it
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 250; i++) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill_hard();
}

void RedisServer::kill_hard() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

RawConnection RawConnection::tcp(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    fail("connect");
  }
  return RawConnection(fd);
}

RawConnection RawConnection::unix_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    fail("connect");
  }
  return RawConnection(fd);
}

RawConnection::RawConnection(RawConnection&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConnection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("send");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string RawConnection::read_until(bool (*done)(const std::string&), std::chrono::milliseconds limit) {
  std::string buf;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char tmp[16384];
  while (!done(buf)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("read timed out");
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("connection closed while reading");
    buf.append(tmp, static_cast<size_t>(n));
  }
  return buf;
}

std::string RawConnection::command(const std::vector<std::string>& args) {
  std::string out = fmt::format("*{}\r\n", args.size());
  for (const auto& a : args) out += fmt::format("${}\r\n{}\r\n", a.size(), a);
  write_all(out);
  return read_until(has_complete_reply, std::chrono::seconds(5));
}

}  // namespace test_support
