// Opening a cluster node's connections: the choice after the two opens, set-up commands that
// stay unanswered or fail (fake nodes), nodes that cannot be reached, and the initial nodes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "aio/connection.hpp"
#include "cluster_async/cluster_log.hpp"
#include "cluster_async/connections_logic.hpp"
#include "cluster_async_test_util.hpp"
#include "conn_open_test_util.hpp"
#include "fake_server.hpp"
#include "redis_server.hpp"
#include "reply_conversions.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace redis;
using namespace redis::cluster_async;
using cluster_async_test::Answer;
using cluster_async_test::LogCapture;
using cluster_async_test::run_test;
using cluster_async_test::tagged;
using cluster_async_test::test_params;
using Clock = std::chrono::steady_clock;

// Checks the two pure decisions behind opening a node, with no server involved: what to do once
// both opens have finished, and whether the parameters hold any channel to restore.
TEST(ClusterNodeConnect, ChoiceAfterBothOpens) {
  using S = BothConnectionsStep;
  // One pair of open results with the step expected for each value of the subscriptions flag. Only
  // the pair where the management connection alone opened gives different steps.
  struct Row {
    bool user_opened;
    bool management_opened;
    S without_subscriptions;
    S with_subscriptions;
  };
  const std::vector<Row> rows = {
      {true, true, S::SetUpBoth, S::SetUpBoth},
      {true, false, S::UserWithoutManagement, S::UserWithoutManagement},
      // The management connection restores no channel: with some to restore it cannot stand in.
      {false, true, S::ManagementAsUser, S::FailUser},
      {false, false, S::FailBoth, S::FailBoth},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "user " << r.user_opened << ", management " << r.management_opened);
    EXPECT_EQ(choose_both_connections_step(r.user_opened, r.management_opened, false), r.without_subscriptions);
    EXPECT_EQ(choose_both_connections_step(r.user_opened, r.management_opened, true), r.with_subscriptions);
  }

  struct Subs {
    std::optional<SubscriptionMap> map;
    bool has;
  };
  // A map counts only when some kind in it has a channel. No map, an empty map and a kind with an
  // empty set all mean nothing to restore, while one sharded channel next to an empty exact set is
  // enough.
  const std::vector<Subs> subs = {
      {std::nullopt, false},
      {SubscriptionMap{}, false},
      {SubscriptionMap{{SubscriptionKind::Exact, {}}}, false},
      {SubscriptionMap{{SubscriptionKind::Exact, {}}, {SubscriptionKind::Sharded, {"s"}}}, true},
  };
  for (const Subs& s : subs) {
    ClusterParams p;
    p.subscriptions = s.map;
    EXPECT_EQ(has_subscriptions(p), s.has);
  }
}

// Commands the fake node saw, over all its connections.
struct Seen {
  // The handlers of all connections of a fake node write to one Seen, so both methods take the
  // lock.
  std::mutex mutex;
  std::vector<std::string> commands;
  void add(const test_support::Command& c) {
    std::lock_guard lock(mutex);
    commands.push_back(cluster_async_test::words(c));
  }
  // Matches the whole command text, not a prefix: "CLIENT SETNAME" without its name would not be
  // found.
  bool has(const std::string& words) {
    std::lock_guard lock(mutex);
    return std::find(commands.begin(), commands.end(), words) != commands.end();
  }
};

// The host:port form that connect_node takes, and also the one expected in error details and as
// the key in the node map.
std::string address_of(int port) { return "127.0.0.1:" + std::to_string(port); }

std::string outcome_name(const NodeConnectOutcome& o) {
  // Indexed by the variant's active alternative, so the names must stay in the order in which
  // NodeConnectOutcome lists its types. A reordering there would compile and report wrong names
  // here.
  constexpr const char* NAMES[] = {"Succeeded", "ManagementFailed", "Failed"};
  return NAMES[o.index()];
}

// The error of a ManagementFailed or Failed outcome, as text.
std::string outcome_error(const NodeConnectOutcome& o) {
  if (auto* m = std::get_if<NodeConnectManagementFailed>(&o)) return fmt_error(m->error);
  if (auto* f = std::get_if<NodeConnectFailed>(&o)) return fmt_error(f->error);
  // A succeeded outcome has no error. Since find("") matches at 0, a case that expects an empty
  // error text accepts whatever comes back here.
  return "";
}

// The pointer goes into the outcome passed in, so it is valid only while that outcome lives. A
// ManagementFailed outcome still carries a node; only Failed gives null.
const NodeConnections* outcome_node(const NodeConnectOutcome& o) {
  if (auto* s = std::get_if<NodeConnectSucceeded>(&o)) return &s->node;
  if (auto* m = std::get_if<NodeConnectManagementFailed>(&o)) return &m->node;
  return nullptr;
}

// Takes the connection by value so that the coroutine frame holds its own handle across the wait.
// The reply goes through value_to_string, so an integer reply such as :7 also passes as text,
// while an error reply is returned as the failure.
asio::awaitable<RespResult<std::string>> ping_text(aio::MultiplexedConnection conn) {
  const Cmd ping = new_command("PING");
  auto r = co_await aio::send_packed_command(conn, ping);
  if (!r) co_return fail(std::move(r.error()));
  co_return value_to_string(std::move(*r));
}

// Each case runs connect_node against one fake node whose script leaves a set-up command
// unanswered, refuses it or answers oddly. The outcome and the node's connections are checked
// inside the coroutine, the commands the node saw after the server has been joined.
TEST(ClusterNodeConnect, SetUpAgainstFakeNodes) {
  constexpr auto TIMEOUT = 400ms;
  // Two different kinds of "no answer": an engaged but empty string takes the command and sends
  // nothing back, so the client runs into its timeout, while nullopt leaves the command to
  // serve_node's own handling.
  const auto silent_on = [](std::string word) -> Answer {
    return [word](const test_support::Command& c) -> std::optional<std::string> {
      if (cluster_async_test::words(c).starts_with(word)) return std::string();
      return std::nullopt;
    };
  };
  // The reply is raw RESP, line ending included. The word is matched as a prefix, so "CLIENT
  // SETNAME" covers the command whatever name follows it.
  const auto answer_with = [](std::string word, std::string reply) -> Answer {
    return [word, reply](const test_support::Command& c) -> std::optional<std::string> {
      if (cluster_async_test::words(c).starts_with(word)) return reply;
      return std::nullopt;
    };
  };
  // A previous node is passed only when with_previous is set. readonly_sent tells whether the
  // command reached the node, not whether it was accepted, so it is true even where READONLY is
  // refused or ignored.
  struct Case {
    std::string name;
    RefreshConnectionType type;
    bool with_previous;
    ReadFromKind read_from;
    Answer answer;
    std::string outcome;
    std::string error;  // a part of the outcome's error text
    bool times_out;
    bool readonly_sent;
  };
  using T = RefreshConnectionType;
  using K = ReadFromKind;
  // The same kind of failure weighs differently by connection: a failing PING or READONLY on the
  // user connection leads to Failed, while a failing CLIENT SETNAME costs only the management
  // connection and leaves a usable node.
  const std::vector<Case> cases = {
      {"READONLY never answered", T::UserOnly, false, K::PreferReplica, silent_on("READONLY"), "Failed",
       "Operation timed out", true, true},
      {"PING never answered", T::UserOnly, false, K::Primary, silent_on("PING"), "Failed", "Operation timed out", true,
       false},
      {"CLIENT SETNAME never answered", T::Both, false, K::Primary, silent_on("CLIENT SETNAME"), "ManagementFailed",
       "Operation timed out", true, false},
      {"any PING reply that reads as text", T::UserOnly, false, K::Primary, answer_with("PING", ":7\r\n"), "Succeeded",
       "", false, false},
      {"READONLY under a replica strategy", T::Both, false, K::PreferReplica, nullptr, "Succeeded", "", false, true},
      {"PING refused", T::UserOnly, false, K::Primary, answer_with("PING", "-ERR not now\r\n"), "Failed", "not now",
       false, false},
      {"PING answered with a map", T::UserOnly, false, K::Primary, answer_with("PING", "%0\r\n"), "Failed", "", false,
       false},
      {"READONLY refused", T::UserOnly, false, K::PreferReplica,
       answer_with("READONLY", "-ERR This instance has cluster support disabled\r\n"), "Failed",
       "cluster support disabled", false, true},
      {"UserOnly keeps the previous management connection", T::UserOnly, true, K::Primary, nullptr, "Succeeded", "",
       false, false},
      {"ManagementOnly keeps the previous user connection", T::ManagementOnly, true, K::Primary, nullptr, "Succeeded",
       "", false, false},
      {"ManagementOnly whose CLIENT SETNAME fails", T::ManagementOnly, true, K::Primary,
       answer_with("CLIENT SETNAME", "-ERR no names\r\n"), "ManagementFailed", "no names", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<Seen>();
    // Shared between the server's handlers and the coroutine: serve_node is handed the flag and
    // the coroutine raises it on its way out, before the server is joined.
    auto hang_up = std::make_shared<std::atomic<bool>>(false);
    // The number of connections the fake server expects must match what connect_node opens: two
    // for Both, one for a refresh of a single connection.
    const size_t connections = c.type == T::Both ? 2 : 1;
    test_support::MultiFakeServer server(connections, [&c, seen, hang_up](test_support::FakeClient& client, size_t) {
      cluster_async_test::serve_node(
          client,
          [&c, seen](const test_support::Command& cmd) {
            // Recorded before the script decides on a reply, so that a command left unanswered
            // still counts as seen.
            seen->add(cmd);
            // Cases with a null script have no function to call; nullopt then leaves every command
            // to the default handling.
            return c.answer ? c.answer(cmd) : std::nullopt;
          },
          hang_up);
    });
    run_test([&](std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
      // A destructor raises the flag on every way out of the coroutine, including the early
      // co_return and a failed CO_ASSERT. Being declared first, it is destroyed last, after the
      // outcome.
      struct HangUp {
        std::shared_ptr<std::atomic<bool>> flag;
        ~HangUp() { *flag = true; }
      } at_end{std::move(done)};
      ClusterParams params = test_params(TIMEOUT);
      params.read_from.kind = c.read_from;
      std::optional<NodeConnections> previous;
      // The tags stand in for real connections and are read back below through availability_zone,
      // which shows whether the old connection was carried over.
      if (c.with_previous)
        previous = NodeConnections{ConnectionDetails{tagged("old user"), {}, {}},
                                   ConnectionDetails{tagged("old management"), {}, {}}};
      const auto start = Clock::now();
      NodeConnectOutcome outcome =
          co_await connect_node(address_of(server.port()), params, std::nullopt, c.type, previous, {});
      const auto elapsed = Clock::now() - start;
      EXPECT_EQ(outcome_name(outcome), c.outcome) << outcome_error(outcome);
      EXPECT_NE(outcome_error(outcome).find(c.error), std::string::npos) << outcome_error(outcome);
      // With the 400 ms timeout the attempt must last at least 320 ms, proof that it waited, and
      // less than 4.4 s, which leaves room for a slow machine.
      if (c.times_out) {
        EXPECT_GE(elapsed, TIMEOUT * 8 / 10);
        EXPECT_LT(elapsed, TIMEOUT + 4s);
      }
      const NodeConnections* node = outcome_node(outcome);
      // Failed leaves no node to inspect. The checks after the join still run for such a case.
      if (!node) co_return;
      if (c.with_previous && c.type == T::ManagementOnly) {
        EXPECT_EQ(node->user_connection.conn.availability_zone, "old user");
        EXPECT_EQ(node->management_connection.has_value(), c.outcome == "Succeeded");
      } else {
        auto pong = co_await ping_text(node->user_connection.conn);
        EXPECT_TRUE(pong) << "the node's user connection works";
      }
      // The mirror case: the user connection is new and was pinged above, while the management
      // connection must be the old one.
      if (c.with_previous && c.type == T::UserOnly) {
        CO_ASSERT(node->management_connection, "");
        EXPECT_EQ(node->management_connection->conn.availability_zone, "old management");
      }
      if (c.type == T::Both && c.outcome == "Succeeded") {
        EXPECT_TRUE(node->management_connection);
      }
    }(hang_up));
    // Joined before seen is read, so no handler is still adding commands.
    server.join();
    EXPECT_EQ(server.error(), "");
    EXPECT_EQ(seen->has("READONLY"), c.readonly_sent);
    // The name is given only to a management connection, so it must appear for Both and
    // ManagementOnly and be absent for UserOnly. That holds even where the naming itself is
    // refused or never answered.
    EXPECT_EQ(seen->has(std::string("CLIENT SETNAME ") + std::string(MANAGEMENT_CONNECTION_NAME)),
              c.type != T::UserOnly);
  }
}

// One of the node's two connections cannot be opened.
TEST(ClusterNodeConnect, OneOfTwoConnectionsFails) {
  // A case is told by which connection the script refuses. The error text must appear in the
  // outcome, so a failure for another reason does not pass.
  struct Case {
    std::string name;
    bool subscriptions;
    // Whether the script refuses this connection, by the first command that tells the two apart.
    std::function<bool(const std::string& words, size_t index)> refuse;
    std::string outcome;
    std::string error;  // a part of the outcome's error text
  };
  // These are the one-sided rows of the choice table seen from outside: without channels the
  // surviving connection serves as the user connection whichever it was, with channels the loss of
  // the user connection fails the node.
  const std::vector<Case> cases = {
      // Without channels the two handshakes are alike: refuse the first accepted, whichever it is.
      {"either connection refused", false,
       [](const std::string& w, size_t index) { return index == 0 && w.starts_with("HELLO"); }, "ManagementFailed",
       "go away"},
      // The user connection restores the channels; the management connection cannot stand in.
      {"the user connection fails restoring channels", true,
       [](const std::string& w, size_t) { return w.starts_with("SUBSCRIBE"); }, "Failed",
       "while restoring subscription channels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::MultiFakeServer server(2, [&c](test_support::FakeClient& client, size_t index) {
      cluster_async_test::serve_node(client,
                                     [&c, index](const test_support::Command& cmd) -> std::optional<std::string> {
                                       // The refusal is an error reply on an open connection, not
                                       // a closed socket, so it is the set-up that fails and not
                                       // the connect.
                                       if (c.refuse(cluster_async_test::words(cmd), index)) return "-ERR go away\r\n";
                                       return std::nullopt;
                                     });
    });
    // Filled inside the coroutine but checked after it, because gtest's ASSERT macros use a plain
    // return, which a coroutine does not allow.
    std::vector<std::string> warnings;
    run_test([&]() -> asio::awaitable<void> {
      // Must exist before connect_node runs, or the warning would be logged with nothing capturing
      // it.
      LogCapture capture;
      ClusterParams params = test_params();
      if (c.subscriptions) params.subscriptions = SubscriptionMap{{SubscriptionKind::Exact, {"news"}}};
      NodeConnectOutcome outcome =
          co_await connect_node(address_of(server.port()), params, std::nullopt, RefreshConnectionType::Both, {}, {});
      warnings = capture.messages(LOGIC_TARGET);
      EXPECT_EQ(outcome_name(outcome), c.outcome) << outcome_error(outcome);
      EXPECT_NE(outcome_error(outcome).find(c.error), std::string::npos) << outcome_error(outcome);
      if (const NodeConnections* node = outcome_node(outcome)) {
        // One connection survived and it became the user connection, so nothing is left for
        // management.
        EXPECT_FALSE(node->management_connection);
        auto pong = co_await ping_text(node->user_connection.conn);
        EXPECT_TRUE(pong) << "the node is usable";
      }
    }());
    server.join();
    // A node that goes on without its management connection logs exactly one warning naming it.
    // When the whole node fails, the error is in the outcome and no warning is logged.
    if (c.outcome == "ManagementFailed") {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].starts_with("Failed to create management connection for node `\"" +
                                          address_of(server.port()) + "\"`. Error: `"))
          << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

// Two failures without any server: a port that refuses both connections, and an address that
// cannot be parsed. Both come back as outcomes.
TEST(ClusterNodeConnect, NodeThatCannotBeReached) {
  const int port = test_support::free_port();
  run_test([&]() -> asio::awaitable<void> {
    NodeConnectOutcome outcome =
        co_await connect_node(address_of(port), test_params(), std::nullopt, RefreshConnectionType::Both, {}, {});
    auto* failed = std::get_if<NodeConnectFailed>(&outcome);
    CO_ASSERT(failed, outcome_name(outcome));
    EXPECT_EQ(failed->error.kind(), RespErrorKind::IoError);
    EXPECT_EQ(failed->error.description(), "Failed to refresh both connections");
    const std::string& detail = failed->error.detail();
    EXPECT_TRUE(detail.starts_with("Node: \"" + address_of(port) + "\" received errors: `")) << detail;
    const size_t first = detail.find("Connection refused");
    CO_ASSERT(first != std::string::npos, detail);
    // Searching again from just past the first match finds a second one only if the detail holds
    // the errors of both connections, not just one.
    EXPECT_NE(detail.find("Connection refused", first + 1), std::string::npos) << detail;

    auto bad = co_await connect_node("no-port", test_params(), std::nullopt, RefreshConnectionType::UserOnly, {}, {});
    EXPECT_NE(outcome_error(bad).find("Invalid node string"), std::string::npos) << outcome_error(bad);
  }());
}

// One node refuses at once and the other never answers, so the order in which the two failures
// arrive is known.
TEST(ClusterNodeConnect, InitialNodesNoneReachable) {
  constexpr auto TIMEOUT = 500ms;
  open_test::SilentListener silent;
  const int closed = test_support::free_port();
  run_test([&]() -> asio::awaitable<void> {
    std::vector<ServerConnectionInfo> nodes;
    nodes.push_back(ServerConnectionInfo{TcpAddress{"127.0.0.1", static_cast<uint16_t>(closed)}, {}});
    nodes.push_back(ServerConnectionInfo{TcpAddress{"127.0.0.1", silent.port()}, {}});
    const auto start = Clock::now();
    auto map = co_await connect_initial_nodes(nodes, test_params(TIMEOUT), {});
    const auto elapsed = Clock::now() - start;
    CO_ASSERT(!map, "");
    EXPECT_EQ(map.error().kind(), RespErrorKind::IoError);
    EXPECT_EQ(map.error().description(), "Failed to create initial connections");
    // The silent node's failure finished last: the closed port refused at once.
    EXPECT_NE(map.error().detail().find(address_of(silent.port())), std::string::npos) << map.error().detail();
    // Only the last failure is kept in the detail; the earlier refusal must not show up there.
    EXPECT_EQ(map.error().detail().find(address_of(closed)), std::string::npos) << map.error().detail();
    // At least 400 ms of the 500 ms timeout must pass: the quick refusal does not end the wait for
    // the silent node.
    EXPECT_GE(elapsed, TIMEOUT * 8 / 10);
    EXPECT_LT(elapsed, TIMEOUT + 4s);

    // An empty list is an error too, not an empty map: the same kind and description, with an
    // empty detail because no node failed.
    auto none = co_await connect_initial_nodes({}, test_params(TIMEOUT), {});
    CO_ASSERT(!none, "");
    EXPECT_EQ(fmt_error(none.error()),
              fmt_error(RespError::with_detail(RespErrorKind::IoError, "Failed to create initial connections", "")));
  }());
}

// One server listed under two names must end up as a single entry, keyed by the IP address that
// was reached and not by the name given.
TEST(ClusterNodeConnect, InitialNodesKeyedByTheAddressReached) {
  test_support::RedisServer server;
  const auto port = static_cast<uint16_t>(server.port());
  std::vector<std::string> info;
  run_test([&]() -> asio::awaitable<void> {
    std::vector<ServerConnectionInfo> nodes;
    nodes.push_back(ServerConnectionInfo{TcpAddress{"localhost", port}, {}});
    nodes.push_back(ServerConnectionInfo{TcpAddress{"127.0.0.1", port}, {}});
    ClusterParams params = test_params();
    // Channels are requested here only to show that the initial connections do not subscribe to
    // them; the server's own count is read below.
    params.subscriptions = SubscriptionMap{{SubscriptionKind::Exact, {"news"}}};
    LogCapture capture;
    auto map = co_await connect_initial_nodes(nodes, params, {});
    info = capture.messages(CLUSTER_TARGET);
    CO_ASSERT(map, fmt_error(map.error()));
    // Checked with a macro that leaves the coroutine, since begin() below must not be dereferenced
    // on an empty map.
    CO_ASSERT(map->size() == 1u, display_node_map(*map));
    const auto& [key, node] = *map->begin();
    EXPECT_EQ(key, address_of(port));
    EXPECT_TRUE(node.management_connection);
    CO_ASSERT(node.user_connection.ip, "");
    EXPECT_EQ(node.user_connection.ip->to_string(), "127.0.0.1");
    // Channels are placed later, on the nodes that serve them.
    EXPECT_EQ(server.connect().command({"PUBSUB", "NUMSUB", "news"}), "*2\r\n$4\r\nnews\r\n:0\r\n");
  }());
  // The map is logged once, after both names have been merged, so the message has one line with
  // the key and the IP.
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0], "Connected to initial nodes:\n" + address_of(port) + " - 127.0.0.1\n");
}

}  // namespace
