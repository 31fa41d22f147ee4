/*
 * Turns a server address into a ready connection. Connecting starts with a stream: a Unix socket
 * is connected directly, while a TCP or TLS host is first resolved, then all its addresses are
 * tried at once and the first to connect wins. The stream then goes through connection setup, and
 * the outermost calls put one time limit around the whole chain. Failures travel up as result
 * values, and blocking name lookups run on a separate thread pool that posts its answer back to
 * the caller's executor.
 */
#include "aio/connection.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "aio/child_tasks.hpp"
#include "aio/setup.hpp"
#include "aio/task.hpp"
#include "aio/tls.hpp"
#include "logger_core.hpp"

namespace redis::aio {

namespace {

// Makes an Asio wait return its error code as a value instead of throwing, so each caller can
// clean up or translate the error itself.
constexpr auto TUPLE = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view LOG_TARGET = "redis::aio::connection";

std::error_code errno_code(int e) { return std::error_code(e, std::system_category()); }

// Stands for work that ended without an outcome of its own: a cancelled lookup, a connect attempt
// that threw, or a race with no attempts.
RespError aborted_error() { return RespError::io(std::make_error_code(std::errc::operation_canceled)); }

// getaddrinfo blocks; it runs here so that the runtime threads never wait on it. Never
// destroyed: a lookup abandoned at exit must not join.
asio::thread_pool& blocking_pool() {
  // Four threads bound the lookups running at once; a fifth waits in the pool's queue until one
  // returns.
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

// Shared by the waiting coroutine and the handlers posted for it, so a late lookup still has
// somewhere to write after the coroutine has gone. The fields are written on the coroutine's
// executor, not on the pool thread.
struct Resolution {
  explicit Resolution(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  // Tells a delivered answer from a cancelled wait, since both end the timer wait the same way.
  bool done = false;
  int gai_error = 0;
  // Has a meaning only when gai_error is EAI_SYSTEM.
  int sys_errno = 0;
  std::vector<asio::ip::tcp::endpoint> endpoints;
};

RespError resolver_error(int gai, int sys_errno) {
  if (gai == EAI_SYSTEM) return RespError::io(errno_code(sys_errno));
  // Resolver failures have no errno of their own; keep the resolver's text.
  return RespError::io(std::make_error_code(std::errc::host_unreachable), ::gai_strerror(gai));
}

}  // namespace

// Host and port are taken by value because the coroutine may start after the caller's arguments
// are gone. On success the list holds at least one endpoint.
asio::awaitable<RespResult<std::vector<asio::ip::tcp::endpoint>>> resolve_server_address(std::string host,
                                                                                         uint16_t port) {
  boost::system::error_code ec;
  // A literal address gives exactly one endpoint and never touches the resolver or its threads.
  auto v4 = asio::ip::make_address_v4(host, ec);
  if (!ec) co_return std::vector<asio::ip::tcp::endpoint>{{v4, port}};
  auto v6 = asio::ip::make_address_v6(host, ec);
  if (!ec) co_return std::vector<asio::ip::tcp::endpoint>{{v6, port}};

  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<Resolution>(ex);
  asio::post(blocking_pool(), [state, host, port, ex]() {
    addrinfo hints{};
    // Without a socket type, getaddrinfo would list the same address once per type, and each copy
    // would become a separate connect attempt.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    // Read at once, because the allocations and freeaddrinfo below may overwrite errno.
    int err = errno;
    std::vector<asio::ip::tcp::endpoint> eps;
    if (rc == 0) {
      for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
          asio::ip::tcp::endpoint ep;
          std::memcpy(ep.data(), ai->ai_addr, sizeof(sockaddr_in));
          // No service was passed to getaddrinfo, so the copied address carries port 0 until this
          // sets it.
          ep.port(port);
          eps.push_back(ep);
        } else if (ai->ai_family == AF_INET6) {
          asio::ip::tcp::endpoint ep(asio::ip::tcp::v6(), 0);
          // Copying the whole structure keeps the IPv6 scope id, which link-local addresses need.
          std::memcpy(ep.data(), ai->ai_addr, sizeof(sockaddr_in6));
          ep.port(port);
          eps.push_back(ep);
        }
      }
      ::freeaddrinfo(res);
    }
    // Hops back to the coroutine's executor before touching the state. On a single-threaded
    // executor this also means the coroutine has reached its wait before cancel() runs; a cancel
    // with no wait pending would wake nobody.
    asio::post(ex, [state, rc, err, eps = std::move(eps)]() mutable {
      state->done = true;
      state->gai_error = rc;
      state->sys_errno = err;
      state->endpoints = std::move(eps);
      state->wake.cancel();
    });
  });
  // The timer is set to the end of time, so the wait ends by cancellation: either the answer
  // arrived or this task was cancelled. The wait's own error code can't tell which, hence the
  // check of done.
  co_await state->wake.async_wait(TUPLE);
  if (!state->done) co_return fail(aborted_error());
  if (state->gai_error != 0) co_return fail(resolver_error(state->gai_error, state->sys_errno));
  if (state->endpoints.empty())
    co_return fail(RespError::described(RespErrorKind::InvalidClientConfig, "No address found for host"));
  co_return std::move(state->endpoints);
}

// Returns an open socket with an empty error code, or an error with a socket that is not open.
asio::awaitable<std::pair<std::error_code, TcpSocket>> tcp_connect(asio::ip::tcp::endpoint endpoint) {
  auto ex = co_await asio::this_coro::executor;
  TcpSocket sock(ex);
  // Setting close-on-exec at creation leaves no moment in which another thread's fork and exec
  // could inherit the descriptor.
  int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return std::pair<std::error_code, TcpSocket>{errno_code(errno), std::move(sock)};
  boost::system::error_code bec;
  // The socket object owns fd only once this succeeds; until then it must be closed by hand.
  sock.assign(endpoint.protocol(), fd, bec);
  if (bec) {
    ::close(fd);
    co_return std::pair<std::error_code, TcpSocket>{bec, std::move(sock)};
  }
  auto [cec] = co_await sock.async_connect(endpoint, TUPLE);
  std::error_code ec = cec;
  if (!ec) {
    int one = 1;
    // In milliseconds: the kernel drops the connection when sent data stays unacknowledged for 5
    // seconds.
    unsigned int user_timeout_ms = 5000;
    // A connection that can't take these options counts as failed. The || stops at the first
    // failing call, so errno below belongs to that call.
    if (::setsockopt(sock.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0 ||
        ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms) !=
            0) {
      ec = errno_code(errno);
    }
  }
  // Uses bec so that closing can't replace the error being returned.
  if (ec) sock.close(bec);
  co_return std::pair<std::error_code, TcpSocket>{ec, std::move(sock)};
}

ConnectAttempt tcp_connect_entry(asio::ip::tcp::endpoint endpoint) {
  auto [ec, sock] = co_await tcp_connect(endpoint);
  if (ec) co_return fail(RespError::io(ec));
  co_return ConnectedStream{make_tcp_stream(std::move(sock)), endpoint.address()};
}

// Accepts a file system path or, when the first byte is null, an abstract socket name. Bad names
// are refused before any socket is created.
asio::awaitable<RespResult<StreamPtr>> unix_connect(std::string path) {
  auto invalid = [](const char* text) {
    return RespError::io(std::make_error_code(std::errc::invalid_argument), text);
  };
  sockaddr_un sa{};
  constexpr size_t SUN_PATH = sizeof sa.sun_path;
  socklen_t len = 0;
  if (!path.empty() && path[0] == '\0') {
    if (path.size() > SUN_PATH) co_return fail(invalid("abstract socket name must be shorter than SUN_LEN"));
    // An abstract name is delimited by length alone, so no terminator is counted and the name may
    // fill sun_path. With the path at offset 2, a null byte plus "abc" gives 2 + 4 = 6.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  } else {
    if (path.find('\0') != std::string::npos) co_return fail(invalid("paths must not contain interior null bytes"));
    if (path.size() >= SUN_PATH) co_return fail(invalid("path must be shorter than SUN_LEN"));
    // A file system path needs room for its terminator, which the zeroed structure supplies.
    // "/tmp/r.sock" gives 2 + 11 + 1 = 14.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path.empty() ? 0 : 1));
  }
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());

  auto ex = co_await asio::this_coro::executor;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return fail(RespError::io(errno_code(errno)));
  UnixSocket sock(ex);
  boost::system::error_code bec;
  // Once assigned, the socket object closes fd on every later error return.
  sock.assign(asio::local::stream_protocol(), fd, bec);
  if (bec) {
    ::close(fd);
    co_return fail(RespError::io(bec));
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    int e = errno;
    if (e != EINPROGRESS && e != EAGAIN) co_return fail(RespError::io(errno_code(e)));
    auto [wec] = co_await sock.async_wait(asio::socket_base::wait_write, TUPLE);
    if (wec) co_return fail(RespError::io(wec));
    // A pending connect makes the socket writable whether it succeeded or failed; SO_ERROR holds
    // the outcome.
    int so_error = 0;
    socklen_t slen = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &slen) != 0) so_error = errno;
    if (so_error != 0) co_return fail(RespError::io(errno_code(so_error)));
  }
  co_return make_unix_stream(std::move(sock));
}

std::string connection_attempt_message(std::string_view label, std::string_view node,
                                       const std::optional<asio::ip::address>& ip) {
  std::string out = fmt::format("Creating {} connection for node: {}", label, node);
  if (ip) fmt::format_to(std::back_inserter(out), ", IP: {}", ip->to_string());
  return out;
}

void log_connection_attempt(std::string_view label, std::string_view node, const std::optional<asio::ip::address>& ip) {
  // Checked first so that a disabled debug level costs no formatting.
  if (!logger_core::enabled(logger_core::Level::Debug, LOG_TARGET)) return;
  logger_core::log_target(logger_core::Level::Debug, LOG_TARGET, connection_attempt_message(label, node, ip));
}

// Not a coroutine: the log line is written at the call, while connecting starts only when the
// returned awaitable is run. A host with three addresses therefore logs three lines before any
// attempt begins.
ConnectAttempt tcp_connect_attempt(std::string node, asio::ip::tcp::endpoint endpoint) {
  log_connection_attempt("TCP", node, endpoint.address());
  return tcp_connect_entry(endpoint);
}

namespace {

// Takes its arguments by value, so the frame owns them while the attempt waits to be started.
ConnectAttempt tls_entry(std::string host, asio::ip::tcp::endpoint endpoint, bool insecure,
                         std::optional<TlsParams> params) {
  auto r = co_await tls_connect(std::move(host), endpoint, insecure, std::move(params));
  if (!r) co_return fail(std::move(r.error()));
  co_return ConnectedStream{std::move(*r), endpoint.address()};
}

}  // namespace

ConnectAttempt tls_connect_attempt(std::string node, std::string host, asio::ip::tcp::endpoint endpoint, bool insecure,
                                   std::optional<TlsParams> params) {
  log_connection_attempt("TCP with TLS", node, endpoint.address());
  return tls_entry(std::move(host), endpoint, insecure, std::move(params));
}

// Returns the first stream to connect. If A fails and then B connects, B is returned and C is
// cancelled; if all fail in the order A, C, B, the caller gets B's error.
asio::awaitable<RespResult<ConnectedStream>> race_connect_attempts(std::vector<ConnectAttempt> attempts) {
  // A lone attempt needs no race, and an exception from it reaches the caller instead of becoming
  // an aborted error.
  if (attempts.size() == 1) co_return co_await std::move(attempts.front());
  auto ex = co_await asio::this_coro::executor;
  ChildTasks<RespResult<ConnectedStream>> race(
      ex, std::move(attempts), [](std::exception_ptr) -> RespResult<ConnectedStream> { return fail(aborted_error()); });
  const auto connected = [](const RespResult<ConnectedStream>& r) { return r.has_value(); };
  auto pick = co_await race.first_accepted(connected);
  // The losers are cancelled; waiting for them means nothing of a losing attempt outlives the race.
  co_await race.join();
  // Empty only when there were no attempts to run.
  if (!pick) co_return fail(aborted_error());
  co_return std::move(pick->finished.value);
}

// A given socket_addr replaces both the lookup and the race for TCP and TLS; it has no effect on a
// Unix address.
asio::awaitable<RespResult<ConnectedStream>> open_transport_stream(ServerAddress address,
                                                                   std::optional<asio::ip::tcp::endpoint> socket_addr) {
  if (auto* u = std::get_if<UnixAddress>(&address)) {
    // A path need not be valid UTF-8, so the log gets a lossy copy while the connect uses the raw
    // bytes.
    log_connection_attempt("UDS", utf8_lossy(u->path), std::nullopt);
    auto s = co_await unix_connect(u->path);
    if (!s) co_return fail(std::move(s.error()));
    co_return ConnectedStream{std::move(*s), std::nullopt};
  }
  if (auto* t = std::get_if<TcpAddress>(&address)) {
    if (socket_addr) co_return co_await tcp_connect_entry(*socket_addr);
    auto eps = co_await resolve_server_address(t->host, t->port);
    if (!eps) co_return fail(std::move(eps.error()));
    std::string node = fmt::format("{}:{}", t->host, t->port);
    std::vector<ConnectAttempt> attempts;
    for (const auto& ep : *eps) attempts.push_back(tcp_connect_attempt(node, ep));
    co_return co_await race_connect_attempts(std::move(attempts));
  }
  auto& tls = std::get<TcpTlsAddress>(address);
  if (socket_addr) co_return co_await tls_entry(tls.host, *socket_addr, tls.insecure, tls.tls_params);
  auto eps = co_await resolve_server_address(tls.host, tls.port);
  if (!eps) co_return fail(std::move(eps.error()));
  std::string node = fmt::format("{}:{}", tls.host, tls.port);
  std::vector<ConnectAttempt> attempts;
  for (const auto& ep : *eps) attempts.push_back(tls_connect_attempt(node, tls.host, ep, tls.insecure, tls.tls_params));
  co_return co_await race_connect_attempts(std::move(attempts));
}

asio::awaitable<RespResult<OpenedConnection>> open_multiplexed_connection(
    ServerConnectionInfo info, std::optional<std::chrono::nanoseconds> response_timeout,
    std::optional<asio::ip::tcp::endpoint> socket_addr, ConnectionOptions options) {
  auto transport = co_await open_transport_stream(info.address, socket_addr);
  if (!transport) co_return fail(std::move(transport.error()));
  // Only the stream is moved out of transport; its IP is still read below, and is empty for a Unix
  // socket.
  auto conn = co_await set_up_connection(std::move(transport->stream), response_timeout, info, std::move(options));
  if (!conn) co_return fail(std::move(conn.error()));
  co_return OpenedConnection{std::move(*conn), transport->ip};
}

// The connection timeout covers lookup, connecting and setup together; response_timeout is merely
// passed on to the setup.
asio::awaitable<RespResult<OpenedConnection>> connect_server_with_timeout(
    ServerConnectionInfo info, std::optional<std::chrono::nanoseconds> response_timeout,
    std::chrono::nanoseconds connection_timeout, std::optional<asio::ip::tcp::endpoint> socket_addr,
    ConnectionOptions options) {
  // with_timeout saturates the deadline, so the largest duration means no limit.
  auto r = co_await with_timeout(open_multiplexed_connection(info, response_timeout, socket_addr, std::move(options)),
                                 connection_timeout);
  // The outer result says whether time ran out, the inner one whether opening worked.
  if (!r) co_return fail(timed_out_error());
  co_return std::move(*r);
}

// Connects without a time limit and drops the IP that the fuller call reports.
asio::awaitable<RespResult<MultiplexedConnection>> connect_server(ServerConnectionInfo info,
                                                                  ConnectionOptions options) {
  auto r = co_await connect_server_with_timeout(info, std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max(),
                                                std::nullopt, std::move(options));
  if (!r) co_return fail(std::move(r.error()));
  co_return std::move(r->connection);
}

}  // namespace redis::aio
