// The node connections container on fake entries: which connection a route gets under each
// read-from strategy, random choice, refresh notifiers and task entries, the statistics kept
// with it, and the node address texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "aio/notify.hpp"
#include "aio/task.hpp"
#include "client_statistics.hpp"
#include "cluster_async/cluster_core.hpp"
#include "cluster_async/cluster_log.hpp"
#include "cluster_async/connections_container.hpp"
#include "cluster_async_test_util.hpp"
#include "cluster_topology.hpp"

namespace {

namespace asio = boost::asio;
using namespace redis;
using namespace redis::cluster_async;
using cluster_async_test::LogCapture;
using cluster_async_test::tagged;

// The tag goes into the connection's own availability_zone, while the zone that the read
// strategies compare goes into ConnectionDetails. Keeping the two apart lets a test tell which
// connection came back, whatever zone its node is in.
NodeConnections fake_node(const std::string& address, std::optional<std::string> zone = {}, bool management = false) {
  NodeConnections n;
  n.user_connection = ConnectionDetails{tagged("user " + address), std::nullopt, std::move(zone)};
  // Without this the node has a user connection only, which is the state in which a request for
  // management connections has to fall back.
  if (management) n.management_connection = ConnectionDetails{tagged("management " + address), std::nullopt, {}};
  return n;
}

// The tag of the connection found, "" for none.
std::string found(const std::optional<FoundConnection>& f) {
  if (!f) return "";
  // The address is returned only after checking that the tag carries the same address and the
  // "user" prefix. So each lookup that goes through here also proves that address and connection
  // were paired rightly and that no management connection slipped in.
  EXPECT_EQ(*f->conn.availability_zone, "user " + f->address);
  return f->address;
}

// The order of the replicas matters: the round robin counts positions in this list, so the
// expected addresses below depend on it.
struct Shard {
  std::string primary;
  std::vector<std::string> replicas;
};

// One range over every slot.
NodeConnectionsContainer container_of(const Shard& shard, NodeMap nodes, ReadFrom read_from = {}) {
  // Slot ends are inclusive, so 0 to 16383 takes in all 16384 cluster slots and the slot number
  // used in a route makes no difference to the result.
  std::vector<Slot> slots{Slot{0, 16383, shard.primary, shard.replicas}};
  return new_connections_container(build_slot_map(std::move(slots), read_from), std::move(nodes), read_from, 0);
}

ReadFrom strategy(ReadFromKind kind, std::string zone = "") { return ReadFrom{kind, std::move(zone)}; }

TEST(ClusterConnectionsContainer, RouteByRoleAndStrategy) {
  // The first replica tried is at position 1 (r2), the one after a fresh counter.
  const Shard shard{"p:1", {"r1:1", "r2:1"}};
  // Builds a new map on each call, because the container takes the map over by move and every case
  // needs its own.
  const auto nodes = [] {
    NodeMap m;
    m.emplace("p:1", fake_node("p:1", "z1"));
    m.emplace("r1:1", fake_node("r1:1", "z2"));
    m.emplace("r2:1", fake_node("r2:1", "z1"));
    return m;
  };
  // One lookup on a fresh container: the role asked for, the strategy in force and the address
  // that must answer.
  struct Case {
    SlotRole role;
    ReadFrom read_from;
    std::string expected;
  };
  using K = ReadFromKind;
  // With the client in z2 the lookup passes over r2 (z1) and takes r1, although the round robin
  // alone would give r2. With the client in z1 both the primary and r2 match, and the replica
  // wins. ReplicaRequired goes to a replica even under the Primary strategy, whereas
  // ReplicaOptional then stays on the primary.
  const std::vector<Case> cases = {
      {SlotRole::Master, strategy(K::Primary), "p:1"},
      {SlotRole::Master, strategy(K::PreferReplica), "p:1"},
      {SlotRole::Master, strategy(K::PreferReplicaInClientZone, "z2"), "p:1"},
      {SlotRole::Master, strategy(K::PreferReplicaAndPrimaryInClientZone, "z1"), "p:1"},
      {SlotRole::ReplicaOptional, strategy(K::Primary), "p:1"},
      {SlotRole::ReplicaOptional, strategy(K::PreferReplica), "r2:1"},
      {SlotRole::ReplicaRequired, strategy(K::Primary), "r2:1"},
      {SlotRole::ReplicaRequired, strategy(K::PreferReplica), "r2:1"},
      {SlotRole::ReplicaOptional, strategy(K::PreferReplicaInClientZone, "z2"), "r1:1"},
      {SlotRole::ReplicaRequired, strategy(K::PreferReplicaInClientZone, "z2"), "r1:1"},
      {SlotRole::ReplicaOptional, strategy(K::PreferReplicaAndPrimaryInClientZone, "z2"), "r1:1"},
      {SlotRole::ReplicaRequired, strategy(K::PreferReplicaAndPrimaryInClientZone, "z1"), "r2:1"},
      // No node in the zone: the round robin.
      {SlotRole::ReplicaOptional, strategy(K::PreferReplicaInClientZone, "z9"), "r2:1"},
      {SlotRole::ReplicaOptional, strategy(K::PreferReplicaAndPrimaryInClientZone, "z9"), "r2:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt_route(Route{7, c.role}) + " under strategy " + std::to_string(static_cast<int>(c.read_from.kind)) +
                 " zone " + c.read_from.client_az);
    // A new container for each case, since the round robin counter lives in the slot map entry and
    // a lookup moves it on. With a shared container the expected replica would depend on the order
    // of the cases.
    NodeConnectionsContainer container = container_of(shard, nodes(), c.read_from);
    EXPECT_EQ(found(container.connection_for_route(Route{7, c.role})), c.expected);
  }

  SCOPED_TRACE("a shard without replicas answers every role with its primary");
  for (auto kind :
       {K::Primary, K::PreferReplica, K::PreferReplicaInClientZone, K::PreferReplicaAndPrimaryInClientZone}) {
    // Four strategies times three roles, twelve combinations in all. Even ReplicaRequired is
    // answered by the primary here rather than with nothing.
    for (auto role : {SlotRole::Master, SlotRole::ReplicaOptional, SlotRole::ReplicaRequired}) {
      NodeMap m;
      m.emplace("p:1", fake_node("p:1", "z1"));
      NodeConnectionsContainer container = container_of(Shard{"p:1", {}}, std::move(m), strategy(kind, "z1"));
      EXPECT_EQ(found(container.connection_for_route(Route{7, role})), "p:1") << fmt_route(Route{7, role});
    }
  }
}

// The counter is raised before it is used and taken modulo the number of replicas; a replica
// listed in the slot map but missing from the node map costs one further step.
TEST(ClusterConnectionsContainer, RoundRobinSkipsReplicasWithoutConnection) {
  const Shard shard{"p:1", {"a:1", "b:1", "c:1"}};
  const ReadFrom read_from = strategy(ReadFromKind::PreferReplica);
  const Route route{100, SlotRole::ReplicaOptional};
  {
    NodeMap m;
    for (const char* a : {"p:1", "a:1", "b:1", "c:1"}) m.emplace(a, fake_node(a));
    NodeConnectionsContainer container = container_of(shard, std::move(m), read_from);
    std::vector<std::string> picked;
    for (int i = 0; i < 4; ++i) picked.push_back(found(container.connection_for_route(route)));
    // Three replicas and a counter starting at 0: the lookups use 1, 2, 3 % 3 = 0 and 4 % 3 = 1,
    // which are b, c, a and b again.
    EXPECT_EQ(picked, (std::vector<std::string>{"b:1", "c:1", "a:1", "b:1"}));
  }
  {
    NodeMap m;
    // The slot map still lists b:1, but the node map has no entry for it, as for a replica that is
    // not connected.
    for (const char* a : {"p:1", "a:1", "c:1"}) m.emplace(a, fake_node(a));
    NodeConnectionsContainer container = container_of(shard, std::move(m), read_from);
    EXPECT_EQ(found(container.connection_for_route(route)), "c:1");
    // The first lookup tried position 1 (b, no connection) and then 2 (c), so the skipped replica
    // used up a count as well. The next lookup therefore starts at 3 % 3 = 0, which is a.
    EXPECT_EQ(*range_for_slot(container.slot_map, 100)->round_robin_counter, 2u);
    EXPECT_EQ(found(container.connection_for_route(route)), "a:1");
  }
  {
    NodeMap m;
    // With no replica connected the search must end after going round once and hand out the
    // primary, not loop on.
    m.emplace("p:1", fake_node("p:1"));
    NodeConnectionsContainer container = container_of(shard, std::move(m), read_from);
    EXPECT_EQ(found(container.connection_for_route(route)), "p:1");
    EXPECT_EQ(found(container.connection_for_route_or_primary(route)), "p:1");
  }
  {
    // Neither a replica nor the primary has a connection, so the result is empty. The fallback to
    // the primary cannot help either, as it is missing too.
    NodeConnectionsContainer container = container_of(shard, NodeMap{}, read_from);
    EXPECT_FALSE(container.connection_for_route(route));
    EXPECT_FALSE(container.connection_for_route_or_primary(Route{100, SlotRole::Master}));
  }
}

// The handle that requests sent straight to a node hold across their wait.
TEST(ClusterConnectionsContainer, SharedHandleFollowsTheSameChoice) {
  const Shard shard{"p:1", {"a:1", "b:1"}};
  const ReadFrom read_from = strategy(ReadFromKind::PreferReplica);
  const auto nodes = [](std::vector<const char*> addresses) {
    NodeMap m;
    for (const char* a : addresses) m.emplace(a, fake_node(a));
    return m;
  };
  // Copies the shared entry into an optional so that found() can check its tag too; a null handle
  // becomes an empty optional.
  const auto shared_found = [](const std::shared_ptr<const FoundConnection>& f) {
    return found(f ? std::optional<FoundConnection>(*f) : std::nullopt);
  };
  {
    SCOPED_TRACE("the round robin advances as for a copied handle");
    // Two containers with equal content, because lookups on one container would advance the
    // counter that the other kind of handle is compared against. If one way advanced the counter
    // more often than the other, a later role in the list would give different replicas.
    NodeConnectionsContainer copied = container_of(shard, nodes({"p:1", "a:1", "b:1"}), read_from);
    NodeConnectionsContainer shared = container_of(shard, nodes({"p:1", "a:1", "b:1"}), read_from);
    for (auto role :
         {SlotRole::ReplicaOptional, SlotRole::Master, SlotRole::ReplicaRequired, SlotRole::ReplicaOptional})
      EXPECT_EQ(shared_found(shared.shared_connection_for_route_or_primary(Route{9, role})),
                found(copied.connection_for_route_or_primary(Route{9, role})));
  }
  {
    SCOPED_TRACE("made once per node, and it outlives the container");
    // Declared outside the inner block, so the handle is still held when the container and its
    // node map are gone.
    std::shared_ptr<const FoundConnection> held;
    {
      // Only the primary is connected, so all three roles end at p:1.
      NodeConnectionsContainer container = container_of(shard, nodes({"p:1"}), read_from);
      held = container.shared_connection_for_route_or_primary(Route{9, SlotRole::ReplicaOptional});
      // This compares the pointers, not the contents: a second lookup must return the very same
      // object, not an equal one made anew.
      EXPECT_EQ(container.shared_connection_for_route_or_primary(Route{9, SlotRole::Master}), held);
      EXPECT_EQ(container.shared_connection_for_route_or_primary(Route{9, SlotRole::ReplicaRequired}), held);
    }
    EXPECT_EQ(shared_found(held), "p:1");
  }
  {
    SCOPED_TRACE("details copied under another address get that address");
    NodeConnectionsContainer first = container_of(Shard{"p:1", {}}, nodes({"p:1"}));
    // This lookup has to come before the copy below. It makes the shared handle for p:1, so that
    // the copied details come from a node whose handle already exists.
    ASSERT_TRUE(first.shared_connection_for_route_or_primary(Route{9, SlotRole::Master}));
    NodeMap m;
    // The same details are filed under another key. A handle carried over with them would still
    // say p:1.
    m.emplace("q:1", first.node_map.at("p:1"));
    NodeConnectionsContainer second = container_of(Shard{"q:1", {}}, std::move(m));
    auto f = second.shared_connection_for_route_or_primary(Route{9, SlotRole::Master});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->address, "q:1");
    // The connection is still the one made for p:1, so its tag differs from the address. That is
    // why found(), which wants the two to agree, is not used here.
    EXPECT_EQ(f->conn.availability_zone, "user p:1");
  }
  {
    SCOPED_TRACE("no node");
    NodeConnectionsContainer container = container_of(shard, NodeMap{}, read_from);
    EXPECT_FALSE(container.shared_connection_for_route_or_primary(Route{9, SlotRole::ReplicaOptional}));
  }
}

// A range's primary is remembered between lookups: whatever changes the maps in between shows
// on the next lookup, through the copied and the shared handle alike.
TEST(ClusterConnectionsContainer, RememberedPrimaryFollowsChanges) {
  // Takes the whole tag rather than an address, so that two connections for the same address can
  // be told apart, such as "user p:1" and "new p:1".
  const auto node = [](const std::string& tag) {
    NodeConnections n;
    n.user_connection = ConnectionDetails{tagged(tag), std::nullopt, std::nullopt};
    return n;
  };
  const auto container = [&] {
    NodeMap m;
    // n:1 has a connection but belongs to no slot range, which makes it the target for a slot
    // moved to a node that the slot map does not know yet.
    for (const char* a : {"p:1", "r:1", "q:1", "n:1"}) m.emplace(a, node(std::string("user ") + a));
    // Slots 100 and 200 fall into the first range and 9000 into the second, so a change to one
    // slot can be told from a change to its whole range.
    std::vector<Slot> slots{Slot{0, 8191, "p:1", {"r:1"}}, Slot{8192, 16383, "q:1", {}}};
    return new_connections_container(build_slot_map(std::move(slots), ReadFrom{}), std::move(m), ReadFrom{}, 0);
  };
  using Change = std::function<void(NodeConnectionsContainer&)>;
  struct Case {
    std::string name;
    // Returns void, which the ASSERT macros inside the lambdas require. A failed assertion leaves
    // only the lambda; the lookups after it still run.
    Change change;
    std::string slot_100;  // "address tag", "" for no connection
    std::string slot_200;  // the same range before the change
  };
  // A move to the range's own replica r:1 is taken as a failover and switches the whole range, so
  // slot 200 answers from r:1 too. A move to q:1 or n:1 carries slot 100 alone, and slot 200 stays
  // with p:1.
  const std::vector<Case> cases = {
      {"nothing", [](NodeConnectionsContainer&) {}, "p:1 user p:1", "p:1 user p:1"},
      {"failover", [](NodeConnectionsContainer& c) { ASSERT_TRUE(apply_moved(c.slot_map, 100, "r:1")); },
       "r:1 user r:1", "r:1 user r:1"},
      {"slot moved to another shard",
       [](NodeConnectionsContainer& c) { ASSERT_TRUE(apply_moved(c.slot_map, 100, "q:1")); }, "q:1 user q:1",
       "p:1 user p:1"},
      {"slot moved to a node new to the map",
       [](NodeConnectionsContainer& c) { ASSERT_TRUE(apply_moved(c.slot_map, 100, "n:1")); }, "n:1 user n:1",
       "p:1 user p:1"},
      {"primary removed", [](NodeConnectionsContainer& c) { ASSERT_TRUE(c.remove_node("p:1")); }, "", ""},
      {"primary removed and connected again",
       [&](NodeConnectionsContainer& c) {
         // The removal has to come first: try_emplace does nothing when the key is present, so the
         // old connection would otherwise stay in the map.
         ASSERT_TRUE(c.remove_node("p:1"));
         c.node_map.try_emplace("p:1", node("again p:1"));
       },
       "p:1 again p:1", "p:1 again p:1"},
      {"connection replaced in place",
       [&](NodeConnectionsContainer& c) { c.node_map.insert_or_assign("p:1", node("new p:1")); }, "p:1 new p:1",
       "p:1 new p:1"},
      {"another node removed", [](NodeConnectionsContainer& c) { ASSERT_TRUE(c.remove_node("q:1")); }, "p:1 user p:1",
       "p:1 user p:1"},
      {"container replaced",
       [&](NodeConnectionsContainer& c) {
         // The new container uses the same address with another connection. A primary remembered
         // from the old container would show up as "user p:1" instead of "other p:1".
         NodeMap m;
         m.emplace("p:1", node("other p:1"));
         std::vector<Slot> slots{Slot{0, 16383, "p:1", {}}};
         c = new_connections_container(build_slot_map(std::move(slots), ReadFrom{}), std::move(m), ReadFrom{}, 0);
       },
       "p:1 other p:1", "p:1 other p:1"},
  };
  // Works on a pointer so that both kinds of handle give the same text; a null pointer gives the
  // empty string the cases use for no connection.
  const auto text = [](const FoundConnection* f) {
    return f ? f->address + " " + *f->conn.availability_zone : std::string();
  };
  const auto copied = [&](NodeConnectionsContainer& c, uint16_t slot) {
    auto f = c.connection_for_route(Route{slot, SlotRole::Master});
    // The pointer refers to the local optional, which is fine because text() builds its own string
    // before the optional goes away.
    return text(f ? &*f : nullptr);
  };
  const auto shared = [&](NodeConnectionsContainer& c, uint16_t slot) {
    // The temporary shared_ptr lives until the end of the full expression, so the raw pointer
    // stays valid while text() reads it.
    return text(c.shared_connection_for_route_or_primary(Route{slot, SlotRole::Master}).get());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs once per kind of handle, so that each kind is also the one that fills the
    // memory before the change.
    for (bool use_shared : {false, true}) {
      SCOPED_TRACE(use_shared ? "shared" : "copied");
      const auto look = [&](NodeConnectionsContainer& nc, uint16_t slot) {
        return use_shared ? shared(nc, slot) : copied(nc, slot);
      };
      // Built anew for each pass, since the change alters the container for good.
      NodeConnectionsContainer nc = container();
      // Twice, so that the second lookup comes from what the first remembered.
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(look(nc, 100), "p:1 user p:1");
        EXPECT_EQ(look(nc, 200), "p:1 user p:1");
        EXPECT_EQ(look(nc, 9000), "q:1 user q:1");
      }
      // The change comes after both ranges have been looked up, so a remembered primary exists
      // that could be stale.
      c.change(nc);
      for (int i = 0; i < 2; ++i) {
        // The first round after the change must notice it; the second must give the same answer
        // from whatever the first has remembered.
        EXPECT_EQ(look(nc, 100), c.slot_100);
        EXPECT_EQ(look(nc, 200), c.slot_200);
        // A replaced handle must not linger in the shared one.
        EXPECT_EQ(copied(nc, 100), shared(nc, 100));
      }
    }
  }
}

// Calls the zone choice directly, with the client zone and the primary option as arguments, so
// neither the role nor the container's own strategy takes part.
TEST(ClusterConnectionsContainer, ZoneChoice) {
  struct Case {
    std::string name;
    std::optional<std::string> primary_zone;
    // The position gives the address: index 0 becomes a:1, index 1 becomes b:1 and so on. An empty
    // entry is a replica whose zone is not known.
    std::vector<std::optional<std::string>> replica_zones;  // replicas a:1, b:1, ...
    bool include_primary;
    std::string client_zone;
    std::string expected;
  };
  // The search starts after the counter, at position 1: with both replicas in z2 it returns b:1,
  // not a:1. Only when no replica matches is the primary looked at, and only if asked for. With no
  // match at all the ordinary round robin gives position 1, b:1, again.
  const std::vector<Case> cases = {
      {"the replica in the client's zone", "z1", {"z2", "z1"}, false, "z2", "a:1"},
      {"the next replica in the zone after the counter", "z9", {"z2", "z2"}, false, "z2", "b:1"},
      {"a replica without zone never matches", "z9", {"z2", std::nullopt}, false, "z2", "a:1"},
      {"zones compare byte for byte", "z9", {"Z2", "z2 ", "z2"}, false, "z2", "c:1"},
      {"the primary in the zone when asked for", "z2", {"z1", "z3"}, true, "z2", "p:1"},
      {"a replica in the zone comes before the primary", "z2", {"z2", "z3"}, true, "z2", "a:1"},
      {"otherwise the round robin", "z2", {"z1", "z3"}, false, "z2", "b:1"},
      {"the round robin also when the primary is elsewhere", "z4", {"z1", "z3"}, true, "z2", "b:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shard shard{"p:1", {}};
    NodeMap m;
    m.emplace("p:1", fake_node("p:1", c.primary_zone));
    for (size_t i = 0; i < c.replica_zones.size(); ++i) {
      // Must name the replicas as the cases do: 'a' + 0 gives "a:1", 'a' + 2 gives "c:1".
      std::string address = std::string(1, static_cast<char>('a' + i)) + ":1";
      shard.replicas.push_back(address);
      m.emplace(address, fake_node(address, c.replica_zones[i]));
    }
    NodeConnectionsContainer container = container_of(shard, std::move(m));
    // The entry is a reference into the container's slot map, and the counter it holds is the one
    // the lookup uses. Slot 0 is covered by the single range, so the result can be dereferenced.
    const SlotMapEntry& entry = *range_for_slot(container.slot_map, 0);
    EXPECT_EQ(found(container.zone_affinity_connection(entry, c.client_zone, c.include_primary)), c.expected);
  }
}

TEST(ClusterConnectionsContainer, LookupsByAddressAndUncoveredSlots) {
  NodeMap m;
  m.emplace("p:1", fake_node("p:1", "z1", true));
  // The end is inclusive: 99 is the last covered slot and 100 the first without a range.
  std::vector<Slot> slots{Slot{0, 99, "p:1", {}}};
  NodeConnectionsContainer container =
      new_connections_container(build_slot_map(std::move(slots), ReadFrom{}), std::move(m), ReadFrom{}, 0);

  // For an uncovered slot there is no shard, hence no primary to fall back on: both lookups come
  // back empty although a node is connected.
  EXPECT_FALSE(container.connection_for_route(Route{100, SlotRole::Master}));
  EXPECT_FALSE(container.connection_for_route_or_primary(Route{100, SlotRole::ReplicaOptional}));
  EXPECT_FALSE(container.notifier_for_route(100));
  EXPECT_EQ(found(container.connection_for_address("p:1")), "p:1");
  EXPECT_FALSE(container.connection_for_address("q:1"));
  // Gives the node's zone along with the connection, which the plain lookup by address does not
  // check.
  auto details = container.user_connection_details_for_address("p:1");
  ASSERT_TRUE(details);
  EXPECT_EQ(details->first, "p:1");
  EXPECT_EQ(details->second.zone, "z1");
  auto node = container.connection_details_for_address("p:1");
  ASSERT_TRUE(node && node->management_connection);
  EXPECT_EQ(node->management_connection->conn.availability_zone, "management p:1");
  EXPECT_FALSE(container.connection_details_for_address("q:1"));
}

TEST(ClusterConnectionsContainer, RandomConnections) {
  // Without any node the result is an empty optional. This differs from asking a filled container
  // for zero connections, which gives a present but empty list.
  EXPECT_FALSE(container_of(Shard{"a:1", {}}, NodeMap{}).random_connections(3, ConnectionKind::User));

  NodeMap m;
  m.emplace("a:1", fake_node("a:1", {}, true));
  m.emplace("b:1", fake_node("b:1"));
  m.emplace("c:1", fake_node("c:1", {}, true));
  NodeConnectionsContainer container = container_of(Shard{"a:1", {"b:1", "c:1"}}, std::move(m));

  auto none = container.random_connections(0, ConnectionKind::User);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  for (auto kind : {ConnectionKind::User, ConnectionKind::PreferManagement}) {
    // More are asked for than exist: the result is cut to the three nodes, without repeats or
    // failure.
    auto all = container.random_connections(10, kind);
    ASSERT_TRUE(all);
    // A set, because the order of the result is not fixed.
    std::set<std::string> tags;
    for (const auto& f : *all) tags.insert(*f.conn.availability_zone);
    if (kind == ConnectionKind::User) {
      EXPECT_EQ(tags, (std::set<std::string>{"user a:1", "user b:1", "user c:1"}));
    } else {
      // b:1 has no management connection, so its user connection takes the place; the node is not
      // left out.
      EXPECT_EQ(tags, (std::set<std::string>{"management a:1", "user b:1", "management c:1"}));
    }
  }

  // Every node gets chosen when one is asked for: the sample is not the map's first entry.
  std::set<std::string> chosen;
  // If each node has the same chance, some node stays unchosen in 300 draws with a probability of
  // about 3 * (2/3)^300, less than 10^-50, so the random choice does not make the test unsteady.
  for (int i = 0; i < 300; ++i) {
    auto one = container.random_connections(1, ConnectionKind::User);
    ASSERT_TRUE(one && one->size() == 1);
    chosen.insert(one->front().address);
  }
  EXPECT_EQ(chosen.size(), 3u);
  // Two of three: distinct nodes.
  auto two = container.random_connections(2, ConnectionKind::User);
  ASSERT_TRUE(two && two->size() == 2);
  EXPECT_NE((*two)[0].address, (*two)[1].address);
}

// Waits on an event that nobody else can reach, so the task ends only when it is aborted. That
// makes is_finished() a proof of the abort.
asio::awaitable<void> park_forever() {
  aio::Event never;
  co_await never.wait();
}

// Both pointers are taken by value, so the coroutine keeps the event and the counter alive while
// it is suspended. Only a wait that returns true is counted.
asio::awaitable<void> wait_on(std::shared_ptr<aio::Event> notifier, std::shared_ptr<int> woken) {
  const bool w = co_await notifier->wait();
  if (w) ++*woken;
}

void settle(asio::io_context& io) {
  // A context that has run out of work is stopped, and poll() would return at once without running
  // anything until it is restarted. poll() runs just what is ready and does not block, so parked
  // tasks cannot hang the test.
  io.restart();
  io.poll();
}

TEST(ClusterConnectionsContainer, NotifierForRoute) {
  NodeMap m;
  m.emplace("p:1", fake_node("p:1"));
  // Both ranges are covered, but only p:1 gets a refresh task below. So slot 150 has an address
  // without a task, and slot 300 has no address at all.
  std::vector<Slot> slots{Slot{0, 99, "p:1", {}}, Slot{100, 199, "q:1", {}}};
  NodeConnectionsContainer container =
      new_connections_container(build_slot_map(std::move(slots), ReadFrom{}), std::move(m), ReadFrom{}, 0);
  auto notifier = std::make_shared<aio::Event>();
  // Added before the capture starts, which keeps the messages about creating the state out of the
  // expected list.
  container.refresh_tasks.emplace("p:1", RefreshTaskState(aio::TaskHandle{}, notifier));

  std::vector<std::string> logged;
  {
    LogCapture capture;
    EXPECT_EQ(container.notifier_for_route(5), notifier);
    EXPECT_FALSE(container.notifier_for_route(150));
    // Leaving the Reconnecting status wakes the waiters and drops the notifier, so the same slot
    // that gave one before now gives none. This step alone writes two of the expected messages.
    container.refresh_tasks.at("p:1").status.flag_reconnecting_too_long();
    EXPECT_FALSE(container.notifier_for_route(5));
    EXPECT_FALSE(container.notifier_for_route(300));  // no range: nothing logged
    logged = capture.messages(CONTAINER_TARGET);
  }
  EXPECT_EQ(logged,
            (std::vector<std::string>{
                "notifier_for_route: Found reconnect notifier for address: p:1",
                "notifier_for_route: No refresh task exists for address: q:1",
                "RefreshTaskStatus: Notifying tasks before transitioning to ReconnectingTooLong.",
                "RefreshTaskStatus: Dropped while in Reconnecting status. Notifying tasks.",
                "notifier_for_route: Address p:1 is in ReconnectingTooLong state. No notifier will be returned.",
            }));
}

TEST(ClusterConnectionsContainer, RefreshTaskStateRelease) {
  asio::io_context io;
  auto woken = std::make_shared<int>(0);
  std::vector<std::string> logged;
  // The state below gets a copy of this handle, so the test can still ask afterwards whether the
  // task has ended.
  aio::TaskHandle task = aio::spawn(io.get_executor(), park_forever());
  {
    auto notifier = std::make_shared<aio::Event>();
    aio::TaskHandle waiter = aio::spawn(io.get_executor(), wait_on(notifier, woken));
    // The waiter must be suspended on the event before the release, because a notification does
    // not reach a wait that begins later.
    settle(io);
    LogCapture capture;
    {
      RefreshTaskState state(task, notifier);
      // The moved-from state is destroyed here as well, just after the new one. If it still
      // counted itself as the owner, the release messages would appear twice and the task would be
      // aborted twice.
      RefreshTaskState moved = std::move(state);  // a move hands the entry over silently
    }
    logged = capture.messages(CONTAINER_TARGET);
    // The wake-up and the abort take effect only when the context runs, so it has to be polled
    // before the outcome is checked.
    settle(io);
    EXPECT_TRUE(waiter.is_finished());
  }
  EXPECT_EQ(*woken, 1);
  EXPECT_TRUE(task.is_finished()) << "the unfinished task is aborted";
  // The order shows how the release goes: the state reports first and aborts its task, and only
  // then does its status go and wake the waiters.
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "RefreshTaskState: Creating a new instance with a Reconnecting state.",
                        "RefreshTaskStatus: Initialized in Reconnecting status with a provided notifier.",
                        "RefreshTaskState: Dropped while in Reconnecting status. Notifying tasks.",
                        "RefreshTaskState: Aborting unfinished task.",
                        "RefreshTaskStatus: Dropped while in Reconnecting status. Notifying tasks.",
                    }));

  // Flagged too long (twice), its task finished: nothing to wake or abort at the release.
  {
    auto notifier = std::make_shared<aio::Event>();
    // Counted in the same place as the waiter above, so woken goes on from 1 instead of starting
    // again.
    aio::TaskHandle waiter = aio::spawn(io.get_executor(), wait_on(notifier, woken));
    settle(io);
    RefreshTaskState state(task, notifier);
    // Begins after the state is built, so only flagging and release are recorded.
    LogCapture capture;
    // The waiter is woken right here, not at the release, so nobody is held up for as long as a
    // slow reconnect lasts.
    state.status.flag_reconnecting_too_long();
    settle(io);
    EXPECT_TRUE(waiter.is_finished());
    // A wait begun after the wake-up waits for a later one.
    aio::TaskHandle late = aio::spawn(io.get_executor(), wait_on(notifier, woken));
    settle(io);
    EXPECT_FALSE(late.is_finished());
    state.status.flag_reconnecting_too_long();
    // A flagged state gives out no notifier, which is what makes the route lookup return none.
    EXPECT_FALSE(state.status.notifier());
    { RefreshTaskState released = std::move(state); }
    logged = capture.messages(CONTAINER_TARGET);
    // The state is gone, but the test's own pointer keeps the event usable. This wakes the late
    // waiter, so that its coroutine runs to its end.
    notifier->notify_all();
    settle(io);
  }
  // One from the first block, one from flagging and one from the direct notification: 1 + 1 + 1 =
  // 3.
  EXPECT_EQ(*woken, 3);
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "RefreshTaskStatus: Notifying tasks before transitioning to ReconnectingTooLong.",
                        "RefreshTaskStatus: Dropped while in Reconnecting status. Notifying tasks.",
                        "RefreshTaskStatus: Already in ReconnectingTooLong status.",
                        "RefreshTaskState: Dropped while in ReconnectingTooLong status.",
                        "RefreshTaskState: Task already finished, no abort necessary.",
                    }));
}

TEST(ClusterConnectionsContainer, ClearRefreshState) {
  RefreshTasks tasks;
  {
    LogCapture capture;
    clear_refresh_state(tasks);
    EXPECT_EQ(capture.messages(CONTAINER_TARGET),
              (std::vector<std::string>{
                  "clear_refresh_state: removing all in-progress refresh connection tasks for addresses: []"}));
  }
  tasks.emplace("a:1", RefreshTaskState(aio::TaskHandle{}, std::make_shared<aio::Event>()));
  // The quote inside the address shows that the logged list escapes its entries: it appears as
  // b\"1 between quotes.
  tasks.emplace("b\"1", RefreshTaskState(aio::TaskHandle{}, std::make_shared<aio::Event>()));
  // Starts after both entries are in place; their creation messages would otherwise spoil the
  // count below.
  LogCapture capture;
  clear_refresh_state(tasks);
  EXPECT_TRUE(tasks.empty());
  const auto logged = capture.messages(CONTAINER_TARGET);
  // Stops the test here if nothing was logged, as logged[0] would then be out of bounds.
  ASSERT_FALSE(logged.empty());
  const std::string prefix = "clear_refresh_state: removing all in-progress refresh connection tasks for addresses: ";
  // The map has no fixed order, so either order of the two addresses is accepted.
  EXPECT_TRUE(logged[0] == prefix + R"(["a:1", "b\"1"])" || logged[0] == prefix + R"(["b\"1", "a:1"])") << logged[0];
  // One line for the call and three for each released entry: 1 + 2 * 3 = 7.
  EXPECT_EQ(logged.size(), 1u + 2 * 3) << "each entry released as a Reconnecting state";
}

TEST(ClusterConnectionsContainer, StatisticsFollowTheContainerAndTheCore) {
  asio::io_context io;
  // The counter is shared by the whole process, so other tests may have left it at any value. All
  // checks below are relative to this start.
  const uint64_t start = logger_core::total_connections();
  auto woken = std::make_shared<int>(0);
  aio::TaskHandle refresh = aio::spawn(io.get_executor(), park_forever());
  aio::TaskHandle waiter;
  {
    NodeMap m;
    m.emplace("a:1", fake_node("a:1", {}, true));
    m.emplace("b:1", fake_node("b:1"));
    m.emplace("c:1", fake_node("c:1"));
    std::shared_ptr<ClusterCore> core;
    {
      NodeConnectionsContainer container = container_of(Shard{"a:1", {"b:1", "c:1"}}, std::move(m));
      // Counts connections, not nodes: a:1 has a user and a management connection, b:1 and c:1
      // have one each, so 2 + 1 + 1 = 4.
      EXPECT_EQ(logger_core::total_connections(), start + 4);
      auto moved = std::move(container);  // a move counts nothing
      EXPECT_EQ(logger_core::total_connections(), start + 4);
      // Takes both connections of a:1 off the count, 4 - 2 = 2. The second removal below finds
      // nothing and must not subtract again.
      EXPECT_TRUE(moved.remove_node("a:1"));
      EXPECT_EQ(logger_core::total_connections(), start + 2);
      EXPECT_FALSE(moved.remove_node("a:1"));
      EXPECT_EQ(logger_core::total_connections(), start + 2);

      auto notifier = std::make_shared<aio::Event>();
      waiter = aio::spawn(io.get_executor(), wait_on(notifier, woken));
      moved.refresh_tasks.emplace("b:1", RefreshTaskState(refresh, notifier));
      ClusterParams params;
      // The container moves on into the core, refresh task included. At the end of this block the
      // moved-from containers are destroyed, and they must not lower the count.
      core = std::make_shared<ClusterCore>(std::vector<ServerConnectionInfo>{},
                                           cluster_connection_options(params, std::nullopt), std::move(moved), params);
    }
    EXPECT_EQ(logger_core::total_connections(), start + 2);

    // A replaced container leaves with what it holds; the new one brings its own.
    NodeMap replacement;
    replacement.emplace("d:1", fake_node("d:1", {}, true));
    NodeConnectionsContainer next = container_of(Shard{"d:1", {}}, std::move(replacement));
    // Gets the waiter and the refresh task suspended before the old container is released; a
    // waiter that had not begun to wait would miss the notification.
    settle(io);
    // Afterwards next holds the old container, so its release can be timed by the test. The total
    // stays at 2 for b:1 and c:1 plus 2 for d:1, as a swap only moves entries.
    std::swap(core->container, next);
    EXPECT_EQ(logger_core::total_connections(), start + 4);
    { auto gone = std::move(next); }
    // The old container took its two connections with it, and those left are the user and
    // management connections of d:1.
    EXPECT_EQ(logger_core::total_connections(), start + 2);
    settle(io);
    EXPECT_TRUE(waiter.is_finished()) << "releasing the container wakes its refresh waiters";
    EXPECT_TRUE(refresh.is_finished()) << "and aborts its refresh tasks";

    // Releases the core, and with it the last container that holds connections, which brings the
    // count back to the start.
    core.reset();
  }
  EXPECT_EQ(logger_core::total_connections(), start);
  EXPECT_EQ(*woken, 1);
  // An empty container counts nothing either way.
  { auto empty = container_of(Shard{"a:1", {}}, NodeMap{}); }
  EXPECT_EQ(logger_core::total_connections(), start);
}

TEST(ClusterConnectionsContainer, CoreStartsFromTheParameters) {
  ClusterParams params;
  params.connection_timeout = std::chrono::milliseconds(1500);
  params.read_from = ReadFrom{ReadFromKind::PreferReplicaAndPrimaryInClientZone, "z1"};
  params.subscriptions = SubscriptionMap{{SubscriptionKind::Exact, {"news"}}};
  params.password = "old";
  params.slot_refresh_rate_limit.wait_duration = std::chrono::seconds(3);
  ClusterCore core({}, cluster_connection_options(params, std::nullopt), container_of(Shard{"a:1", {}}, NodeMap{}),
                   params);
  EXPECT_EQ(core.connection_options.connection_timeout, std::chrono::milliseconds(1500));
  // Follows from the strategy: one that compares zones needs each node's zone, so its discovery is
  // switched on. The default strategy further down leaves it off.
  EXPECT_TRUE(core.connection_options.discover_az);
  ASSERT_TRUE(core.connection_options.retry_strategy);
  // No reconnect strategy was set in the parameters, so these are the default values. The two are
  // compared through their texts.
  EXPECT_EQ(fmt_retry_strategy(*core.connection_options.retry_strategy),
            fmt_retry_strategy(RetryStrategy{100, 2, 5, 20}));
  EXPECT_TRUE(core.connection_options.disconnect_notifier);
  EXPECT_FALSE(core.slot_refresh_state.last_refresh);
  EXPECT_FALSE(core.slot_refresh_state.in_progress);
  EXPECT_EQ(core.slot_refresh_state.rate_limit.wait_duration, std::chrono::seconds(3));
  // No subscription belongs to a node at the start: all of them wait as unassigned, and the map by
  // address is empty.
  EXPECT_EQ(core.unassigned_subscriptions, *params.subscriptions);
  EXPECT_TRUE(core.subscriptions_by_address.empty());

  // Returns a snapshot: the password changed in the core afterwards does not reach a copy taken
  // earlier.
  const ClusterParams copy = read_cluster_params(core);
  core.cluster_params.password = "new";
  EXPECT_EQ(copy.password, "old");

  params.read_from = ReadFrom{};
  // A strategy given in the parameters replaces the default altogether.
  params.reconnect_retry_strategy = RetryStrategy{7, 3, 1, 0};
  const aio::ConnectionOptions options = cluster_connection_options(params, std::nullopt);
  EXPECT_FALSE(options.discover_az);
  EXPECT_EQ(fmt_retry_strategy(*options.retry_strategy), fmt_retry_strategy(RetryStrategy{7, 3, 1, 0}));
}

TEST(ClusterConnectionsContainer, AddressHashAndEqualitySeeEveryByte) {
  const AddressHash hash;
  const AddressEqual equal;
  // Texts that differ in one byte only, at each position and length, hash and compare apart; a
  // text and its view hash alike (the map is looked up by views).
  for (size_t length = 1; length <= 24; ++length) {
    const std::string base = std::string("10.20.30.40:6379-abcdefgh").substr(0, length);
    EXPECT_EQ(hash(base), hash(std::string_view(base)));
    EXPECT_TRUE(equal(base, std::string(base)));
    // The shorter text is a prefix of the longer, so comparing only the common bytes would wrongly
    // call them equal.
    EXPECT_FALSE(equal(base, base.substr(0, length - 1)));
    for (size_t at = 0; at < length; ++at) {
      std::string other = base;
      // Flips the lowest bit, the smallest change a byte can have: '1' (0x31) becomes '0' (0x30).
      other[at] = static_cast<char>(other[at] ^ 0x01);
      EXPECT_NE(hash(base), hash(other)) << "length " << length << ", byte " << at;
      EXPECT_FALSE(equal(base, other)) << "length " << length << ", byte " << at;
    }
  }
  // Lengths apart with the same bytes where the loads overlap.
  EXPECT_NE(hash(std::string(9, 'a')), hash(std::string(10, 'a')));
  EXPECT_NE(hash(""), hash(std::string(1, '\0')));
  // The usual node addresses of one host spread over the buckets of a small map.
  NodeMap map;
  // 300 keys that differ only in their last three digits, a hard input for a hash that mixes the
  // final bytes badly. The nodes can be empty, as only the keys matter.
  for (int port = 7000; port < 7300; ++port) map.emplace(fmt::format("127.0.0.1:{}", port), NodeConnections{});
  size_t crowded = 0;
  for (size_t b = 0; b < map.bucket_count(); ++b) crowded = std::max(crowded, map.bucket_size(b));
  // A limit on the fullest bucket, since keys that pile up in a few buckets would turn each lookup
  // into a linear search.
  EXPECT_LE(crowded, 6u);
  for (int port = 7000; port < 7300; ++port)
    EXPECT_TRUE(map.contains(std::string_view(fmt::format("127.0.0.1:{}", port))));
}

TEST(ClusterConnectionsContainer, NodeAddressTexts) {
  struct Split {
    std::string text;
    std::optional<std::pair<std::string, uint16_t>> expected;
  };
  // The text is cut at the last colon, so "::1:6379" gives the host "::1". The port must fit 16
  // bits: 65535 passes and 65536 fails. A leading plus is accepted, while a minus, a lone plus or
  // an empty port is not.
  const std::vector<Split> splits = {
      {"host:6379", std::pair<std::string, uint16_t>{"host", 6379}},
      {"host:+6379", std::pair<std::string, uint16_t>{"host", 6379}},
      {"h:0", std::pair<std::string, uint16_t>{"h", 0}},
      {"h:65535", std::pair<std::string, uint16_t>{"h", 65535}},
      {"::1:6379", std::pair<std::string, uint16_t>{"::1", 6379}},
      {"host", std::nullopt},
      {"host:x", std::nullopt},
      {"host:", std::nullopt},
      {"host:+", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:-1", std::nullopt},
      {"host:99999999999999999999", std::nullopt},
  };
  for (const Split& s : splits) {
    auto r = redis::split_node_address(s.text);
    if (!s.expected) {
      EXPECT_FALSE(r) << s.text;
      continue;
    }
    ASSERT_TRUE(r) << s.text;
    EXPECT_EQ(std::string(r->first), s.expected->first);
    EXPECT_EQ(r->second, s.expected->second);
  }

  struct Parse {
    std::string text;
    std::string host;  // empty: "Invalid node string"
    uint16_t port = 0;
  };
  // On top of the split, square brackets around the host are stripped, nested ones too: "[[x]]:1"
  // gives "x". A host that is empty, or becomes so once the brackets are gone, as in "[]:6379", is
  // an error.
  const std::vector<Parse> parses = {
      {"host:6379", "host", 6379},
      {"host:+6379", "host", 6379},
      {"[::1]:6379", "::1", 6379},
      {"a:b:6379", "a:b", 6379},
      {"[[x]]:1", "x", 1},
      {"host", ""},
      {"host:", ""},
      {":6379", ""},
      {"[]:6379", ""},
      {"host:65536", ""},
      {"host:-1", ""},
  };
  // Every setting gets a value of its own, so that one that is not carried over into the
  // connection info shows up in the checks.
  ClusterParams params;
  params.username = "u";
  params.password = "p";
  params.client_name = "name";
  params.database_id = 3;
  params.protocol = RespProtocol::RESP2;
  params.subscriptions = SubscriptionMap{{SubscriptionKind::Pattern, {"n*"}}};
  for (const Parse& p : parses) {
    SCOPED_TRACE(p.text);
    auto info = parse_node_address(p.text, params);
    if (p.host.empty()) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().kind(), RespErrorKind::InvalidClientConfig);
      EXPECT_EQ(info.error().description(), "Invalid node string");
      continue;
    }
    ASSERT_TRUE(info) << fmt_error(info.error());
    // Without a TLS mode the address must be the plain TCP alternative; get_if gives null for any
    // other.
    const auto* tcp = std::get_if<TcpAddress>(&info->address);
    ASSERT_TRUE(tcp);
    EXPECT_EQ(tcp->host, p.host);
    EXPECT_EQ(tcp->port, p.port);
    EXPECT_EQ(info->settings.db, 3);
    EXPECT_EQ(info->settings.username, "u");
    EXPECT_EQ(info->settings.password, "p");
    EXPECT_EQ(info->settings.client_name, "name");
    EXPECT_EQ(info->settings.protocol, RespProtocol::RESP2);
    EXPECT_EQ(info->settings.subscriptions, params.subscriptions);
  }

  for (auto mode : {ClusterTlsMode::Secure, ClusterTlsMode::Insecure}) {
    // Set only after the loop above, which expects plain TCP addresses from the same parameters.
    // The mode picks the TLS alternative, and Insecure differs from Secure only in the flag
    // checked below.
    params.tls = mode;
    auto info = parse_node_address("h:7000", params);
    ASSERT_TRUE(info);
    const auto* tls = std::get_if<TcpTlsAddress>(&info->address);
    ASSERT_TRUE(tls);
    EXPECT_EQ(tls->host, "h");
    EXPECT_EQ(tls->port, 7000);
    EXPECT_EQ(tls->insecure, mode == ClusterTlsMode::Insecure);
  }
}

}  // namespace
