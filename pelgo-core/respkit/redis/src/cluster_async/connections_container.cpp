/*
 * Owns a cluster client's node connections, slot map and refresh tasks, and picks the connection
 * that serves a route. A lookup goes from the slot to its map entry, then to the primary or a
 * replica by role and read strategy, and ends at a node of node_map. Primary lookups are
 * remembered in the slot entry under node_epoch_, so taking a node out of the map has to change
 * the epoch. The connection total in logger_core rises when a container is built and falls when it
 * is released or loses a node. Refresh states wake their waiters and abort unfinished tasks when
 * destroyed.
 */
#include "cluster_async/connections_container.hpp"

#include <atomic>
#include <limits>
#include <random>

#include "client_statistics.hpp"
#include "cluster_async/cluster_log.hpp"
#include "cluster_topology.hpp"
#include "thread_rng.hpp"

namespace redis::cluster_async {

namespace {

using logger_core::Level;

// The text goes in as an argument, not as the format, so braces inside an address or message are
// printed as they are.
void log_container(std::string_view message) { log_event(Level::Debug, CONTAINER_TARGET, "{}", message); }

// Unique across containers, so that a memo never passes for one written by another container.
uint64_t fresh_epoch() {
  // Relaxed order is enough: the atomic increment alone makes the values distinct, and no other
  // data is published through it. Counting starts at 1, so 0 is not handed out.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

RespError invalid_node_string() {
  return RespError::described(RespErrorKind::InvalidClientConfig, "Invalid node string");
}

}  // namespace

// The user connection counts as one in either case; a management connection adds the second.
uint64_t connection_count(const NodeConnections& node) { return node.management_connection ? 2 : 1; }

uint64_t total_connection_count(const NodeMap& map) {
  uint64_t sum = 0;
  for (const auto& [address, node] : map) {
    const uint64_t n = connection_count(node);
    // Tests for overflow before adding, since the unsigned sum would wrap to a small number; the
    // total stays at the maximum instead.
    sum = sum > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max() : sum + n;
  }
  return sum;
}

// ---- refresh task state ----

RefreshTaskStatus::RefreshTaskStatus(RefreshTaskStatus&& o) noexcept : notifier_(std::move(o.notifier_)) {}

// The old notifier is released first, so tasks waiting on it wake up rather than wait on an event
// that no state refers to any more.
RefreshTaskStatus& RefreshTaskStatus::operator=(RefreshTaskStatus&& o) noexcept {
  if (this != &o) {
    release();
    notifier_ = std::move(o.notifier_);
  }
  return *this;
}

RefreshTaskStatus::~RefreshTaskStatus() { release(); }

// A null notifier means ReconnectingTooLong or moved-from, and then nothing happens. That makes
// repeated calls harmless, such as the destructor's after an explicit release.
void RefreshTaskStatus::release() {
  if (!notifier_) return;
  log_container("RefreshTaskStatus: Dropped while in Reconnecting status. Notifying tasks.");
  notifier_->notify_all();
  notifier_.reset();
}

// The transition is the loss of the notifier: release() resets it, and later callers find none to
// wait on. The refresh task itself is not touched and keeps running.
void RefreshTaskStatus::flag_reconnecting_too_long() {
  if (!notifier_) {
    log_container("RefreshTaskStatus: Already in ReconnectingTooLong status.");
    return;
  }
  log_container("RefreshTaskStatus: Notifying tasks before transitioning to ReconnectingTooLong.");
  notifier_->notify_all();
  release();
}

RefreshTaskState::RefreshTaskState(aio::TaskHandle task, std::shared_ptr<aio::Event> notifier)
    : status(std::move(notifier)), handle(std::move(task)) {
  log_container("RefreshTaskState: Creating a new instance with a Reconnecting state.");
  log_container("RefreshTaskStatus: Initialized in Reconnecting status with a provided notifier.");
}

// Taking `live_` from the source turns its destructor into a no-op; otherwise destroying the
// moved-from state would run the release steps as well.
RefreshTaskState::RefreshTaskState(RefreshTaskState&& o) noexcept
    : status(std::move(o.status)),
      handle(std::move(o.handle)),
      last_error(std::move(o.last_error)),
      live_(std::exchange(o.live_, false)) {}

RefreshTaskState& RefreshTaskState::operator=(RefreshTaskState&& o) noexcept {
  if (this != &o) {
    // The state being replaced aborts its own unfinished task and wakes its waiters before the new
    // task moves in. The self-check above keeps a self-assignment from aborting the task it should
    // keep.
    release();
    status = std::move(o.status);
    handle = std::move(o.handle);
    last_error = std::move(o.last_error);
    live_ = std::exchange(o.live_, false);
  }
  return *this;
}

RefreshTaskState::~RefreshTaskState() { release(); }

// Runs once per live state, guarded by `live_`. Waiters are notified before the abort because an
// aborted task may not get to do it; the status then drops its notifier.
void RefreshTaskState::release() {
  if (!std::exchange(live_, false)) return;
  if (status.is_reconnecting()) {
    log_container("RefreshTaskState: Dropped while in Reconnecting status. Notifying tasks.");
    status.notifier()->notify_all();
  } else {
    log_container("RefreshTaskState: Dropped while in ReconnectingTooLong status.");
  }
  if (handle.is_finished()) {
    log_container("RefreshTaskState: Task already finished, no abort necessary.");
  } else {
    log_container("RefreshTaskState: Aborting unfinished task.");
    handle.abort();
  }
  handle = aio::TaskHandle{};
  status.release();
}

// Clearing the map is what stops the work: each state's destructor aborts its task if unfinished.
// The address list is put together only when the debug target is enabled.
void clear_refresh_state(RefreshTasks& tasks) {
  if (logger_core::enabled(Level::Debug, CONTAINER_TARGET)) {
    std::string list = "[";
    for (const auto& [address, state] : tasks) {
      // A size of 1 is the opening bracket alone, so the first address gets no separator.
      if (list.size() > 1) list += ", ";
      quote_text(list, address);
    }
    list += ']';
    log_container("clear_refresh_state: removing all in-progress refresh connection tasks for addresses: " + list);
  }
  tasks.clear();
}

// ---- the container ----

NodeConnectionsContainer::NodeConnectionsContainer(SlotMap slots, NodeMap nodes, ReadFrom strategy, uint64_t hash)
    : slot_map(std::move(slots)),
      node_map(std::move(nodes)),
      read_from(std::move(strategy)),
      topology_hash(hash),
      node_epoch_(fresh_epoch()) {
  // Counts the member, since the parameter `nodes` has been moved from by now. release() subtracts
  // the count of whatever the map holds at that time.
  logger_core::add_total_connections(total_connection_count(node_map));
}

NodeConnectionsContainer::NodeConnectionsContainer(NodeConnectionsContainer&& o) noexcept
    : slot_map(std::move(o.slot_map)),
      node_map(std::move(o.node_map)),
      read_from(std::move(o.read_from)),
      refresh_tasks(std::move(o.refresh_tasks)),
      topology_hash(o.topology_hash),
      node_epoch_(fresh_epoch()) {
  // The connections keep their place in the total and simply change owner. A moved-from map may
  // still hold entries, so it is cleared, or the source's destructor would subtract them a second
  // time. Memos that came along with the slot map carry the old epoch and are looked up afresh.
  o.node_map.clear();
  o.node_epoch_ = fresh_epoch();
  o.refresh_tasks.clear();
}

NodeConnectionsContainer& NodeConnectionsContainer::operator=(NodeConnectionsContainer&& o) noexcept {
  if (this != &o) {
    // Subtracts the connections held so far before they are overwritten; the incoming ones were
    // counted when their own container was built.
    release();
    slot_map = std::move(o.slot_map);
    node_map = std::move(o.node_map);
    read_from = std::move(o.read_from);
    refresh_tasks = std::move(o.refresh_tasks);
    topology_hash = o.topology_hash;
    node_epoch_ = fresh_epoch();
    o.node_map.clear();
    o.node_epoch_ = fresh_epoch();
    o.refresh_tasks.clear();
  }
  return *this;
}

NodeConnectionsContainer::~NodeConnectionsContainer() { release(); }

void NodeConnectionsContainer::release() {
  // Must come before the clear, as the count is read from the map. A second release finds an empty
  // map and subtracts 0.
  logger_core::sub_total_connections(total_connection_count(node_map));
  node_map.clear();
  node_epoch_ = fresh_epoch();
  slot_map = SlotMap{};
  read_from = ReadFrom{};
  refresh_tasks.clear();
}

NodeConnectionsContainer new_connections_container(SlotMap slot_map, NodeMap node_map, ReadFrom read_from,
                                                   uint64_t topology_hash) {
  return NodeConnectionsContainer(std::move(slot_map), std::move(node_map), std::move(read_from), topology_hash);
}

namespace {

// The remembered node while it still is the primary's; null when it must be looked up. The
// node is live while the epoch holds; the key check follows a failover or a moved slot.
const NodeMap::value_type* remembered_primary(const SlotMapEntry& entry, uint64_t epoch) {
  const PrimaryMemo& memo = entry.primary_memo;
  // The epoch is compared before the pointer is followed: after a removal `memo.node` may point at
  // an erased entry.
  if (memo.epoch != epoch) return nullptr;
  const auto* node = static_cast<const NodeMap::value_type*>(memo.node);
  return AddressEqual{}(node->first, entry.shard_addrs->primary) ? node : nullptr;
}

// Copies the address and the connection, so the result stays usable after the node leaves the map.
std::optional<FoundConnection> found_of(const NodeMap::value_type* node) {
  if (!node) return std::nullopt;
  return FoundConnection{node->first, node->second.user_connection.conn};
}

}  // namespace

const NodeMap::value_type* NodeConnectionsContainer::user_node_of(std::string_view address) const {
  auto it = node_map.find(address);
  return it == node_map.end() ? nullptr : &*it;
}

const NodeMap::value_type* NodeConnectionsContainer::primary_node(const SlotMapEntry& entry) const {
  if (const auto* node = remembered_primary(entry, node_epoch_)) return node;
  const auto* node = user_node_of(entry.shard_addrs->primary);
  // A missing primary is not remembered, so a later call finds it once it has connected. The
  // handle fields start empty, which makes shared_connection_for_route_or_primary check the handle
  // again.
  if (node) entry.primary_memo = PrimaryMemo{node, node_epoch_, nullptr, {}};
  return node;
}

// Builds the handle on first use and keeps it in the node's details, so later calls hand out the
// same object without copying the address and connection.
const std::shared_ptr<const FoundConnection>& NodeConnectionsContainer::shared_of(const NodeMap::value_type& node) {
  const ConnectionDetails& details = node.second.user_connection;
  // Details copied into another node's entry keep the other address's handle.
  if (!details.shared || !AddressEqual{}(details.shared->address, node.first))
    details.shared = std::make_shared<const FoundConnection>(FoundConnection{node.first, details.conn});
  return details.shared;
}

const NodeMap::value_type* NodeConnectionsContainer::node_for_route(const Route& route) const {
  const SlotMapEntry* entry = range_for_slot(slot_map, route.slot);
  if (!entry) return nullptr;
  const ShardAddrs& shard = *entry->shard_addrs;
  // A shard without replicas is served by its primary whatever the role, a required replica
  // included.
  if (shard.replicas.empty() || route.role == SlotRole::Master) return primary_node(*entry);
  switch (read_from.kind) {
    case ReadFromKind::PreferReplicaInClientZone:
      return zone_affinity_node(*entry, read_from.client_az, false);
    case ReadFromKind::PreferReplicaAndPrimaryInClientZone:
      return zone_affinity_node(*entry, read_from.client_az, true);
    case ReadFromKind::Primary:
      // A required replica is served by one even under the Primary strategy.
      if (route.role == SlotRole::ReplicaOptional) return primary_node(*entry);
      return round_robin_replica_node(*entry);
    case ReadFromKind::PreferReplica:
      return round_robin_replica_node(*entry);
  }
  return nullptr;
}

const NodeMap::value_type* NodeConnectionsContainer::node_for_route_or_primary(const Route& route) const {
  const auto* node = node_for_route(route);
  if (node || route.role == SlotRole::Master) return node;
  return node_for_route(Route{route.slot, SlotRole::Master});
}

// The counter holds the position that served last, and the search begins one after it. With 3
// replicas and a counter of 0 the order is 1, 2, 0; if 1 is not connected, 2 serves and the
// counter becomes 2. With no replica connected the primary answers and the counter stays.
const NodeMap::value_type* NodeConnectionsContainer::round_robin_replica_node(const SlotMapEntry& entry) const {
  const size_t start = *entry.round_robin_counter;
  const std::vector<std::string>& replicas = entry.shard_addrs->replicas;
  for (size_t i = 0; i < replicas.size(); ++i) {
    const size_t position = (start + 1 + i) % replicas.size();
    if (const auto* node = user_node_of(replicas[position])) {
      *entry.round_robin_counter = position;
      return node;
    }
  }
  return primary_node(entry);
}

const NodeMap::value_type* NodeConnectionsContainer::zone_affinity_node(const SlotMapEntry& entry,
                                                                        std::string_view zone,
                                                                        bool include_primary) const {
  const size_t start = *entry.round_robin_counter;
  const std::vector<std::string>& replicas = entry.shard_addrs->replicas;
  // Needs both a connected node and an equal zone; an address missing from node_map is passed
  // over.
  const auto in_zone = [&](std::string_view address) -> const NodeMap::value_type* {
    const auto* node = user_node_of(address);
    return node && node->second.user_connection.zone == zone ? node : nullptr;
  };
  // Same rotation as the plain round robin, ending at `start` itself. With 2 replicas, a counter
  // of 0 and only position 0 in the zone, k = 1 tries position 1, k = 2 returns to 0, and that
  // replica serves again.
  for (size_t k = 1; k <= replicas.size(); ++k) {
    const size_t position = (start + k) % replicas.size();
    if (const auto* node = in_zone(replicas[position])) {
      *entry.round_robin_counter = position;
      return node;
    }
  }
  if (include_primary) {
    if (const auto* node = in_zone(entry.shard_addrs->primary)) return node;
  }
  // Nothing matched in the zone: replicas of other zones take turns from the unchanged counter,
  // and the primary comes last.
  return round_robin_replica_node(entry);
}

std::optional<FoundConnection> NodeConnectionsContainer::connection_for_route(const Route& route) const {
  return found_of(node_for_route(route));
}

std::optional<FoundConnection> NodeConnectionsContainer::connection_for_route_or_primary(const Route& route) const {
  return found_of(node_for_route_or_primary(route));
}

std::shared_ptr<const FoundConnection> NodeConnectionsContainer::shared_connection_for_route_or_primary(
    const Route& route) const {
  const SlotMapEntry* entry = range_for_slot(slot_map, route.slot);
  // The routes that lead to the primary whatever the strategy take the short path, where comparing
  // two pointers replaces the address comparison in shared_of.
  if (entry && (route.role == SlotRole::Master || entry->shard_addrs->replicas.empty())) {
    const auto* node = primary_node(*entry);
    if (!node) return nullptr;
    PrimaryMemo& memo = entry->primary_memo;
    // The null test matters: with a new memo and no handle built yet both pointers are null, and
    // equality alone would return an empty handle for a connected node.
    const std::shared_ptr<const FoundConnection>& held = node->second.user_connection.shared;
    // The pin keeps the address unique: equal means the very handle checked when remembered.
    if (held && held.get() == memo.shared) return held;
    const std::shared_ptr<const FoundConnection>& made = shared_of(*node);
    memo.shared = made.get();
    memo.pin = made;
    return made;
  }
  const auto* node = node_for_route_or_primary(route);
  if (!node) return nullptr;
  return shared_of(*node);
}

std::optional<FoundConnection> NodeConnectionsContainer::round_robin_replica_connection(
    const SlotMapEntry& entry) const {
  return found_of(round_robin_replica_node(entry));
}

std::optional<FoundConnection> NodeConnectionsContainer::zone_affinity_connection(const SlotMapEntry& entry,
                                                                                  std::string_view zone,
                                                                                  bool include_primary) const {
  return found_of(zone_affinity_node(entry, zone, include_primary));
}

std::optional<FoundConnection> NodeConnectionsContainer::connection_for_address(std::string_view address) const {
  return found_of(user_node_of(address));
}

std::optional<std::pair<std::string, ConnectionDetails>> NodeConnectionsContainer::user_connection_details_for_address(
    std::string_view address) const {
  auto it = node_map.find(address);
  if (it == node_map.end()) return std::nullopt;
  return std::pair{it->first, it->second.user_connection};
}

std::optional<NodeConnections> NodeConnectionsContainer::connection_details_for_address(
    std::string_view address) const {
  auto it = node_map.find(address);
  if (it == node_map.end()) return std::nullopt;
  return it->second;
}

// No value means the container has no nodes; an amount of 0 with nodes present gives an empty
// list. When `amount` reaches the node count, every node is returned, in the map's own order.
std::optional<std::vector<FoundConnection>> NodeConnectionsContainer::random_connections(size_t amount,
                                                                                         ConnectionKind kind) const {
  if (node_map.empty()) return std::nullopt;
  std::vector<FoundConnection> out;
  if (amount == 0) return out;
  // Reservoir sampling over one walk of the map.
  std::vector<const NodeMap::value_type*> sample;
  sample.reserve(std::min(amount, node_map.size()));
  size_t seen_after_fill = 0;
  for (const auto& entry : node_map) {
    if (sample.size() < amount) {
      sample.push_back(&entry);
      continue;
    }
    // Both bounds are inclusive. For an amount of 2, the third node draws from 0..2 and enters
    // with chance 2/3, the fourth from 0..3 with chance 2/4, so each of 4 nodes ends up chosen
    // with chance 1/2.
    std::uniform_int_distribution<size_t> pick(0, amount + seen_after_fill);
    const size_t k = pick(thread_rng());
    ++seen_after_fill;
    if (k < amount) sample[k] = &entry;
  }
  out.reserve(sample.size());
  for (const auto* entry : sample) {
    const NodeConnections& node = entry->second;
    // A node without a management connection gives its user connection instead, so the kind is a
    // preference and does not shorten the result.
    const bool management = kind == ConnectionKind::PreferManagement && node.management_connection;
    out.push_back({entry->first, management ? node.management_connection->conn : node.user_connection.conn});
  }
  return out;
}

// Refresh tasks are keyed by node address, so a slot waits on its primary's task. Null tells the
// caller there is nothing to wait for: the slot is uncovered, no refresh is running, or it has
// taken too long.
std::shared_ptr<aio::Event> NodeConnectionsContainer::notifier_for_route(uint16_t slot) const {
  const SlotMapEntry* entry = range_for_slot(slot_map, slot);
  if (!entry) return nullptr;
  const std::string& address = entry->shard_addrs->primary;
  auto it = refresh_tasks.find(address);
  if (it == refresh_tasks.end()) {
    log_event(Level::Debug, CONTAINER_TARGET, "notifier_for_route: No refresh task exists for address: {}", address);
    return nullptr;
  }
  if (!it->second.status.is_reconnecting()) {
    log_event(Level::Debug, CONTAINER_TARGET,
              "notifier_for_route: Address {} is in ReconnectingTooLong state. No notifier will be returned.", address);
    return nullptr;
  }
  log_event(Level::Debug, CONTAINER_TARGET, "notifier_for_route: Found reconnect notifier for address: {}", address);
  return it->second.status.notifier();
}

std::optional<NodeConnections> NodeConnectionsContainer::remove_node(std::string_view address) {
  auto it = node_map.find(address);
  if (it == node_map.end()) return std::nullopt;
  // Moved out before the erase so the caller receives the connections. They leave the total here,
  // and the new epoch keeps memos from following a pointer to the erased entry.
  NodeConnections removed = std::move(it->second);
  node_map.erase(it);
  node_epoch_ = fresh_epoch();
  logger_core::sub_total_connections(connection_count(removed));
  return removed;
}

// ---- node address texts ----

RespResult<ServerConnectionInfo> parse_node_address(std::string_view node, const ClusterParams& params) {
  auto split = split_node_address(node);
  if (!split) return fail(invalid_node_string());
  // `host` is a view, so both address forms below copy it into a string of their own.
  const auto [host, port] = *split;

  ServerConnectionInfo info;
  if (!params.tls) {
    info.address = TcpAddress{std::string(host), port};
  } else {
    // TLS parameters are passed on in either TLS mode; the mode itself decides just the insecure
    // flag.
    info.address = TcpTlsAddress{std::string(host), port, *params.tls == ClusterTlsMode::Insecure, params.tls_params};
  }
  info.settings.db = params.database_id;
  info.settings.username = params.username;
  info.settings.password = params.password;
  info.settings.client_name = params.client_name;
  info.settings.protocol = params.protocol;
  info.settings.subscriptions = params.subscriptions;
  return info;
}

}  // namespace redis::cluster_async
