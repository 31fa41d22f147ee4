// CLUSTER SLOTS of a real 3-primary, 3-replica cluster, read into ranges and a slot map, under
// the endpoint types a server can be told to announce.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cluster_slotmap.hpp"
#include "cluster_topology.hpp"
#include "parser.hpp"
#include "redis_cluster.hpp"

namespace {

using namespace redis;

// Gives host:port, the form in which the parsed masters and replicas are compared below.
std::string address_of(const test_support::RedisServer& s) { return s.host() + ":" + std::to_string(s.port()); }

// Sends the command to one chosen node and runs the raw reply through the library's own parser, so
// the tests get the value a client would see.
RespValue cluster_slots(test_support::RedisCluster& cluster, const test_support::RedisServer& node) {
  const std::string raw = cluster.command(node, {"CLUSTER", "SLOTS"});
  // A view into raw, which therefore has to stay alive while decoding.
  std::string_view input = raw;
  ReplyParserState state;
  auto reply = decode_reply(input, state, true);
  // The result has two layers: the outer one can be an error, the inner one can be empty when no
  // full reply was read. Either way the exception fails the test with the raw text.
  if (!reply || !*reply) throw std::runtime_error("unreadable CLUSTER SLOTS reply: " + raw);
  return std::move(**reply);
}

// Returns void because ASSERT_EQ needs that. A failure ends just this helper; the calling test
// goes on.
void set_endpoint_type(test_support::RedisCluster& cluster, const test_support::RedisServer& node,
                       const std::string& type) {
  ASSERT_EQ(cluster.command(node, {"CONFIG", "SET", "cluster-preferred-endpoint-type", type}), "+OK\r\n");
}

TEST(ClusterSlotsServer, ParsesARealClusterUnderEachEndpointType) {
  test_support::RedisCluster cluster;
  // Sets, so that the order in which nodes are listed does not matter. Their sizes below also
  // prove that the addresses are distinct.
  std::set<std::string> primaries, replicas;
  for (auto* p : cluster.primaries()) primaries.insert(address_of(*p));
  for (auto* r : cluster.replicas()) replicas.insert(address_of(*r));
  ASSERT_EQ(primaries.size(), 3u);
  ASSERT_EQ(replicas.size(), 3u);
  // This node answers each CLUSTER SLOTS below, and the settings are changed on it alone.
  test_support::RedisServer& asked = *cluster.primaries().front();

  auto parsed = parse_cluster_slots_reply(cluster_slots(cluster, asked), "127.0.0.1");
  ASSERT_TRUE(parsed) << fmt_error(parsed.error());
  // Three less than the 16384 slots, one for each range, which is the sum of end minus start over
  // three ranges that cover everything.
  EXPECT_EQ(parsed->count, 16381);
  // Stops here on a mismatch, since the parts below index the three ranges.
  ASSERT_EQ(parsed->slots.size(), 3u) << fmt_slots_and_count(*parsed);
  std::set<std::string> masters;
  for (const Slot& s : parsed->slots) {
    masters.insert(s.master);
    ASSERT_EQ(s.replicas.size(), 1u) << fmt_slots_and_count(*parsed);
    EXPECT_TRUE(replicas.contains(s.replicas[0])) << s.replicas[0];
    // Checking both ends is enough to tell whose range it is, and catches a range that is off by
    // one at either side.
    for (uint16_t slot : {s.start, s.end}) EXPECT_EQ(address_of(cluster.primary_for_slot(slot)), s.master) << slot;
  }
  EXPECT_EQ(masters, primaries);

  // The parsed ranges are not moved into the map, because the endpoint check below compares
  // against them again.
  SlotMap map = build_slot_map(parsed->slots, ReadFrom{ReadFromKind::PreferReplica, ""});
  const std::vector<std::string> listed = all_primary_addresses(map);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), primaries);
  EXPECT_EQ(all_node_addresses(map).size(), 6u);
  // Steps of 997 give 17 samples from 0 to 15952, spread over the three ranges.
  for (uint32_t slot = 0; slot < SLOT_COUNT; slot += 997) {
    SCOPED_TRACE(slot);
    const auto shard = shard_for_slot(map, static_cast<uint16_t>(slot));
    ASSERT_TRUE(shard);
    EXPECT_EQ(shard->primary, address_of(cluster.primary_for_slot(static_cast<uint16_t>(slot))));
  }

  {
    SCOPED_TRACE("unknown-endpoint: no host is sent, the answering node's stands in");
    set_endpoint_type(cluster, asked, "unknown-endpoint");
    const RespValue reply = cluster_slots(cluster, asked);
    // In a range entry, items 0 and 1 are the first and last slot and item 2 is the master, whose
    // own first item is its endpoint.
    const RespValue& first_node = reply.get_if<Array>()->items.at(0).get_if<Array>()->items.at(2);
    EXPECT_TRUE(first_node.get_if<Array>()->items.at(0).is<Nil>()) << fmt_value(first_node);
    auto by_answering_host = parse_cluster_slots_reply(reply, "localhost");
    ASSERT_TRUE(by_answering_host) << fmt_error(by_answering_host.error());
    ASSERT_EQ(by_answering_host->slots.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const Slot& s = by_answering_host->slots[i];
      EXPECT_EQ("127.0.0.1" + s.master.substr(s.master.find(':')), parsed->slots[i].master);
      // Searching backwards from position 0 can match just at the start, so this is a prefix
      // check.
      EXPECT_EQ(s.master.rfind("localhost:", 0), 0u) << s.master;
    }
  }

  {
    SCOPED_TRACE("hostname without a name set: every node is \"?\"");
    set_endpoint_type(cluster, asked, "hostname");
    // With no usable master in the reply, the parser has to return an error and not an empty list
    // of ranges.
    auto unknown = parse_cluster_slots_reply(cluster_slots(cluster, asked), "127.0.0.1");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().description(), "Error parsing slots: No healthy node found");
    EXPECT_NE(unknown.error().detail().find("bulk-string('\"?\"')"), std::string::npos) << unknown.error().detail();

    // The node that names itself is the only reachable one of its reply.
    ASSERT_EQ(cluster.command(asked, {"CONFIG", "SET", "cluster-announce-hostname", "localhost"}), "+OK\r\n");
    auto named = parse_cluster_slots_reply(cluster_slots(cluster, asked), "127.0.0.1");
    ASSERT_TRUE(named) << fmt_error(named.error());
    // The other two masters still announce "?", so their ranges are dropped while the named one is
    // kept.
    ASSERT_EQ(named->slots.size(), 1u) << fmt_slots_and_count(*named);
    EXPECT_EQ(named->slots[0].master, "localhost:" + std::to_string(asked.port()));
    // The replica has no name either and is left out, without costing its range.
    EXPECT_TRUE(named->slots[0].replicas.empty());
  }
}

}  // namespace
