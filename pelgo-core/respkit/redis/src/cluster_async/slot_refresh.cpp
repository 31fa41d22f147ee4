/*
 * Rebuilds the cluster's slot map and the connections behind it from what randomly chosen nodes
 * answer. A vote over their replies yields an accepted topology, connections are found or made for
 * the addresses it names, and the container in the shared ClusterCore is then replaced as a whole.
 * Retries with growing delays wrap that step, and a gate in the core's slot_refresh_state keeps a
 * second refresh from running beside the first. Recovery from the initial nodes and the periodic
 * topology check both enter through that gate.
 */
#include "cluster_async/slot_refresh.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "aio/child_tasks.hpp"
#include "aio/connection.hpp"
#include "aio/deadline.hpp"
#include "aio/task.hpp"
#include "client_statistics.hpp"
#include "cluster_async/cluster_log.hpp"
#include "cluster_async/connections_logic.hpp"
#include "cluster_async/node_refresh.hpp"
#include "cluster_async/subscription_moves.hpp"
#include "thread_rng.hpp"

namespace redis::cluster_async {

namespace {

using logger_core::Level;
using std::chrono::nanoseconds;

// A cancelled wait throws out of the co_await, so a retry or check loop ends there instead of
// carrying on early.
asio::awaitable<void> sleep_for(nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, aio::deadline_after(d));
  co_await timer.async_wait(asio::use_awaitable);
}

// The existing connections of a node the new slot map names: under its own text, else under the
// text of an address its host resolves to (the initial nodes are stored that way).
asio::awaitable<std::optional<NodeConnections>> candidate_connections(std::shared_ptr<ClusterCore> core,
                                                                      std::string address) {
  // The stored text is tried first, so a name is resolved only when that lookup misses.
  if (auto found = core->container.connection_details_for_address(address)) co_return found;
  auto split = split_node_address(address);
  if (!split) co_return std::nullopt;
  auto resolved = co_await aio::resolve_server_address(std::string(split->first), split->second);
  if (!resolved) co_return std::nullopt;
  // The first resolved address with stored connections wins. If a host resolves to two addresses
  // and only the second is stored, the second's connections are returned. An empty result is no
  // error: refresh_slots then asks for the node's connections without existing ones.
  for (const auto& ep : *resolved) {
    if (auto found = existing_connection_for_node(*core, ep)) co_return found;
  }
  co_return std::nullopt;
}

// Clears the gate however the refreshing call ends, cancellation included.
struct GateRelease {
  // The guard only clears the flag; the caller sets it beforehand. It cannot be copied, since a
  // copy's destructor would open the gate while the refresh still runs.
  explicit GateRelease(std::shared_ptr<ClusterCore> c) : core(std::move(c)) {}
  GateRelease(const GateRelease&) = delete;
  GateRelease& operator=(const GateRelease&) = delete;
  ~GateRelease() { core->slot_refresh_state.in_progress = false; }
  std::shared_ptr<ClusterCore> core;
};

// True when a RateLimited refresh must wait longer.
bool rate_limited_now(const SlotRefreshState& state) {
  if (!state.last_refresh) return false;
  // A stamp later than now counts as no time passed, so the elapsed time is never negative.
  const nanoseconds elapsed = std::max(nanoseconds::zero(), aio::Clock::now() - *state.last_refresh);
  const nanoseconds wait = jittered_duration(state.rate_limit);
  if (elapsed > wait) return false;
  log_event(Level::Debug, CLUSTER_TARGET,
            "Skipping slot refresh as the wait duration hasn't yet passed. Passed time = {},\n{}Wait duration = {}",
            fmt_duration_debug(elapsed), std::string(28, ' '), fmt_duration_debug(wait));
  return true;
}

// Uses the multiplier as it stands, then grows it for the next call, so the caller must keep one
// variable across its attempts. With a base of 100 ms the delays before jitter are 100, 150 and
// 225 ms, and the third ends up between 180 and 270 ms.
nanoseconds jittered_retry_delay(double& multiplier) {
  const auto base = std::chrono::milliseconds(
      static_cast<int64_t>(static_cast<double>(SLOT_REFRESH_BASE_DELAY.count()) * multiplier));
  multiplier *= 1.5;
  const double factor = std::uniform_real_distribution<double>(0.8, 1.2)(thread_rng());
  const double seconds = std::chrono::duration<double>(base).count() * factor;
  return aio::clamp_duration(std::chrono::duration<double>(seconds));
}

// The first attempt is number 0, so a limit of 3 retries gives up to four attempts with three
// sleeps between them. Having no connection to ask ends the loop at once, as waiting is not
// expected to bring one.
asio::awaitable<RespResult<void>> refresh_with_retries(std::shared_ptr<ClusterCore> core) {
  double multiplier = 1.0;
  for (uint32_t attempt = 0;; ++attempt) {
    // Stamped before every attempt, failed ones included, so the rate limit counts from the start
    // of the latest attempt.
    core->slot_refresh_state.last_refresh = aio::Clock::now();
    auto refreshed = co_await refresh_slots(core, attempt);
    if (refreshed) co_return refreshed;
    if (refreshed.error().kind() == RespErrorKind::AllConnectionsUnavailable || attempt >= SLOT_REFRESH_RETRIES)
      co_return refreshed;
    co_await sleep_for(jittered_retry_delay(multiplier));
  }
}

}  // namespace

// Takes its arguments by value because the coroutine keeps them in its own frame while it runs.
// The address travels with the result, failures too, so that a bad answer can be tied to its node.
asio::awaitable<SlotsQueryResult> query_node_slots(std::string address, aio::MultiplexedConnection conn,
                                                   nanoseconds timeout) {
  const Cmd cmd = cluster_slots_command();
  auto send = aio::send_packed_command(conn, cmd);
  auto reply = co_await aio::with_timeout(std::move(send), timeout);
  if (!reply) co_return SlotsQueryResult{std::move(address), fail(aio::timed_out_error())};
  co_return SlotsQueryResult{std::move(address), std::move(*reply)};
}

asio::awaitable<RandomNodesTopology> topology_from_random_nodes(std::shared_ptr<ClusterCore> core,
                                                                size_t nodes_to_query, uint32_t refresh_attempt) {
  auto chosen = core->container.random_connections(nodes_to_query, ConnectionKind::PreferManagement);
  if (!chosen)
    co_return RandomNodesTopology{fail(RespError::described(RespErrorKind::AllConnectionsUnavailable,
                                                            "No available connections to refresh slots from")),
                                  {}};
  const nanoseconds timeout = core->cluster_params.connection_timeout;
  std::vector<asio::awaitable<SlotsQueryResult>> queries;
  queries.reserve(chosen->size());
  // Each query has its own timeout, so a silent node becomes a failed result instead of holding up
  // the vote.
  for (FoundConnection& node : *chosen)
    queries.push_back(query_node_slots(std::move(node.address), std::move(node.conn), timeout));
  std::vector<SlotsQueryResult> results = co_await aio::join_all(std::move(queries));
  TopologyAnswers answers = collect_topology_answers(std::move(results));
  const ReadFrom read_from = core->cluster_params.read_from;
  // The reconnect candidates are returned even when the vote fails, since check_for_topology_diff
  // acts on them in that case as well.
  co_return RandomNodesTopology{
      calculate_topology(std::move(answers.answers), refresh_attempt, nodes_to_query, read_from),
      std::move(answers.reconnect_candidates)};
}

std::optional<NodeConnections> existing_connection_for_node(const ClusterCore& core,
                                                            const asio::ip::tcp::endpoint& socket_address) {
  return core.container.connection_details_for_address(socket_address_text(socket_address));
}

// The old container stays in use until the new maps are complete, so a failed vote returns with
// nothing replaced.
asio::awaitable<RespResult<void>> refresh_slots(std::shared_ptr<ClusterCore> core, uint32_t refresh_attempt) {
  const size_t node_count = core->container.node_map.size();
  auto voted = co_await topology_from_random_nodes(core, std::min(node_count, SLOT_REFRESH_MAX_NODES), refresh_attempt);
  if (!voted.topology) co_return fail(std::move(voted.topology.error()));
  AcceptedTopology accepted = std::move(*voted.topology);

  const std::vector<std::string> addresses = all_node_addresses(accepted.slot_map);
  std::vector<std::pair<std::string, std::optional<NodeConnections>>> candidates;
  candidates.reserve(addresses.size());
  for (const std::string& address : addresses) {
    auto existing = co_await candidate_connections(core, address);
    candidates.emplace_back(address, std::move(existing));
  }

  NodeMap node_map;
  node_map.reserve(candidates.size());
  for (auto& [address, existing] : candidates) {
    ClusterParams params = params_for_node(*core, address);
    aio::ConnectionOptions options = core->connection_options;
    auto node = co_await get_or_create_node_connections(address, std::move(existing), std::move(params),
                                                        RefreshConnectionType::Both, std::move(options));
    // A node that could not be connected is left out and the refresh still succeeds: with three
    // addresses and one failure, the new map holds two nodes.
    if (node) node_map.insert_or_assign(address, std::move(*node));
  }
  log_event(Level::Info, CLUSTER_TARGET, "refresh_slots found nodes:\n{}", display_node_map(node_map));

  // Nothing suspends between this clearing and the assignment below, so other coroutines on this
  // thread see either the old container or the new one. The stored hash is what
  // check_for_topology_diff later compares against.
  clear_refresh_state(core->container.refresh_tasks);
  ReadFrom read_from = core->cluster_params.read_from;
  core->container = new_connections_container(std::move(accepted.slot_map), std::move(node_map), std::move(read_from),
                                              accepted.hash_value);
  co_return RespResult<void>{};
}

// Success does not prove that a refresh took place: it is also returned when another one is in
// progress or the rate limit skips this one.
asio::awaitable<RespResult<void>> slot_refresh_with_backoff(std::shared_ptr<ClusterCore> core,
                                                            SlotRefreshPolicy policy) {
  SlotRefreshState& state = core->slot_refresh_state;
  if (state.in_progress) co_return RespResult<void>{};
  // Set with no suspension since the test above, so two coroutines on one thread cannot both pass
  // it.
  state.in_progress = true;
  RespResult<void> result;
  {
    // The inner scope opens the gate before the subscription moves are awaited. Those moves run
    // after a skipped or failed refresh too.
    GateRelease gate(core);
    const bool skip = policy == SlotRefreshPolicy::RateLimited && rate_limited_now(state);
    if (!skip) result = co_await refresh_with_retries(core);
  }
  co_await refresh_moved_subscription_nodes(core);
  co_return result;
}

// Reports failures only to the log. The new nodes must be merged before the refresh, which picks
// the nodes to ask from this container.
asio::awaitable<void> recover_from_initial_nodes(std::shared_ptr<ClusterCore> core) {
  const ClusterParams params = read_cluster_params(*core);
  auto connected = co_await connect_initial_nodes(core->initial_nodes, params, core->connection_options);
  if (!connected) {
    log_event(Level::Warn, CLUSTER_TARGET, "Can't reconnect to initial nodes: `{}`", fmt_error(connected.error()));
    co_return;
  }
  NodeMap& node_map = core->container.node_map;
  const uint64_t before = total_connection_count(node_map);
  for (auto& [address, node] : *connected) node_map.insert_or_assign(address, std::move(node));
  const uint64_t after = total_connection_count(node_map);
  // Signed: the merge can replace nodes that had more connections than their new ones.
  if (after > before)
    logger_core::add_total_connections(after - before);
  else if (before > after)
    logger_core::sub_total_connections(before - after);

  auto refreshed = co_await slot_refresh_with_backoff(core, SlotRefreshPolicy::NotRateLimited);
  if (!refreshed)
    log_event(Level::Warn, CLUSTER_TARGET, "Can't refresh slots with initial nodes: `{}`",
              fmt_error(refreshed.error()));
}

// The base-2 logarithm rounded down, and at least 1: 3 nodes give 1, 10 give 3. The early return
// also keeps a count of 0 from turning into a huge number through -1.
size_t topology_check_node_count(size_t node_count) {
  if (node_count < 2) return 1;
  return std::max<size_t>(1, static_cast<size_t>(std::bit_width(node_count) - 1));
}

// A failed vote counts as no change and gives false, not an error. True means that a difference
// was seen and the gated refresh reported no error, even if it was skipped.
asio::awaitable<RespResult<bool>> check_for_topology_diff(std::shared_ptr<ClusterCore> core, SlotRefreshPolicy policy) {
  const size_t asked = topology_check_node_count(core->container.node_map.size());
  // Votes with the attempt number of the last try in refresh_with_retries.
  auto voted = co_await topology_from_random_nodes(core, asked, SLOT_REFRESH_RETRIES);
  const bool changed = voted.topology && voted.topology->hash_value != core->container.topology_hash;
  if (!changed) {
    if (!voted.reconnect_candidates.empty()) {
      log_event(Level::Trace, CLUSTER_TARGET, "check_for_topology_diff: calling trigger_refresh_connection_tasks");
      co_await trigger_refresh_connection_tasks(core, std::move(voted.reconnect_candidates),
                                                RefreshConnectionType::ManagementOnly, true);
    }
    co_return false;
  }
  auto refreshed = co_await slot_refresh_with_backoff(core, policy);
  if (!refreshed) co_return fail(std::move(refreshed.error()));
  co_return true;
}

// Sleeps before the first check and runs until cancelled; a failed check is logged and the loop
// goes on.
asio::awaitable<void> periodic_topology_check_task(std::shared_ptr<ClusterCore> core, nanoseconds interval) {
  for (;;) {
    co_await sleep_for(interval);
    auto changed = co_await check_for_topology_diff(core, SlotRefreshPolicy::RateLimited);
    if (!changed)
      log_event(Level::Warn, CLUSTER_TARGET, "Failed to refresh slots during periodic topology checks:\n{}",
                fmt_error(changed.error()));
    // An unchanged topology never reaches slot_refresh_with_backoff, which otherwise handles the
    // subscription moves, so they are run here.
    const bool refreshed = changed && *changed;
    if (!refreshed) co_await refresh_moved_subscription_nodes(core);
  }
}

}  // namespace redis::cluster_async
