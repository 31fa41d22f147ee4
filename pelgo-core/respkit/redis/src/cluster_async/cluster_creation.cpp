/*
 * Creates a cluster client and ties its background tasks to a count of live clients. The config is
 * first checked and turned into nodes and parameters, then the initial nodes are connected, a
 * shared core is built around them and a slot refresh must succeed before the periodic tasks
 * start. A failure at any of these steps returns its error with no task spawned and no client
 * counted. The task holder is movable, and its counted_ flag makes sure one client is subtracted
 * at most once.
 */
#include "cluster_async/cluster_creation.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "client_statistics.hpp"
#include "cluster_async/connections_logic.hpp"
#include "cluster_async/node_refresh.hpp"
#include "cluster_async/slot_refresh.hpp"

namespace redis::cluster_async {

ClusterClientTasks::ClusterClientTasks(std::optional<aio::TaskHandle> periodic_checks_task,
                                       std::optional<aio::TaskHandle> connection_check_task)
    : periodic_checks_task_(std::move(periodic_checks_task)),
      connection_check_task_(std::move(connection_check_task)),
      counted_(true) {
  logger_core::incr_total_clients();
}

// A moved-from optional stays engaged, so the source's handles are reset explicitly; with counted_
// also false, a later release() on the source aborts nothing and leaves the client count alone.
ClusterClientTasks::ClusterClientTasks(ClusterClientTasks&& o) noexcept
    : periodic_checks_task_(std::move(o.periodic_checks_task_)),
      connection_check_task_(std::move(o.connection_check_task_)),
      counted_(std::exchange(o.counted_, false)) {
  o.periodic_checks_task_.reset();
  o.connection_check_task_.reset();
}

ClusterClientTasks& ClusterClientTasks::operator=(ClusterClientTasks&& o) noexcept {
  if (this != &o) {
    // The tasks held so far are aborted and their client uncounted before the new ones take their
    // place; the self check above keeps an object from releasing the very tasks it should keep.
    release();
    periodic_checks_task_ = std::move(o.periodic_checks_task_);
    connection_check_task_ = std::move(o.connection_check_task_);
    counted_ = std::exchange(o.counted_, false);
    o.periodic_checks_task_.reset();
    o.connection_check_task_.reset();
  }
  return *this;
}

// Can be called repeatedly: the first call empties both handles and clears counted_, so later ones
// do nothing.
void ClusterClientTasks::release() {
  if (periodic_checks_task_) periodic_checks_task_->abort();
  if (connection_check_task_) connection_check_task_->abort();
  periodic_checks_task_.reset();
  connection_check_task_.reset();
  if (std::exchange(counted_, false)) logger_core::decr_total_clients();
}

void drop_cluster_inner(ClusterConnectionInner& inner) {
  // The tasks are aborted before this reference to the core goes; the core itself lives on until
  // its last holder lets go.
  inner.tasks.release();
  inner.core.reset();
}

RespResult<ClusterSetup> cluster_setup_from_config(const ClientConfig& config) {
  const TlsMode tls = config.tls_mode.value_or(TlsMode::NoTls);
  const ConnectionSettings connection = connection_settings_from_config(config);

  ClusterClientSettings settings;
  std::vector<ServerConnectionInfo> nodes;
  nodes.reserve(config.addresses.size());
  for (const NodeAddress& a : config.addresses) nodes.push_back(node_connection_info(a, tls, connection));
  settings.initial_nodes = std::move(nodes);
  settings.read_from = config.read_from.value_or(ReadFrom{});
  // Name, database and protocol are taken from the same connection settings that every node
  // received above, so cluster and nodes agree.
  settings.client_name = connection.client_name;
  settings.database_id = connection.db;
  settings.protocol = connection.protocol;
  if (tls == TlsMode::InsecureTls) settings.tls = ClusterTlsMode::Insecure;
  if (tls == TlsMode::SecureTls) settings.tls = ClusterTlsMode::Secure;

  const PeriodicChecks checks = config.periodic_checks.value_or(PeriodicChecks{});
  switch (checks.kind) {
    case PeriodicChecks::Kind::Default:
      settings.periodic_check_interval = DEFAULT_PERIODIC_CHECK_INTERVAL;
      break;
    // Sets no interval here; a periodic topology task is spawned only when the parameters carry
    // one.
    case PeriodicChecks::Kind::Disabled:
      break;
    case PeriodicChecks::Kind::Manual:
      // A zero interval would check without pause.
      if (checks.interval <= std::chrono::seconds::zero())
        return fail(RespError::described(RespErrorKind::InvalidClientConfig,
                                         "Periodic topology check interval must be greater than zero"));
      settings.periodic_check_interval = checks.interval;
      break;
  }
  settings.connection_timeout = connection_timeout_from_config(config);
  settings.connection_check_interval = CLUSTER_CONNECTION_CHECK_INTERVAL;
  settings.subscriptions = connection.subscriptions;
  // A strategy is set even without a configured backoff, since strategy_from_config then returns
  // the default one.
  settings.reconnect_retry_strategy = strategy_from_config(config.reconnect_backoff);
  return build_cluster_params(std::move(settings));
}

asio::awaitable<RespResult<ClusterConnectionInner>> create_cluster_connection(
    std::vector<ServerConnectionInfo> initial_nodes, ClusterParams params, std::optional<aio::PushSender> push_sender) {
  // Made before the first connect, because the initial connections and the core's later ones use
  // the same options, including one disconnect notifier.
  aio::ConnectionOptions options = cluster_connection_options(params, std::move(push_sender));
  auto nodes = co_await connect_initial_nodes(initial_nodes, params, options);
  if (!nodes) co_return fail(std::move(nodes.error()));
  // The container starts with the connected nodes but an empty slot map; the refresh below has to
  // supply the slots.
  NodeConnectionsContainer container = new_connections_container(SlotMap{}, std::move(*nodes), params.read_from, 0);
  // params is copied into the core, not moved, because the check intervals are still read from it
  // below.
  auto core = std::make_shared<ClusterCore>(std::move(initial_nodes), std::move(options), std::move(container), params);

  // Skips the rate limit, as the client cannot be handed out without this first refresh; on
  // failure the local core reference is dropped on return.
  auto refreshed = co_await slot_refresh_with_backoff(core, SlotRefreshPolicy::NotRateLimited);
  if (!refreshed) co_return fail(std::move(refreshed.error()));

  auto ex = co_await asio::this_coro::executor;
  std::optional<aio::TaskHandle> periodic;
  if (params.periodic_check_interval)
    periodic = aio::spawn(ex, periodic_topology_check_task(core, *params.periodic_check_interval));
  std::optional<aio::TaskHandle> checker;
  if (params.connection_check_interval)
    checker = aio::spawn(ex, cluster_connection_checker_task(core, *params.connection_check_interval));
  // Constructing ClusterClientTasks is what counts the client, so it happens only here, once
  // nothing more can return an error.
  co_return ClusterConnectionInner{std::move(core), ClusterClientTasks(std::move(periodic), std::move(checker))};
}

asio::awaitable<RespResult<ClusterConnectionInner>> create_cluster_client(ClientConfig config,
                                                                          std::optional<aio::PushSender> push_sender) {
  // A rejected config, such as a manual check interval of 0 seconds, ends here before any
  // connection is attempted.
  auto setup = cluster_setup_from_config(config);
  if (!setup) co_return fail(std::move(setup.error()));
  auto inner = co_await create_cluster_connection(std::move(setup->initial_nodes), std::move(setup->params),
                                                  std::move(push_sender));
  co_return inner;
}

}  // namespace redis::cluster_async
