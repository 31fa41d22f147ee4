/*
 * Turns one command for many nodes into separate requests and folds their answers into a single
 * reply. execute_on_multiple_nodes resolves the connections, makes a request with its own one-shot
 * reply channel for each, and hands the batch to the context's queue. A child task then waits on
 * each receiver, and the aggregation policy decides which helper reads the outcomes: the first
 * answer, the first non-nil one, or the whole set. Failures leave as an AttemptFailure with the
 * fan-out target.
 */
#include "cluster_async/multi_node.hpp"

#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "aio/child_tasks.hpp"
#include "cluster_async/cluster_log.hpp"
#include "cluster_async/pipeline_routing.hpp"

namespace redis::cluster_async {

namespace {

using logger_core::Level;

std::unexpected<AttemptFailure> fan_out_failure(RespError e) {
  return std::unexpected(AttemptFailure{RequestTarget::fan_out(), std::move(e)});
}

// What one node gave back.
struct NodeOutcome {
  std::optional<std::string> address;
  RespResult<RespValue> reply;
};

// Unwraps the receiver layer by layer: a dropped sender, a failed request and a response of the
// wrong shape each become an error inside the outcome, so the policy helpers weigh failures as
// plain values.
asio::awaitable<NodeOutcome> receive_node_response(QueuedNodeRequest entry) {
  auto r = co_await entry.receiver.receive();
  if (!r) co_return NodeOutcome{std::move(entry.address), fail(dropped_receiver_error())};
  if (!*r) co_return NodeOutcome{std::move(entry.address), fail(std::move(r->error()))};
  auto* single = std::get_if<SingleResponse>(&**r);
  if (!single)
    co_return NodeOutcome{std::move(entry.address),
                          fail(RespError::described(RespErrorKind::ClientError, "Unexpected cluster response"))};
  co_return NodeOutcome{std::move(entry.address), std::move(single->value)};
}

// An error reply is the node's answer too: it becomes the error.
RespResult<RespValue> value_or_server_error(RespValue v) {
  if (auto* e = v.get_if<ServerError>()) return fail(server_error_into_error(std::move(*e)));
  return v;
}

// Accepts by the presence of a reply, so a ServerError reply also ends the wait, and
// value_or_server_error then turns it into the error. The pick may still hold a failed outcome,
// hence the second check.
asio::awaitable<RespResult<RespValue>> first_answer(aio::ChildTasks<NodeOutcome>& nodes) {
  auto pick = co_await nodes.first_accepted([](const NodeOutcome& o) { return o.reply.has_value(); });
  if (!pick) co_return fail(dropped_receiver_error());
  RespResult<RespValue>& reply = pick->finished.value.reply;
  if (!reply) co_return fail(std::move(reply.error()));
  co_return value_or_server_error(std::move(*reply));
}

asio::awaitable<RespResult<RespValue>> first_non_nil(aio::ChildTasks<NodeOutcome>& nodes) {
  size_t nils = 0;
  std::optional<RespError> latest;
  for (;;) {
    auto done = co_await nodes.next();
    if (!done) break;
    RespResult<RespValue>& reply = done->value.reply;
    if (!reply) {
      latest = std::move(reply.error());
    } else if (reply->is<Nil>()) {
      ++nils;
    } else if (auto* e = reply->get_if<ServerError>()) {
      latest = server_error_into_error(std::move(*e));
    } else {
      co_return std::move(*reply);
    }
  }
  // Nil is the answer when every node said nil or no error was seen. With three nodes giving nil,
  // nil and an error, nils is 2 and latest is set, so the error is returned: the failed node might
  // have held the value.
  if (nils == nodes.size() || !latest) co_return RespValue(Nil{});
  co_return fail(std::move(*latest));
}

asio::awaitable<RespResult<RespValue>> all_replies(aio::ChildTasks<NodeOutcome>& nodes, const MultiNode& multi) {
  // One missing reply fails the whole command, since a result combined from fewer nodes would look
  // complete. A ServerError that did arrive counts as a reply here and goes on to
  // aggregate_results.
  auto all = co_await nodes.all_unless([](const NodeOutcome& o) { return !o.reply.has_value(); });
  if (!all) co_return fail(std::move(all.error().value.reply.error()));
  std::vector<NodeReply> replies;
  replies.reserve(all->size());
  for (NodeOutcome& o : *all) replies.push_back(NodeReply{std::move(o.address), std::move(*o.reply)});
  co_return aggregate_results(std::move(replies), multi.routing, multi.aggregation);
}

}  // namespace

RespError dropped_receiver_error() {
  return RespError::described(RespErrorKind::ResponseError,
                              "Internal failure: receiver was dropped before delivering a response");
}

RespResult<std::vector<FoundConnection>> fan_out_connections(const NodeConnectionsContainer& container,
                                                             const MultiNode& multi) {
  std::vector<std::string> connected;
  connected.reserve(container.node_map.size());
  for (const auto& [address, node] : container.node_map) connected.push_back(address);
  RespResult<std::vector<std::string>> addresses;
  if (std::holds_alternative<AllNodes>(multi.routing)) {
    addresses = fan_out_addresses(AllNodes{}, container.slot_map, connected, multi.aggregation);
  } else if (std::holds_alternative<AllPrimaries>(multi.routing)) {
    addresses = fan_out_addresses(AllPrimaries{}, container.slot_map, connected, multi.aggregation);
  } else {
    // MultiSlot routing ends here: its groups carry routes of their own and are resolved one by
    // one instead.
    return fail(RespError::described(RespErrorKind::ClientError, "Client internal error"));
  }
  if (!addresses) return fail(std::move(addresses.error()));
  // An address without a connection is skipped, so the result can be shorter than the address list
  // or even empty; both callers test for the empty case.
  std::vector<FoundConnection> out;
  out.reserve(addresses->size());
  for (const std::string& address : *addresses)
    if (auto found = container.connection_for_address(address)) out.push_back(std::move(*found));
  return out;
}

RespResult<FoundConnection> slot_group_connection(const NodeConnectionsContainer& container, const SlotGroup& group) {
  auto found = container.connection_for_route_or_primary(group.route);
  if (!found) return fail(RespError::described(RespErrorKind::ConnectionNotFoundForRoute, "Connection not found"));
  return std::move(*found);
}

// The sender travels inside the request and the receiver stays with the caller, so destroying the
// request unanswered is enough to end the caller's wait.
std::pair<PendingRequest, ClusterReplyReceiver> node_request(ClusterRequestKind kind, uint32_t retry) {
  auto [tx, rx] = aio::make_oneshot<ClusterResult>();
  return {PendingRequest{std::move(kind), std::move(tx), retry, std::nullopt}, std::move(rx)};
}

asio::awaitable<AttemptResult> execute_on_multiple_nodes(std::shared_ptr<const Cmd> cmd, MultiNode multi,
                                                         ClusterContext ctx) {
  log_event(Level::Trace, CLUSTER_TARGET, "execute_on_multiple_nodes");
  // Nothing suspends between this read and the hand-over to the queue, so the connections and
  // routes used below come from one state of the container.
  const NodeConnectionsContainer& container = ctx.core->container;
  if (container.node_map.empty())
    co_return fan_out_failure(RespError::described(RespErrorKind::AllConnectionsUnavailable,
                                                   "No connections found for multi-node operation"));
  std::vector<QueuedNodeRequest> entries;
  std::vector<PendingRequest> requests;
  const auto add = [&](FoundConnection node, std::shared_ptr<const Cmd> command) {
    // Copied before the route takes the original: the outcome needs the address later to label the
    // node's reply.
    std::string address = node.address;
    auto [request, receiver] = node_request(
        CommandRequest{NodeRoute{ConnectionRoute{std::move(node.address), std::move(node.conn)}}, std::move(command)});
    entries.push_back(QueuedNodeRequest{std::move(address), std::move(receiver)});
    requests.push_back(std::move(request));
  };
  if (const auto* slots = std::get_if<MultiSlot>(&multi.routing)) {
    for (const SlotGroup& group : slots->groups) {
      auto found = slot_group_connection(container, group);
      if (!found) {
        // Answered at once: the group fails like a node whose request failed.
        auto [tx, rx] = aio::make_oneshot<ClusterResult>();
        // The channel keeps the error until the receiver is read, so this group needs no request
        // and the remaining groups still go out.
        tx.send(ClusterResult(std::unexpect, std::move(found.error())));
        entries.push_back(QueuedNodeRequest{std::nullopt, std::move(rx)});
        continue;
      }
      // Each group gets a command of its own built from its positions, while the branch below lets
      // the nodes share one command object.
      add(std::move(*found), std::make_shared<const Cmd>(multi_slot_sub_command(*cmd, group.positions)));
    }
  } else {
    auto nodes = fan_out_connections(container, multi);
    if (!nodes) co_return fan_out_failure(std::move(nodes.error()));
    for (FoundConnection& node : *nodes) add(std::move(node), cmd);
  }
  // Reached when the routing had no groups or no address had a connection; there would be no child
  // to wait for and nothing to combine.
  if (entries.empty())
    co_return fan_out_failure(
        RespError::with_detail(RespErrorKind::ClientError, "Client internal error",
                               "Failed to aggregate results for multi-slot command. Maybe a malformed command?"));
  // Without a task to run them, the requests go unanswered and their receivers say so.
  if (ctx.queue_requests && !requests.empty()) ctx.queue_requests(std::move(requests));
  // If no queue took the requests, their senders are still held here. Destroying them closes the
  // channels; otherwise the receivers below would wait on senders this coroutine itself keeps
  // alive.
  requests.clear();

  std::vector<asio::awaitable<NodeOutcome>> receiving;
  receiving.reserve(entries.size());
  for (QueuedNodeRequest& e : entries) receiving.push_back(receive_node_response(std::move(e)));
  auto ex = co_await asio::this_coro::executor;
  // The handler turns an exception thrown in a child into a failed outcome without an address, so
  // the policy treats it like a lost reply.
  aio::ChildTasks<NodeOutcome> nodes(ex, std::move(receiving), [](std::exception_ptr) {
    return NodeOutcome{std::nullopt, fail(dropped_receiver_error())};
  });
  RespResult<RespValue> combined;
  // The first two policies can answer while slow nodes are still working; the last branch needs a
  // reply from each entry.
  if (multi.aggregation == ResponseAggregation::AnySucceeded) {
    combined = co_await first_answer(nodes);
  } else if (multi.aggregation == ResponseAggregation::FirstNonNil) {
    combined = co_await first_non_nil(nodes);
  } else {
    combined = co_await all_replies(nodes, multi);
  }
  if (!combined) co_return fan_out_failure(std::move(combined.error()));
  co_return ClusterResponse{SingleResponse{std::move(*combined)}};
}

}  // namespace redis::cluster_async
