/*
 * Replaces broken or missing node connections in background tasks, one per address. The trigger
 * takes an address out of the node map, spawns a task and records its handle and notifier in
 * refresh_tasks; the task retries until it has a connection, then puts the node back and erases
 * the record. The recorded handle decides who owns the address, so a task compares it with its own
 * before it writes to the shared maps. The checker loop compares the node map with the slot map
 * and feeds the trigger.
 */
#include "cluster_async/node_refresh.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "aio/child_tasks.hpp"
#include "aio/deadline.hpp"
#include "aio/task.hpp"
#include "client_statistics.hpp"
#include "cluster_async/cluster_log.hpp"
#include "retry_strategies.hpp"

namespace redis::cluster_async {

namespace {

using logger_core::Level;

std::string quoted(std::string_view text) {
  std::string out;
  quote_text(out, text);
  return out;
}

std::string quoted_set(const std::vector<std::string>& addresses) {
  std::string out = "{";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += ", ";
    quote_text(out, addresses[i]);
  }
  return out + "}";
}

// Keeps the first occurrence and the order: a, b, a gives a, b. Without this, the second a would
// find the task just started for the first and return its notifier twice. The insert copies the
// string, so moving it afterwards is fine.
std::vector<std::string> each_once(std::vector<std::string> addresses) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string& a : addresses)
    if (seen.insert(a).second) out.push_back(std::move(a));
  return out;
}

// The address's refresh-task entry when it still belongs to the task `self`: a slot refresh or
// a later trigger may have replaced it, and the abort that came with that may not have reached
// the task yet.
RefreshTaskState* own_entry(ClusterCore& core, const std::string& address, const aio::TaskHandle& self) {
  auto it = core.container.refresh_tasks.find(address);
  if (it == core.container.refresh_tasks.end() || !it->second.handle.same_task(self)) return nullptr;
  return &it->second;
}

// Holds the core weakly: a cluster released while a node is down leaves no task behind.
asio::awaitable<void> refresh_connection_task(std::weak_ptr<ClusterCore> weak_core, std::string address,
                                              std::optional<NodeConnections> previous,
                                              RefreshConnectionType refresh_type,
                                              std::shared_ptr<aio::TaskHandle> self) {
  // A spawned task runs at once up to its first wait: step aside until the trigger has recorded
  // it, or an attempt that fails without waiting would find no entry to flag.
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  log_event(Level::Info, CLUSTER_TARGET, "refreshing connection task to {} started", quoted(address));
  RetryStrategy strategy;
  {
    // The strong reference ends with this block. Held across the waits below, it would keep a
    // released cluster alive for as long as the node stays down.
    auto core = weak_core.lock();
    if (!core) co_return;
    if (core->connection_options.retry_strategy)
      strategy = *core->connection_options.retry_strategy;
    else
      strategy = new_retry_strategy(2, 100, 5, 20);
  }
  RetryDelays delays = retry_delays(strategy);
  bool first_failure = true;
  asio::steady_timer timer(ex);
  std::optional<NodeConnections> made;
  while (!made) {
    // Drawn before the attempt and used only if that attempt fails, for both the log line and the
    // timer.
    const std::chrono::nanoseconds delay = next_delay(delays);
    ClusterParams params;
    aio::ConnectionOptions options;
    {
      // Parameters and options are read again for each attempt, so a change made to the core while
      // the task slept takes effect on the next try.
      auto core = weak_core.lock();
      if (!core) co_return;
      params = params_for_node(*core, address);
      options = core->connection_options;
    }
    // previous is copied, not moved, because a failed attempt comes back here and needs it again.
    auto attempt =
        co_await get_or_create_node_connections(address, previous, std::move(params), refresh_type, std::move(options));
    if (attempt) {
      made = std::move(*attempt);
      break;
    }
    {
      auto core = weak_core.lock();
      if (!core) co_return;
      // Looked up only after the attempt, since the record may have been replaced during it. A
      // null entry skips the bookkeeping, and the check after the loop keeps such a task out of
      // the node map.
      RefreshTaskState* entry = own_entry(*core, address, *self);
      // Before the flag wakes the waiters, who may give up with it.
      if (entry) entry->last_error = fmt_error(attempt.error());
      // Only the first failure raises the flag; later ones just update last_error. Callers waiting
      // on the notifier thus wait for one attempt, not for the node to return.
      if (first_failure) {
        first_failure = false;
        if (entry) entry->status.flag_reconnecting_too_long();
      }
    }
    log_event(Level::Debug, CLUSTER_TARGET, "Failed to refresh connection for node {}. Error: `{}`. Retrying in {}",
              address, fmt_error(attempt.error()), fmt_duration_debug(delay));
    timer.expires_at(aio::deadline_after(delay));
    co_await timer.async_wait(asio::use_awaitable);
  }

  auto core = weak_core.lock();
  if (!core) co_return;
  NodeConnectionsContainer& container = core->container;
  // A task that lost its record drops the connections it made, because the address now belongs to
  // another task or to none. No wait follows this check, so ownership cannot change before the map
  // is updated and the record erased.
  if (!own_entry(*core, address, *self)) co_return;
  log_event(Level::Info, CLUSTER_TARGET, "Succeeded to refresh connection for node {}.", address);
  // Counted before the move below empties made.
  logger_core::add_total_connections(connection_count(*made));
  // try_emplace leaves its argument untouched when the key already exists, which is why made can
  // still be moved from in the branch below.
  auto [it, inserted] = container.node_map.try_emplace(address, std::move(*made));
  if (!inserted) {
    // The new connections were already added, so the old ones must come off: replacing 1
    // connection by 2 changes the total by 2 - 1 = 1.
    logger_core::sub_total_connections(connection_count(it->second));
    NodeConnections replaced = std::exchange(it->second, std::move(*made));
  }
  // Wakes the waiters when the status is still Reconnecting.
  container.refresh_tasks.erase(address);
  log_event(Level::Debug, CLUSTER_TARGET, "Refreshing connection task to {} is done", quoted(address));
}

}  // namespace

asio::awaitable<RefreshNotifiers> trigger_refresh_connection_tasks(std::shared_ptr<ClusterCore> core,
                                                                   std::vector<std::string> addresses,
                                                                   RefreshConnectionType refresh_type,
                                                                   bool reuse_current_connections) {
  addresses = each_once(std::move(addresses));
  log_event(Level::Debug, CLUSTER_TARGET, "Triggering refresh connections tasks to {} ", quoted_set(addresses));
  auto ex = co_await asio::this_coro::executor;
  RefreshNotifiers notifiers;
  NodeConnectionsContainer& container = core->container;
  for (std::string& address : addresses) {
    // A second task for the same address would compete for the same map entry. Once the running
    // task is past Reconnecting, no notifier is returned for it, so callers do not wait on a node
    // already known to be slow.
    if (auto running = container.refresh_tasks.find(address); running != container.refresh_tasks.end()) {
      if (running->second.status.is_reconnecting()) notifiers.push_back(running->second.status.notifier());
      log_event(Level::Debug, CLUSTER_TARGET, "Skipping refresh for {}: already in progress", address);
      continue;
    }
    // Removed before the task starts, so requests stop picking the old connection. Resetting the
    // value drops this holder of the connections instead of handing them to the task.
    std::optional<NodeConnections> removed = container.remove_node(address);
    if (!reuse_current_connections) removed.reset();
    // The task needs its own handle, which exists only after spawn returns. It therefore gets a
    // shared slot that is filled right after, and reads it only after its initial post.
    auto self = std::make_shared<aio::TaskHandle>();
    *self = aio::spawn(ex, refresh_connection_task(core, address, std::move(removed), refresh_type, self));
    auto notifier = std::make_shared<aio::Event>();
    notifiers.push_back(notifier);
    // The address is moved last, after the task has received its own copy. The record and the
    // returned list share one event.
    container.refresh_tasks.insert_or_assign(std::move(address), RefreshTaskState(*self, std::move(notifier)));
  }
  log_event(Level::Debug, CLUSTER_TARGET, "trigger_refresh_connection_tasks: Done");
  co_return notifiers;
}

namespace {

// Takes the notifier by value so the event lives as long as the wait, even if the record is erased
// meanwhile.
asio::awaitable<void> wait_woken(std::shared_ptr<aio::Event> notifier) { co_await notifier->wait(); }

}  // namespace

// Returning means the first attempts have ended, not that the nodes are connected: a failed first
// attempt wakes the waiter too, and its task goes on retrying.
asio::awaitable<void> refresh_and_update_connections(std::shared_ptr<ClusterCore> core,
                                                     std::vector<std::string> addresses,
                                                     RefreshConnectionType refresh_type,
                                                     bool reuse_current_connections) {
  log_event(Level::Trace, CLUSTER_TARGET, "refresh_and_update_connections: calling trigger_refresh_connection_tasks");
  RefreshNotifiers notifiers = co_await trigger_refresh_connection_tasks(std::move(core), std::move(addresses),
                                                                         refresh_type, reuse_current_connections);
  log_event(Level::Trace, CLUSTER_TARGET, "refresh_and_update_connections: Await on all tasks' refresh notifier");
  if (notifiers.empty()) co_return;
  // The children start only once this coroutine suspends, and the tasks they wait for run no
  // earlier: no wake can come before its wait exists.
  std::vector<asio::awaitable<void>> waits;
  waits.reserve(notifiers.size());
  for (auto& n : notifiers) waits.push_back(wait_woken(std::move(n)));
  co_await aio::join_all(std::move(waits));
}

asio::awaitable<void> check_node_connections(std::shared_ptr<ClusterCore> core) {
  NodeConnectionsContainer& container = core->container;
  // known_set holds views into these strings, so the vector must stay unchanged and outlive the
  // set.
  const std::vector<std::string> known = all_node_addresses(container.slot_map);
  const std::unordered_set<std::string_view> known_set(known.begin(), known.end());
  std::vector<std::pair<std::string, aio::MultiplexedConnection>> valid;
  // Collected first and removed after the loop, as removing inside it would invalidate the
  // iterator.
  std::vector<std::string> removals;
  for (const auto& [address, node] : container.node_map) {
    if (known_set.contains(address))
      valid.emplace_back(address, node.user_connection.conn);
    else
      removals.push_back(address);
  }
  for (const std::string& address : removals) container.remove_node(address);

  // If the slot map names A, B and C, and the node map holds A open, B closed and D, then D is
  // removed above and refresh becomes B, C. An address already being refreshed has no node entry
  // and is listed too; the trigger skips it.
  std::vector<std::string> refresh;
  std::unordered_set<std::string_view> with_entry;
  for (const auto& [address, conn] : valid) {
    with_entry.insert(address);
    if (aio::is_stream_closed(conn)) refresh.push_back(address);
  }
  for (const std::string& address : known)
    if (!with_entry.contains(address)) refresh.push_back(address);
  if (refresh.empty()) co_return;
  // The notifiers are dropped, so a pass does not wait for reconnects. Closed connections are not
  // reused; both kinds are made anew.
  co_await trigger_refresh_connection_tasks(std::move(core), std::move(refresh), RefreshConnectionType::Both, false);
}

// Holds the core strongly, unlike the refresh tasks, so the core lives until this task is ended
// from outside.
asio::awaitable<void> cluster_connection_checker_task(std::shared_ptr<ClusterCore> core,
                                                      std::chrono::nanoseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (core->connection_options.disconnect_notifier) {
      // The options are read and the notifier cloned on each pass, so the wait uses what the core
      // holds at that moment.
      std::unique_ptr<aio::DisconnectNotifier> notifier =
          core->connection_options.disconnect_notifier->clone_disconnect_notifier();
      co_await notifier->wait_for_disconnect_with_timeout(interval);
    } else {
      timer.expires_at(aio::deadline_after(interval));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Awaited before the next wait begins, so passes do not overlap.
    co_await check_node_connections(core);
  }
}

}  // namespace redis::cluster_async
