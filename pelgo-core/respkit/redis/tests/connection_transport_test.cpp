/*
 * Checks how transport streams are opened over TCP and Unix sockets, from address resolution
 * through racing several attempts to the options set on the socket. Tests that need a working
 * stream open one and send a PING over it, so success means that bytes travelled both ways and not
 * just that a connect returned. The failure tests look at the error's form, code or text instead.
 * Coroutines are driven to completion by run_co, so each test body reads as plain sequential code.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/tcp.h>

#include <boost/asio/ip/tcp.hpp>

#include "aio/connection.hpp"
#include "conn_open_test_util.hpp"
#include "redis_server.hpp"

namespace {

using namespace redis;
using namespace redis::aio;
using open_test::run_co;

// Failures come back as text, so a test comparing with "+PONG\r\n" prints the cause when it fails.
asio::awaitable<std::string> ping(Stream& s) {
  std::string cmd = "*1\r\n$4\r\nPING\r\n";
  auto wec = co_await s.write_all(asio::buffer(cmd));
  if (wec) co_return "write failed: " + wec.message();
  std::array<char, 64> buf{};
  auto [ec, n] = co_await s.read_some(asio::buffer(buf));
  if (ec) co_return "read failed: " + ec.message();
  co_return std::string(buf.data(), n);
}

// On success *ip is overwritten even when the stream has no address, which clears an older value;
// on failure to open it is left alone. The pointer must stay valid until the coroutine ends.
asio::awaitable<std::string> open_and_ping(ServerAddress addr, std::optional<asio::ip::address>* ip = nullptr) {
  auto r = co_await open_transport_stream(std::move(addr), std::nullopt);
  if (!r) co_return "open failed: " + fmt_error(r.error());
  if (ip) *ip = r->ip;
  co_return co_await ping(*r->stream);
}

// A port number that was free a moment ago and that no test server is given, so connecting to it
// is refused.
uint16_t closed_port() { return static_cast<uint16_t>(test_support::free_port()); }

TEST(ConnectionTransport, TcpAndUnixStreamsCarryBytes) {
  test_support::RedisServer server({.tcp = true, .unix_socket = true, .extra_args = {}});
  std::optional<asio::ip::address> ip;
  EXPECT_EQ(run_co(open_and_ping(TcpAddress{"127.0.0.1", static_cast<uint16_t>(server.port())}, &ip)), "+PONG\r\n");
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(ip->to_string(), "127.0.0.1");

  // Seeded with an unrelated address so that the check below proves the value was cleared, not
  // merely never set.
  ip = asio::ip::make_address("10.1.1.1");
  EXPECT_EQ(run_co(open_and_ping(UnixAddress{server.socket_path()}, &ip)), "+PONG\r\n");
  EXPECT_FALSE(ip.has_value());  // no IP for a Unix socket
}

// The name may also resolve to ::1, where this server does not listen, so the reported address
// shows which candidate won.
TEST(ConnectionTransport, LocalhostIsResolvedAndRaced) {
  test_support::RedisServer server;  // listens on 127.0.0.1 only
  std::optional<asio::ip::address> ip;
  EXPECT_EQ(run_co(open_and_ping(TcpAddress{"localhost", static_cast<uint16_t>(server.port())}, &ip)), "+PONG\r\n");
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(ip->to_string(), "127.0.0.1");
}

TEST(ConnectionTransport, IpLiteralsSkipTheResolver) {
  auto v4 = run_co(resolve_server_address("127.0.0.1", 7000));
  ASSERT_TRUE(v4);
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ((*v4)[0], asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 7000));
  auto v6 = run_co(resolve_server_address("::1", 7001));
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)[0], asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 7001));

  // The .invalid top-level domain is reserved and never resolves, so this does not depend on the
  // network's DNS.
  auto bad = run_co(resolve_server_address("no-such-host.invalid", 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().form(), RespError::Form::Io);
}

TEST(ConnectionTransport, RaceKeepsTheFirstSuccessAndCancelsTheRest) {
  test_support::RedisServer server;
  open_test::SilentListener silent;
  auto lo = asio::ip::make_address("127.0.0.1");
  auto ok = asio::ip::tcp::endpoint(lo, static_cast<uint16_t>(server.port()));
  // A refused attempt, a TLS attempt that never gets its handshake answered, and a good one.
  auto run = [&]() -> asio::awaitable<std::string> {
    // The good attempt is last on purpose: neither the early refusal nor the pending handshake may
    // decide the race.
    std::vector<ConnectAttempt> attempts;
    attempts.push_back(tcp_connect_entry({lo, closed_port()}));
    attempts.push_back(tls_connect_attempt("x", "localhost", {lo, silent.port()}, true, std::nullopt));
    attempts.push_back(tcp_connect_entry(ok));
    auto r = co_await race_connect_attempts(std::move(attempts));
    if (!r) co_return "race failed: " + fmt_error(r.error());
    co_return co_await ping(*r->stream);
  };
  EXPECT_EQ(run_co(run()), "+PONG\r\n");
}

TEST(ConnectionTransport, RaceOfFailuresReportsTheLastOne) {
  auto lo = asio::ip::make_address("127.0.0.1");
  auto run = [&]() -> asio::awaitable<RespResult<ConnectedStream>> {
    std::vector<ConnectAttempt> attempts;
    attempts.push_back(tcp_connect_entry({lo, closed_port()}));
    attempts.push_back(tcp_connect_entry({lo, closed_port()}));
    co_return co_await race_connect_attempts(std::move(attempts));
  };
  auto r = run_co(run());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().form(), RespError::Form::Io);
  // The system error code must survive the race, so that callers can still tell a refusal from
  // other failures.
  EXPECT_EQ(r.error().io_error(), std::errc::connection_refused);
}

TEST(ConnectionTransport, UnixPathErrors) {
  struct Case {
    std::string path;
    const char* text;
  };
  // A leading zero byte marks an abstract name, so it is not reported as an interior null. At 109
  // bytes with that marker, the name is one byte over the 108 that sun_path holds on Linux.
  std::string abstract(109, 'a');
  abstract[0] = '\0';
  // The explicit length 8 keeps the zero byte and the "b" after it; built from a plain C string,
  // the path would end at "/tmp/a".
  const Case cases[] = {
      {std::string(108, 'p'), "path must be shorter than SUN_LEN"},
      {std::string("/tmp/a\0b", 8), "paths must not contain interior null bytes"},
      {abstract, "abstract socket name must be shorter than SUN_LEN"},
  };
  for (const auto& c : cases) {
    auto r = run_co(unix_connect(c.path));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().form(), RespError::Form::Io);
    EXPECT_EQ(r.error().io_error(), std::errc::invalid_argument);
    EXPECT_EQ(fmt_error(r.error()), c.text);
  }
  // One byte shorter is accepted as a path (and then simply not found).
  auto r = run_co(unix_connect("/" + std::string(106, 'p')));
  // The slash and 106 letters make 107 bytes, which with the terminator exactly fill sun_path.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error(), std::errc::no_such_file_or_directory);
}

TEST(ConnectionTransport, AttemptLogText) {
  EXPECT_EQ(connection_attempt_message("TCP with TLS", "10.0.0.7:6380", asio::ip::make_address("10.0.0.7")),
            "Creating TCP with TLS connection for node: 10.0.0.7:6380, IP: 10.0.0.7");
  EXPECT_EQ(connection_attempt_message("TCP", "h:1", asio::ip::make_address("::1")),
            "Creating TCP connection for node: h:1, IP: ::1");
  // Without an address the whole ", IP: " part is dropped.
  EXPECT_EQ(connection_attempt_message("UDS", "/run/server.sock", std::nullopt),
            "Creating UDS connection for node: /run/server.sock");
}

TEST(ConnectionTransport, TcpSocketOptions) {
  test_support::RedisServer server;
  auto run = [&]() -> asio::awaitable<void> {
    auto [ec, sock] = co_await tcp_connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(server.port())});
    // EXPECT rather than ASSERT, because ASSERT expands to a plain return, which a coroutine may
    // not contain.
    EXPECT_FALSE(ec);
    int fd = sock.native_handle();
    int v = 0;
    socklen_t len = sizeof v;
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
    EXPECT_EQ(v, 1);
    unsigned int t = 0;
    // getsockopt writes the actual size back through len, so it is set again for the new variable.
    len = sizeof t;
    ::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &t, &len);
    // TCP_USER_TIMEOUT is in milliseconds, so this is 5 seconds.
    EXPECT_EQ(t, 5000u);
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
    // v still held 1 from the keep-alive check, so a zero here was really read from the socket:
    // Nagle's algorithm stays on by default.
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  };
  run_co(run());
}

}  // namespace
