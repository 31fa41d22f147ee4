/*
 * Runs a batch by splitting it into one share per node, sending the shares side by side and
 * putting the replies back in command order. execute_split_pipeline builds the shares, either
 * whole for a given route or through distribute, and send_node_pipelines queues them and collects
 * the outcomes. gather_split_pipeline_replies merges these into the reply table and runs retry
 * passes for the entries the merge returns. A SplitState shared by the passes carries the table,
 * the policies and the original pipeline, from which resent commands are rebuilt.
 */
#include "cluster_async/pipeline_execution.hpp"

#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "aio/child_tasks.hpp"
#include "aio/deadline.hpp"
#include "cluster_async/cluster_log.hpp"
#include "cluster_async/multi_node.hpp"
#include "cluster_async/pipeline_routing.hpp"
#include "cluster_slotmap.hpp"
#include "telemetry_counters.hpp"

namespace redis::cluster_async {

namespace {

using logger_core::Level;

using ConnectionsByAddress = std::unordered_map<std::string, aio::MultiplexedConnection, AddressHash, std::equal_to<>>;

std::unexpected<AttemptFailure> attempt_failure(RequestTarget target, RespError e) {
  return std::unexpected(AttemptFailure{std::move(target), std::move(e)});
}

// The shares of one send, with the connection each goes on.
struct NodeShares {
  SubPipelinesByNode shares;
  // Must have an entry for every address in shares: the send looks connections up with at(), which
  // throws on a missing key.
  ConnectionsByAddress connections;

  void add(const FoundConnection& node, std::shared_ptr<Cmd> cmd, uint64_t index, std::optional<uint64_t> inner,
           bool asking) {
    // The first connection stored for an address stays, so later commands for the same node travel
    // on it in the same share.
    connections.try_emplace(node.address, node.conn);
    shares.add(node.address, std::move(cmd), index, inner, asking);
  }
};

// What one send gave back: one outcome per share, and where each share's replies belong.
struct SentShares {
  // outcomes[i] belongs to sent[i]; the merge receives the two lists side by side, so they must
  // keep the same order and length.
  std::vector<ShareOutcome> outcomes;
  std::vector<SentShare> sent;
};

// Everything the passes of one split share.
struct SplitState {
  ClusterContext ctx;
  // Kept whole through the passes, because a resent command is looked up by its index in the
  // original batch, not in the share that carried it.
  std::shared_ptr<const CommandPipeline> pipeline;
  MultiNodePolicies policies;
  // Sized to the number of commands before the first merge and moved out at the end, so it cannot
  // be used after the results are built.
  PipelineReplyTable table;
  BatchRetryFlags flags;
};

// Peels two layers: the outer error means the request was dropped unanswered, the inner one that
// it ran and failed. Only a MultipleResponse carries replies that can be placed; another response
// is passed on as the single outcome.
ShareOutcome outcome_of(std::expected<ClusterResult, aio::RecvError> received) {
  if (!received) return ShareOutcome::closed();
  if (!*received) return ShareOutcome::failed(std::move(received->error()));
  if (auto* multiple = std::get_if<MultipleResponse>(&**received))
    return ShareOutcome::of_replies(std::move(multiple->values));
  return ShareOutcome::single();
}

// Every share becomes a request of its own, bound to its node's connection; all are queued at
// once, so they run side by side.
asio::awaitable<SentShares> send_node_pipelines(NodeShares shares, ClusterContext ctx, uint32_t retry,
                                                BatchRetryFlags flags) {
  SentShares out;
  std::vector<PendingRequest> requests;
  std::vector<ClusterReplyReceiver> receivers;
  for (NodeSubPipeline& share : shares.shares.shares()) {
    PipelineRequest request;
    // Read before the pipeline is moved into the request below.
    const uint64_t count = share.pipeline.commands.size();
    request.route = NodeRoute{ConnectionRoute{share.address, shares.connections.at(share.address)}};
    request.pipeline = std::make_shared<const CommandPipeline>(std::move(share.pipeline));
    request.offset = 0;
    request.count = count;
    request.flags = flags;
    request.sub_pipeline = true;
    auto [pending, receiver] = node_request(std::move(request), retry);
    requests.push_back(std::move(pending));
    receivers.push_back(std::move(receiver));
    // The address is moved last, after the route and the connection lookup have used it.
    out.sent.push_back(SentShare{std::move(share.address), std::move(share.command_positions)});
  }
  if (ctx.queue_requests && !requests.empty()) ctx.queue_requests(std::move(requests));
  // When no queue took the requests, this destroys their senders so that the receivers report
  // closed instead of waiting on requests held right here.
  requests.clear();
  // Reading one by one costs no extra time, as the shares are already running together, and it
  // keeps the outcomes in the order of sent. With no shares, both lists stay empty.
  for (ClusterReplyReceiver& receiver : receivers) {
    auto received = co_await receiver.receive();
    out.outcomes.push_back(outcome_of(std::move(received)));
  }
  co_return out;
}

// Tells the two fan-out kinds apart for the message only; the error kind is the same.
RespError no_fan_out_connections(const MultiNodeRouting& routing) {
  return RespError::described(RespErrorKind::AllConnectionsUnavailable,
                              std::holds_alternative<AllNodes>(routing) ? "No available connections to any nodes"
                                                                        : "No available connections to primary nodes");
}

// The shares of a batch without a route: every command to the node (or nodes) of its own route.
asio::awaitable<std::expected<PipelineSplit, AttemptFailure>> distribute(
    std::shared_ptr<const CommandPipeline> pipeline, ClusterContext ctx, std::shared_ptr<NodeShares> shares) {
  std::vector<CommandRouting> routings = pipeline_command_routings(*pipeline);
  // Node addresses per command, by position. With commands 0 and 2 looked up on node A and command
  // 1 on node B, this holds {A}, {B}, {A}, while connections holds just A and B.
  std::vector<std::vector<std::string>> nodes(routings.size());
  for (size_t i = 0; i < routings.size(); ++i) {
    const std::shared_ptr<Cmd>& cmd = pipeline->commands[i];
    if (const auto* single = std::get_if<SingleNodeRouting>(&routings[i])) {
      // Such a command keeps an empty address list, and its placement is left to split_pipeline.
      if (!needs_node_lookup(i, routings[i])) continue;
      auto found = co_await get_connection(convert_single_node_route(*single), ctx, cmd);
      // One command without a connection fails the whole batch. Nothing has been sent by then, so
      // the attempt leaves no half-executed batch behind.
      if (!found) co_return attempt_failure(RequestTarget::not_found(), std::move(found.error()));
      nodes[i].push_back(found->address);
      shares->connections.try_emplace(found->address, found->conn);
      continue;
    }
    const MultiNode& multi = std::get<MultiNode>(routings[i]);
    // Taken for each command, after the lookups of earlier ones may have suspended; from here to
    // the end of this iteration nothing suspends.
    const NodeConnectionsContainer& container = ctx.core->container;
    std::vector<FoundConnection> found;
    if (const auto* slots = std::get_if<MultiSlot>(&multi.routing)) {
      for (const SlotGroup& group : slots->groups) {
        auto node = container.connection_for_route_or_primary(group.route);
        if (!node)
          co_return attempt_failure(
              RequestTarget::not_found(),
              RespError::with_detail(
                  RespErrorKind::ConnectionNotFoundForRoute, "No available connections for route: ",
                  fmt::format("Slot: {} Slot Address: {}", group.route.slot, slot_role_name(group.route.role))));
        found.push_back(std::move(*node));
      }
    } else {
      auto fan_out = fan_out_connections(container, multi);
      if (!fan_out) co_return attempt_failure(RequestTarget::not_found(), std::move(fan_out.error()));
      if (fan_out->empty())
        co_return attempt_failure(RequestTarget::not_found(), no_fan_out_connections(multi.routing));
      found = std::move(*fan_out);
    }
    // Addresses are added in the order the nodes were found, group by group for slot routing. The
    // address is copied before the connection is moved.
    for (FoundConnection& node : found) {
      nodes[i].push_back(node.address);
      shares->connections.try_emplace(node.address, std::move(node.conn));
    }
  }
  // Only the connections were filled in so far; the shares themselves come back in the result, and
  // the caller joins the two.
  auto split = split_pipeline(*pipeline, std::move(routings), nodes);
  if (!split) co_return attempt_failure(RequestTarget::fatal_error(), std::move(split.error()));
  co_return std::move(*split);
}

// A wait that ends without a wake becomes a cancellation, so the retry pass unwinds instead of
// resending as if the node's first attempt had ended.
asio::awaitable<void> wait_woken(std::shared_ptr<aio::Event> notifier) {
  const bool woken = co_await notifier->wait();
  if (!woken) aio::throw_cancelled();
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, aio::deadline_after(d));
  co_await timer.async_wait(asio::use_awaitable);
}

// The entry's error stays its reply, noted; only a reply that cannot be placed fails the batch.
RespResult<void> give_up(SplitState& s, PipelineRetryEntry& entry, const ServerError& note) {
  // The entry is consumed here, so callers must not use it afterwards.
  return give_up_retry_entry(s.table, std::move(entry), note);
}

// The command's own single-node route, else its entry's node.
NodeRoute own_route_or_node(const Cmd& cmd, const std::string& address) {
  auto routing = routing_for_command(cmd);
  // Points into routing and is null when the command has no route or goes to several nodes. Only a
  // SpecificNode route is followed; in the other cases the entry returns to the node that answered
  // it, which keeps one node's part of a fan-out on that node.
  const auto* single = routing ? std::get_if<SingleNodeRouting>(&*routing) : nullptr;
  if (single && std::holds_alternative<SpecificNode>(*single)) return convert_single_node_route(*single);
  return NodeRoute{ByAddressRoute{address}};
}

// Resends the entry on `route` (none: the command's own); what cannot be resent keeps its error.
asio::awaitable<RespResult<void>> resend_entry(std::shared_ptr<SplitState> s, std::shared_ptr<NodeShares> shares,
                                               PipelineRetryEntry entry, std::optional<NodeRoute> route, bool asking) {
  // The inner index selects one node's part of a command that went to several nodes. A command
  // that cannot be rebuilt gives up with the reason as its note, and the batch goes on.
  auto cmd = retry_command_for_position(*s->pipeline, entry.command_index, entry.inner_index, s->policies);
  if (!cmd) co_return give_up(*s, entry, cmd.error());
  NodeRoute to = route ? std::move(*route) : own_route_or_node(**cmd, entry.address);
  auto found = co_await get_connection(std::move(to), s->ctx, *cmd);
  // A missing connection costs only this entry: its error stays with a note, and the function
  // still reports success so that the others are resent.
  if (!found) co_return give_up(*s, entry, server_error_from_resp_error(std::move(found.error())));
  // Counted only once a command and a connection exist, so an entry that was given up does not
  // count as a retry.
  telemetry::record_or_log(telemetry::CounterSlot::Retries);
  shares->add(*found, std::move(*cmd), entry.command_index, entry.inner_index, asking);
  co_return RespResult<void>{};
}

asio::awaitable<RespResult<void>> resend_to_same_nodes(std::shared_ptr<SplitState> s,
                                                       std::shared_ptr<NodeShares> shares,
                                                       std::vector<PipelineRetryEntry> entries) {
  for (PipelineRetryEntry& entry : entries) {
    // The route copies the address in a statement of its own, because the call below moves the
    // entry away.
    NodeRoute route{ByAddressRoute{entry.address}};
    auto r = co_await resend_entry(s, shares, std::move(entry), std::move(route), false);
    // An error here means a reply had no place in the table, not that a node was unreachable, so
    // going on with the remaining entries is pointless.
    if (!r) co_return r;
  }
  co_return RespResult<void>{};
}

asio::awaitable<RespResult<void>> follow_redirects(std::shared_ptr<SplitState> s, std::shared_ptr<NodeShares> shares,
                                                   RetryClass cls, std::vector<PipelineRetryEntry> entries) {
  for (PipelineRetryEntry& entry : entries) {
    RedirectPlan plan = plan_pipeline_redirect(entry, cls);
    RespResult<void> r;
    if (plan.kind == RedirectPlan::Kind::GiveUp) {
      r = give_up(*s, entry, plan.note);
    } else if (plan.kind == RedirectPlan::Kind::SameNode) {
      auto refreshing = s->ctx.recoveries->refresh_slots(s->ctx.core, SlotRefreshPolicy::RateLimited);
      // The outcome is ignored on purpose: if the refresh fails, the resend still goes out on the
      // slot map as it stands.
      auto refreshed = co_await std::move(refreshing);
      (void)refreshed;
      // The server named no endpoint: the refreshed map tells where the slot went.
      r = co_await resend_entry(s, shares, std::move(entry), std::nullopt, false);
    } else {
      // Starts as success, so a plan without a moved target skips the map update and goes straight
      // to the resend.
      RespResult<void> applied;
      if (plan.moved_target)
        applied = apply_moved(s->ctx.core->container.slot_map, plan.moved_target->slot, plan.moved_target->address);
      if (!applied) {
        r = give_up(*s, entry, server_error_from_resp_error(std::move(applied.error())));
      } else {
        // The redirect route carries along the node that sent the redirect, copied before the
        // entry is moved.
        auto previous = std::make_unique<NodeRoute>(NodeRoute{ByAddressRoute{entry.address}});
        NodeRoute route{RedirectRoute{std::move(*plan.redirect), std::move(previous)}};
        // Only ASK sets the asking flag: during a migration the target node serves the slot only
        // to a command preceded by ASKING, while after MOVED it owns the slot.
        r = co_await resend_entry(s, shares, std::move(entry), std::move(route), cls == RetryClass::AskRedirect);
      }
    }
    if (!r) co_return r;
  }
  co_return RespResult<void>{};
}

// One retry pass: the entries of every class readied and resent together, one share per node.
asio::awaitable<RespResult<SentShares>> retry_pass(std::shared_ptr<SplitState> s, PipelineRetryMap retries,
                                                   uint32_t pass) {
  // Shared by the classes of this pass, so entries from different classes bound for one node end
  // up in a single share.
  auto shares = std::make_shared<NodeShares>();
  // Copied, so the waits of this pass work with the same values even if the core's parameters
  // change meanwhile.
  const ClusterRetryParams params = s->ctx.core->cluster_params.retry_params;
  for (auto& item : retries) {
    const RetryClass cls = item.first;
    std::vector<PipelineRetryEntry>& entries = item.second;
    // Success by default: a class that resends nothing leaves it so and does not end the pass.
    RespResult<void> r;
    if (cls == RetryClass::Reconnect) {
      // Not resent: their error replies stay; the nodes reconnect for the requests to come.
      auto refreshing = s->ctx.recoveries->refresh_connections(s->ctx.core, distinct_addresses(entries),
                                                               RefreshConnectionType::UserOnly, true);
      auto notifiers = co_await std::move(refreshing);
      (void)notifiers;
    } else if (cls == RetryClass::ReconnectAndRetry) {
      auto refreshing = s->ctx.recoveries->refresh_connections(s->ctx.core, distinct_addresses(entries),
                                                               RefreshConnectionType::UserOnly, true);
      auto notifiers = co_await std::move(refreshing);
      // All waits at once: a task's wake may come while another one is awaited.
      std::vector<asio::awaitable<void>> waits;
      // A notifier may be null and is then skipped. With no waits left, the entries are resent
      // right away.
      for (auto& notifier : notifiers)
        if (notifier) waits.push_back(wait_woken(std::move(notifier)));
      co_await aio::join_all(std::move(waits));
      r = co_await resend_to_same_nodes(s, shares, std::move(entries));
    } else if (cls == RetryClass::RetryNow) {
      r = co_await resend_to_same_nodes(s, shares, std::move(entries));
    } else if (cls == RetryClass::WaitAndRetry) {
      // The delay depends on the pass number and holds back the whole pass, since the classes are
      // handled in turn and the shares go out only after the loop.
      co_await sleep_for(retry_wait_time(params, pass));
      r = co_await resend_to_same_nodes(s, shares, std::move(entries));
    } else if (cls == RetryClass::RetryOnPrimary) {
      std::vector<std::string> addresses = distinct_addresses(entries);
      // One step per distinct address, run together: five entries that failed on two nodes need
      // two steps, not five.
      std::vector<asio::awaitable<void>> pre_steps;
      for (std::string& address : addresses)
        pre_steps.push_back(request_pre_step(std::move(address), s->ctx, params, pass));
      co_await aio::join_all(std::move(pre_steps));
      r = co_await resend_to_same_nodes(s, shares, std::move(entries));
    } else if (cls == RetryClass::AskRedirect || cls == RetryClass::MovedRedirect) {
      r = co_await follow_redirects(s, shares, cls, std::move(entries));
    }
    // Leaves before the send, so the shares readied so far in this pass are dropped unsent.
    if (!r) co_return fail(std::move(r.error()));
  }
  // The pass number goes along as the retry count of the new requests. If every entry was given
  // up, the shares are empty and nothing is queued.
  auto sent = co_await send_node_pipelines(std::move(*shares), s->ctx, pass, s->flags);
  co_return sent;
}

// Places the first send's replies, then runs the retry passes while entries are left to resend.
asio::awaitable<std::expected<ValueList, AttemptFailure>> gather_split_pipeline_replies(std::shared_ptr<SplitState> s,
                                                                                        SentShares first) {
  // One empty slot per command of the original batch, so that replies can be placed by position
  // whatever order the shares come in.
  s->table.assign(s->pipeline->commands.size(), {});
  auto retries = merge_pipeline_node_replies(s->table, std::move(first.outcomes), std::move(first.sent), s->flags);
  const uint32_t passes = s->ctx.core->cluster_params.retry_params.number_of_retries;
  // With number_of_retries 2, passes 1 and 2 follow the first send, so a command goes out at most
  // three times from here; with 0 there is no retry pass. The loop also ends early once nothing is
  // left to resend or a merge fails.
  for (uint32_t pass = 1; retries && !retries->empty() && pass <= passes; ++pass) {
    auto sent = co_await retry_pass(s, std::move(*retries), pass);
    if (!sent) co_return attempt_failure(RequestTarget::fatal_error(), std::move(sent.error()));
    // Replaces the list just consumed with the entries that failed again, which are the only ones
    // the next pass sees.
    retries = merge_pipeline_node_replies(s->table, std::move(sent->outcomes), std::move(sent->sent), s->flags);
  }
  // Catches a failed merge from the first send as well as from the last pass, as both end the
  // loop. Entries left over after the last pass do not fail the batch.
  if (!retries) co_return attempt_failure(RequestTarget::fatal_error(), std::move(retries.error()));
  co_return pipeline_results(std::move(s->table), s->policies);
}

}  // namespace

asio::awaitable<AttemptResult> execute_split_pipeline(std::optional<NodeRoute> route,
                                                      std::shared_ptr<const CommandPipeline> pipeline,
                                                      ClusterContext ctx, BatchRetryFlags flags) {
  log_event(Level::Trace, CLUSTER_TARGET, "execute_split_pipeline");
  auto shares = std::make_shared<NodeShares>();
  auto s = std::make_shared<SplitState>(SplitState{ctx, pipeline, {}, {}, flags});
  if (route) {
    // No command is passed, because the connection serves the whole batch rather than one command.
    auto found = co_await get_connection(std::move(*route), ctx, nullptr);
    if (!found) co_return attempt_failure(RequestTarget::not_found(), std::move(found.error()));
    shares->shares = whole_pipeline_share(*pipeline, found->address);
    shares->connections.try_emplace(found->address, found->conn);
  } else {
    auto split = co_await distribute(pipeline, ctx, shares);
    if (!split) co_return std::unexpected(std::move(split.error()));
    // distribute has already filled the connections for these shares, so only the share list is
    // set here.
    shares->shares = std::move(split->shares);
    // Must be in place before the replies are gathered, as both the rebuilding of resent commands
    // and the final results read the policies. On the routed path they stay empty.
    s->policies = std::move(split->policies);
  }
  // Retry count 0 marks the first send. The shares are used up here; each retry pass builds its
  // own.
  auto sent = co_await send_node_pipelines(std::move(*shares), ctx, 0, flags);
  auto values = co_await gather_split_pipeline_replies(s, std::move(sent));
  if (!values) co_return std::unexpected(std::move(values.error()));
  co_return ClusterResponse{MultipleResponse{std::move(*values)}};
}

asio::awaitable<RespResult<ValueList>> route_for_pipeline(ClusterConnectionHandle handle,
                                                          std::shared_ptr<const CommandPipeline> pipeline,
                                                          uint64_t offset, uint64_t count,
                                                          std::optional<BatchRetryFlags> flags) {
  // The route is worked out from the pipeline before the call below moves it away. A batch for
  // which no route can be determined fails here, before anything is queued.
  auto route = batch_route(*pipeline);
  if (!route) co_return fail(std::move(route.error()));
  auto r = co_await route_pipeline(std::move(handle), std::move(pipeline), offset, count, std::move(*route), flags);
  co_return r;
}

}  // namespace redis::cluster_async
