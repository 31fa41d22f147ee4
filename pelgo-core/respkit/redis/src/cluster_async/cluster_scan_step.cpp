#include "cluster_async/cluster_scan_step.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "aio/deadline.hpp"
#include "aio/multiplexed_connection.hpp"
#include "cluster_async/cluster_log.hpp"
#include "cluster_async/node_refresh.hpp"
#include "cluster_async/slot_refresh.hpp"
#include "cluster_client.hpp"
#include "cluster_retry.hpp"

namespace redis::cluster_async {

namespace {

using logger_core::Level;

// An epoch that cannot be read counts as 0, at a node's start and at its end alike, so that the
// node's slots are still marked.
asio::awaitable<uint64_t> epoch_or_zero(std::shared_ptr<ClusterCore> core, std::string address) {
  auto epoch = co_await node_epoch(std::move(core), std::move(address));
  co_return epoch.value_or(0);
}

// The state that begins at the node of the first slot not yet done; none once nothing is left.
asio::awaitable<RespResult<std::optional<ScanState>>> next_node_state(std::shared_ptr<ClusterCore> core,
                                                                      RespResult<NextScanNode> next) {
  if (!next) co_return fail(std::move(next.error()));
  if (!next->address) co_return std::optional<ScanState>();
  const uint64_t epoch = co_await epoch_or_zero(core, *next->address);
  co_return std::optional<ScanState>(node_scan_state(std::move(*next->address), next->scanned_slots, epoch));
}

// The state a step begins from: the handle's own, or a new scan at the node of slot 0.
asio::awaitable<RespResult<std::optional<ScanState>>> starting_state(std::shared_ptr<ClusterCore> core,
                                                                     ClusterScanArgs args) {
  if (const ScanState* continued = continued_scan_state(args.scan_state))
    co_return std::optional<ScanState>(*continued);
  auto next = next_scan_node(core->container.slot_map, ScannedSlots{}, args.allow_non_covered_slots);
  auto state = co_await next_node_state(core, std::move(next));
  co_return state;
}

// One SCAN on the state's node.
asio::awaitable<RespResult<RespValue>> send_scan(std::shared_ptr<ClusterCore> core, ScanState state,
                                                 ClusterScanArgs args) {
  auto found = core->container.connection_for_address(state.address);
  if (!found) co_return fail(scan_no_connection_error(state.address));
  const Cmd cmd = cluster_scan_command(state, args);
  auto reply = co_await aio::send_packed_command(found->conn, cmd);
  co_return reply;
}

asio::awaitable<void> pause(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, aio::deadline_after(d));
  co_await timer.async_wait(asio::use_awaitable);
}

ScanResponse finished_with(ValueList keys) { return ScanResponse{ScanStateHandle::finished(), std::move(keys)}; }

}  // namespace

asio::awaitable<RespResult<uint64_t>> node_epoch(std::shared_ptr<ClusterCore> core, std::string address) {
  auto found = core->container.connection_for_address(address);
  if (!found) co_return fail(cluster_info_unavailable_error());
  const Cmd cmd = cluster_info_command();
  auto reply = co_await aio::send_packed_command(found->conn, cmd);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return epoch_from_cluster_info(*reply);
}

asio::awaitable<RespResult<ScanResponse>> cluster_scan_step(std::shared_ptr<ClusterCore> core, ClusterScanArgs args) {
  auto start = co_await starting_state(core, args);
  if (!start) co_return fail(std::move(start.error()));
  // Every slot left was uncovered and skipped: done with what was covered.
  if (!*start) co_return finished_with({});
  ScanState current = std::move(**start);
  const ClusterRetryParams retry_params = core->cluster_params.retry_params;
  RespResult<RespValue> reply = co_await send_scan(core, current, args);
  for (uint32_t recoveries = 0; !reply; ++recoveries) {
    if (!is_recoverable_scan_error(reply.error()) || recoveries >= retry_params.number_of_retries)
      co_return fail(std::move(reply.error()));
    log_event(Level::Trace, CLUSTER_TARGET, "Cluster scan on {} failed, checking the topology: {}", current.address,
              fmt_error(reply.error()));
    // A connection that failed is not used again: the node leaves the map until it reconnects.
    if (requires_reconnect(reply.error())) {
      std::vector<std::string> failed{current.address};
      auto reconnecting =
          co_await trigger_refresh_connection_tasks(core, std::move(failed), RefreshConnectionType::UserOnly, true);
      (void)reconnecting;
    }
    if (recoveries > 0) co_await pause(retry_wait_time(retry_params, recoveries));
    auto checked = co_await check_for_topology_diff(core, SlotRefreshPolicy::NotRateLimited);
    if (!checked) co_return fail(std::move(checked.error()));
    auto next = next_scan_node(core->container.slot_map, current.scanned_slots, args.allow_non_covered_slots);
    auto state = co_await next_node_state(core, std::move(next));
    if (!state) co_return fail(std::move(state.error()));
    if (!*state) co_return finished_with({});
    current = std::move(**state);
    reply = co_await send_scan(core, current, args);
  }
  auto parsed = parse_scan_reply(*reply);
  if (!parsed) co_return fail(std::move(parsed.error()));
  if (parsed->cursor != 0)
    co_return ScanResponse{ScanStateHandle::of(continue_node_scan(current, parsed->cursor)), std::move(parsed->keys)};
  // The node is done. Its slots are marked against a current map, and only when its epoch held.
  auto checked = co_await check_for_topology_diff(core, SlotRefreshPolicy::NotRateLimited);
  if (!checked) co_return fail(std::move(checked.error()));
  const uint64_t epoch_now = co_await epoch_or_zero(core, current.address);
  auto next = next_scan_node_after(core->container.slot_map, current, epoch_now, args.allow_non_covered_slots);
  auto state = co_await next_node_state(core, std::move(next));
  if (!state) co_return fail(std::move(state.error()));
  if (!*state) co_return finished_with(std::move(parsed->keys));
  co_return ScanResponse{ScanStateHandle::of(std::move(**state)), std::move(parsed->keys)};
}

}  // namespace redis::cluster_async
