/*
 * Runs a single attempt of a cluster request. execute_request picks the path by request kind;
 * single-node commands and whole batches go through lookup, which turns a route into a connection
 * plus a flag saying whether ASKING must come first, and are then sent on that connection. A
 * failure is returned with the target it concerns, so that the retry loop can decide on a
 * redirect, a wait or a recovery. The node map, slot map and parameters live in the shared
 * ClusterCore, which other requests use as well, so a connection found before a co_await may have
 * been replaced after it.
 */
#include "cluster_async/request_execution.hpp"

#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "aio/deadline.hpp"
#include "cluster_async/cluster_log.hpp"
#include "cluster_async/cluster_scan_step.hpp"
#include "cluster_async/multi_node.hpp"
#include "cluster_async/node_refresh.hpp"
#include "cluster_async/pipeline_execution.hpp"
#include "cluster_async/slot_refresh.hpp"
#include "cluster_client.hpp"
#include "cluster_slotmap.hpp"

namespace redis::cluster_async {

namespace {

using logger_core::Level;

// A successful lookup always fills `found`; the callers dereference it without a check, so every
// new route branch must either set it or return an error.
struct Lookup {
  std::optional<FoundConnection> found;
  bool asking = false;
};

RespError not_found_for_address(std::string address) {
  return RespError::with_detail(RespErrorKind::ConnectionNotFoundForRoute, "Requested connection not found",
                                std::move(address));
}

// Asks for one user connection and treats both no result and an empty list as a miss, so the
// callers have one case to handle.
std::optional<FoundConnection> random_connection(const NodeConnectionsContainer& container) {
  auto picked = container.random_connections(1, ConnectionKind::User);
  if (!picked || picked->empty()) return std::nullopt;
  return std::move(picked->front());
}

RespResult<FoundConnection> random_or_error(const NodeConnectionsContainer& container) {
  auto found = random_connection(container);
  if (!found) return fail(RespError::described(RespErrorKind::AllConnectionsUnavailable, "No random connection found"));
  return std::move(*found);
}

// A slot whose node is missing: wait for its reconnect if one runs, else any node will do
// (the node it reaches redirects a keyed command).
asio::awaitable<RespResult<FoundConnection>> specific_node_miss(Route route, ClusterContext ctx,
                                                                std::shared_ptr<const Cmd> cmd) {
  // Batches come here with a null `cmd` and skip this check, so they may go on to a random node. A
  // named command that is not routed by key fails instead: on another node it would run there
  // rather than be redirected.
  if (cmd) {
    auto name = routing_command_name(*cmd);
    if (name && !routes_by_key(*name))
      co_return fail(RespError::with_detail(RespErrorKind::ConnectionNotFoundForRoute,
                                            "Requested connection not found for route", fmt_route(route)));
  }
  const std::string shown = fmt_route(route);
  log_event(Level::Debug, CLUSTER_TARGET,
            "SpecificNode: No connection found for route `{}`.\n{:24}Checking for reconnect tasks before redirecting "
            "to a random node.",
            shown, "");
  // The notifier is looked up by slot, before anything is awaited; without one there is no
  // reconnect to wait for, and a random node is tried at once.
  auto notifier = ctx.core->container.notifier_for_route(route.slot);
  if (!notifier) {
    log_event(Level::Debug, CLUSTER_TARGET,
              "SpecificNode: No active reconnect task for route `{}`. Proceeding to random node.", shown);
    co_return random_or_error(ctx.core->container);
  }
  log_event(Level::Debug, CLUSTER_TARGET, "SpecificNode: Waiting on reconnect notifier for route `{}`.", shown);
  const bool notified = co_await notifier->wait();
  // A wait that ends without a notification is treated as cancellation, so it leaves by exception
  // and not as an error reply that could be retried.
  if (!notified) aio::throw_cancelled();
  log_event(Level::Debug, CLUSTER_TARGET,
            "SpecificNode: Finished waiting on notifier for route `{}`. Retrying connection lookup.", shown);
  // The end of the wait does not prove that the reconnect succeeded, so the map is asked again and
  // may still have nothing.
  auto found = ctx.core->container.connection_for_route_or_primary(route);
  if (found) co_return std::move(*found);
  log_event(Level::Debug, CLUSTER_TARGET,
            "SpecificNode: No connection found for route `{}` after waiting on reconnect notifier. Proceeding to "
            "random node.",
            shown);
  co_return random_or_error(ctx.core->container);
}

// A redirect target the node map lacks: connect it, then look again.
asio::awaitable<RespResult<FoundConnection>> connect_redirect_target(std::string address, ClusterContext ctx) {
  // The list gets a copy because `address` is needed again for the second lookup and for the error
  // text.
  std::vector<std::string> addresses{address};
  auto refreshing =
      ctx.recoveries->refresh_connections(ctx.core, std::move(addresses), RefreshConnectionType::Both, false);
  auto notifiers = co_await std::move(refreshing);
  // One address was asked for, so the last notifier is the one that matters. With none, the lookup
  // below decides straight away whether the node is there.
  if (notifiers.empty() || !notifiers.back()) {
    log_event(Level::Debug, CLUSTER_TARGET, "get_connection: No notifier to wait on for address: {}", address);
  } else {
    auto notifier = notifiers.back();
    log_event(Level::Debug, CLUSTER_TARGET, "get_connection: Waiting on the refresh notifier for address: {}", address);
    const bool notified = co_await notifier->wait();
    if (!notified) aio::throw_cancelled();
    log_event(Level::Debug, CLUSTER_TARGET, "get_connection: After waiting on the refresh notifier for address: {}",
              address);
  }
  auto found = ctx.core->container.connection_for_address(address);
  if (!found) {
    // The reason the node cannot be reached (a refused certificate, say) goes to the caller.
    const auto& tasks = ctx.core->container.refresh_tasks;
    // The refresh task's last error, if recorded, is joined to the address after a colon:
    // "node1:6379" with the error "refused" gives the detail "node1:6379: refused".
    auto task = tasks.find(address);
    if (task != tasks.end() && task->second.last_error) address += ": " + *task->second.last_error;
    co_return fail(not_found_for_address(std::move(address)));
  }
  log_event(Level::Debug, CLUSTER_TARGET, "get_connection: Connection found for address: {}", address);
  co_return std::move(*found);
}

// The connection, and whether the command must follow an ASKING.
asio::awaitable<RespResult<Lookup>> lookup(NodeRoute route, ClusterContext ctx, std::shared_ptr<const Cmd> cmd) {
  // The route alternatives are tried in turn, and what remains at the end must be a redirect. Only
  // a slot route without a connection and a redirect to an unknown node can suspend here; the
  // other cases answer from the map or from the route itself.
  NodeConnectionsContainer& container = ctx.core->container;
  if (std::holds_alternative<RandomNode>(route.v)) {
    auto r = random_or_error(container);
    if (!r) co_return fail(std::move(r.error()));
    co_return Lookup{std::move(*r), false};
  }
  if (auto* s = std::get_if<SpecificNodeRoute>(&route.v)) {
    auto found = container.connection_for_route_or_primary(s->route);
    if (found) co_return Lookup{std::move(found), false};
    auto r = co_await specific_node_miss(s->route, ctx, std::move(cmd));
    if (!r) co_return fail(std::move(r.error()));
    co_return Lookup{std::move(*r), false};
  }
  // An explicit address has no fallback: it is neither connected here nor replaced by a random
  // node, so a miss fails at once.
  if (auto* a = std::get_if<ByAddressRoute>(&route.v)) {
    auto found = container.connection_for_address(a->address);
    if (!found) co_return fail(not_found_for_address(std::move(a->address)));
    co_return Lookup{std::move(found), false};
  }
  if (auto* c = std::get_if<ConnectionRoute>(&route.v)) {
    // The route brings its own connection, so the node map is not consulted and the node need not
    // be in it.
    co_return Lookup{FoundConnection{std::move(c->address), std::move(c->conn)}, false};
  }
  auto& redirect = std::get<RedirectRoute>(route.v).redirect;
  // MOVED never needs ASKING. An ASK with send_asking false does not get one either, since a share
  // of a split pipeline already carries its own and a second would add a reply.
  const bool asking = redirect.kind == Redirect::Kind::Ask && redirect.send_asking;
  auto found = container.connection_for_address(redirect.address);
  if (found) co_return Lookup{std::move(found), asking};
  auto r = co_await connect_redirect_target(std::move(redirect.address), ctx);
  if (!r) co_return fail(std::move(r.error()));
  co_return Lookup{std::move(*r), asking};
}

Cmd asking_command() { return new_command("ASKING"); }

// ASKING and the command in one write: sent apart, another caller's command could take the
// one-shot flag ASKING sets on the connection.
asio::awaitable<RespResult<RespValue>> send_after_asking(aio::MultiplexedConnection conn,
                                                         std::shared_ptr<const Cmd> cmd) {
  CommandPipeline p;
  p.commands.push_back(std::make_shared<Cmd>(asking_command()));
  // The command is shared, not copied; the cast is needed because a pipeline holds pointers to
  // non-const commands.
  p.commands.push_back(std::const_pointer_cast<Cmd>(cmd));
  // Offset 1 and count 1: of the two replies, the one to ASKING is skipped and the command's own
  // is returned.
  auto replies = co_await aio::send_packed_commands(conn, p, 1, 1);
  if (!replies) co_return fail(std::move(replies.error()));
  if (replies->size() != 1) co_return fail(RespError::described(RespErrorKind::ResponseError, "Missing reply"));
  co_return find_server_error(std::move(replies->front()));
}

asio::awaitable<AttemptResult> execute_command(CommandRequest request, ClusterContext ctx) {
  if (std::holds_alternative<MultiNode>(request.routing)) {
    auto r = co_await execute_on_multiple_nodes(request.cmd, std::get<MultiNode>(std::move(request.routing)), ctx);
    co_return r;
  }
  log_event(Level::Trace, CLUSTER_TARGET, "route request to single node");
  auto looked = co_await lookup(std::move(std::get<NodeRoute>(request.routing)), ctx, request.cmd);
  // No node was reached, so the failure carries no address and the retry decision gets no
  // primary-or-replica fact about it.
  if (!looked) co_return std::unexpected(AttemptFailure{RequestTarget::not_found(), std::move(looked.error())});
  FoundConnection node = std::move(*looked->found);
  RespResult<RespValue> reply;
  if (looked->asking) {
    reply = co_await send_after_asking(node.conn, request.cmd);
  } else {
    reply = co_await aio::send_packed_command(node.conn, *request.cmd);
  }
  // The address goes along with the error because the retry loop uses it to tell whether the node
  // is a primary, and to wait for it or remove it.
  if (!reply)
    co_return std::unexpected(AttemptFailure{RequestTarget::node(std::move(node.address)), std::move(reply.error())});
  co_return ClusterResponse{SingleResponse{std::move(*reply)}};
}

// A batch sent whole to one node; after an ASK it goes behind an ASKING.
asio::awaitable<AttemptResult> try_pipeline_request(PipelineRequest request, ClusterContext ctx) {
  log_event(Level::Trace, CLUSTER_TARGET, "try_pipeline_request");
  NodeRoute route = request.route ? std::move(*request.route) : NodeRoute{RandomNode{}};
  auto looked = co_await lookup(std::move(route), ctx, nullptr);
  if (!looked) co_return std::unexpected(AttemptFailure{RequestTarget::not_found(), std::move(looked.error())});
  FoundConnection node = std::move(*looked->found);
  std::shared_ptr<const CommandPipeline> pipeline = request.pipeline;
  uint64_t offset = request.offset;
  if (looked->asking) {
    // The shared pipeline is const and a later attempt may send it again, so ASKING goes into a
    // copy. The copy duplicates the list of commands, not the commands themselves.
    auto asked = std::make_shared<CommandPipeline>(*pipeline);
    asked->commands.insert(asked->commands.begin(), std::make_shared<Cmd>(asking_command()));
    asked->ignored_replies.clear();
    pipeline = std::move(asked);
    // ASKING at the front adds one reply before all others, so the offset moves while the count
    // stays. A batch with offset 3 and count 1 is sent with offset 4 and count 1.
    offset += 1;
  }
  auto replies = co_await aio::send_packed_commands(node.conn, *pipeline, offset, request.count);
  if (!replies)
    co_return std::unexpected(AttemptFailure{RequestTarget::node(std::move(node.address)), std::move(replies.error())});
  co_return ClusterResponse{MultipleResponse{std::move(*replies)}};
}

}  // namespace

std::shared_ptr<const ClusterRecoveries> topology_recoveries() {
  auto r = std::make_shared<ClusterRecoveries>();
  r->refresh_slots = slot_refresh_with_backoff;
  r->refresh_connections = trigger_refresh_connection_tasks;
  r->reconnect_to_initial_nodes = recover_from_initial_nodes;
  return r;
}

// When the lookup asks for ASKING, it has already been sent and its reply awaited by the time this
// returns, so the caller must not send another.
asio::awaitable<RespResult<FoundConnection>> get_connection(NodeRoute route, ClusterContext ctx,
                                                            std::shared_ptr<const Cmd> cmd) {
  auto looked = co_await lookup(std::move(route), ctx, std::move(cmd));
  if (!looked) co_return fail(std::move(looked.error()));
  FoundConnection node = std::move(*looked->found);
  if (looked->asking) {
    // The caller sends its own command next; the reply to ASKING never fails the lookup.
    const Cmd asking = asking_command();
    auto ignored = co_await aio::send_packed_command(node.conn, asking);
    (void)ignored;
  }
  co_return node;
}

asio::awaitable<AttemptResult> execute_request(ClusterRequestKind kind, ClusterContext ctx) {
  if (auto* c = std::get_if<CommandRequest>(&kind)) {
    auto r = co_await execute_command(std::move(*c), std::move(ctx));
    co_return r;
  }
  if (auto* p = std::get_if<PipelineRequest>(&kind)) {
    // Only a plain pipeline is split. A transaction must stay on one node, and a share marked
    // sub_pipeline is the product of a split already; without that test it would be split again.
    if (!p->pipeline->is_transaction && !p->sub_pipeline) {
      auto split = co_await execute_split_pipeline(std::move(p->route), p->pipeline, std::move(ctx), p->flags);
      co_return split;
    }
    auto r = co_await try_pipeline_request(std::move(*p), std::move(ctx));
    co_return r;
  }
  if (auto* s = std::get_if<ClusterScanRequest>(&kind)) {
    auto step = co_await cluster_scan_step(ctx.core, std::move(s->args));
    if (!step) co_return std::unexpected(AttemptFailure{RequestTarget::fan_out(), std::move(step.error())});
    co_return ClusterResponse{std::move(*step)};
  }
  // An operation is the one kind left. It touches no connection and has no failure path, so its
  // reply is always a success.
  co_return ClusterResponse{
      SingleResponse{run_cluster_operation(*ctx.core, std::get<OperationRequest>(kind).operation)}};
}

asio::awaitable<void> request_pre_step(std::string address, ClusterContext ctx, ClusterRetryParams params,
                                       uint32_t retry) {
  NodeConnectionsContainer& container = ctx.core->container;
  // Both conditions are needed: a replica that is still connected is removed like a lost node, so
  // that the retry can reach another node of its route instead of waiting for this one.
  const bool connected_primary =
      container.connection_for_address(address).has_value() && is_primary_address(container.slot_map, address);
  if (!connected_primary) {
    container.remove_node(address);
    co_return;
  }
  // Waits on the coroutine's own executor, so only this request is held up; `retry` is the count
  // after the failed attempt was judged.
  asio::steady_timer timer(co_await asio::this_coro::executor, aio::deadline_after(retry_wait_time(params, retry)));
  co_await timer.async_wait(asio::use_awaitable);
}

// Changes only the stored parameters; connections that are already open are not touched here. The
// last branch changes nothing and reads the username back, with Nil when none is set.
RespValue run_cluster_operation(ClusterCore& core, const ClusterOperation& op) {
  ClusterParams& params = core.cluster_params;
  if (const auto* p = std::get_if<UpdatePassword>(&op)) {
    params.password = p->password;
  } else if (const auto* d = std::get_if<UpdateDatabase>(&op)) {
    params.database_id = d->database;
  } else if (const auto* n = std::get_if<UpdateClientName>(&op)) {
    params.client_name = n->client_name;
  } else {
    if (!params.username) return RespValue(Nil{});
    return RespValue::simple(*params.username);
  }
  return RespValue(Okay{});
}

}  // namespace redis::cluster_async
