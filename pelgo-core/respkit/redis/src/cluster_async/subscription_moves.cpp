/*
 * Two passes over the subscription records of the core, then at most one round of reconnects. The
 * first pass takes channels away from addresses that are not their slot's primary; the second
 * hands out whatever is unassigned, including what the first has just released, so a channel with
 * a known new primary moves within one call. Neither pass suspends. Both collect the touched
 * addresses without duplicates, and only the closing refresh is awaited.
 */
#include "cluster_async/subscription_moves.hpp"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cluster_async/node_refresh.hpp"
#include "cluster_routing.hpp"

namespace redis::cluster_async {

namespace {

// The address of the node that serves `channel`'s slot as primary; none when no range covers it
// or that primary has no connections.
std::optional<std::string> primary_for_channel(const NodeConnectionsContainer& container, std::string_view channel) {
  auto found = container.connection_for_route(Route{key_hash_slot(channel), SlotRole::Master});
  if (!found) return std::nullopt;
  return std::move(found->address);
}

void add_unique(std::vector<std::string>& list, std::string_view address) {
  for (const std::string& a : list)
    if (a == address) return;
  list.emplace_back(address);
}

}  // namespace

asio::awaitable<void> refresh_moved_subscription_nodes(std::shared_ptr<ClusterCore> core) {
  if (core->cluster_params.protocol != RespProtocol::RESP3) co_return;
  const NodeConnectionsContainer& container = core->container;
  SubscriptionsByAddress& by_address = core->subscriptions_by_address;
  SubscriptionMap& unassigned = core->unassigned_subscriptions;
  std::vector<std::string> refresh;

  for (auto node = by_address.begin(); node != by_address.end();) {
    const std::string& address = node->first;
    SubscriptionMap& record = node->second;
    for (auto kind = record.begin(); kind != record.end();) {
      auto& channels = kind->second;
      for (auto channel = channels.begin(); channel != channels.end();) {
        const auto owner = primary_for_channel(container, *channel);
        if (owner && *owner == address) {
          ++channel;
          continue;
        }
        // An address gone from the node map is not refreshed, though its channels are released all
        // the same.
        if (container.node_map.contains(address)) add_unique(refresh, address);
        unassigned[kind->first].insert(*channel);
        // The channel is copied into the unassigned set before this erase, which destroys the
        // string the iterator points to.
        channel = channels.erase(channel);
      }
      kind = channels.empty() ? record.erase(kind) : std::next(kind);
    }
    // The address reference points into this entry, so nothing may use it after the erase.
    node = record.empty() ? by_address.erase(node) : std::next(node);
  }

  for (auto kind = unassigned.begin(); kind != unassigned.end();) {
    auto& channels = kind->second;
    for (auto channel = channels.begin(); channel != channels.end();) {
      const auto owner = primary_for_channel(container, *channel);
      if (!owner) {
        // Without a known primary the channel stays unassigned, to be tried again on the next
        // call.
        ++channel;
        continue;
      }
      add_unique(refresh, *owner);
      by_address[*owner][kind->first].insert(*channel);
      channel = channels.erase(channel);
    }
    kind = channels.empty() ? unassigned.erase(kind) : std::next(kind);
  }

  if (refresh.empty()) co_return;
  co_await refresh_and_update_connections(std::move(core), std::move(refresh), RefreshConnectionType::Both, false);
}

}  // namespace redis::cluster_async
