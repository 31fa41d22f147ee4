// The route of a cluster batch without one of its caller's: a transaction goes to the slot of
// its keyed commands (read from a replica only when all of them read), a pipeline gets none.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster_async/pipeline_routing.hpp"
#include "cluster_routing.hpp"
#include "cluster_test_util.hpp"

namespace {

using namespace redis;
using namespace redis::cluster_async;
using cluster_test::cmd_of;

// Each command gets its own shared pointer, since that is how the pipeline holds them. The flag
// and the commands are all that is set; every other field keeps its default.
CommandPipeline batch_of(bool transaction, const std::vector<std::vector<std::string>>& commands) {
  CommandPipeline p;
  p.is_transaction = transaction;
  for (const auto& c : commands) p.commands.push_back(std::make_shared<Cmd>(cmd_of(c)));
  return p;
}

TEST(BatchRoute, TransactionsGoToTheSlotOfTheirKeys) {
  const uint16_t a = key_hash_slot("a");
  // In a Redis Cluster only the text between the braces is hashed, so "{t}x" and "{t}y" below
  // share one slot.
  const uint16_t t = key_hash_slot("{t}x");
  // The cases need "a" and "b" in different slots. Were they equal, the MGET below would have a
  // single slot and the next test would have nothing to refuse.
  ASSERT_NE(key_hash_slot("b"), a);
  struct Case {
    const char* name;
    bool transaction;
    std::vector<std::vector<std::string>> commands;
    std::optional<Route> route;
  };
  const std::vector<Case> cases = {
      {"a pipeline in one slot still gets none", false, {{"GET", "a"}, {"SET", "a", "1"}}, std::nullopt},
      {"a write makes the role Master", true, {{"GET", "a"}, {"SET", "a", "1"}}, Route{a, SlotRole::Master}},
      {"a write first also", true, {{"SET", "a", "1"}, {"GET", "a"}}, Route{a, SlotRole::Master}},
      {"reads only may go to a replica", true, {{"GET", "{t}x"}, {"GET", "{t}y"}}, Route{t, SlotRole::ReplicaOptional}},
      {"commands without a key route are skipped", true, {{"PING"}, {"DBSIZE"}}, std::nullopt},
      {"a multi-slot command adds nothing",
       true,
       {{"MGET", "a", "b"}, {"GET", "a"}},
       Route{a, SlotRole::ReplicaOptional}},
      {"a slot argument routes", true, {{"CLUSTER", "COUNTKEYSINSLOT", "5"}}, Route{5, SlotRole::Master}},
      {"an empty transaction", true, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = batch_route(batch_of(c.transaction, c.commands));
    // The result has two layers: the outer one tells an error from an answer, the inner one tells
    // whether there is a route. A missing route is a valid answer, so it must not fail here.
    ASSERT_TRUE(r) << c.name << ": " << fmt_error(r.error());
    if (!c.route) {
      EXPECT_FALSE(*r) << c.name;
      continue;
    }
    // The first star opens the result and the second the optional, which leaves the variant whose
    // address get_if wants. The pointer is null when there is no route or when it is not to a
    // specific node.
    const auto* specific = *r ? std::get_if<SpecificNode>(&**r) : nullptr;
    ASSERT_TRUE(specific) << c.name;
    EXPECT_EQ(specific->route, *c.route) << c.name;
  }
}

TEST(BatchRoute, KeysOfTwoSlotsAreRefusedBeforeAnythingIsSent) {
  // PING adds no slot, GET sets the slot of "a", and SET then asks for another. The last GET
  // returns to the first slot, which must not hide the conflict.
  auto r = batch_route(batch_of(true, {{"PING"}, {"GET", "a"}, {"SET", "b", "1"}, {"GET", "a"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RespErrorKind::CrossSlot);
  EXPECT_EQ(r.error().description(), "Received crossed slots in pipeline");
  EXPECT_TRUE(batch_route(batch_of(false, {{"GET", "a"}, {"SET", "b", "1"}}))) << "a pipeline is split instead";
}

}  // namespace
