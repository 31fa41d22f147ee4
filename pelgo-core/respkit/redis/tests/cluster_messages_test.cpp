// The request kinds without a server: routes made from the caller's routing, redirects put on
// and taken off, copies, and the engine version check's verdicts.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cluster_async/cluster_messages.hpp"
#include "cluster_async/request_task.hpp"
#include "cluster_test_util.hpp"

namespace {

using namespace redis;
using namespace redis::cluster_async;

// Checks how routing values change as requests are converted, redirected, cleared and copied, and
// how an INFO reply is judged for sharded subscriptions, all without a connection. Routes are
// compared as text: this function walks a redirect down through `previous` recursively, so a whole
// stack reads as one line, newest first. command_to and command_route wrap and unwrap a
// single-node command around the functions under test.
std::string shown(const NodeRoute& r) {
  if (std::holds_alternative<RandomNode>(r.v)) return "Random";
  if (const auto* s = std::get_if<SpecificNodeRoute>(&r.v)) return fmt_route(s->route);
  if (const auto* a = std::get_if<ByAddressRoute>(&r.v)) return "ByAddress(" + a->address + ")";
  if (const auto* c = std::get_if<ConnectionRoute>(&r.v)) return "Connection(" + c->address + ")";
  const auto& d = std::get<RedirectRoute>(r.v);
  const std::string kind = d.redirect.kind == Redirect::Kind::Moved ? "Moved" : "Ask";
  return kind + "(" + d.redirect.address + (d.redirect.send_asking ? ", asking" : "") + ") over " + shown(*d.previous);
}

// Returns a reference into `k`, which must outlive it. std::get throws if the request is not a
// command or its routing is not a single NodeRoute.
const NodeRoute& command_route(const ClusterRequestKind& k) {
  return std::get<NodeRoute>(std::get<CommandRequest>(k).routing);
}

ClusterRequestKind command_to(NodeRoute route) {
  return CommandRequest{std::move(route), std::make_shared<const Cmd>(cluster_test::cmd_of({"GET", "k"}))};
}

TEST(ClusterMessages, CallerRoutesBecomeNodeRoutes) {
  EXPECT_EQ(shown(convert_single_node_route(Random{})), "Random");
  EXPECT_EQ(shown(convert_single_node_route(SpecificNode{Route{12, SlotRole::ReplicaOptional}})),
            "Route(12, ReplicaOptional)");
  EXPECT_EQ(shown(convert_single_node_route(ByAddress{"::1", 6379})), "ByAddress(::1:6379)");
  // Port 0 is passed on as it is; the conversion neither rejects it nor fills in a default.
  EXPECT_EQ(shown(convert_single_node_route(ByAddress{"h", 0})), "ByAddress(h:0)");
  // The slot is drawn at random, so the range is checked over many draws; valid slots run from 0
  // to 16383.
  for (int i = 0; i < 200; ++i) {
    auto r = convert_single_node_route(RandomPrimary{});
    const auto* s = std::get_if<SpecificNodeRoute>(&r.v);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->route.role, SlotRole::Master);
    EXPECT_LT(s->route.slot, 16384);
  }
}

TEST(ClusterMessages, RedirectsStackAndComeOffOneAtATime) {
  auto kind = command_to(NodeRoute{SpecificNodeRoute{Route{7, SlotRole::Master}}});
  ASSERT_TRUE(set_command_redirect(kind, Redirect{Redirect::Kind::Moved, "a:1", false}));
  ASSERT_TRUE(set_command_redirect(kind, Redirect{Redirect::Kind::Ask, "b:2", true}));
  EXPECT_EQ(shown(command_route(kind)), "Ask(b:2, asking) over Moved(a:1) over Route(7, Master)");
  // A copy is independent of the original.
  auto copy = clone_request_kind(kind);
  clear_command_redirect(kind);
  EXPECT_EQ(shown(command_route(kind)), "Moved(a:1) over Route(7, Master)");
  EXPECT_EQ(shown(command_route(copy)), "Ask(b:2, asking) over Moved(a:1) over Route(7, Master)");
  EXPECT_EQ(std::get<CommandRequest>(copy).cmd, std::get<CommandRequest>(kind).cmd) << "the command is shared";
  // One redirect is left but two clears follow: the first removes Moved, and the second must leave
  // the plain route as it is.
  clear_command_redirect(kind);
  clear_command_redirect(kind);
  EXPECT_EQ(shown(command_route(kind)), "Route(7, Master)");

  // A fixed connection is looked up anew by its address.
  auto fixed = command_to(NodeRoute{ConnectionRoute{"c:3", {}}});
  clear_command_redirect(fixed);
  EXPECT_EQ(shown(command_route(fixed)), "ByAddress(c:3)");

  // A batch without a route gets Random beneath the redirect, and keeps it.
  ClusterRequestKind batch = PipelineRequest{std::nullopt, std::make_shared<const CommandPipeline>(), 0, 0, {}, false};
  ASSERT_TRUE(set_command_redirect(batch, Redirect{Redirect::Kind::Moved, "a:1", false}));
  clear_command_redirect(batch);
  const auto& route = std::get<PipelineRequest>(batch).route;
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(shown(*route), "Random");

  // Commands for several nodes and operations carry no route.
  ClusterRequestKind multi = CommandRequest{MultiNode{AllNodes{}, std::nullopt}, nullptr};
  // False tells the caller that there was no single route for the redirect to sit on.
  EXPECT_FALSE(set_command_redirect(multi, Redirect{}));
  ClusterRequestKind op = OperationRequest{GetUsername{}};
  EXPECT_FALSE(set_command_redirect(op, Redirect{}));
}

// The tested line stands between other fields, so the check has to find it by name and stop at its
// line end.
RespValue info_with(std::string line) { return RespValue::bulk("# Server\r\n" + line + "\r\nos:Linux\r\n"); }

TEST(ClusterMessages, EngineVersionCheckForShardedSubscriptions) {
  struct Case {
    std::string info_line;
    std::optional<std::string> error;
  };
  // 10.0.0 catches a comparison made as text, where "10" sorts before "7". "7.0" shows that two
  // parts are enough, while the empty part in "7..0" must be a parse error and not count as zero.
  const std::vector<Case> cases = {
      {"redis_version:7.0.15", std::nullopt},
      {"redis_version:7.0", std::nullopt},
      {"redis_version:7.2.4", std::nullopt},
      {"redis_version:10.0.0", std::nullopt},
      {"redis_version:6.2.14", "Sharded subscriptions provided, but the engine version is < 7.0"},
      {"redis_version:seven", "Failed to parse engine version"},
      {"redis_version:7..0", "Failed to parse engine version"},
      {"other:1", "Could not determine engine version from INFO result"},
  };
  for (const Case& c : cases) {
    auto r = check_sharded_engine_version(info_with(c.info_line));
    if (!c.error) {
      EXPECT_TRUE(r) << c.info_line << ": " << fmt_error(r.error());
    } else {
      // Must be fatal, because the next line reads error(), which exists only on a failed result.
      ASSERT_FALSE(r) << c.info_line;
      EXPECT_EQ(r.error().description(), *c.error) << c.info_line;
    }
  }
}

}  // namespace
