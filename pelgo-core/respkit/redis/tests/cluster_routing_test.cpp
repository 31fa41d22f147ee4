// Key slots, routing names and tables, routing decisions and the combining of node replies.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cluster_routing.hpp"
#include "cmd.hpp"
#include "types.hpp"

namespace {

using namespace redis;

Cmd cmd_of(const std::vector<std::string>& args) {
  Cmd c = new_command(args.at(0));
  for (size_t i = 1; i < args.size(); ++i) cmd_push_arg(c, args[i]);
  return c;
}

TEST(ClusterRouting, AllNodeReplyCombining) {
  auto ints = [](std::vector<int64_t> v) {
    redis::ValueList l;
    for (auto i : v) l.push_back(RespValue::integer(i));
    return l;
  };
  auto arr = [&](std::vector<int64_t> v) { return RespValue::array(ints(v)); };

  EXPECT_TRUE(values_equal(*aggregate_min_or_sum(ints({10, 20, 30}), true), RespValue::integer(60)));
  EXPECT_TRUE(values_equal(*aggregate_min_or_sum(ints({2, 1, 3}), false), RespValue::integer(1)));
  EXPECT_TRUE(values_equal(*aggregate_min_or_sum({}, false), RespValue::integer(INT64_MAX)));
  redis::ValueList with_nil = ints({1});
  with_nil.push_back(RespValue());
  EXPECT_EQ(aggregate_min_or_sum(std::move(with_nil), true).error().description(),
            "expected array of integers as response");

  redis::ValueList lists;
  lists.push_back(arr({1, 0, 1}));
  lists.push_back(arr({0}));
  EXPECT_TRUE(values_equal(*logical_and_arrays(std::move(lists)), arr({0, 0, 1})));

  redis::ValueList numsub;
  numsub.push_back(
      RespValue::array({RespValue::bulk("c1"), RespValue::integer(2), RespValue::bulk("c2"), RespValue::integer(0)}));
  numsub.push_back(RespValue::array({RespValue::bulk("c1"), RespValue::integer(3)}));
  auto sums = sum_count_maps(std::move(numsub));
  ASSERT_TRUE(sums);
  EXPECT_TRUE(values_equal(*sums, RespValue(redis::Map{{{RespValue::bulk("c1"), RespValue::integer(5)},
                                                        {RespValue::bulk("c2"), RespValue::integer(0)}}})));
  redis::ValueList bad_key;
  bad_key.push_back(RespValue::array({RespValue::integer(5), RespValue::bulk("c1")}));
  EXPECT_EQ(sum_count_maps(std::move(bad_key)).error().description(), "expected string key");

  EXPECT_EQ(*routing_command_name(cmd_of({"client", "setname", "x"})), "CLIENT SETNAME");
  EXPECT_EQ(*routing_command_name(cmd_of({"OBJECTS", "x"})), "OBJECTS");
  EXPECT_FALSE(routing_command_name(cmd_of({""})));
  EXPECT_TRUE(is_all_nodes_name("CONFIG SET"));
  EXPECT_FALSE(is_all_nodes_name("DBSIZE"));
  EXPECT_EQ(response_policy_for_name("SELECT"), ResponsePolicy::AllSucceeded);
  EXPECT_TRUE(is_read_only_name("GET"));
  EXPECT_FALSE(is_read_only_name("SET"));
}

}  // namespace
