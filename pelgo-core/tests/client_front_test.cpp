// The client front's rules that need no server: error texts, batch reply conversion, the cluster
// dispatch, and refused or failing creations.
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "client/batch.hpp"
#include "client/client.hpp"
#include "client_test_util.hpp"

namespace {

using namespace client_test;
using namespace pelgo::client;
using redis::RespError;
using redis::RespErrorKind;
using redis::RespValue;

// Feeds hand-built errors, nodes, batches and commands straight into the front's formatting,
// conversion and dispatch functions and compares what comes back. Most tests open no connection:
// the node in the diagnostics test is built on an io_context that is not run, and the cluster
// client is default-constructed. Only the last test runs creation coroutines, on an IoThread, with
// addresses at which the connection is expected to fail. Batches come from the text form that
// `batch` parses, commands from `cmd_of`.
RespError conn_refused() { return RespError::io(std::make_error_code(std::errc::connection_refused), "refused"); }

// The kind of error picks the sentence: an I/O error puts its description between backticks and
// announces a reconnect, the timeout error has its own short text without that promise, and a
// server error is its code and detail joined by a colon.
TEST(ClientFront, RequestErrorMessage) {
  EXPECT_EQ(request_error_message(RespError::io(std::make_error_code(std::errc::broken_pipe), "Broken pipe")),
            "Received connection error `Broken pipe`. Will attempt to reconnect");
  EXPECT_EQ(request_error_message(redis::aio::timed_out_error()), "timed out");
  EXPECT_EQ(request_error_message(RespError::extension("WRONGTYPE", "Operation against a key")),
            "WRONGTYPE: Operation against a key");
}

TEST(ClientFront, CreationErrorTexts) {
  using K = StandaloneConnectionError::Kind;
  struct Case {
    StandaloneConnectionError error;
    std::string text;
  };
  // For FailedConnection the number of nodes picks the form: none, one or several. Several get a
  // plural heading and one line per node, and a node without an address drops the address part, so
  // the last line of that case is just `refused`. These texts end in a newline, the one for
  // NoAddresses does not.
  const std::vector<Case> cases = {
      {{K::NoAddresses, {}, {}}, "No addresses provided"},
      {{K::FailedConnection, {}, {}}, "Failed without explicit error\n"},
      {{K::FailedConnection, {FailedNode{"h:1", conn_refused()}}, {}}, "Received error for address `h:1`: refused\n"},
      {{K::FailedConnection, {FailedNode{std::nullopt, conn_refused()}}, {}}, "Received error: refused\n"},
      {{K::FailedConnection, {FailedNode{"h:1", conn_refused()}, FailedNode{std::nullopt, conn_refused()}}, {}},
       "Received errors:\nh:1: refused\nrefused\n"},
      {{K::PrimaryConflict, {}, "Primary nodes: Some(a:1), Some(b:2)"},
       "Primary conflict. More than one primary found in a Standalone setup: Primary nodes: Some(a:1), Some(b:2)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_standalone_connection_error(c.error), c.text);

  // The list form differs from the texts above: it stays on one line and shows the optional
  // address as quoted `Some("h:1")` or as `None`.
  EXPECT_EQ(fmt_failed_nodes({FailedNode{"h:1", conn_refused()}, FailedNode{std::nullopt, conn_refused()}}),
            "[(Some(\"h:1\"), refused), (None, refused)]");
  EXPECT_EQ(fmt_connection_error(ConnectionError::timeout()), "connection attempt timed out");
  EXPECT_EQ(fmt_connection_error_debug(ConnectionError::timeout()), "Timeout");
  EXPECT_EQ(fmt_connection_error_debug(ConnectionError::from_standalone({K::NoAddresses, {}, {}})),
            "Standalone(No addresses provided)");
}

TEST(ClientFront, NodeDiagnosticText) {
  boost::asio::io_context io;
  redis::ServerConnectionInfo info{redis::TcpAddress{"localhost", 6379}, {}};
  ReconnectingConnection node(io.get_executor(), info, {});
  // The address is not quoted here, unlike in the failed node list. Passing `true` selects the
  // spread form, with a four-space indent and a trailing comma.
  EXPECT_EQ(fmt_reconnecting_connection_option(&node), "Some(localhost:6379)");
  EXPECT_EQ(fmt_reconnecting_connection_option(&node, true), "Some(\n    localhost:6379,\n)");
  EXPECT_EQ(fmt_reconnecting_connection_option(nullptr), "None");
  // Not reconnecting does not mean connected: this node has never had a connection, so both checks
  // hold at once.
  EXPECT_TRUE(node.is_not_reconnecting());
  EXPECT_FALSE(node.try_get_connection());
}

TEST(ClientFront, TransactionReplyConversion) {
  auto one = batch("SET k v", true);
  auto two = batch("SET k v|GET k", true);
  // Wraps a single value in the outer reply list, so each case below decides only what EXEC itself
  // answered.
  auto replies = [](RespValue v) {
    redis::ValueList l;
    l.push_back(std::move(v));
    return l;
  };

  // A nil EXEC reply, which Redis sends when a watched key has changed, is a successful result. It
  // is passed on as nil and not measured against the two commands.
  auto nil = convert_transaction_reply(replies(RespValue()), two->commands, 2, 3, false);
  EXPECT_TRUE(nil && nil->is<redis::Nil>());

  // One command: a plain EXEC reply stands for the one-element list.
  auto single = convert_transaction_reply(replies(RespValue(redis::Okay{})), one->commands, 1, 2, false);
  EXPECT_TRUE(single && values_equal(*single, RespValueArray(redis::Okay{})));

  // With two commands a lone integer cannot be split between them, so it is refused. The detail
  // gives the type of the reply, not its value.
  auto not_array = convert_transaction_reply(replies(RespValue::integer(1)), two->commands, 2, 3, false);
  ASSERT_FALSE(not_array);
  EXPECT_EQ(not_array.error().description(), "Received non-array response for transaction");
  EXPECT_EQ(not_array.error().detail(), "(response was Int)");

  // An empty outer list is not the nil case above: there the list holds one element that is nil,
  // here no reply came at all, and that is an error.
  auto empty = convert_transaction_reply({}, two->commands, 2, 3, false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().description(), "Received empty response for transaction");

  // A reply list that does not match the commands is refused rather than shortened.
  auto short_list = convert_batch_replies(two->commands, replies(RespValue(redis::Okay{})), false);
  // Two commands meet one reply here, so the second command would have no result of its own.
  EXPECT_FALSE(short_list);
}

TEST(ClientFront, ServerErrorInsideABatchReply) {
  auto p = batch("MGET a b", false);
  redis::ServerError err{redis::ExtensionError{"WRONGTYPE", std::string("bad")}};
  // The error sits one level down, inside the array that answers MGET, so a look at the top-level
  // replies alone would not find it.
  redis::ValueList inner;
  inner.push_back(RespValue::bulk("x"));
  inner.push_back(RespValue(err));
  redis::ValueList replies;
  replies.push_back(RespValue::array(std::move(inner)));
  // With `true` the nested error becomes the failure of the whole batch. The list is passed
  // without a move because the second conversion needs the same replies.
  auto raised = convert_batch_replies(p->commands, replies, true);
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error().code(), "WRONGTYPE");
  // With `false` the same replies convert successfully and the error is left for the caller to
  // find among the values.
  auto kept = convert_batch_replies(p->commands, std::move(replies), false);
  EXPECT_TRUE(kept);
}

// A cluster client's command placed by its one key is held as its slot alone; whatever form the
// dispatch takes, the routing it stands for is the full decision's, an explicit route included.
TEST(ClientFront, ClusterDispatchStandsForTheFullRouting) {
  // The decision needs the kind of client, not a live one, so a default-constructed cluster client
  // is enough.
  const InnerClient cluster = ClusterClient{};
  struct Case {
    std::vector<std::string> args;
    Routing routing;
    bool slot_only;  // held as ToSlot
  };
  // The slot form is expected when one key has a plain place, even behind a subcommand as in
  // OBJECT ENCODING. A missing key, a key count as in EVAL, several keys or no key at all lead to
  // the full form, and so does an explicit route, even for a GET that would otherwise qualify.
  const std::vector<Case> cases = {
      {{"GET", "k"}, std::nullopt, true},
      {{"SET", "{t}k", "v"}, std::nullopt, true},
      {{"OBJECT", "ENCODING", "k"}, std::nullopt, true},
      {{"GET"}, std::nullopt, false},
      {{"EVAL", "s", "1", "k"}, std::nullopt, false},
      {{"MGET", "a", "b"}, std::nullopt, false},
      {{"PING"}, std::nullopt, false},
      {{"GET", "k"}, pelgo::RouteAllNodes{}, false},
      {{"GET", "k"}, pelgo::RouteKeySlot{"other", true}, false},
      {{"SET", "k", "v"}, pelgo::RouteRandom{}, false},
      {{"GET", "k"}, pelgo::RouteAddress{"127.0.0.1", 7000}, false},
  };
  for (const auto& c : cases) {
    // The label is name, argument count and whether a route was given: the first case reads `GET 2
    // 0`.
    SCOPED_TRACE(c.args.front() + " " + std::to_string(c.args.size()) + " " + std::to_string(c.routing.has_value()));
    const auto command = cmd_of(c.args);
    const NameTraits traits = name_traits(redis::routing_command_name(*command));
    // This is the reference value, worked out without the slot shortcut.
    const redis::CommandRouting full = cluster_routing_of(*command, traits.name, c.routing);
    const Dispatch d = dispatch_decision(cluster, *command, traits, c.routing);
    if (const auto* to_slot = std::get_if<ToSlot>(&d)) {
      EXPECT_TRUE(c.slot_only);
      // The bare slot is built back into a single-node routing so that both forms can be compared
      // with the same reference.
      EXPECT_EQ(redis::CommandRouting(redis::SingleNodeRouting{redis::SpecificNode{to_slot->route}}), full);
    } else {
      EXPECT_FALSE(c.slot_only);
      const auto* to_cluster = std::get_if<ToCluster>(&d);
      // Anything other than the two expected forms stops the test here, before the pointer is
      // used.
      ASSERT_NE(to_cluster, nullptr);
      EXPECT_EQ(to_cluster->routing, full);
    }
  }
}

TEST(ClientFront, UnreachableClusterFailsAsClusterAndFailedLazyCreationStaysLazy) {
  IoThread io;
  redis::ClientConfig cluster;
  cluster.cluster_mode_enabled = true;
  cluster.addresses = {{"127.0.0.1", static_cast<uint16_t>(test_support::free_port())}};
  auto refused = io.run(new_core_client(cluster, std::nullopt));
  ASSERT_FALSE(refused);
  // The error carries the cluster kind, so callers can tell it from a failed standalone creation.
  EXPECT_EQ(refused.error().kind, ConnectionError::Kind::Cluster);

  redis::ClientConfig lazy;
  lazy.lazy_connect = true;
  lazy.addresses = {{"127.0.0.1", static_cast<uint16_t>(test_support::free_port())}};
  lazy.reconnect_backoff = redis::ReconnectBackoff{0, 10, 2, std::nullopt};
  const uint64_t clients0 = logger_core::total_clients();
  io.run([](redis::ClientConfig lazy, uint64_t clients0) -> asio::awaitable<void> {
    auto client = co_await new_core_client(std::move(lazy), std::nullopt);
    // Creation succeeds although the address is dead, since a lazy client does not connect yet.
    // The check is followed by `co_return` because the ASSERT macros use a plain `return`, which a
    // coroutine does not allow.
    EXPECT_TRUE(client);
    if (!client) co_return;
    // The second round shows that the first failure is not final: the next request meets the same
    // creation error again, not some other state.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = co_await core_send_command(*client, cmd("PING"));
      EXPECT_FALSE(r);
      if (r) co_return;
      EXPECT_EQ(r.error().kind(), RespErrorKind::IoError);
      EXPECT_EQ(r.error().description(), "Standalone connect failed");
      // `rfind` at position 0 is a prefix test. The port and the system's error text vary, so they
      // are left out.
      EXPECT_EQ(r.error().detail().rfind("Received error for address `127.0.0.1:", 0), 0u) << r.error().detail();
      // A creation that failed must not leave a client in the statistics.
      EXPECT_EQ(logger_core::total_clients(), clients0);
    }
  }(lazy, clients0));
}

}  // namespace
