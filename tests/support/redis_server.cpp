/*
 * Runs redis-server processes for tests and talks to them over plain TCP, Unix or TLS sockets,
 * with a small RESP parser to tell when a reply is complete. A RedisServer builds its command line
 * once its port and directory are known, spawns the process and pings it until it answers; stop,
 * restart, pause and resume then act on the stored pid. That pid is positive just while a child is
 * still to be reaped, and the methods rely on this before they signal it. A RawConnection owns its
 * socket and TLS state, sends a command and gathers bytes until the parser finds one whole reply.
 * Port locks and start-up retries let several test processes run side by side.
 */
#include "redis_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/core.h>

#include "tls_certs.hpp"

namespace test_support {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Parses one complete reply at `pos` into `out` (when given); returns its length, or npos when
// more bytes are needed.
size_t parse_at(const std::string& b, size_t pos, RawReply* out) {
  // Also the answer for an empty buffer, which read_until tests before its first read.
  if (pos >= b.size()) return std::string::npos;
  size_t eol = b.find("\r\n", pos);
  if (eol == std::string::npos) return std::string::npos;
  char t = b[pos];
  std::string head = b.substr(pos + 1, eol - pos - 1);
  size_t after = eol + 2;
  if (out) out->type = t;
  switch (t) {
    case '$':
    case '=':
    case '!': {
      long n = std::stol(head);
      if (n < 0) {
        if (out) out->null = true;
        return after - pos;
      }
      // The payload is followed by its own CRLF. For "$3", CRLF, "foo", CRLF at 0, `after` is 4,
      // so 4 + 3 + 2 = 9 bytes are needed, and 9 is the length returned. The payload is taken by
      // count and may itself contain CRLF.
      if (b.size() < after + n + 2) return std::string::npos;
      if (out) out->text = b.substr(after, static_cast<size_t>(n));
      return after + n + 2 - pos;
    }
    case '*':
    case '~':
    case '>':
    case '%':
    case '|': {
      long n = std::stol(head);
      if (n < 0) {
        if (out) out->null = true;
        return after - pos;
      }
      // Maps and attributes count pairs, while the loop counts values: "%2" is followed by 4. A
      // map's keys and values end up alternating in `items`.
      if (t == '%' || t == '|') n *= 2;
      size_t cur = after;
      for (long i = 0; i < n; i++) {
        RawReply item;
        // An attribute's own pairs are skipped: the reply is the value that follows them.
        RawReply* into = out && t != '|' ? &item : nullptr;
        size_t len = parse_at(b, cur, into);
        // One incomplete element makes the whole reply incomplete. `out` may be partly filled by
        // then, so it has no meaning unless a length is returned.
        if (len == std::string::npos) return std::string::npos;
        if (into) out->items.push_back(std::move(item));
        cur += len;
      }
      if (t == '|') {
        // Clears the '|' type set above before the real reply is parsed into the same object. The
        // returned length covers both the attribute and that reply.
        if (out) *out = RawReply{};
        size_t len = parse_at(b, cur, out);
        if (len == std::string::npos) return std::string::npos;
        cur += len;
      }
      return cur - pos;
    }
    case '_':
      if (out) out->null = true;
      return after - pos;
    default:
      // One-line replies keep what follows the type byte: ":42" gives type ':' and text "42", and
      // an error keeps its message.
      if (out) out->text = head;
      return after - pos;
  }
}

// OpenSSL writes to the socket without MSG_NOSIGNAL: a peer that has gone must give an error,
// not a SIGPIPE that ends the test process.
class NoSigpipe {
 public:
  // The mask is that of the calling thread, so the guard must live on the thread that makes the
  // OpenSSL call, for as long as the call lasts.
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() {
    timespec zero{0, 0};
    // A SIGPIPE raised meanwhile is still pending and would be delivered as soon as the old mask
    // returns, so it is taken off first. The zero timeout makes this a poll that ends when none is
    // left.
    while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
};

std::string tail_of_file(const std::string& path, size_t lines) {
  std::ifstream in(path);
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) all.push_back(line);
  std::string out;
  // With 8 lines in the file and 5 wanted, it starts at index 3; a shorter file is returned whole,
  // since the unsigned subtraction would wrap. A file that cannot be opened gives an empty string.
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); i++) out += all[i] + "\n";
  return out;
}

}  // namespace

// Parses from the start of the buffer on each call. A malformed length makes std::stol throw,
// which ends read_until at once instead of leaving it to wait out its limit.
bool has_complete_reply(const std::string& buf) { return parse_at(buf, 0, nullptr) != std::string::npos; }

// Reads the first reply in `bytes` and ignores what follows it. Truncated input and a malformed
// length both end in the same runtime_error, with at most 200 bytes quoted.
RawReply parse_reply(const std::string& bytes) {
  RawReply out;
  size_t len = std::string::npos;
  try {
    len = parse_at(bytes, 0, &out);
  } catch (const std::logic_error&) {  // std::stol on a bad length
  }
  if (len == std::string::npos) throw std::runtime_error("not one complete reply: " + bytes.substr(0, 200));
  return out;
}

namespace {

int kernel_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads the choice back. The socket is closed
  // before the port is returned, so another process may bind it in between; claim_port and the
  // start-up retries deal with that.
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Holds a lock on a file named after the port for the rest of the process, so that test
// processes running at once never hand out the same port, also while one of them has stopped
// its server to restart it on that port.
bool claim_port(int port) {
  static const std::string dir = (std::filesystem::temp_directory_path() / "pelgo-test-ports").string();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // O_CLOEXEC keeps the servers spawned later from inheriting the descriptor: a flock lasts until
  // every copy is closed, and a server would hold it as long as it ran.
  int fd = ::open(fmt::format("{}/{}", dir, port).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;                               // no lock directory: fall back to the kernel's choice alone
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // the descriptor stays open on purpose
  ::close(fd);
  // Reached too when this very process claimed the port earlier, because flock locks conflict
  // between separate opens of a file even within one process.
  return false;
}

}  // namespace

// Tries up to 101 ports; the last is returned even without a lock, so the call cannot loop
// forever. Each claimed port costs one descriptor until the process ends.
int free_port() {
  for (int attempt = 0;; attempt++) {
    int port = kernel_free_port();
    if (claim_port(port) || attempt == 100) return port;
  }
}

std::string make_temp_dir(const std::string& prefix) {
  // mkdtemp replaces the X's in this string and creates the directory, so the string must be
  // writable and is then the result. Removing the directory is left to the caller.
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) fail("mkdtemp");
  return tmpl;
}

void remove_tree(const std::string& path) {
  // With an error_code, a failed removal does not throw, which matters because the RedisServer
  // destructor calls this.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

pid_t spawn_process(const std::vector<std::string>& argv, const std::string& stdout_file,
                    const std::string& stderr_file) {
  // execvp wants writable, null-terminated pointers. They are prepared before the fork so that the
  // child, which may come from a process with several threads, need not allocate memory. `args`
  // must not change once its pointers are taken.
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // The child must not outlive a test that crashes, nor hold the test runner's output pipes
    // open. (The death signal follows the forking thread: start children from a thread that
    // lives as long as they should.)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = ::open("/dev/null", O_RDWR);
    auto open_out = [&](const std::string& path) {
      int fd = path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      // An empty path, or a file that cannot be opened, sends the stream to /dev/null.
      return fd >= 0 ? fd : devnull;
    };
    int out = open_out(stdout_file);
    int err = open_out(stderr_file);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
    }
    ::execvp(cargs[0], cargs.data());
    ::_exit(127);
  }
  // The parent returns without knowing whether the program could be executed; if not, the child
  // exits with 127 and the caller learns it from waitpid.
  return pid;
}

// Returns the raw wait status, to be read with WIFEXITED and the like. A returned status also
// means the child has been reaped, so its pid must not be used again. Even a zero limit makes one
// check.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Calls `pred` at least once and treats an exception as "not yet". The deadline is looked at
// between calls, so a slow predicate can overrun it.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    try {
      if (pred()) return true;
    } catch (const std::exception&) {
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Works out directory, port and socket path first, since command_line reads them from the members.
RedisServer::RedisServer(ServerOptions opts) : owns_dir_(opts.dir.empty()) {
  dir_ = owns_dir_ ? make_temp_dir("pelgo-redis") : opts.dir;
  if (opts.tls) tls_ca_file_ = opts.tls->ca_cert();
  if (opts.unix_socket) socket_path_ = dir_ + "/redis.sock";
  // A port picked by free_port can be taken by a parallel test before the server binds it:
  // try a few fresh ports before giving up.
  for (int attempt = 0;; attempt++) {
    // Port 0 stands for "no TCP", and connect relies on that to choose the Unix socket.
    port_ = !opts.tcp ? 0 : opts.port ? opts.port : free_port();
    args_ = command_line(opts);
    try {
      launch();
      return;
    } catch (const std::exception&) {
      // A failed launch may leave a process that runs but never answered; it must go before the
      // next attempt uses the same directory.
      stop();
      // A port fixed by the caller is not replaced, so that case fails on the first attempt;
      // otherwise the fifth is the last. The directory is removed here because the destructor does
      // not run after a throwing constructor.
      if (opts.port || attempt == 4) {
        if (owns_dir_) remove_tree(dir_);
        throw;
      }
    }
  }
}

std::vector<std::string> RedisServer::command_line(const ServerOptions& opts) const {
  // `--daemonize no` keeps the server in the spawned process; otherwise the pid stored at launch
  // would not be the server's, and signals and waits would miss it.
  std::vector<std::string> args = {
      "redis-server", "--save",    "",          "--appendonly",      "no",          "--dir", dir_,
      "--bind",       "127.0.0.1", "--logfile", dir_ + "/redis.log", "--daemonize", "no"};
  if (opts.tcp && opts.tls) {
    args.insert(args.end(), {"--port", "0"});
    auto tls = tls_server_args(*opts.tls, port_, false, opts.tls_dns_only_cert);
    args.insert(args.end(), tls.begin(), tls.end());
  } else if (opts.tcp) {
    args.insert(args.end(), {"--port", std::to_string(port_)});
  } else {
    args.insert(args.end(), {"--port", "0"});
  }
  if (opts.unix_socket) args.insert(args.end(), {"--unixsocket", socket_path_, "--unixsocketperm", "700"});
  args.insert(args.end(), opts.extra_args.begin(), opts.extra_args.end());
  return args;
}

void RedisServer::launch() {
  // pid_ is set before the wait, so a caller that catches a start-up failure can still stop the
  // process. restart comes here with the same args_, hence the same port and directory.
  pid_ = spawn_process(args_, "", dir_ + "/stderr.log");
  paused_ = false;
  wait_ready(std::chrono::seconds(10));
}

RedisServer::~RedisServer() {
  stop();
  if (owns_dir_) remove_tree(dir_);
}

std::string RedisServer::log_tail() const { return tail_of_file(dir_ + "/redis.log", 5); }

void RedisServer::wait_ready(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked on every round so that a server that exits early, for example because its port is in
    // use, is reported at once with its log rather than after the full limit.
    if (!running()) throw std::runtime_error("redis-server exited during start-up; the end of its log:\n" + log_tail());
    try {
      // A server with requirepass answers NOAUTH: it is up all the same.
      std::string reply = connect().command({"PING"});
      // Other replies, such as LOADING, count as not ready and lead to another try, as do refused
      // connections.
      if (reply.rfind("+PONG", 0) == 0 || reply.rfind("-NOAUTH", 0) == 0) return;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("redis-server did not answer PING in time");
}

bool RedisServer::running() {
  if (pid_ <= 0) return false;
  // Reaps the server if it has ended and forgets the pid, which the system may give to another
  // process. Without WUNTRACED a stopped child is not reported, so a paused server still counts as
  // running.
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    paused_ = false;
  }
  return pid_ > 0;
}

// TCP is preferred when the server has both; the Unix socket is used when port_ is 0.
RawConnection RedisServer::connect() const {
  if (port_ && tls()) return RawConnection::tls(host_, port_, tls_ca_file_);
  if (port_) return RawConnection::tcp(host_, port_);
  return RawConnection::unix_socket(socket_path_);
}

// Just asks the server to end: pid_ stays set so that stop_all can wait for the exit and reap it.
void RedisServer::signal_stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);  // a test may have paused it
  ::kill(pid_, SIGTERM);
  paused_ = false;
}

void RedisServer::stop() { stop_all({this}); }

void RedisServer::stop_all(const std::vector<RedisServer*>& servers) {
  for (auto* s : servers) s->signal_stop();
  // One deadline for all of them: if the first server takes 3 s to exit, the second has 2 s left.
  // When nothing is left, wait_exit still checks once, so a server that has already ended is
  // reaped normally and just the rest are killed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto* s : servers) {
    if (s->pid_ <= 0) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (wait_exit(s->pid_, std::max(left, std::chrono::milliseconds(0))))
      s->pid_ = -1;
    else
      s->kill_hard();
  }
}

// SIGKILL also ends a stopped process, so no SIGCONT is needed. The blocking waitpid reaps it, and
// its port is released by the time this returns.
void RedisServer::kill_hard() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  paused_ = false;
}

void RedisServer::restart() {
  stop();
  try {
    launch();
  } catch (const std::exception&) {
    // Leaves no half-started server behind, so pid_ is -1 when the exception reaches the caller.
    stop();
    throw;
  }
}

void RedisServer::pause() {
  if (paused_) return;
  if (!running()) throw std::runtime_error("pause: the server is not running");
  ::kill(pid_, SIGSTOP);
  int status = 0;
  // SIGSTOP takes effect some time after kill returns; waiting with WUNTRACED makes sure the
  // server has really stopped before a test goes on. If the status shows an exit instead, the
  // child has been reaped and its pid is dropped.
  if (::waitpid(pid_, &status, WUNTRACED) == pid_ && !WIFSTOPPED(status)) {
    pid_ = -1;
    throw std::runtime_error("pause: the server exited");
  }
  paused_ = true;
}

void RedisServer::resume() {
  if (!paused_) return;
  if (pid_ > 0) ::kill(pid_, SIGCONT);
  paused_ = false;
}

// `host` must be a numeric IPv4 address; names are not looked up.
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
  // The structure starts zeroed and its last byte is never written, so the path stays
  // null-terminated.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    fail("connect");
  }
  return RawConnection(fd);
}

RawConnection RawConnection::tls(const std::string& host, int port, const std::string& ca_file,
                                 const std::string& verify_name) {
  // `c` owns the socket from here on, so each throw below releases it, along with whatever TLS
  // state exists by then, through the destructor.
  RawConnection c = tcp(host, port);
  // A server that accepts and stays silent (paused) must not hold the handshake forever.
  timeval tv{5, 0};
  ::setsockopt(c.fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(c.fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto tls_fail = [](const std::string& what) {
    char buf[256] = "";
    // Takes the oldest queued error and then clears the queue, which is shared by all OpenSSL
    // calls of the thread; a leftover would confuse the next one.
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    ERR_clear_error();
    throw std::runtime_error("tls: " + what + ": " + buf);
  };
  c.ctx_ = SSL_CTX_new(TLS_client_method());
  if (!c.ctx_) tls_fail("context");
  if (SSL_CTX_load_verify_locations(c.ctx_, ca_file.c_str(), nullptr) != 1) tls_fail("loading " + ca_file);
  // The handshake now fails unless the server's certificate chains to `ca_file`. The name in it is
  // checked just when `verify_name` is given.
  SSL_CTX_set_verify(c.ctx_, SSL_VERIFY_PEER, nullptr);
  c.ssl_ = SSL_new(c.ctx_);
  if (!c.ssl_) tls_fail("session");
  if (!verify_name.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(c.ssl_);
    in6_addr ip{};
    // Certificates list addresses and host names separately, so each needs its own check. The
    // in6_addr is merely a buffer large enough for either parse.
    bool is_ip =
        ::inet_pton(AF_INET, verify_name.c_str(), &ip) == 1 || ::inet_pton(AF_INET6, verify_name.c_str(), &ip) == 1;
    if (is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, verify_name.c_str()) != 1
              : X509_VERIFY_PARAM_set1_host(param, verify_name.c_str(), 0) != 1)
      tls_fail("name to verify");
    // The server name extension carries host names, not address literals, so it is left out for an
    // address.
    if (!is_ip) SSL_set_tlsext_host_name(c.ssl_, verify_name.c_str());
  }
  SSL_set_fd(c.ssl_, c.fd_);
  NoSigpipe guard;
  if (SSL_connect(c.ssl_) != 1) tls_fail("handshake with " + host + ":" + std::to_string(port));
  return c;
}

RawConnection::RawConnection(RawConnection&& o) noexcept : fd_(o.fd_), ctx_(o.ctx_), ssl_(o.ssl_) {
  // The source must give up its handles, or both destructors would free and close them.
  o.fd_ = -1;
  o.ctx_ = nullptr;
  o.ssl_ = nullptr;
}

RawConnection::~RawConnection() {
  // The session goes before its context and the descriptor last, as SSL_set_fd leaves closing it
  // to the owner. No TLS shutdown is sent: the peer just sees the connection end.
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

void RawConnection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    if (ssl_) {
      NoSigpipe guard;
      int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) throw std::runtime_error("tls write failed");
      // A write may take just part of the bytes; the loop goes on with the rest. It returns when
      // everything has been handed over and throws otherwise.
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("send");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Returns the byte count, 0 when nothing came for now (time ran out or a signal interrupted), or
// -1 when the connection has ended or failed.
long RawConnection::read_some(char* buf, size_t size, std::chrono::milliseconds limit) {
  // Decrypted bytes the TLS layer already holds do not show on the socket.
  if (!ssl_ || SSL_pending(ssl_) == 0) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (r <= 0) return 0;
  }
  if (ssl_) {
    NoSigpipe guard;
    int n = SSL_read(ssl_, buf, static_cast<int>(size));
    if (n > 0) return n;
    int e = SSL_get_error(ssl_, n);
    // The socket was readable but held no complete application data, for instance part of a
    // record. That is not an error: 0 lets the caller try again, and the receive timeout set in
    // tls bounds the wait inside SSL_read.
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
  }
  ssize_t n = ::recv(fd_, buf, size, 0);
  if (n < 0 && errno == EINTR) return 0;
  // recv gives 0 at the end of the stream; it is mapped to -1 because 0 already means "nothing
  // yet" here.
  return n > 0 ? n : -1;
}

std::string RawConnection::read_until(bool (*done)(const std::string&), std::chrono::milliseconds limit) {
  std::string buf;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char tmp[16384];
  while (!done(buf)) {
    // Worked out anew for each read, so that a peer sending a few bytes at a time cannot stretch
    // the total beyond `limit`.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("read timed out");
    long n = read_some(tmp, sizeof tmp, left);
    if (n < 0) throw std::runtime_error("connection closed while reading");
    buf.append(tmp, static_cast<size_t>(n));
  }
  return buf;
}

std::string RawConnection::command(const std::vector<std::string>& args) {
  std::string out = fmt::format("*{}\r\n", args.size());
  // Lengths are byte counts, so arguments may hold spaces, CRLF or binary data. {"PING"} becomes
  // "*1", "$4" and "PING", each ended by CRLF.
  for (const auto& a : args) out += fmt::format("${}\r\n{}\r\n", a.size(), a);
  write_all(out);
  // Expects exactly one reply per command. After a timeout the late reply would still arrive on
  // this socket and be taken for the next command's, so go on with a new connection.
  return read_until(has_complete_reply, std::chrono::seconds(5));
}

}  // namespace test_support
