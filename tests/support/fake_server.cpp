/*
 * Plays the server side of RESP connections on loopback ports, so that tests can script replies
 * and inspect the commands a client sends. A server listens in its constructor, then accepts on a
 * background thread and hands each connection to a script as a FakeClient, which owns the socket.
 * Received bytes collect in the client's pending_ buffer, from which either raw text or parsed
 * commands are taken. Failures and exceptions in a script become error text instead of leaving the
 * thread; join() waits for the scripts to end.
 */
#include "fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/core.h>

namespace test_support {

namespace {

// "<prefix><digits>\r\n" at `pos`; advances past it.
std::optional<long> read_header(std::string_view b, size_t& pos, char prefix) {
  // `pos` moves only on success. For "$12\r\n" at 0 the line end is at 3, the result is 12 and
  // `pos` becomes 5.
  if (pos >= b.size() || b[pos] != prefix) return std::nullopt;
  size_t eol = b.find("\r\n", pos);
  if (eol == std::string_view::npos) return std::nullopt;
  long n = 0;
  auto [p, ec] = std::from_chars(b.data() + pos + 1, b.data() + eol, n);
  // The digits must fill the line, so "*1x\r\n" and "*\r\n" are refused.
  if (ec != std::errc() || p != b.data() + eol) return std::nullopt;
  pos = eol + 2;
  return n;
}

// True also when the peer has hung up or the socket has an error, since poll reports those
// unasked; the following recv then shows which. A signal restarts the wait with the full limit.
bool wait_readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// A listening socket on a free loopback port.
int listen_loopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fake server: socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, which makes bind choose a free one; getsockname below then reads back which
  // it was. Tests running side by side thus do not compete for a fixed port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    throw std::runtime_error("fake server: bind/listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int accept_client(int listen_fd) {
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  // Turns off Nagle's delay so that small scripted replies leave at once, in the pieces the script
  // sends.
  int nodelay = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  return fd;
}

}  // namespace

namespace {
// Parses whole commands up to `max` and reports the bytes they used. "*1\r\n$4\r\nPING\r\n" uses
// 14; with the last byte missing, 8 + 4 + 2 exceeds 13, so the command is left out and `consumed`
// is 0. Input that is not an array of bulk strings stops the parse in the same way as an
// incomplete command.
std::vector<Command> parse_at_most(std::string_view b, size_t* consumed, size_t max) {
  std::vector<Command> out;
  size_t pos = 0;
  while (out.size() < max) {
    size_t start = pos;
    auto n = read_header(b, pos, '*');
    if (!n) {
      pos = start;
      break;
    }
    Command cmd;
    bool complete = true;
    for (long i = 0; i < *n; ++i) {
      auto len = read_header(b, pos, '$');
      if (!len || pos + static_cast<size_t>(*len) + 2 > b.size()) {
        complete = false;
        break;
      }
      cmd.emplace_back(b.substr(pos, static_cast<size_t>(*len)));
      pos += static_cast<size_t>(*len) + 2;
    }
    if (!complete) {
      // Goes back to the start of the unfinished command, so the caller keeps its bytes and can
      // parse again once more have arrived.
      pos = start;
      break;
    }
    out.push_back(std::move(cmd));
  }
  if (consumed) *consumed = pos;
  return out;
}
}  // namespace

std::vector<Command> parse_commands(std::string_view b, size_t* consumed) {
  // The largest size_t serves as "no limit".
  return parse_at_most(b, consumed, static_cast<size_t>(-1));
}

FakeClient::~FakeClient() { close(); }

// Adds at most one recv to pending_. False means nothing was added: the time ran out, the socket
// is closed here, or the peer ended the connection. peer_closed_ records the last case, and a recv
// error counts as one.
bool FakeClient::read_more(std::chrono::milliseconds limit) {
  if (fd_ < 0 || peer_closed_ || !wait_readable(fd_, limit)) return false;
  char buf[65536];
  ssize_t n;
  do {
    n = ::recv(fd_, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    peer_closed_ = true;
    return false;
  }
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string FakeClient::read_some(std::chrono::milliseconds limit) {
  // Bytes left over from read_commands are returned first, without waiting for new ones.
  if (pending_.empty()) read_more(limit);
  return std::exchange(pending_, {});
}

// Returns fewer than `n` commands when the limit passes or the connection ends. The deadline is
// set once, so slow arrivals do not extend it.
std::vector<Command> FakeClient::read_commands(size_t n, std::chrono::milliseconds limit) {
  std::vector<Command> out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < n) {
    size_t used = 0;
    // Asks for just the number still wanted; surplus pipelined commands stay in pending_ for the
    // next call. Parsing comes before the deadline check, so buffered commands are returned even
    // with a limit of zero.
    auto got = parse_at_most(pending_, &used, n - out.size());
    if (!got.empty()) {
      for (auto& c : got) out.push_back(std::move(c));
      pending_.erase(0, used);
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (!read_more(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now))) break;
  }
  return out;
}

void FakeClient::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed peer
    // into an error, where SIGPIPE would by default end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void FakeClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket as closed, so that a script may call close() and the destructor does not
  // close the descriptor again.
  fd_ = -1;
}

// Data that arrives while waiting goes to pending_ and stays readable. After a local close() the
// peer's end can no longer be seen, so the wait stops at once.
bool FakeClient::wait_for_close(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!peer_closed_) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || fd_ < 0) return peer_closed_;
    read_more(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
  }
  return true;
}

FakeServer::FakeServer(Script script) {
  // The socket listens before the thread starts, so a client can connect as soon as the
  // constructor returns.
  listen_fd_ = listen_loopback(&port_);
  thread_ = std::thread([this, script = std::move(script)] {
    // Bounds the wait, since accept would otherwise block join() for good when no client comes.
    if (!wait_readable(listen_fd_, std::chrono::seconds(10))) {
      // Written on the server thread without a lock, so the text is settled once join() has
      // returned.
      error_ = "no client connected";
      return;
    }
    int fd = accept_client(listen_fd_);
    if (fd < 0) {
      error_ = "accept failed";
      return;
    }
    FakeClient client(fd);
    try {
      script(client);
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  });
}

void FakeServer::join() {
  if (thread_.joinable()) thread_.join();
}

FakeServer::~FakeServer() {
  // The thread still uses the listening socket, so it must end before the descriptor is closed.
  join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

MultiFakeServer::MultiFakeServer(size_t connections, Script script, std::chrono::milliseconds accept_limit)
    : script_(std::move(script)) {
  listen_fd_ = listen_loopback(&port_);
  acceptor_ = std::thread([this, connections, accept_limit] { accept_loop(connections, accept_limit); });
}

// Connection i runs scripts[i], in order of acceptance. The connection count is the number of
// scripts, which keeps the index in range.
MultiFakeServer::MultiFakeServer(std::vector<FakeServer::Script> scripts, std::chrono::milliseconds accept_limit)
    : MultiFakeServer(
          scripts.size(), [scripts](FakeClient& c, size_t i) { scripts[i](c); }, accept_limit) {}

// The limit starts afresh for each connection. The first timeout or failed accept ends the loop,
// so later connections are not waited for; with 3 expected and 1 accepted, the error reads "1 of 3
// clients connected".
void MultiFakeServer::accept_loop(size_t connections, std::chrono::milliseconds accept_limit) {
  for (size_t i = 0; i < connections; i++) {
    // Short polls, so that the destructor need not wait out the limit.
    auto deadline = std::chrono::steady_clock::now() + accept_limit;
    bool ready = false;
    while (!ready && !stopping_ && std::chrono::steady_clock::now() < deadline)
      ready = wait_readable(listen_fd_, std::chrono::milliseconds(20));
    if (stopping_) return;
    int fd = ready ? accept_client(listen_fd_) : -1;
    if (fd < 0) {
      add_error(ready ? "accept failed" : fmt::format("{} of {} clients connected", i, connections));
      return;
    }
    // Covers both the thread list and accepted_. A script that reports an error at once waits in
    // add_error until this iteration releases the lock.
    std::lock_guard lock(mutex_);
    scripts_.emplace_back([this, fd, i] {
      FakeClient client(fd);
      try {
        script_(client, i);
      } catch (const std::exception& e) {
        add_error(fmt::format("connection {}: {}", i, e.what()));
      }
    });
    accepted_++;
  }
}

void MultiFakeServer::add_error(const std::string& line) {
  std::lock_guard lock(mutex_);
  error_ += line + "\n";
}

std::string MultiFakeServer::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

// The acceptor must be joined first, because it adds to scripts_ while it runs. mutex_ is not held
// here: a script thread may need it in add_error before it can finish.
void MultiFakeServer::join() {
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor has ended: no thread is added any more.
  for (auto& t : scripts_)
    if (t.joinable()) t.join();
}

MultiFakeServer::~MultiFakeServer() {
  // Set before join() so that the acceptor leaves at its next short poll. Scripts already running
  // are not interrupted; join() waits for them.
  stopping_ = true;
  join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

}  // namespace test_support
