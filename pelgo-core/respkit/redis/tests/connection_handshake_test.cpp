// Whole connects against real servers: transport, handshake and the running driver.
#include <gtest/gtest.h>

#include <chrono>

#include "aio/connection.hpp"
#include "aio/task.hpp"
#include "conn_open_test_util.hpp"
#include "redis_server.hpp"
#include "tls_certs.hpp"

namespace {

using namespace redis;
using namespace redis::aio;
using open_test::run_co;

// Defaults to RESP3 and leaves the remaining fields as ConnectionSettings sets them, so a test
// states only the fields it is about.
ConnectionSettings settings(RespProtocol p = RespProtocol::RESP3) {
  ConnectionSettings s;
  s.protocol = p;
  return s;
}

// Takes the settings by value and moves its own copy on, so a test can keep editing one `s`
// between connects, as the ACL and password tests do.
ServerConnectionInfo tcp(const test_support::RedisServer& server, ConnectionSettings s) {
  return {TcpAddress{"127.0.0.1", static_cast<uint16_t>(server.port())}, std::move(s)};
}

// Connects and returns the reply to `cmd`, or the error text of the connect.
std::string connect_and(const ServerConnectionInfo& info, std::vector<std::string> cmd, ConnectionOptions opts = {}) {
  // The coroutine reads its captures through the closure object, so `run` and the captured
  // arguments must stay alive until it finishes. Running it to its result inside this function
  // ensures that.
  auto run = [&]() -> asio::awaitable<std::string> {
    auto c = co_await connect_server(info, std::move(opts));
    // The prefix tells the tests which phase failed: "connect: " for transport or handshake,
    // "command: " for the command after it. A reply comes back without a prefix.
    if (!c) co_return "connect: " + fmt_error(c.error());
    // `cmd` must not be empty, since its first element names the command. {"CLIENT", "GETNAME"}
    // becomes the command CLIENT with one pushed argument.
    Cmd command = new_command(cmd[0]);
    for (size_t i = 1; i < cmd.size(); i++) cmd_push_arg(command, cmd[i]);
    auto r = co_await send_packed_command(*c, command);
    if (!r) co_return "command: " + fmt_error(r.error());
    co_return fmt_value(*r);
  };
  return run_co(run());
}

TEST(ConnectionHandshake, Resp3WithDatabaseAndNameInOrder) {
  test_support::RedisServer server;
  auto monitor = test_support::RawConnection::tcp(server.host(), server.port());
  // Waiting for the +OK means monitoring is on before the connect starts. Otherwise the first
  // handshake commands could be missed.
  ASSERT_EQ(monitor.command({"MONITOR"}), "+OK\r\n");

  auto s = settings();
  s.db = 3;
  s.client_name = "conn-test";
  ConnectionOptions opts;
  // Zone discovery is what makes the handshake send INFO, which the order check below needs.
  opts.discover_az = true;
  EXPECT_EQ(connect_and(tcp(server, s), {"CLIENT", "GETNAME"}, std::move(opts)),
            fmt_value(RespValue::bulk("conn-test")));

  // The handshake's commands reach the server one after the other in this order (the server
  // does not know CLIENT SETINFO and does not show it); GETNAME comes after them.
  std::string seen = monitor.read_until([](const std::string& b) { return b.find("\"GETNAME\"") != std::string::npos; },
                                        std::chrono::seconds(5));
  size_t hello = seen.find("\"HELLO\" \"3\"");
  size_t select = seen.find("\"SELECT\" \"3\"");
  size_t setname = seen.find("\"CLIENT\" \"SETNAME\" \"conn-test\"");
  size_t info = seen.find("\"INFO\"");
  size_t getname = seen.find("\"CLIENT\" \"GETNAME\"");
  // find gives npos, the largest size_t, for a missing command. A missing SELECT, SETNAME or INFO
  // therefore fails the comparison where it stands on the left, so only HELLO gets an explicit
  // check.
  ASSERT_NE(hello, std::string::npos) << seen;
  EXPECT_LT(hello, select) << seen;
  EXPECT_LT(select, setname) << seen;
  EXPECT_LT(setname, info) << seen;
  EXPECT_LT(info, getname) << seen;
}

TEST(ConnectionHandshake, AclUsersAndPasswords) {
  std::string dir = test_support::make_temp_dir("pelgo-acl");
  {
    // The inner scope destroys the server before remove_tree deletes the directory its ACL
    // arguments were built from.
    test_support::RedisServer server({.tcp = true,
                                      .unix_socket = false,
                                      .extra_args = test_support::acl_file_args(dir, {"user alice on >apw ~* +@all"})});
    auto s = settings();
    s.username = "alice";
    s.password = "apw";
    EXPECT_EQ(connect_and(tcp(server, s), {"ACL", "WHOAMI"}), fmt_value(RespValue::bulk("alice")));
    // The same credentials take another path here: RESP3 carries them inside HELLO, while RESP2
    // sends a separate AUTH.
    s.protocol = RespProtocol::RESP2;
    EXPECT_EQ(connect_and(tcp(server, s), {"ACL", "WHOAMI"}), fmt_value(RespValue::bulk("alice")));

    // Back to RESP3, so it is HELLO that gets refused and the server's own WRONGPASS text reaches
    // the caller.
    s.protocol = RespProtocol::RESP3;
    s.password = "wrong";
    auto r = connect_and(tcp(server, s), {"PING"});
    EXPECT_EQ(r, "connect: WRONGPASS: invalid username-password pair or user is disabled.");
    // The search is case-sensitive, so the WRONGPASS code does not count as a match.
    EXPECT_EQ(r.find("wrong"), std::string::npos);  // the password is not in the text
  }
  test_support::remove_tree(dir);
}

TEST(ConnectionHandshake, Resp2PasswordFailureAndDatabaseRefusal) {
  test_support::RedisServer server({.tcp = true, .unix_socket = false, .extra_args = {"--requirepass", "sekret"}});
  auto s = settings(RespProtocol::RESP2);
  s.password = "sekret";
  EXPECT_EQ(connect_and(tcp(server, s), {"PING"}), fmt_value(RespValue::simple("PONG")));

  // Under RESP2 a failed AUTH is reported with a fixed text instead of the server's wording.
  s.password = "not-it";
  EXPECT_EQ(connect_and(tcp(server, s), {"PING"}), "connect: Password authentication failed- AuthenticationFailed");

  // The right password is needed again, because authentication comes before SELECT and would
  // otherwise fail first.
  s.password = "sekret";
  s.db = 99;  // the server has 16 databases
  EXPECT_EQ(connect_and(tcp(server, s), {"PING"}), "connect: Redis server refused to switch database- ResponseError");
}

TEST(ConnectionHandshake, SubscriptionsAreRestoredAndPushesForwarded) {
  test_support::RedisServer server;
  auto s = settings();
  s.subscriptions = SubscriptionMap{{SubscriptionKind::Exact, {"news"}}, {SubscriptionKind::Pattern, {"al*"}}};
  auto [tx, rx] = PushChannel::create(UNBOUNDED);
  // A failed connect is returned as a list of one text, so the size check after the run fails and
  // prints the reason.
  auto run = [&]() -> asio::awaitable<std::vector<std::string>> {
    ConnectionOptions opts;
    opts.push_sender = tx;
    auto c = co_await connect_server(tcp(server, s), std::move(opts));
    if (!c) co_return std::vector<std::string>{"connect: " + fmt_error(c.error())};
    // Publishing starts only after the connect has returned. The handshake waits for each
    // subscription's confirmation, so neither message can be sent before its subscription exists.
    auto pub = test_support::RawConnection::tcp(server.host(), server.port());
    pub.command({"PUBLISH", "news", "hello"});
    // "alpha" matches only the pattern al*, and "news" only the exact channel, so each publish
    // yields one delivery: first a Message, then a PMessage.
    pub.command({"PUBLISH", "alpha", "beta"});
    std::vector<std::string> got;
    while (got.size() < 2) {
      auto p = co_await rx.receive();
      // An empty result ends the loop early, and the size check then reports the shortfall.
      if (!p) break;
      if (p->kind.tag != PushKindTag::Message && p->kind.tag != PushKindTag::PMessage) continue;  // confirmations
      std::string text;
      fmt_push_info(text, *p);
      got.push_back(text);
    }
    co_return got;
  };
  auto got = run_co(run());
  ASSERT_EQ(got.size(), 2u) << (got.empty() ? "" : got[0]);
  EXPECT_NE(got[0].find("hello"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("beta"), std::string::npos) << got[1];
}

TEST(ConnectionHandshake, UnixSocketAndTls) {
  test_support::RedisServer unix_server({.tcp = false, .unix_socket = true, .extra_args = {}});
  EXPECT_EQ(connect_and({UnixAddress{unix_server.socket_path()}, settings()}, {"PING"}),
            fmt_value(RespValue::simple("PONG")));

  test_support::TlsCerts certs;
  // The TLS port is chosen before the server starts because it has to be part of the server's
  // arguments.
  int tls_port = test_support::free_port();
  test_support::RedisServer tls_server(
      {.tcp = true, .unix_socket = false, .extra_args = test_support::tls_server_args(certs, tls_port, true)});
  // No TLS parameters are given, so the client has no certificate to present.
  ServerConnectionInfo info{TcpTlsAddress{"localhost", static_cast<uint16_t>(tls_port), true, std::nullopt},
                            settings()};
  // The server demands a client certificate: the handshake's first reply never comes.
  auto r = connect_and(info, {"PING"});
  // rfind with position 0 matches only at the start. The test fixes the phase that failed and
  // leaves the rest of the text open.
  EXPECT_EQ(r.rfind("connect: ", 0), 0u) << r;

  TlsParams p;
  p.client_tls =
      ClientTlsParams{{test_support::read_file(certs.client_cert_der())},
                      PrivateKeyDer{PrivateKeyFormat::Pkcs8, test_support::read_file(certs.client_key_pkcs8_der())}};
  // Only the TLS parameters change between the two connects, so the client certificate and key
  // account for the different outcome.
  std::get<TcpTlsAddress>(info.address).tls_params = p;
  EXPECT_EQ(connect_and(info, {"PING"}), fmt_value(RespValue::simple("PONG")));
}

TEST(ConnectionHandshake, ConnectTimeoutAgainstASilentListenerLeavesNothingOpen) {
  // Counted before the listener exists, so the final count matches only if both the listener's and
  // the client's descriptors are closed.
  int fds_before = open_test::open_fd_count();
  // Declared outside the block so the results outlive the listener, which has to be gone before
  // descriptors are counted again.
  std::chrono::steady_clock::duration elapsed{};
  std::optional<RespError> error;
  {
    open_test::SilentListener silent;
    ServerConnectionInfo info{TcpAddress{"127.0.0.1", silent.port()}, settings()};
    auto run = [&]() -> asio::awaitable<void> {
      auto start = std::chrono::steady_clock::now();
      // The one-second limit is the only one passed; the other optional arguments stay empty.
      auto r = co_await connect_server_with_timeout(info, std::nullopt, std::chrono::seconds(1), std::nullopt, {});
      elapsed = std::chrono::steady_clock::now() - start;
      // Copied out because `r` ends with the coroutine.
      if (!r) error = r.error();
    };
    run_co(run());
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(fmt_error(*error), "timed out");
  EXPECT_TRUE(error->is_timeout());
  EXPECT_GE(elapsed, std::chrono::seconds(1));  // never earlier than the limit
  EXPECT_EQ(open_test::open_fd_count(), fds_before);
}

TEST(ConnectionHandshake, GivenSocketAddressSkipsResolution) {
  test_support::RedisServer server;
  // The host is not resolvable; only the given address is used.
  ServerConnectionInfo info{TcpAddress{"no-such-host.invalid", 1}, settings()};
  auto run = [&]() -> asio::awaitable<std::string> {
    // The endpoint carries the server's real port, so port 1 in `info` must go unused just like
    // the host name.
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(server.port()));
    auto r = co_await connect_server_with_timeout(info, std::chrono::seconds(5), std::chrono::seconds(5), ep, {});
    if (!r) co_return fmt_error(r.error());
    // "none" keeps a connection without a recorded address apart from a wrong address.
    co_return r->ip ? r->ip->to_string() : "none";
  };
  EXPECT_EQ(run_co(run()), "127.0.0.1");
}

}  // namespace
