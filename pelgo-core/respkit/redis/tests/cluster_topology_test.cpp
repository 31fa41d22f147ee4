// CLUSTER SLOTS replies read into slot ranges with their node addresses.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cluster_test_util.hpp"
#include "cluster_topology.hpp"

namespace {

using namespace redis;
using cluster_test::arr;
using cluster_test::bulk;
using cluster_test::num;

// Prints ranges for failure messages. The count of 0 only fills the struct, since the expected
// count is checked on its own.
std::string show(const std::vector<Slot>& slots) { return fmt_slots_and_count(SlotsAndCount{0, slots}); }

TEST(ClusterTopology, ClusterSlotsReplies) {
  struct Case {
    std::string what;
    RespValue reply;
    // The sum of end minus start over the kept ranges, not the number of slots: 0-99 and 100-199
    // give 99 + 99 = 198.
    uint16_t count;
    std::vector<Slot> slots;
  };
  // A map as a node entry may carry it after the id; the case on ids and metadata uses it.
  const RespValue meta = RespValue(Map{{{bulk("hostname"), bulk("h")}}});
  std::vector<Case> cases;
  // The reply names c:3 before b:2, yet the result lists b:2 first, and the id after the port of a
  // leaves no trace.
  cases.push_back({"two ranges",
                   arr({arr({num(0), num(99), arr({bulk("a"), num(1), bulk("id1")}), arr({bulk("c"), num(3)}),
                             arr({bulk("b"), num(2)})}),
                        arr({num(100), num(199), arr({bulk("d"), num(4)})})}),
                   198,
                   {{0, 99, "a:1", {"b:2", "c:3"}}, {100, 199, "d:4", {}}}});
  // 7 - 7 = 0, so the count cannot tell this reply from an empty one. The range itself must still
  // be kept.
  cases.push_back(
      {"a single slot adds nothing", arr({arr({num(7), num(7), arr({bulk("a"), num(1)})})}), 0, {{7, 7, "a:1", {}}}});
  // 16383 - 0 = 16383, one less than the number of slots, which also keeps it within 16 bits.
  cases.push_back(
      {"full cluster", arr({arr({num(0), num(16383), arr({bulk("a"), num(1)})})}), 16383, {{0, 16383, "a:1", {}}}});
  cases.push_back({"empty and nil hosts take the answering host",
                   arr({arr({num(0), num(1), arr({bulk(""), num(5)}), arr({RespValue(), num(6)})})}),
                   1,
                   {{0, 1, "10.0.0.9:5", {"10.0.0.9:6"}}}});
  // The first usable node of a range becomes its primary, so b:2 moves up when "?" is skipped. The
  // range 10-20 has no node left and is dropped, so the count is 9 and not 19.
  cases.push_back({"unknown host skipped; a range without usable node adds nothing",
                   arr({arr({num(0), num(9), arr({bulk("?"), num(1)}), arr({bulk("b"), num(2)})}),
                        arr({num(10), num(20), arr({bulk("?"), num(3)})})}),
                   9,
                   {{0, 9, "b:2", {}}}});
  // The order is that of the "host:port" text, not of the port number: "a:10" comes before "a:2"
  // because '1' sorts before '2'. The primary m:1 takes no part in the sorting.
  cases.push_back({"replicas in byte order",
                   arr({arr({num(0), num(1), arr({bulk("m"), num(1)}), arr({bulk("b"), num(1)}),
                             arr({bulk("a"), num(2)}), arr({bulk("a"), num(10)})})}),
                   1,
                   {{0, 1, "m:1", {"a:10", "a:2", "b:1"}}}});
  cases.push_back({"ids and metadata after the port are ignored",
                   arr({arr({num(0), num(1), arr({bulk("a"), num(1), bulk("id"), meta})})}),
                   1,
                   {{0, 1, "a:1", {}}}});
  // The first range has no node and the second no numeric end. In 5-6 the node without a port is
  // skipped. In 7-8 a simple string host, an integer host and a text port are all refused, which
  // leaves d:4. The count is 1 + 1 = 2.
  cases.push_back({"malformed ranges and nodes dropped",
                   arr({arr({num(0), num(99)}), arr({num(0), bulk("x"), arr({bulk("a"), num(1)})}),
                        arr({num(5), num(6), arr({bulk("a")}), arr({bulk("b"), num(2)})}),
                        arr({num(7), num(8), arr({RespValue::simple("a"), num(1)}), arr({num(1), num(1)}),
                             arr({bulk("c"), bulk("3")}), arr({bulk("d"), num(4)})})}),
                   2,
                   {{5, 6, "b:2", {}}, {7, 8, "d:4", {}}}});
  // Unlike a malformed range, which is skipped, an element that is no array stops the reading. The
  // valid range 2-3 behind it is lost, and what came before it is kept.
  cases.push_back(
      {"a non-array element ends the walk",
       arr({arr({num(0), num(1), arr({bulk("a"), num(1)})}), num(5), arr({num(2), num(3), arr({bulk("b"), num(2)})})}),
       1,
       {{0, 1, "a:1", {}}}});
  // The port must be checked before it is narrowed: cut to 16 bits, 70000 would become 4464 and
  // look valid. The highest port, 65535, is still accepted.
  cases.push_back({"ports outside 1..65535 are unusable",
                   arr({arr({num(0), num(1), arr({bulk("a"), num(70000)}), arr({bulk("b"), num(0)}),
                             arr({bulk("c"), num(-1)}), arr({bulk("d"), num(65535)})})}),
                   1,
                   {{0, 1, "d:65535", {}}}});
  // 65539 and 65540 would wrap to 3 and 4 in 16 bits, so the bounds are checked at full width.
  // 16384 is one past the last slot. The final range shows that reading goes on after a dropped
  // one.
  cases.push_back(
      {"slot bounds outside 0..16383 or reversed drop the range",
       arr({arr({num(-1), num(5), arr({bulk("a"), num(1)})}), arr({num(16000), num(16384), arr({bulk("a"), num(1)})}),
            arr({num(65536 + 3), num(65536 + 4), arr({bulk("a"), num(1)})}),
            arr({num(9), num(8), arr({bulk("a"), num(1)})}), arr({num(1), num(2), arr({bulk("b"), num(2)})})}),
       1,
       {{1, 2, "b:2", {}}}});
  // The single byte 0xff turns into the three bytes EF BF BD, the UTF-8 form of the replacement
  // character U+FFFD.
  cases.push_back({"invalid UTF-8 in a host is replaced",
                   arr({arr({num(0), num(1), arr({bulk("h\xff"), num(1)})})}),
                   1,
                   {{0, 1, "h\xEF\xBF\xBD:1", {}}}});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_cluster_slots_reply(c.reply, "10.0.0.9");
    // An ASSERT here because the lines below read the value; a failure also ends the remaining
    // cases.
    ASSERT_TRUE(r) << fmt_error(r.error());
    EXPECT_EQ(r->count, c.count);
    EXPECT_EQ(r->slots, c.slots) << show(r->slots);
  }
}

TEST(ClusterTopology, RepliesWithoutAUsableRangeFail) {
  // Nil, an empty array and a plain string hold no ranges. The fourth has only an unknown host,
  // and in the fifth the leading number ends the reading before the valid range is reached.
  const std::vector<RespValue> replies = {
      RespValue(),
      arr({}),
      RespValue::simple("OK"),
      arr({arr({num(0), num(1), arr({bulk("?"), num(1)})})}),
      arr({num(1), arr({num(0), num(1), arr({bulk("a"), num(1)})})}),
  };
  for (const RespValue& reply : replies) {
    SCOPED_TRACE(fmt_value(reply));
    auto r = parse_cluster_slots_reply(reply, "h");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RespErrorKind::ResponseError);
    EXPECT_EQ(r.error().description(), "Error parsing slots: No healthy node found");
    // The raw reply goes into the detail, so that the description stays the same for every cause.
    EXPECT_EQ(r.error().detail(), "Raw slot map response: " + fmt_value(reply));
  }
  EXPECT_EQ(parse_cluster_slots_reply(RespValue(), "h").error().detail(), "Raw slot map response: nil");
  // Without an answering host an empty or nil host has nothing to stand for.
  EXPECT_FALSE(parse_cluster_slots_reply(arr({arr({num(0), num(1), arr({RespValue(), num(1)})})}), ""));
  // The same rule for a single node entry: the port is valid, but there is no host to put before
  // it.
  EXPECT_FALSE(cluster_slots_node_address(arr({bulk(""), num(1)}), ""));
}

TEST(ClusterTopology, TextsAndTheCommand) {
  // The replica c"3:3 contains a quote to show that addresses are escaped when printed.
  SlotsAndCount s{198, {{0, 99, "a:1", {"b:2", "c\"3:3"}}, {100, 199, "d:4", {}}}};
  EXPECT_EQ(fmt_slots_and_count(s),
            "(198, [Slot{start: 0, end: 99, master: \"a:1\", replicas: [\"b:2\", \"c\\\"3:3\"]}, "
            "Slot{start: 100, end: 199, master: \"d:4\", replicas: []}])");
  // The commands are compared by their printed form, against one built from its plain words.
  EXPECT_EQ(fmt_cmd(cluster_slots_command()), fmt_cmd(cluster_test::cmd_of({"CLUSTER", "SLOTS"})));
}

}  // namespace
