/*
 * Connects to the configured addresses, finds the one primary among them and sends commands to one
 * node or to all. create_standalone_client runs a node_step per address and builds the shared
 * State only once a single primary is known; client copies passed into the send coroutines share
 * that State. standalone_dispatch chooses by routing name between standalone_send_command, which
 * uses the node picked by choose_node, and standalone_fan_out, which merges the replies of all
 * nodes. A connection_checker_task per node starts a reconnect when it finds the stream closed.
 */
#include "client/standalone_client.hpp"

#include <random>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "aio/child_tasks.hpp"
#include "aio/deadline.hpp"
#include "aio/task.hpp"
#include "client_statistics.hpp"
#include "logger_core.hpp"
#include "reply_conversions.hpp"
#include "thread_rng.hpp"

namespace pelgo::client {

namespace aio = redis::aio;
using redis::RespError;
using redis::RespErrorKind;
using redis::RespResult;
using redis::RespValue;
using redis::ValueList;

namespace {

// The distribution includes its upper bound, hence n - 1. `n` must not be 0, where the subtraction
// would wrap to the largest size_t; creation returns on an empty address list before it gets here.
size_t random_index(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(redis::thread_rng()); }

redis::Cmd info_replication_command() {
  redis::Cmd cmd = redis::new_command("INFO");
  redis::cmd_push_arg(cmd, "REPLICATION");
  return cmd;
}

std::string configured_address(const redis::NodeAddress& a) { return fmt::format("{}:{}", a.host, a.port); }

// One node of a creation: connect (with retries), then ask for the node's role.
asio::awaitable<RespResult<RespValue>> node_step(ReconnectingConnection node, redis::NodeAddress address,
                                                 std::chrono::nanoseconds info_limit) {
  logger_core::log_debug("connection creation", "Attempting connection to " + redis::fmt_node_address(address));
  auto connected = co_await connect_with_retries(node.connection_info(), node.options());
  if (!connected) {
    logger_core::log_warn("connection creation", fmt::format("Failed connecting to {}, due to {}", node.node_address(),
                                                             redis::fmt_error(connected.error())));
    // An unreachable node is still set to reconnect, because the client keeps it if another node
    // turns out to be the primary.
    node.start_reconnect(true);
    co_return redis::fail(std::move(connected.error()));
  }
  logger_core::log_debug("connection creation", fmt::format("Connection to {} created", node.node_address()));
  node.set_connected(std::move(*connected));
  aio::MultiplexedConnection conn = co_await node.wait_for_connection();
  const redis::Cmd info = info_replication_command();
  // Node connections have no response limit of their own; a silent node must not hold the
  // creation (and a lazy client's lock) for ever.
  auto reply = co_await aio::with_timeout(aio::send_packed_command(conn, info), info_limit);
  if (!reply) co_return redis::fail(aio::timed_out_error());
  co_return std::move(*reply);
}

using NodeReplies = aio::ChildTasks<RespResult<RespValue>>;

// Unless the creation succeeded, releases every node it opened, so that no reconnect task
// outlives a failed (or abandoned) creation. Declared before the steps, so that the steps still
// running are cancelled first.
struct CreationGuard {
  std::vector<ReconnectingConnection> opened;
  bool committed = false;
  ~CreationGuard() {
    if (committed) return;
    for (const auto& n : opened) n.release();
  }
};

// A connection failure starts the node's reconnect. A send its caller gave up on (deadline,
// fan-out decided) says nothing about the node.
void reconnect_after_failure(const ReconnectingConnection& node, const RespError& e, bool abandoned,
                             std::string_view log_id) {
  if (abandoned || !requires_reconnect(e)) return;
  logger_core::log_warn(log_id, fmt::format("received disconnect error `{}`", redis::fmt_error(e)));
  node.start_reconnect(false);
}

bool zone_matches(const ReconnectingConnection& node, const std::string& zone) {
  // Reconnecting nodes are skipped rather than waited for.
  if (!node.is_not_reconnecting()) return false;
  // The connection can go away after the check above, so its absence is tested again. A node whose
  // zone is not known does not match.
  auto conn = node.try_get_connection();
  return conn && conn->availability_zone && *conn->availability_zone == zone;
}

// Walks the nodes from the one after the counter, skipping the primary and nodes that are
// reconnecting. With 3 nodes, primary 0 and counter 0 it gives 1, then 2, then 1 again, since (2 +
// 1) % 3 is the primary. None means no replica is usable right now.
std::optional<size_t> replica_round_robin(const StandaloneClient& client) {
  const auto& nodes = client.nodes();
  const size_t n = nodes.size();
  auto& counter = *client.read_strategy().counter;
  size_t last = counter.load();
  for (size_t i = 1; i <= n; ++i) {
    const size_t c = (last + i) % n;
    if (c == client.primary_index() || !nodes[c].is_not_reconnecting()) continue;
    // The counter moves only if no other request has moved it since the load. A request that loses
    // this race still uses its own candidate, and the next one starts from the winner's.
    counter.compare_exchange_strong(last, c);
    return c;
  }
  return std::nullopt;
}

// Looks at `tries` positions, beginning after the counter's own, for a node in the client's zone.
// With 3 nodes and the counter at 1, two tries look at 2 and 0; a third would come back to 1.
std::optional<size_t> zone_candidate(const StandaloneClient& client, size_t tries) {
  const auto& nodes = client.nodes();
  const size_t n = nodes.size();
  auto& counter = *client.read_strategy().counter;
  size_t start = counter.load();
  for (size_t l = 1; l <= tries; ++l) {
    const size_t c = (start + l) % n;
    if (zone_matches(nodes[c], client.read_strategy().zone)) {
      counter.compare_exchange_strong(start, c);
      return c;
    }
  }
  return std::nullopt;
}

}  // namespace

StandaloneReadStrategy build_read_from(std::optional<redis::ReadFrom> read_from) {
  StandaloneReadStrategy s;
  // Set before the early return, since the node pickers dereference the counter without a check.
  // Behind a shared_ptr, copies of the strategy advance the same position.
  s.counter = std::make_shared<std::atomic<size_t>>(0);
  if (!read_from) return s;
  s.kind = read_from->kind;
  if (redis::is_zone_strategy(s.kind)) s.zone = std::move(read_from->client_az);
  return s;
}

// Runs when the last client copy, including those held by running requests, is gone. The checker
// tasks hold node handles rather than this state, so they do not keep it alive. The decrement
// pairs with the increment at the end of a successful creation.
StandaloneClient::State::~State() {
  release_standalone_nodes(nodes);
  logger_core::decr_total_clients();
}

// Starts a step for each address, then judges the steps as they finish. One primary is enough for
// success even if other nodes failed; an empty address list, no primary or a second primary gives
// an error.
asio::awaitable<std::expected<StandaloneClient, StandaloneConnectionError>> create_standalone_client(
    redis::ClientConfig config, std::optional<aio::PushSender> push_sender) {
  using Error = StandaloneConnectionError;
  if (config.addresses.empty()) co_return std::unexpected(Error{Error::Kind::NoAddresses, {}, {}});
  auto ex = co_await asio::this_coro::executor;

  // The two settings differ only in their subscriptions. One randomly picked address gets them, so
  // that the same channels are not subscribed on every node.
  const redis::ConnectionSettings with_subscriptions = redis::connection_settings_from_config(config);
  redis::ConnectionSettings plain = with_subscriptions;
  plain.subscriptions.reset();
  const redis::RetryStrategy strategy = redis::strategy_from_config(config.reconnect_backoff);
  const auto& sub_node = config.addresses[random_index(config.addresses.size())];
  const std::chrono::nanoseconds connection_timeout = redis::connection_timeout_from_config(config);
  // Has to be read here, because config.read_from is moved into the strategy further down.
  const bool discover_az = config.read_from && redis::is_zone_strategy(config.read_from->kind);
  const redis::TlsMode tls = config.tls_mode.value_or(redis::TlsMode::NoTls);

  CreationGuard guard;
  const size_t n = config.addresses.size();
  std::vector<std::string> address_texts;
  for (size_t i = 0; i < n; ++i) {
    const auto& a = config.addresses[i];
    const bool subscribes = a.host == sub_node.host && a.port == sub_node.port;
    redis::ServerConnectionInfo info = redis::node_connection_info(a, tls, subscribes ? with_subscriptions : plain);
    NodeConnectionOptions options;
    options.connection_timeout = connection_timeout;
    options.push_sender = push_sender;
    options.disconnect_notifier = std::make_unique<StandaloneDisconnectNotifier>();
    options.retry_strategy = strategy;
    options.discover_az = discover_az;
    // Entered in the guard before anything connects, so an early end of this coroutine releases
    // the node. Its position matches config.addresses and address_texts, and step->index below
    // refers to all three.
    guard.opened.emplace_back(ex, std::move(info), std::move(options));
    address_texts.push_back(configured_address(a));
  }
  // Each node's options hold their own copy of the sender; without this reset the coroutine would
  // hold one more while the steps run.
  push_sender.reset();
  std::vector<asio::awaitable<RespResult<RespValue>>> steps;
  steps.reserve(n);
  for (size_t i = 0; i < n; ++i) steps.push_back(node_step(guard.opened[i], config.addresses[i], connection_timeout));
  NodeReplies running(ex, std::move(steps), [](std::exception_ptr) -> RespResult<RespValue> {
    return redis::fail(RespError::described(RespErrorKind::ClientError, "Node set-up failed"));
  });

  std::vector<ReconnectingConnection> nodes;
  std::vector<FailedNode> failures;
  std::optional<size_t> primary;
  for (;;) {
    auto step = co_await running.next();
    if (!step) break;
    // Added before the result is looked at, so a failed node stays in the client and can recover.
    // The order is that of completion, not of the configuration, which is why `primary` is an
    // index into `nodes`.
    nodes.push_back(guard.opened[step->index]);
    if (!step->value) {
      failures.push_back(FailedNode{address_texts[step->index], std::move(step->value.error())});
      continue;
    }
    auto text = redis::value_to_string(std::move(*step->value));
    // INFO REPLICATION reports role:master on a primary. A node with another answer, even one that
    // is not text, stays in the list without becoming the primary.
    if (!text || text->find("role:master") == std::string::npos) continue;
    if (!primary) {
      primary = nodes.size() - 1;
      continue;
    }
    ReconnectingConnection latest = nodes.back();
    nodes.pop_back();
    std::string conflict = "Primary nodes: " + fmt_reconnecting_connection_option(&latest) + ", " +
                           fmt_reconnecting_connection_option(&nodes[*primary]);
    co_return std::unexpected(Error{Error::Kind::PrimaryConflict, {}, std::move(conflict)});
  }

  if (!primary) {
    // No failures here means that the nodes answered and none was a primary; an entry without an
    // address is added so that the error does not carry an empty list.
    if (failures.empty())
      failures.push_back(
          FailedNode{std::nullopt, RespError::described(RespErrorKind::ClientError, "No primary node found")});
    co_return std::unexpected(Error{Error::Kind::FailedConnection, std::move(failures), {}});
  }
  if (!failures.empty())
    logger_core::log_warn("client creation", fmt::format("Failed to connect to {}, will attempt to reconnect.",
                                                         fmt_failed_nodes(failures)));

  StandaloneClient client;
  client.s_ = std::make_shared<StandaloneClient::State>();
  client.s_->nodes = std::move(nodes);
  client.s_->primary_index = *primary;
  client.s_->strategy = build_read_from(std::move(config.read_from));
  // From here on State releases the nodes. With the flag unset, the guard would release the nodes
  // of a working client on return.
  guard.committed = true;
  for (const auto& node : client.s_->nodes) asio::co_spawn(ex, connection_checker_task(node), asio::detached);
  logger_core::incr_total_clients();
  co_return client;
}

// Runs detached, so it has to notice by itself that the client is gone. It wakes on a disconnect
// or after CONNECTION_CHECK_INTERVAL, and looks at the stream either way, so a closed stream is
// found even without a signal.
asio::awaitable<void> connection_checker_task(ReconnectingConnection node) {
  for (;;) {
    if (auto& notifier = node.options().disconnect_notifier) {
      co_await notifier->wait_for_disconnect_with_timeout(CONNECTION_CHECK_INTERVAL);
    } else {
      logger_core::log_error("disconnect notifier", "BUG! Disconnect notifier is not set");
      // Without this wait the loop would spin, as nothing else on this path suspends.
      asio::steady_timer timer(co_await asio::this_coro::executor, aio::deadline_after(CONNECTION_CHECK_INTERVAL));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Tested before the stream, so that a closed connection of a dropped client ends the task
    // instead of starting a reconnect.
    if (node.client_dropped()) {
      logger_core::log_debug("StandaloneClient", "connection checker stopped after connection was dropped");
      co_return;
    }
    auto conn = node.try_get_connection();
    if (!conn) {
      logger_core::log_debug("StandaloneClient", "connection checker is skipping a connections since its reconnecting");
    } else if (aio::is_stream_closed(*conn)) {
      logger_core::log_debug("StandaloneClient", "connection checker has triggered reconnect");
      node.start_reconnect(false);
    }
  }
}

// The reference points into the client's shared node list and is valid only while a client copy
// lives; standalone_send_command copies the node before it suspends. Commands that are not
// read-only go to the primary, as does everything on a single-node client.
const ReconnectingConnection& choose_node(const StandaloneClient& client, bool read_only) {
  const auto& nodes = client.nodes();
  const auto& primary = client.primary();
  if (nodes.size() == 1 || !read_only) return primary;
  const auto& strategy = client.read_strategy();
  std::optional<size_t> chosen;
  switch (strategy.kind) {
    case redis::ReadFromKind::Primary:
      return primary;
    case redis::ReadFromKind::PreferReplica:
      chosen = replica_round_robin(client);
      break;
    case redis::ReadFromKind::PreferReplicaInClientZone:
      chosen = zone_candidate(client, nodes.size());
      if (!chosen) chosen = replica_round_robin(client);
      break;
    case redis::ReadFromKind::PreferReplicaAndPrimaryInClientZone:
      // One try fewer than there are nodes leaves out the counter's own position. The primary's
      // zone is then tested by itself, and only after that is a replica taken regardless of zone.
      chosen = zone_candidate(client, nodes.size() - 1);
      if (!chosen && zone_matches(primary, strategy.zone)) return primary;
      if (!chosen) chosen = replica_round_robin(client);
      break;
  }
  // Without a usable replica the read goes to the primary, even if that one is reconnecting; the
  // send then waits for its connection.
  return chosen ? nodes[*chosen] : primary;
}

// The command comes in a shared_ptr because a fan-out sends the same one to several nodes, and
// each send must keep it alive until it ends.
asio::awaitable<RespResult<RespValue>> send_request_to_node(ReconnectingConnection node,
                                                            std::shared_ptr<redis::Cmd> cmd) {
  aio::MultiplexedConnection conn = co_await node.wait_for_connection();
  auto reply = co_await aio::send_packed_command(conn, *cmd);
  const bool abandoned = co_await aio::was_cancelled();
  if (!reply) reconnect_after_failure(node, reply.error(), abandoned, "send request");
  co_return reply;
}

asio::awaitable<RespResult<RespValue>> standalone_send_command(StandaloneClient client, std::shared_ptr<redis::Cmd> cmd,
                                                               bool read_only) {
  ReconnectingConnection node = choose_node(client, read_only);
  co_return co_await send_request_to_node(std::move(node), std::move(cmd));
}

// AnySucceeded and FirstNonNil settle on the first fitting reply; the other policies need a reply
// from every node and fail if one node fails. Without a policy the caller gets an array with one
// reply per node.
asio::awaitable<RespResult<RespValue>> standalone_fan_out(StandaloneClient client, std::shared_ptr<redis::Cmd> cmd,
                                                          std::optional<redis::ResponseAggregation> policy) {
  auto ex = co_await asio::this_coro::executor;
  const auto& nodes = client.nodes();
  const size_t n = nodes.size();
  std::vector<asio::awaitable<RespResult<RespValue>>> sends;
  sends.reserve(n);
  for (size_t i = 0; i < n; ++i) sends.push_back(send_request_to_node(nodes[i], cmd));
  NodeReplies running(ex, std::move(sends), [](std::exception_ptr) -> RespResult<RespValue> {
    return redis::fail(RespError::described(RespErrorKind::ClientError, "Node request failed"));
  });

  using redis::ResponseAggregation;
  if (policy == ResponseAggregation::AnySucceeded || policy == ResponseAggregation::FirstNonNil) {
    // A nil is a successful reply, so FirstNonNil has to refuse it explicitly: a node without keys
    // answers RANDOMKEY with nil while another may still have a key.
    const auto wanted = [policy](const RespResult<RespValue>& r) {
      return r && !(policy == ResponseAggregation::FirstNonNil && r->is<redis::Nil>());
    };
    auto pick = co_await running.first_accepted(wanted);
    if (pick && pick->accepted) co_return std::move(pick->finished.value);
    // Without a taker the last result decides: an error, or a nil where a value was wanted.
    if (pick && !pick->finished.value) co_return redis::fail(std::move(pick->finished.value.error()));
    co_return redis::fail(RespError::described(RespErrorKind::ResponseError, "no value found"));
  }

  const auto failed = [](const RespResult<RespValue>& r) { return !r.has_value(); };
  auto all = co_await running.all_unless(failed);
  if (!all) co_return redis::fail(std::move(all.error().value.error()));
  ValueList replies;
  replies.reserve(n);
  // The dereference needs no check, since a failed result has already led to the return above.
  for (auto& r : *all) replies.push_back(std::move(*r));
  if (!policy) co_return RespValue::array(std::move(replies));
  switch (*policy) {
    case ResponseAggregation::AggregateMin:
      co_return redis::aggregate_min_or_sum(std::move(replies), redis::AggregateOp::Min);
    case ResponseAggregation::AggregateSum:
      co_return redis::aggregate_min_or_sum(std::move(replies), redis::AggregateOp::Sum);
    case ResponseAggregation::AllSucceeded:
      // One reply stands for all of them. The list cannot be empty, as a client is created only
      // with a primary among its nodes.
      co_return std::move(replies.back());
    case redis::ResponseAggregation::LogicalAnd:
      co_return redis::logical_and_arrays(std::move(replies));
    case redis::ResponseAggregation::ConcatArrays:
      co_return redis::concat_arrays(std::move(replies));
    case redis::ResponseAggregation::SumCountMaps:
      co_return redis::sum_count_maps(std::move(replies));
    case redis::ResponseAggregation::Special: {
      redis::PairList pairs;
      // Pairs reply i with node i, so it relies on the results being in the order of `sends`, not
      // in the order of arrival.
      for (size_t i = 0; i < n; ++i)
        pairs.emplace_back(RespValue::bulk(nodes[i].node_address()), std::move(replies[i]));
      co_return RespValue(redis::Map{std::move(pairs)});
    }
    default:
      co_return RespValue::array(std::move(replies));
  }
}

// Without a routing name there is nothing to look up, so the command is treated as a write and
// goes to the primary. An all-nodes name is fanned out before the read-only lookup, so the read
// strategy plays no part for it.
asio::awaitable<RespResult<RespValue>> standalone_dispatch(StandaloneClient client, std::shared_ptr<redis::Cmd> cmd,
                                                           std::optional<std::string> name) {
  if (!name) {
    auto r = co_await standalone_send_command(std::move(client), std::move(cmd), false);
    co_return r;
  }
  if (redis::route_class_for_name(*name) == redis::RouteClass::AllNodes)
    co_return co_await standalone_fan_out(std::move(client), std::move(cmd), redis::response_policy_for_name(*name));
  co_return co_await standalone_send_command(std::move(client), std::move(cmd), redis::is_read_only_name(*name));
}

// The batch goes to the primary as a whole. Its commands are not looked up one by one, so reads
// inside it are not spread over replicas.
asio::awaitable<RespResult<ValueList>> standalone_send_pipeline(StandaloneClient client,
                                                                std::shared_ptr<const redis::CommandPipeline> pipeline,
                                                                size_t offset, size_t count) {
  ReconnectingConnection node = client.primary();
  aio::MultiplexedConnection conn = co_await node.wait_for_connection();
  auto replies = co_await aio::send_packed_commands(conn, *pipeline, offset, count);
  const bool abandoned = co_await aio::was_cancelled();
  if (!replies) reconnect_after_failure(node, replies.error(), abandoned, "pipeline request");
  co_return replies;
}

// Comes from the settings held for the primary's connection; no server is asked.
std::optional<std::string> standalone_username(const StandaloneClient& client) {
  return client.primary().connection_info().settings.username;
}

}  // namespace pelgo::client
