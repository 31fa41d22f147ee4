// Key slots, routing names and tables, routing decisions and the combining of node replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cluster_routing.hpp"
#include "cluster_test_util.hpp"
#include "cmd.hpp"
#include "types.hpp"

namespace {

using namespace redis;
using cluster_test::arr;
using cluster_test::bulk;
using cluster_test::cmd_of;
using cluster_test::list;
using cluster_test::num;

// Bit by bit, apart from the table-driven code under test.
uint16_t reference_slot(std::string_view bytes) {
  // The register starts at zero. Other CRC-16 variants share this polynomial but start from
  // another value, and they would give different slots.
  uint16_t crc = 0;
  for (char c : bytes) {
    // The byte enters at the top of the register, as this CRC takes the highest bit first. Going
    // through unsigned char keeps bytes from 0x80 up from being shifted as negative numbers.
    crc ^= static_cast<uint16_t>(static_cast<unsigned char>(c) << 8);
    // The top bit is tested before it is shifted out, and the polynomial is applied only if it was
    // set. Eight rounds use up one byte.
    for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  // There are 16384 slots, a power of two, so keeping the low 14 bits is the same as taking the
  // remainder.
  return crc & 0x3FFF;
}

// Serves the failure messages only; the tests compare the routing values themselves. Patterns and
// policies are printed as their enum numbers.
std::string show(const std::optional<CommandRouting>& r) {
  if (!r) return "none";
  struct V {
    std::string operator()(const SingleNodeRouting& s) const {
      if (std::holds_alternative<Random>(s)) return "Random";
      if (std::holds_alternative<RandomPrimary>(s)) return "RandomPrimary";
      if (const auto* n = std::get_if<SpecificNode>(&s)) return fmt_route(n->route);
      // What remains after the three checks above has to be an address. Should the variant gain
      // another alternative, std::get would throw here instead of printing something wrong.
      const auto& a = std::get<ByAddress>(s);
      return a.host + ":" + std::to_string(a.port);
    }
    std::string operator()(const MultiNode& m) const {
      std::string out = "MultiNode ";
      if (std::holds_alternative<AllNodes>(m.routing)) out += "AllNodes";
      if (std::holds_alternative<AllPrimaries>(m.routing)) out += "AllPrimaries";
      if (const auto* ms = std::get_if<MultiSlot>(&m.routing))
        out += "MultiSlot " + std::to_string(static_cast<int>(ms->pattern)) + " " + fmt_slot_groups(ms->groups);
      out += " policy " + (m.aggregation ? std::to_string(static_cast<int>(*m.aggregation)) : std::string("none"));
      return out;
    }
  };
  return std::visit(V{}, *r);
}

// This helper and the next three wrap their argument in the optional variant that
// routing_for_command returns, so a table can state an expected routing in one short call and
// compare it with ==.
std::optional<CommandRouting> to(Route r) { return CommandRouting{SingleNodeRouting{SpecificNode{r}}}; }
std::optional<CommandRouting> random_node() { return CommandRouting{SingleNodeRouting{Random{}}}; }
std::optional<CommandRouting> all(MultiNodeRouting m, std::optional<ResponseAggregation> a) {
  return CommandRouting{MultiNode{std::move(m), a}};
}
std::optional<CommandRouting> split(MultiSlotPattern p, std::vector<SlotGroup> groups,
                                    std::optional<ResponseAggregation> a) {
  return CommandRouting{MultiNode{MultiSlot{std::move(groups), p}, a}};
}
// The role expected for commands that write. Its counterpart below is for read-only commands,
// which a replica may answer. The same key thus gives two different routes, and a table row that
// picks the wrong helper fails on the role.
Route master(std::string_view key) { return Route{key_hash_slot(key), SlotRole::Master}; }
Route replica_ok(std::string_view key) { return Route{key_hash_slot(key), SlotRole::ReplicaOptional}; }

TEST(ClusterRouting, AllNodeReplyCombining) {
  auto ints = [](std::vector<int64_t> v) {
    redis::ValueList l;
    for (auto i : v) l.push_back(RespValue::integer(i));
    return l;
  };
  // Hides the cluster_test helper of the same name inside this test and takes plain integers
  // instead of values.
  auto arr = [&](std::vector<int64_t> v) { return RespValue::array(ints(v)); };

  EXPECT_TRUE(values_equal(*aggregate_min_or_sum(ints({10, 20, 30}), AggregateOp::Sum), RespValue::integer(60)));
  EXPECT_TRUE(values_equal(*aggregate_min_or_sum(ints({2, 1, 3}), AggregateOp::Min), RespValue::integer(1)));
  // With nothing to compare, the minimum is the largest 64-bit integer, the neutral element of
  // min.
  EXPECT_TRUE(values_equal(*aggregate_min_or_sum({}, AggregateOp::Min), RespValue::integer(INT64_MAX)));
  // One reply that is not an integer fails the whole aggregation; the nil is not skipped and the 1
  // is not returned.
  redis::ValueList with_nil = ints({1});
  with_nil.push_back(RespValue());
  EXPECT_EQ(aggregate_min_or_sum(std::move(with_nil), AggregateOp::Sum).error().description(),
            "expected array of integers as response");

  // The first array sets the length and a shorter later one touches only the positions it has: [1,
  // 0, 1] with [0] clears position 0 and leaves the rest, giving [0, 0, 1].
  redis::ValueList lists;
  lists.push_back(arr({1, 0, 1}));
  lists.push_back(arr({0}));
  EXPECT_TRUE(values_equal(*logical_and_arrays(std::move(lists)), arr({0, 0, 1})));

  // Each reply is a flat run of key and count. The key c1 appears in both and adds up to 2 + 3 =
  // 5, while c2 is kept with its 0 although one node does not mention it. The result is a map in
  // the order in which the keys were first seen.
  redis::ValueList numsub;
  numsub.push_back(
      RespValue::array({RespValue::bulk("c1"), RespValue::integer(2), RespValue::bulk("c2"), RespValue::integer(0)}));
  numsub.push_back(RespValue::array({RespValue::bulk("c1"), RespValue::integer(3)}));
  auto sums = sum_count_maps(std::move(numsub));
  ASSERT_TRUE(sums);
  EXPECT_TRUE(values_equal(*sums, RespValue(redis::Map{{{RespValue::bulk("c1"), RespValue::integer(5)},
                                                        {RespValue::bulk("c2"), RespValue::integer(0)}}})));
  // Here the pair is turned round, so the integer stands where the key belongs, and the message is
  // about the key and not about the count.
  redis::ValueList bad_key;
  bad_key.push_back(RespValue::array({RespValue::integer(5), RespValue::bulk("c1")}));
  EXPECT_EQ(sum_count_maps(std::move(bad_key)).error().description(), "expected string key");

  EXPECT_EQ(*routing_command_name(cmd_of({"client", "setname", "x"})), "CLIENT SETNAME");
  // OBJECT takes its second word into the name, OBJECTS does not. The first word has to match as a
  // whole, so a mere prefix is not enough.
  EXPECT_EQ(*routing_command_name(cmd_of({"OBJECTS", "x"})), "OBJECTS");
  EXPECT_FALSE(routing_command_name(cmd_of({""})));
  EXPECT_EQ(route_class_for_name("CONFIG SET"), RouteClass::AllNodes);
  EXPECT_NE(route_class_for_name("DBSIZE"), RouteClass::AllNodes);
  EXPECT_EQ(response_policy_for_name("SELECT"), ResponseAggregation::AllSucceeded);
  EXPECT_TRUE(is_read_only_name("GET"));
  EXPECT_FALSE(is_read_only_name("SET"));
}

TEST(ClusterRouting, KeySlotHashesTheTagOrTheWholeKey) {
  // The reference is checked before it is used to judge anything. This is an ASSERT because the
  // comparisons below would mean nothing if it failed.
  ASSERT_EQ(reference_slot("123456789"), 0x31C3);  // the CRC's published check value
  EXPECT_EQ(key_hash_slot("foo"), 12182);
  struct Case {
    std::string key;
    std::string hashed;
  };
  // The tag lies between the first '{' and the first '}' after it, and it must not be empty. In
  // "foo{}{bar}" the first pair is empty, so the whole key is hashed and the later pair is not
  // tried. In "a{{b}}" the tag is "{b", as the second opening brace is ordinary content. The last
  // key is built with an explicit length, because a plain literal would end at its zero byte.
  const std::vector<Case> cases = {
      {"", ""},
      {"x", "x"},
      {"{user1000}.following", "user1000"},
      {"{user1000}.followers", "user1000"},
      {"foo{}{bar}", "foo{}{bar}"},
      {"foo{bar}{zap}", "bar"},
      {"foo{", "foo{"},
      {"foo{bar", "foo{bar"},
      {"}{a}", "a"},
      {"a{b}{c}", "b"},
      {"a{{b}}", "{b"},
      {"{}", "{}"},
      {"{}x{y}", "{}x{y}"},
      {std::string("\xff\0{\x01}", 5), std::string("\x01", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(key_hash_slot(c.key), reference_slot(c.hashed));
  }
  // The fixed seed makes a failing key come up again on the next run. Lengths run from 0 to 23 and
  // the bytes take any value; only the range of the slot is checked here.
  std::mt19937_64 rng(17);
  for (int i = 0; i < 2000; ++i) {
    std::string key(rng() % 24, '\0');
    for (char& ch : key) ch = static_cast<char>(rng());
    ASSERT_LT(key_hash_slot(key), SLOT_COUNT);
  }
}

// The hash tag rule written out plainly, for keys made at random.
std::string_view reference_hashed_part(std::string_view key) {
  // For "a{b}{c}" open is 1 and close is 3, so the result is the single byte at 2, "b". A '}' that
  // comes before the first '{' is never seen, since the search for it starts behind the opening
  // brace.
  const size_t open = key.find('{');
  if (open == std::string_view::npos) return key;
  const size_t close = key.find('}', open + 1);
  if (close == std::string_view::npos || close == open + 1) return key;
  return key.substr(open + 1, close - open - 1);
}

TEST(ClusterRouting, KeySlotMatchesTheBitwiseCrcAtEveryLengthAndBracePosition) {
  // Lengths around the multi-byte steps, a brace at each position (bytes next to '{' in value
  // as well, for the test that finds it), and the tag's end before or after a step boundary.
  std::mt19937_64 rng(29);
  // The bytes 0x7a and 0x7c lie on either side of '{', which is 0x7b, and 0xfb is the same byte
  // with its top bit set. A search that tests several bytes at once is most likely to mistake
  // these. The length of 14 is given because the string contains a zero byte.
  const std::string alphabet = std::string("{}zab:z|\x7a\x7c\x00\xfb\xff\x7b", 14);
  for (size_t length = 0; length <= 40; ++length) {
    for (int round = 0; round < 60; ++round) {
      std::string key(length, '\0');
      // Every third round draws from all byte values. The others draw from the alphabet above,
      // where braces are frequent enough for tags, empty pairs and unclosed braces to turn up
      // often.
      for (char& ch : key) ch = round % 3 == 0 ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
      // PrintToString escapes unprintable bytes, which these random keys are full of.
      SCOPED_TRACE(testing::PrintToString(key));
      ASSERT_EQ(key_hash_slot(key), reference_slot(reference_hashed_part(key)));
    }
    for (size_t brace = 0; brace < length; ++brace) {
      std::string key(length, 'k');
      key[brace] = '{';
      // The closing brace stands two places on, which leaves a tag of one byte. With length 5 and
      // the brace at 2 the key is "kk{k}" and "k" is hashed. With the brace at 3 there is no room
      // for the '}', so the brace stays open and the whole key counts.
      if (brace + 2 < length) key[brace + 2] = '}';
      SCOPED_TRACE(key);
      ASSERT_EQ(key_hash_slot(key), reference_slot(reference_hashed_part(key)));
    }
  }
}

TEST(ClusterRouting, RoutingCommandNames) {
  struct Case {
    redis::Cmd cmd;
    std::optional<std::string> name;
  };
  // A cursor placeholder is not text and cannot be part of a name. As the first argument it leaves
  // the command without a name; after CLUSTER it leaves the first word alone, just as if no second
  // word had been given.
  redis::Cmd cursor_first;
  cmd_push_cursor(cursor_first);
  redis::Cmd cursor_second = cmd_of({"cluster"});
  cmd_push_cursor(cursor_second);
  std::vector<Case> cases;
  cases.push_back({cmd_of({"get", "k"}), "GET"});
  cases.push_back({cmd_of({"GET"}), "GET"});
  cases.push_back({cmd_of({"Config"}), "CONFIG"});
  cases.push_back({cmd_of({"xinfo", "stream", "s"}), "XINFO STREAM"});
  cases.push_back({cmd_of({"json.mget", "a", "$"}), "JSON.MGET"});
  // An empty second word is still joined on, so the name ends in a space. The lookup test below
  // shows that this name matches no entry and takes the defaults.
  cases.push_back({cmd_of({"CLIENT", ""}), "CLIENT "});
  cases.push_back({cmd_of({"memory", "malloc-stats"}), "MEMORY MALLOC-STATS"});
  // Only ASCII letters are raised. The two bytes of the accented letter pass through unchanged, so
  // the result does not depend on a locale.
  cases.push_back({cmd_of({"g\xc3\xa9t"}), "G\xc3\xa9T"});
  cases.push_back({cursor_second, "CLUSTER"});
  cases.push_back({cursor_first, std::nullopt});
  cases.push_back({redis::Cmd{}, std::nullopt});
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt_cmd(c.cmd));
    EXPECT_EQ(routing_command_name(c.cmd), c.name);
  }
  // Without a name there is no policy to look up, and that is the same answer as for a listed
  // command that has none. The lower-case dbsize below is found because the name is raised first.
  EXPECT_FALSE(command_response_policy(redis::Cmd{}));
  EXPECT_FALSE(command_response_policy(cmd_of({""})));
  EXPECT_EQ(command_response_policy(cmd_of({"dbsize"})), ResponseAggregation::AggregateSum);
  EXPECT_FALSE(command_response_policy(cmd_of({"GET", "k"})));
}

TEST(ClusterRouting, TablesHoldTheirNamesOnceAndFindEachOfThem) {
  // Commands whose second word belongs to the name. In the tables a name of two words has to begin
  // with one of these or with TFUNCTION.
  const std::set<std::string_view> containers = {"ACL",      "CLIENT",  "CLUSTER", "COMMAND", "CONFIG",
                                                 "FUNCTION", "LATENCY", "MEMORY",  "MODULE",  "OBJECT",
                                                 "PUBSUB",   "SCRIPT",  "SLOWLOG", "XGROUP",  "XINFO"};
  // Takes the names by value because it sorts them, which brings duplicates side by side for
  // adjacent_find.
  auto check_names = [&](std::vector<std::string_view> names, size_t expected) {
    EXPECT_EQ(names.size(), expected);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a name is listed twice";
    for (std::string_view n : names) {
      SCOPED_TRACE(n);
      // Names are upper-cased before the lookup, so an entry with a lower-case letter could not be
      // found for any command.
      EXPECT_EQ(std::count_if(n.begin(), n.end(), [](char c) { return c >= 'a' && c <= 'z'; }), 0);
      const size_t space = n.find(' ');
      if (space == std::string_view::npos) continue;
      // A name has at most two words, since only one further argument is ever joined to the first.
      EXPECT_EQ(n.find(' ', space + 1), std::string_view::npos);
      const std::string_view first = n.substr(0, space);
      EXPECT_TRUE(containers.contains(first) || first == "TFUNCTION");
    }
  };

  std::vector<std::string_view> names;
  std::map<std::pair<RouteClass, MultiSlotPattern>, int> per_class;
  for (const auto& e : route_class_table()) {
    names.push_back(e.name);
    EXPECT_EQ(route_class_for_name(e.name), e.route_class) << e.name;
    // The pattern says something only for the MultiSlot class. The other classes are counted under
    // EachArgKey whatever their entry holds, so that each one gets a single row in the expected
    // map.
    per_class[{e.route_class, e.route_class == RouteClass::MultiSlot ? e.pattern : MultiSlotPattern::EachArgKey}]++;
  }
  // The per-class counts below add up to this total, so an added command changes both numbers
  // here. KeyAtArg1 has no row there because it is the default for names that are not listed.
  check_names(names, 156);
  using P = MultiSlotPattern;
  const std::map<std::pair<RouteClass, MultiSlotPattern>, int> expected_classes = {
      {{RouteClass::MultiSlot, P::EachArgKey}, 6},       {{RouteClass::MultiSlot, P::KeyValuePairs}, 1},
      {{RouteClass::MultiSlot, P::KeysThenPath}, 1},     {{RouteClass::MultiSlot, P::KeyPathValueTriples}, 1},
      {{RouteClass::AllNodes, P::EachArgKey}, 28},       {{RouteClass::AllPrimaries, P::EachArgKey}, 22},
      {{RouteClass::RandomNode, P::EachArgKey}, 54},     {{RouteClass::KeyAtArg2, P::EachArgKey}, 16},
      {{RouteClass::KeyCountAtArg1, P::EachArgKey}, 7},  {{RouteClass::SlotAtArg2, P::EachArgKey}, 6},
      {{RouteClass::KeyAfterStreams, P::EachArgKey}, 2}, {{RouteClass::KeyCountAtArg2, P::EachArgKey}, 8},
      {{RouteClass::NoRouting, P::EachArgKey}, 4},
  };
  EXPECT_EQ(per_class, expected_classes);

  names.clear();
  std::map<ResponseAggregation, int> per_policy;
  for (const auto& e : response_policy_table()) {
    names.push_back(e.name);
    EXPECT_EQ(response_policy_for_name(e.name), e.aggregation) << e.name;
    per_policy[e.aggregation]++;
  }
  // Again the sum of the counts per policy: 1 + 8 + 2 + 1 + 24 + 1 + 8 + 10 + 2 = 57. A command
  // that has no policy is simply absent from this table.
  check_names(names, 57);
  using A = ResponseAggregation;
  const std::map<ResponseAggregation, int> expected_policies = {
      {A::AggregateMin, 1}, {A::AggregateSum, 8}, {A::AnySucceeded, 2}, {A::FirstNonNil, 1},  {A::AllSucceeded, 24},
      {A::LogicalAnd, 1},   {A::ConcatArrays, 8}, {A::Special, 10},     {A::SumCountMaps, 2},
  };
  EXPECT_EQ(per_policy, expected_policies);

  names.assign(read_only_table().begin(), read_only_table().end());
  for (std::string_view n : names) EXPECT_TRUE(is_read_only_name(n)) << n;
  check_names(names, 228);

  // A name one byte off any listed one must not match: bucket edges and neighbours.
  for (const auto& e : route_class_table()) {
    std::string n(e.name);
    // Raising the last byte turns MSET into MSEU, for example. The new name has the same length
    // and the same beginning, so only a comparison of the full name can reject it.
    n.back() = static_cast<char>(n.back() + 1);
    if (route_class_for_name(n) != RouteClass::KeyAtArg1) {
      // The changed name may happen to be a command of its own. A class other than the default is
      // accepted only if the table really lists that name.
      const bool listed = std::any_of(route_class_table().begin(), route_class_table().end(),
                                      [&](const RouteClassEntry& o) { return o.name == n; });
      EXPECT_TRUE(listed) << n;
    }
  }
}

TEST(ClusterRouting, NameLookupsAndTheirDefaults) {
  struct Case {
    std::string name;
    RouteClass route_class;
    std::optional<ResponseAggregation> policy;
    bool read_only;
    bool by_key;
  };
  using A = ResponseAggregation;
  // The four lookups are independent of each other, and the rows show where they part. SPUBLISH
  // and PUBLISH have the same class, but only PUBLISH counts as routed by key. CLIENT LIST is
  // read-only and yet falls to the default class. The lookups are case-sensitive, so "get" takes
  // the defaults where "GET" would be read-only: callers have to pass the upper-cased name.
  const std::vector<Case> cases = {
      {"CLIENT LIST", RouteClass::KeyAtArg1, std::nullopt, true, true},
      {"COMMAND", RouteClass::RandomNode, std::nullopt, false, false},
      {"COMMAND COUNT", RouteClass::RandomNode, std::nullopt, true, false},
      {"COMMAND DOCS", RouteClass::KeyAtArg1, std::nullopt, true, true},
      {"SPUBLISH", RouteClass::KeyAtArg1, std::nullopt, true, false},
      {"SSUBSCRIBE", RouteClass::KeyAtArg1, std::nullopt, true, true},
      {"PUBLISH", RouteClass::KeyAtArg1, std::nullopt, true, true},
      {"DEBUG", RouteClass::AllPrimaries, std::nullopt, false, false},
      {"WAITAOF", RouteClass::AllPrimaries, std::nullopt, false, false},
      {"SCRIPT EXISTS", RouteClass::AllPrimaries, A::LogicalAnd, true, false},
      {"MSET", RouteClass::MultiSlot, A::AllSucceeded, false, true},
      {"MGET", RouteClass::MultiSlot, A::ConcatArrays, true, true},
      {"CLUSTER COUNTKEYSINSLOT", RouteClass::SlotAtArg2, std::nullopt, true, true},
      {"XREADGROUP", RouteClass::KeyAfterStreams, std::nullopt, false, true},
      {"EVAL_RO", RouteClass::KeyCountAtArg2, std::nullopt, true, true},
      {"SCAN", RouteClass::NoRouting, std::nullopt, true, false},
      {"CLUSTER COUNT-FAILURE-REPORTS", RouteClass::RandomNode, std::nullopt, true, false},
      {"SET", RouteClass::KeyAtArg1, std::nullopt, false, true},
      // Unlisted forms take every default.
      {"get", RouteClass::KeyAtArg1, std::nullopt, false, true},
      {"CLIENT ", RouteClass::KeyAtArg1, std::nullopt, false, true},
      {"", RouteClass::KeyAtArg1, std::nullopt, false, true},
      {"GE", RouteClass::KeyAtArg1, std::nullopt, false, true},
      {"CLUSTER COUNT-FAILURE-REPORTSX", RouteClass::KeyAtArg1, std::nullopt, false, true},
      {std::string(200, 'A'), RouteClass::KeyAtArg1, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(route_class_for_name(c.name), c.route_class);
    EXPECT_EQ(response_policy_for_name(c.name), c.policy);
    EXPECT_EQ(is_read_only_name(c.name), c.read_only);
    EXPECT_EQ(routes_by_key(c.name), c.by_key);
  }
}

TEST(ClusterRouting, RoutingDecisions) {
  // The rows that expect a split use the keys a, b and c. If two of them shared a slot, the router
  // would rightly form fewer groups and the rows would fail for the wrong reason.
  ASSERT_NE(key_hash_slot("a"), key_hash_slot("b"));
  ASSERT_NE(key_hash_slot("a"), key_hash_slot("c"));
  ASSERT_NE(key_hash_slot("b"), key_hash_slot("c"));
  using A = ResponseAggregation;
  using P = MultiSlotPattern;
  struct Case {
    std::vector<std::string> args;
    // No value means that the command yields no routing, either because an argument is missing or
    // unreadable or because its class has none, as with SCAN. That differs from random_node(),
    // which is a valid answer for commands without a key.
    std::optional<CommandRouting> expected;
  };
  // "{t}a" and "{t}b" both hash only the tag, so an MGET of the two is sent whole to the slot of
  // "t" instead of being split.
  const Route t_ro = replica_ok("t");
  // Positions count from the first argument after the name. DEL {x}a {y}b {x}c gives the groups x
  // [0, 2] and y [1], and in JSON.MGET a b $ the path at 2 goes into both groups. A key count may
  // be as large as 2^64 - 1, but one more does not parse, and a count of 0 needs no particular
  // node. A slot argument only has to fit 16 bits, so 65535 is routed and 70000 is not.
  const std::vector<Case> cases = {
      // one key
      {{"GET"}, random_node()},
      {{"GET", ""}, to(Route{0, SlotRole::ReplicaOptional})},
      {{"SET", "k", "v"}, to(master("k"))},
      {{"get", "k"}, to(replica_ok("k"))},
      {{"CLIENT", "LIST"}, to(replica_ok("LIST"))},
      {{"OBJECT", "ENCODING", "k"}, to(replica_ok("k"))},
      {{"OBJECT", "ENCODING"}, std::nullopt},
      {{"XGROUP", "CREATE", "s", "g", "$"}, to(master("s"))},
      // key counts
      {{"EVAL", "return 1", "0"}, random_node()},
      {{"EVAL", "s", "2", "k1", "k2"}, to(master("k1"))},
      {{"EVAL_RO", "s", "1", "k"}, to(replica_ok("k"))},
      {{"EVAL", "s", "+1", "k"}, to(master("k"))},
      {{"EVAL", "s", "-1", "k"}, std::nullopt},
      {{"EVAL", "s", "1.0", "k"}, std::nullopt},
      {{"EVAL", "s", "", "k"}, std::nullopt},
      {{"EVAL", "s", " 1", "k"}, std::nullopt},
      {{"EVAL", "s", "+", "k"}, std::nullopt},
      {{"EVAL", "s", "18446744073709551615", "k"}, to(master("k"))},
      {{"EVAL", "s", "18446744073709551616", "k"}, std::nullopt},
      {{"EVAL", "s", "1"}, std::nullopt},
      {{"EVAL", "s"}, std::nullopt},
      {{"ZUNION", "2", "a", "b"}, to(replica_ok("a"))},
      {{"ZUNION", "0"}, random_node()},
      {{"LMPOP"}, std::nullopt},
      // slot argument
      {{"CLUSTER", "COUNTKEYSINSLOT", "16383"}, to(Route{16383, SlotRole::Master})},
      {{"CLUSTER", "COUNTKEYSINSLOT", "20000"}, to(Route{20000, SlotRole::Master})},
      {{"CLUSTER", "COUNTKEYSINSLOT", "65535"}, to(Route{65535, SlotRole::Master})},
      {{"CLUSTER", "COUNTKEYSINSLOT", "70000"}, std::nullopt},
      {{"CLUSTER", "COUNTKEYSINSLOT", "abc"}, std::nullopt},
      {{"CLUSTER", "COUNTKEYSINSLOT"}, std::nullopt},
      // streams
      {{"XREAD", "COUNT", "2", "STREAMS", "s1", "s2", "0", "0"}, to(replica_ok("s1"))},
      {{"xread", "streams", "s1", "0"}, to(replica_ok("s1"))},
      {{"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", ">"}, to(master("s"))},
      {{"XREAD", "COUNT", "2", "s1"}, std::nullopt},
      {{"XREAD", "COUNT", "2", "STREAMS"}, std::nullopt},
      {{"XREAD", "STREAMSX", "s1", "0"}, std::nullopt},
      // several keys
      {{"MGET", "a", "b"}, split(P::EachArgKey, {{replica_ok("a"), {0}}, {replica_ok("b"), {1}}}, A::ConcatArrays)},
      {{"MGET", "{t}a", "{t}b"}, to(t_ro)},
      {{"MGET"}, std::nullopt},
      {{"DEL", "a", "b", "c"},
       split(P::EachArgKey, {{master("a"), {0}}, {master("b"), {1}}, {master("c"), {2}}}, A::AggregateSum)},
      {{"DEL", "{x}a", "{y}b", "{x}c"},
       split(P::EachArgKey, {{master("x"), {0, 2}}, {master("y"), {1}}}, A::AggregateSum)},
      {{"MSET", "a", "1", "b", "2"},
       split(P::KeyValuePairs, {{master("a"), {0, 1}}, {master("b"), {2, 3}}}, A::AllSucceeded)},
      {{"MSET", "a", "1", "b"}, std::nullopt},
      {{"MSET", "a", "1"}, to(master("a"))},
      {{"JSON.MGET", "a", "b", "$"},
       split(P::KeysThenPath, {{replica_ok("a"), {0, 2}}, {replica_ok("b"), {1, 2}}}, A::ConcatArrays)},
      {{"JSON.MGET", "a", "$"}, to(replica_ok("a"))},
      {{"JSON.MGET", "a"}, to(replica_ok("a"))},
      {{"JSON.MSET", "a", "$", "v", "b", "$", "w"},
       split(P::KeyPathValueTriples, {{master("a"), {0, 1, 2}}, {master("b"), {3, 4, 5}}}, A::AllSucceeded)},
      {{"JSON.MSET", "a", "$"}, std::nullopt},
      {{"JSON.MSET", "a", "$", "v", "b"}, std::nullopt},
      // every node, or none
      {{"FLUSHALL"}, all(AllPrimaries{}, A::AllSucceeded)},
      {{"CONFIG", "SET", "x", "y"}, all(AllNodes{}, A::AllSucceeded)},
      {{"DEBUG", "SLEEP", "0"}, all(AllPrimaries{}, std::nullopt)},
      {{"INFO"}, all(AllPrimaries{}, A::Special)},
      {{"CLUSTER", "SLOTS"}, random_node()},
      {{"SCAN", "0"}, std::nullopt},
      {{"SHUTDOWN"}, std::nullopt},
      {{"", "k"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const redis::Cmd cmd = cmd_of(c.args);
    const auto routing = routing_for_command(cmd);
    EXPECT_EQ(routing, c.expected) << show(routing) << " instead of " << show(c.expected);
    // The decision from a name worked out in advance, and the keyed shortcut where it answers.
    if (const auto name = routing_command_name(cmd)) {
      const NameRouting known = name_routing(*name);
      // The overload that is given the name and its routing must decide exactly as the one that
      // works them out itself, or a caller that keeps them ready would send commands elsewhere.
      EXPECT_EQ(routing_for_command(cmd, *name, known), c.expected);
      // The shortcut may decline, and then nothing is checked. When it does answer, the route must
      // be the very one that the full decision gives.
      if (const auto route = single_key_route(cmd, known)) {
        EXPECT_EQ(to(*route), c.expected);
      }
    }
  }
  // The shortcut answers only when the key is the first argument and is present. A missing key,
  // several keys or a key count before the key are left to the full decision.
  EXPECT_EQ(single_key_route(cmd_of({"SET", "k", "v"}), name_routing("SET")), master("k"));
  EXPECT_EQ(single_key_route(cmd_of({"GET"}), name_routing("GET")), std::nullopt);
  EXPECT_EQ(single_key_route(cmd_of({"MGET", "a", "b"}), name_routing("MGET")), std::nullopt);
  EXPECT_EQ(single_key_route(cmd_of({"EVAL", "s", "1", "k"}), name_routing("EVAL")), std::nullopt);

  // A cursor placeholder stands where no key can be read.
  redis::Cmd with_cursor = cmd_of({"GET"});
  // With the placeholder in the key's position GET is treated as if it had no argument, and it
  // goes to a random node just like the plain GET in the table.
  cmd_push_cursor(with_cursor);
  EXPECT_EQ(routing_for_command(with_cursor), random_node());
  redis::Cmd mget_cursor = cmd_of({"MGET", "a"});
  cmd_push_cursor(mget_cursor);
  cmd_push_arg(mget_cursor, "b");
  // Keys behind the placeholder are not read. Only "a" is seen, so there is one slot and no split,
  // although "b" would belong to a different one.
  EXPECT_EQ(routing_for_command(mget_cursor), to(replica_ok("a")));
}

TEST(ClusterRouting, RouteAndGroupTexts) {
  EXPECT_EQ(fmt_route(Route{12, SlotRole::Master}), "Route(12, Master)");
  EXPECT_EQ(fmt_route(Route{16383, SlotRole::ReplicaRequired}), "Route(16383, ReplicaRequired)");
  // Each group is shown as its route and its list of positions, in the order given, and an empty
  // list of groups is still a pair of brackets.
  EXPECT_EQ(fmt_slot_groups({{Route{5, SlotRole::Master}, {0, 1}}, {Route{9, SlotRole::ReplicaOptional}, {2, 3}}}),
            "[(Route(5, Master), [0, 1]), (Route(9, ReplicaOptional), [2, 3])]");
  EXPECT_EQ(fmt_slot_groups({}), "[]");
}

// An expected error. Kind, description and detail are all compared, so a case for an error that
// has no detail sets an empty string.
struct Failure {
  RespErrorKind kind;
  std::string description;
  std::string detail;
};
using Outcome = std::variant<RespValue, Failure>;

// The ASSERTs leave only this helper, so a failing case does not keep the caller's loop from going
// on to the next one.
void expect_outcome(const RespResult<RespValue>& got, const Outcome& want) {
  if (const auto* f = std::get_if<Failure>(&want)) {
    // The streamed part is evaluated only when the check fails, which is exactly when a value is
    // there to be printed. The success branch below uses error() in the same way.
    ASSERT_FALSE(got) << fmt_value(*got);
    EXPECT_EQ(got.error().kind(), f->kind);
    EXPECT_EQ(got.error().description(), f->description);
    EXPECT_EQ(got.error().detail(), f->detail);
    return;
  }
  ASSERT_TRUE(got) << fmt_error(got.error());
  EXPECT_TRUE(values_equal(*got, std::get<RespValue>(want))) << fmt_value(*got);
}

TEST(ClusterRouting, CombiningFunctions) {
  const Failure not_ints{RespErrorKind::TypeError, "expected array of integers as response", ""};
  const Failure not_arrays{RespErrorKind::TypeError, "expected array of values as response", ""};
  // The two limits form the wrapping case: MAX + 1 gives MIN. Sums go round in 64 bits and no
  // error is returned.
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string what;
    // Held as a function so that the combining runs inside the loop, under the trace with the name
    // of its case, and not while the table is being built.
    std::function<RespResult<RespValue>()> run;
    Outcome want;
  };
  // For the logical and only numbers above zero are true, and the result is always 0 or 1: [-1, 2]
  // becomes [0, 1]. An empty first array takes over the length of the next one, but after that the
  // length is fixed, so [1] with [0, 0] gives just [0]. Concatenation accepts arrays only; even an
  // empty set is refused.
  const std::vector<Case> cases = {
      {"sum",
       [] {
         return aggregate_min_or_sum(list({num(10), num(20), num(30)}), AggregateOp::Sum);
       },
       num(60)},
      {"sum wraps",
       [] {
         return aggregate_min_or_sum(list({num(MAX), num(1)}), AggregateOp::Sum);
       },
       num(MIN)},
      {"sum of none", [] { return aggregate_min_or_sum({}, AggregateOp::Sum); }, num(0)},
      {"min",
       [] {
         return aggregate_min_or_sum(list({num(2), num(-1), num(3)}), AggregateOp::Min);
       },
       num(-1)},
      {"min of a text",
       [] {
         return aggregate_min_or_sum(list({num(2), bulk("1")}), AggregateOp::Min);
       },
       not_ints},
      {"and",
       [] {
         return logical_and_arrays(list({arr({num(1), num(0), num(1)}), arr({num(1), num(1), num(0)})}));
       },
       arr({num(1), num(0), num(0)})},
      {"and: -1 is false",
       [] {
         return logical_and_arrays(list({arr({num(-1), num(2)})}));
       },
       arr({num(0), num(1)})},
      {"and: empty first",
       [] {
         return logical_and_arrays(list({arr({}), arr({num(1), num(1)})}));
       },
       arr({num(1), num(1)})},
      {"and: longer later array",
       [] {
         return logical_and_arrays(list({arr({num(1)}), arr({num(0), num(0)})}));
       },
       arr({num(0)})},
      {"and of none", [] { return logical_and_arrays({}); }, arr({})},
      {"and: a text element",
       [] {
         return logical_and_arrays(list({arr({num(1)}), arr({bulk("1")})}));
       },
       not_ints},
      {"and: not an array", [] { return logical_and_arrays(list({num(1)})); }, not_ints},
      {"concat",
       [] {
         return concat_arrays(list({arr({bulk("a"), bulk("b")}), arr({}), arr({bulk("c")})}));
       },
       arr({bulk("a"), bulk("b"), bulk("c")})},
      {"concat of none", [] { return concat_arrays({}); }, arr({})},
      {"concat of a set",
       [] {
         return concat_arrays(list({arr({}), RespValue(Set{})}));
       },
       not_arrays},
      {"counts: key without count", [] { return sum_count_maps(list({arr({bulk("c1")})})); },
       Failure{RespErrorKind::TypeError, "expected integer value", ""}},
      {"counts: text count",
       [] {
         return sum_count_maps(list({arr({bulk("c1"), bulk("1")})}));
       },
       Failure{RespErrorKind::TypeError, "expected integer value", ""}},
      {"counts: a map reply", [] { return sum_count_maps(list({RespValue(Map{})})); }, not_arrays},
      {"counts of none", [] { return sum_count_maps({}); }, RespValue(Map{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_outcome(c.run(), c.want);
  }
}

TEST(ClusterRouting, MultiSlotReassembly) {
  // Builds a group with the Master role throughout. The cases differ in slots and positions only,
  // as the order of the values comes from the positions.
  auto g = [](uint16_t slot, std::vector<size_t> positions) {
    return SlotGroup{Route{slot, SlotRole::Master}, std::move(positions)};
  };
  using P = MultiSlotPattern;
  struct Case {
    std::string what;
    // Reply i belongs to group i. The pairing goes by index, so whoever gathers the replies has to
    // keep them in the order of the groups.
    ValueList replies;
    std::vector<SlotGroup> groups;
    P pattern;
    Outcome want;
  };
  std::vector<Case> cases;
  // The first reply fills its group's positions in turn, va at 0 and vc at 2, and the second puts
  // vb at 1. The next case swaps groups and replies together and must give the same array.
  cases.push_back({"mget",
                   list({arr({bulk("va"), bulk("vc")}), arr({bulk("vb")})}),
                   {g(1, {0, 2}), g(2, {1})},
                   P::EachArgKey,
                   arr({bulk("va"), bulk("vb"), bulk("vc")})});
  cases.push_back({"mget, groups the other way",
                   list({arr({bulk("vb")}), arr({bulk("va"), bulk("vc")})}),
                   {g(2, {1}), g(1, {0, 2})},
                   P::EachArgKey,
                   arr({bulk("va"), bulk("vb"), bulk("vc")})});
  // Position 2 is the path, which both groups carry and no value answers. Each group therefore
  // counts one key, and the result has two values and not three.
  cases.push_back({"json.mget",
                   list({arr({bulk("x")}), arr({bulk("y")})}),
                   {g(1, {0, 2}), g(2, {1, 2})},
                   P::KeysThenPath,
                   arr({bulk("x"), bulk("y")})});
  // A key and its value take two positions but get one result, so the place is the position
  // divided by two: [2, 3] goes to 1 and [0, 1] to 0. The replies 1 and 2 thus come back as [2,
  // 1].
  cases.push_back({"pairs",
                   list({arr({num(1)}), arr({num(2)})}),
                   {g(1, {2, 3}), g(2, {0, 1})},
                   P::KeyValuePairs,
                   arr({num(2), num(1)})});
  // The same with three positions for each result: [3, 4, 5] goes to place 1 and [0, 1, 2] to
  // place 0.
  cases.push_back({"triples",
                   list({arr({num(1)}), arr({num(2)})}),
                   {g(1, {3, 4, 5}), g(2, {0, 1, 2})},
                   P::KeyPathValueTriples,
                   arr({num(2), num(1)})});
  cases.push_back({"more replies than groups",
                   list({arr({}), arr({}), arr({})}),
                   {g(1, {0}), g(2, {1})},
                   P::EachArgKey,
                   Failure{RespErrorKind::ClientError,
                           "Mismatch in the number of multi-slot results compared to the expected result count.",
                           "Expected: 2, Found: 3"}});
  // Three positions cannot be cut into pairs, so the groups themselves are refused. The message
  // shows the positions of the group at fault.
  cases.push_back({"odd pairs",
                   list({arr({num(1)})}),
                   {g(1, {0, 1, 2})},
                   P::KeyValuePairs,
                   Failure{RespErrorKind::ClientError, "Invalid indices input detected",
                           "Expected argument pattern with tuples of size 2, but found indices: [0, 1, 2]"}});
  // There are no replies for two groups, so the count check would fail as well. The case fixes
  // which of the two errors is reported.
  cases.push_back({"broken triples before the count check",
                   list({}),
                   {g(1, {0, 1, 2}), g(2, {3, 4})},
                   P::KeyPathValueTriples,
                   Failure{RespErrorKind::ClientError, "Invalid indices input detected",
                           "Expected argument pattern with tuples of size 3, but found indices: [3, 4]"}});
  cases.push_back({"not an array",
                   list({arr({bulk("va")}), RespValue()}),
                   {g(1, {0}), g(2, {1})},
                   P::EachArgKey,
                   Failure{RespErrorKind::TypeError, "expected array of values as response", ""}});
  // Two replies for two groups pass the first count check, but the group of two keys brought only
  // one value. Without this second check the gap would show up later as a wrong or missing value.
  cases.push_back({"short reply",
                   list({arr({bulk("va")}), arr({bulk("vb")})}),
                   {g(1, {0, 2}), g(2, {1})},
                   P::EachArgKey,
                   Failure{RespErrorKind::ClientError, "Mismatch in the number of values of a multi-slot reply",
                           "Expected: 2, Found: 1 for the keys at [0, 2]"}});
  cases.push_back({"long reply",
                   list({arr({bulk("va"), bulk("x")}), arr({bulk("vb")})}),
                   {g(1, {0}), g(2, {1})},
                   P::EachArgKey,
                   Failure{RespErrorKind::ClientError, "Mismatch in the number of values of a multi-slot reply",
                           "Expected: 1, Found: 2 for the keys at [0]"}});
  // The groups hold three keys in all, so the places run from 0 to 2. Position 5 would write past
  // the end of the result and is reported instead.
  cases.push_back({"position past the keys",
                   list({arr({bulk("va"), bulk("vb")}), arr({bulk("vc")})}),
                   {g(1, {0, 5}), g(2, {1})},
                   P::EachArgKey,
                   Failure{RespErrorKind::ClientError, "Invalid indices input detected",
                           "Key position 5 lies beyond the 3 values of the reply"}});
  // The loop variable is not const because the replies are moved out of the case; each case can
  // run only once.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_outcome(concat_multi_slot_arrays(std::move(c.replies), c.groups, c.pattern), c.want);
  }
}

// The router's groups and the combiner's placement agree for any keys, whatever order the
// groups are answered in.
TEST(ClusterRouting, MgetRepliesComeBackInKeyOrder) {
  std::mt19937_64 rng(1717);
  for (int round = 0; round < 200; ++round) {
    // Between 2 and 41 keys, so the command always has more than one key and a split is possible.
    const size_t n = 2 + rng() % 40;
    std::vector<std::string> args = {"MGET"};
    // The tag is one of six digits, which makes many keys share a slot, while the running number
    // keeps each key distinct. A value that ends up in the wrong place is therefore noticed.
    for (size_t i = 0; i < n; ++i) args.push_back("{" + std::to_string(rng() % 6) + "}k" + std::to_string(i));
    auto routing = routing_for_command(cmd_of(args));
    ASSERT_TRUE(routing);
    const auto* multi = std::get_if<MultiNode>(&*routing);
    if (!multi) continue;  // every key landed in one slot
    // A copy, since the groups in the routing are const and the shuffle has to reorder them. The
    // replies are built from the shuffled list and so stay paired with it.
    auto groups = std::get<MultiSlot>(multi->routing).groups;
    std::shuffle(groups.begin(), groups.end(), rng);
    ValueList replies;
    for (const SlotGroup& grp : groups) {
      ValueList values;
      // Positions start after the command name, which is args[0], hence the + 1. Each value is
      // made from its key, so the expected array follows directly from the order of the keys.
      for (size_t p : grp.positions) values.push_back(bulk("v" + args[p + 1]));
      replies.push_back(RespValue::array(std::move(values)));
    }
    auto combined = concat_multi_slot_arrays(std::move(replies), groups, MultiSlotPattern::EachArgKey);
    ASSERT_TRUE(combined) << fmt_error(combined.error());
    ValueList expected;
    for (size_t i = 1; i < args.size(); ++i) expected.push_back(bulk("v" + args[i]));
    ASSERT_TRUE(values_equal(*combined, RespValue::array(std::move(expected)))) << fmt_value(*combined);
  }
}

TEST(ClusterRouting, ShardPrimaryAndReplicaChanges) {
  struct Case {
    std::string address;
    SetPrimaryOutcome outcome;
    std::string primary;
    std::vector<std::string> replicas;
  };
  // The old primary takes the place of the promoted replica: with r2 promoted, [r1, r2, r3]
  // becomes [r1, p, r3]. The others keep their order. "r" is a prefix of three addresses and
  // matches none of them, as addresses are compared in full.
  const std::vector<Case> cases = {
      {"r2", SetPrimaryOutcome::Promoted, "r2", {"r1", "p", "r3"}},
      {"r1", SetPrimaryOutcome::Promoted, "r1", {"p", "r2", "r3"}},
      {"p", SetPrimaryOutcome::AlreadyPrimary, "p", {"r1", "r2", "r3"}},
      {"x", SetPrimaryOutcome::NotInShard, "p", {"r1", "r2", "r3"}},
      {"r", SetPrimaryOutcome::NotInShard, "p", {"r1", "r2", "r3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // Built anew for each case, as a promotion changes the shard in place.
    ShardAddrs shard{"p", {"r1", "r2", "r3"}};
    EXPECT_EQ(shard_set_primary(shard, c.address), c.outcome);
    EXPECT_EQ(shard.primary, c.primary);
    EXPECT_EQ(shard.replicas, c.replicas);
  }

  ShardAddrs shard{"p", {"r1", "r2", "r3"}};
  ASSERT_TRUE(shard_remove_replica(shard, "r2"));
  EXPECT_EQ(shard.replicas, (std::vector<std::string>{"r1", "r3"}));
  // r2 has just been removed, p is the primary and not a replica, and x was never in the shard.
  // Each of them is an error, so a second removal of the same replica does not pass unnoticed.
  for (std::string_view missing : {"r2", "p", "x"}) {
    auto r = shard_remove_replica(shard, missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RespErrorKind::ClientError);
    EXPECT_EQ(r.error().description(), "Couldn't remove replica");
    EXPECT_EQ(r.error().detail(), fmt::format("Replica {} not found", missing));
  }
  // Checked after the failed removals to show that they changed nothing.
  EXPECT_EQ(shard.primary, "p");
  EXPECT_EQ(shard.replicas, (std::vector<std::string>{"r1", "r3"}));
}

// An error that arrives as an ordinary reply value. The aggregation has to find it among the
// replies and turn it into a failure, which is what boom and late describe.
RespValue error_reply(std::string detail) {
  return RespValue(ServerError{KnownError{ServerErrorCode::ResponseError, std::move(detail)}});
}

TEST(ClusterRouting, AggregationByPolicy) {
  using RA = ResponseAggregation;
  const Failure boom{RespErrorKind::ResponseError, "An error was signalled by the server:", "boom"};
  const Failure late{RespErrorKind::ResponseError, "An error was signalled by the server:", "late"};
  auto at = [](std::string address, RespValue v) { return NodeReply{std::move(address), std::move(v)}; };
  // Numbers the nodes n1:1, n2:1 and so on. The values are cloned because the elements of an
  // initializer_list are const and cannot be moved out.
  auto from = [&](std::initializer_list<RespValue> values) {
    std::vector<NodeReply> out;
    int n = 0;
    for (const RespValue& v : values) out.push_back(at("n" + std::to_string(++n) + ":1", clone_value(v)));
    return out;
  };
  const MultiNodeRouting nodes = AllNodes{};
  const MultiNodeRouting primaries = AllPrimaries{};
  // MGET a b c with a and c in one group; JSON.MGET ka kb path with the path in both groups.
  const MultiNodeRouting mget = MultiSlot{{{Route{1, SlotRole::Master}, {0, 2}}, {Route{2, SlotRole::Master}, {1}}},
                                          MultiSlotPattern::EachArgKey};
  const MultiNodeRouting json_mget = MultiSlot{
      {{Route{1, SlotRole::Master}, {0, 2}}, {Route{2, SlotRole::Master}, {1, 2}}}, MultiSlotPattern::KeysThenPath};
  const RespValue ok = RespValue(Okay{});
  struct Case {
    std::string what;
    std::vector<NodeReply> replies;
    MultiNodeRouting routing;
    std::optional<RA> policy;
    Outcome want;
  };
  std::vector<Case> cases;
  auto add = [&](std::string what, std::vector<NodeReply> r, MultiNodeRouting routing, std::optional<RA> p,
                 Outcome want) {
    cases.push_back({std::move(what), std::move(r), std::move(routing), p, std::move(want)});
  };
  add("sum", from({num(5), num(7), num(0)}), primaries, RA::AggregateSum, num(12));
  add("min", from({num(2), num(1)}), nodes, RA::AggregateMin, num(1));
  // Slot groups matter only for concatenation. A sum over them, as for a DEL that was split, just
  // adds the integers.
  add("sum over slot groups", from({num(2), num(1)}), mget, RA::AggregateSum, num(3));
  add("an error reply fails the sum", from({num(5), error_reply("boom"), num(1)}), primaries, RA::AggregateSum, boom);
  // The text would be a type error in a sum, but the server's error is reported, and the first one
  // at that. The caller thus learns what went wrong on the node and not what followed from it.
  add("the first error reply before any type check", from({bulk("x"), error_reply("boom"), error_reply("late")}),
      primaries, RA::AggregateSum, boom);
  add("all succeeded: the last", from({ok, ok, num(3)}), primaries, RA::AllSucceeded, num(3));
  add("all succeeded but one", from({ok, error_reply("boom")}), primaries, RA::AllSucceeded, boom);
  // Errors are passed over and the first reply that is not an error wins. Nil counts as such a
  // reply here, whereas FirstNonNil keeps looking for a real value.
  add("any: the first value, nil too", from({error_reply("boom"), RespValue(), num(1)}), nodes, RA::AnySucceeded,
      RespValue());
  add("any: every reply an error gives the last", from({error_reply("boom"), error_reply("late")}), nodes,
      RA::AnySucceeded, late);
  add("first non-nil: all nil", from({RespValue(), RespValue()}), nodes, RA::FirstNonNil, RespValue());
  // A value beats everything, and an error beats nil whichever came first. An error means that a
  // node could not say, so nil would claim too much.
  add("first non-nil: nil and an error", from({RespValue(), error_reply("boom")}), nodes, RA::FirstNonNil, boom);
  add("first non-nil: an error before nil", from({error_reply("boom"), RespValue()}), nodes, RA::FirstNonNil, boom);
  add("first non-nil: a value beats errors", from({RespValue(), error_reply("boom"), bulk("v"), error_reply("late")}),
      nodes, RA::FirstNonNil, bulk("v"));
  add("and", from({arr({num(1), num(0), num(1)}), arr({num(1), num(1), num(0)})}), nodes, RA::LogicalAnd,
      arr({num(1), num(0), num(0)}));
  add("concat", from({arr({bulk("a")}), arr({bulk("b"), bulk("c")})}), primaries, RA::ConcatArrays,
      arr({bulk("a"), bulk("b"), bulk("c")}));
  // The same policy combines differently under a slot routing. With all primaries the arrays are
  // joined in the order of the replies; here the values are placed by position, so vb comes
  // between va and vc.
  add("concat by slot group", from({arr({bulk("va"), bulk("vc")}), arr({bulk("vb")})}), mget, RA::ConcatArrays,
      arr({bulk("va"), bulk("vb"), bulk("vc")}));
  add("concat by slot group, the path no key", from({arr({bulk("va")}), arr({bulk("vb")})}), json_mget,
      RA::ConcatArrays, arr({bulk("va"), bulk("vb")}));
  add("concat by slot group, a group missing", from({arr({bulk("va"), bulk("vc")})}), mget, RA::ConcatArrays,
      Failure{RespErrorKind::ClientError,
              "Mismatch in the number of multi-slot results compared to the expected result count.",
              "Expected: 2, Found: 1"});
  add("count maps", from({arr({bulk("ch1"), num(2), bulk("ch2"), num(0)}), arr({bulk("ch1"), num(3)})}), nodes,
      RA::SumCountMaps, RespValue(Map{{{bulk("ch1"), num(5)}, {bulk("ch2"), num(0)}}}));
  // The address a:1 appears twice and both entries are kept. The map is a list of pairs, so
  // nothing is overwritten or merged.
  add("by address", {at("a:1", num(1)), at("b:2", bulk("x")), at("a:1", num(3))}, primaries, RA::Special,
      RespValue(Map{{{bulk("a:1"), num(1)}, {bulk("b:2"), bulk("x")}, {bulk("a:1"), num(3)}}}));
  add("no policy: by address", {at("a:1", num(1))}, nodes, std::nullopt, RespValue(Map{{{bulk("a:1"), num(1)}}}));
  // One reply without an address fails the whole result, even though the other could be shown.
  add("by address, one without", {at("a:1", num(1)), NodeReply{std::nullopt, num(2)}}, nodes, RA::Special,
      Failure{RespErrorKind::ResponseError, "No address provided for response in Special or None response policy", ""});
  add("by address, an error reply first", {at("a:1", error_reply("boom"))}, nodes, std::nullopt, boom);
  // Nothing to combine.
  add("empty min", {}, nodes, RA::AggregateMin, num(std::numeric_limits<int64_t>::max()));
  // Policies that have a neutral result return it for no replies: 0, an empty array, an empty map
  // or nil. Those that promise a reply from a node, AnySucceeded and AllSucceeded, return an error
  // instead.
  add("empty sum", {}, nodes, RA::AggregateSum, num(0));
  add("empty any", {}, nodes, RA::AnySucceeded,
      Failure{RespErrorKind::AllConnectionsUnavailable, "Couldn't find any connection", ""});
  add("empty first non-nil", {}, nodes, RA::FirstNonNil, RespValue());
  add("empty all succeeded", {}, nodes, RA::AllSucceeded,
      Failure{RespErrorKind::ResponseError, "No responses to aggregate for AllSucceeded", ""});
  add("empty and", {}, nodes, RA::LogicalAnd, arr({}));
  add("empty concat", {}, primaries, RA::ConcatArrays, arr({}));
  add("empty count maps", {}, nodes, RA::SumCountMaps, RespValue(Map{}));
  add("empty by address", {}, nodes, RA::Special, RespValue(Map{}));
  add("empty without policy", {}, nodes, std::nullopt, RespValue(Map{}));
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_outcome(aggregate_results(std::move(c.replies), c.routing, c.policy), c.want);
  }
}

TEST(ClusterRouting, SlotGroupSubCommands) {
  struct Case {
    std::vector<std::string> args;
    std::vector<size_t> positions;
    std::vector<std::string> sub;
  };
  // The name is kept and the arguments at the given positions follow in that order. JSON.MGET with
  // [0, 2] takes ka and the shared path and leaves out kb. An empty argument is copied like any
  // other, and a position past the end, such as 5 for DEL a, is left out without an error.
  const std::vector<Case> cases = {
      {{"MGET", "a", "b", "c"}, {0, 2}, {"MGET", "a", "c"}},
      {{"JSON.MGET", "ka", "kb", "$.p"}, {0, 2}, {"JSON.MGET", "ka", "$.p"}},
      {{"MSET", "k1", "v1", "k2", "v2"}, {2, 3}, {"MSET", "k2", "v2"}},
      {{"MSET", "k", ""}, {0, 1}, {"MSET", "k", ""}},
      {{"DEL", "a"}, {0, 5}, {"DEL", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    // Both commands are compared by their printed form, so a difference shows up as readable text.
    EXPECT_EQ(fmt_cmd(multi_slot_sub_command(cmd_of(c.args), c.positions)), fmt_cmd(cmd_of(c.sub)));
  }
}

}  // namespace
