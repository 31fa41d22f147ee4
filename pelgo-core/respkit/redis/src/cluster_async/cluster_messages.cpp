/*
 * Copies the requests of the connection task and rewrites their routes when a redirect arrives.
 * Redirects form a chain: setting one moves the present route beneath it, and clearing one brings
 * that route back. The chain is held by unique_ptr, which makes a route move-only, so copying
 * needs the clone functions here; a cloned request still shares its command or pipeline with the
 * source.
 */
#include "cluster_async/cluster_messages.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "cluster_slotmap.hpp"
#include "thread_rng.hpp"

namespace redis::cluster_async {

namespace {

// Joins one lambda per alternative into a single visitor; an alternative without a matching lambda
// fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The result points into `kind`, so writing through it changes the request. Null for a multi-node
// command, a pipeline without a route, a scan or an operation.
NodeRoute* route_of(ClusterRequestKind& kind) {
  if (auto* c = std::get_if<CommandRequest>(&kind)) return std::get_if<NodeRoute>(&c->routing);
  if (auto* p = std::get_if<PipelineRequest>(&kind)) return p->route ? &*p->route : nullptr;
  return nullptr;
}

}  // namespace

NodeRoute clone_node_route(const NodeRoute& route) {
  return std::visit(Overloaded{
                        [](const RandomNode&) { return NodeRoute{RandomNode{}}; },
                        [](const SpecificNodeRoute& r) { return NodeRoute{r}; },
                        [](const ByAddressRoute& r) { return NodeRoute{r}; },
                        [](const ConnectionRoute& r) { return NodeRoute{r}; },
                        [](const RedirectRoute& r) {
                          // Recurses down the chain, one level per stacked redirect; `previous`
                          // must not be null.
                          auto previous = std::make_unique<NodeRoute>(clone_node_route(*r.previous));
                          return NodeRoute{RedirectRoute{r.redirect, std::move(previous)}};
                        },
                    },
                    route.v);
}

NodeRoute convert_single_node_route(SingleNodeRouting routing) {
  return std::visit(Overloaded{
                        [](Random) { return NodeRoute{RandomNode{}}; },
                        [](RandomPrimary) {
                          // The top 14 bits of a 32-bit draw: every slot equally likely.
                          const auto draw = static_cast<uint32_t>(thread_rng()());
                          // 32 - 18 leaves 14 bits: a draw of 0xFFFFFFFF gives slot 16383, the
                          // highest, and one below 2^18 gives slot 0.
                          const auto slot = static_cast<uint16_t>(draw >> 18);
                          return NodeRoute{SpecificNodeRoute{Route{slot, SlotRole::Master}}};
                        },
                        [](SpecificNode s) { return NodeRoute{SpecificNodeRoute{s.route}}; },
                        [](ByAddress a) { return NodeRoute{ByAddressRoute{fmt::format("{}:{}", a.host, a.port)}}; },
                    },
                    std::move(routing));
}

ClusterRequestKind clone_request_kind(const ClusterRequestKind& kind) {
  return std::visit(Overloaded{
                        [](const CommandRequest& c) -> ClusterRequestKind {
                          if (const auto* r = std::get_if<NodeRoute>(&c.routing))
                            return CommandRequest{clone_node_route(*r), c.cmd};
                          return CommandRequest{std::get<MultiNode>(c.routing), c.cmd};
                        },
                        [](const PipelineRequest& p) -> ClusterRequestKind {
                          // Starts without a route because an optional of a move-only route cannot
                          // be copied; the next line clones it when there is one.
                          PipelineRequest copy{std::nullopt, p.pipeline, p.offset, p.count, p.flags, p.sub_pipeline};
                          if (p.route) copy.route = clone_node_route(*p.route);
                          return copy;
                        },
                        [](const ClusterScanRequest& s) -> ClusterRequestKind { return s; },
                        [](const OperationRequest& o) -> ClusterRequestKind { return o; },
                    },
                    kind);
}

bool set_command_redirect(ClusterRequestKind& kind, Redirect redirect) {
  if (auto* p = std::get_if<PipelineRequest>(&kind); p && !p->route) p->route = NodeRoute{RandomNode{}};
  NodeRoute* route = route_of(kind);
  if (!route) return false;
  // The old route moves to the heap before `v` is overwritten. A second redirect therefore sits on
  // top of the first, and clearing takes them off one per call.
  auto previous = std::make_unique<NodeRoute>(std::move(*route));
  route->v = RedirectRoute{std::move(redirect), std::move(previous)};
  return true;
}

void clear_command_redirect(ClusterRequestKind& kind) {
  NodeRoute* route = route_of(kind);
  if (!route) return;
  if (auto* r = std::get_if<RedirectRoute>(&route->v)) {
    // Goes through a local: assigning to `*route` destroys the RedirectRoute that owns the source
    // of the move.
    NodeRoute previous = std::move(*r->previous);
    *route = std::move(previous);
  } else if (auto* c = std::get_if<ConnectionRoute>(&route->v)) {
    std::string address = std::move(c->address);
    route->v = ByAddressRoute{std::move(address)};
  }
}

}  // namespace redis::cluster_async
