// The slot map: building it from CLUSTER SLOTS ranges, its lookups, and its corrections after
// MOVED, the last also against a model of all 16384 slots.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cluster_slotmap.hpp"
#include "cluster_topology.hpp"

namespace {

using namespace redis;

// A range as the tests write it: first and last slot and the shard's name.
struct R {
  // Both ends are inclusive, so {0, 99, "A"} covers 100 slots.
  uint16_t start;
  uint16_t end;
  std::string shard;
  // Compares all three members, which lets whole layouts be checked with one EXPECT_EQ on vectors;
  // the order of the ranges counts too.
  friend bool operator==(const R&, const R&) = default;
};

// Text for failure messages, because gtest has no readable way to print an R.
std::string show(const std::vector<R>& ranges) {
  std::string out;
  for (const R& r : ranges) out += fmt::format("[{}, {}] {}  ", r.start, r.end, r.shard);
  return out;
}

// A map of named shards ("A" has the primary "A:1"), laid out as the ranges say.
struct Fixture {
  // Its slots are keyed by the last slot of each range; the entry holds the first slot, the shard
  // and the read counter.
  SlotMap map;
  // Shares ownership of the shards with map.nodes. name_of relies on these being the same objects
  // the map points to.
  std::map<std::string, std::shared_ptr<ShardAddrs>> shards;

  // The shards are made before the ranges, so shards.at below finds each name. extra_shards adds
  // shards that own no slot yet, such as a new owner that an update is about to bring in. The
  // entries are written straight into the map, so the starting layout is just what the caller
  // listed.
  explicit Fixture(const std::vector<R>& ranges, std::vector<std::string> extra_shards = {}) {
    for (const R& r : ranges) shard(r.shard);
    for (const auto& s : extra_shards) shard(s);
    // {0, 99, "A"} is stored as slots[99] with start 0. Two ranges with the same end would leave
    // just the second.
    for (const R& r : ranges) map.slots[r.end] = SlotMapEntry{r.start, shards.at(r.shard)};
  }
  // Returns the named shard, making it on first use: operator[] yields a null pointer for a new
  // name, and the reference lets the new shard be stored in place. Both of its addresses, such as
  // "A:1" and "A:2", are registered in map.nodes under the one object.
  std::shared_ptr<ShardAddrs> shard(const std::string& name) {
    auto& s = shards[name];
    if (!s) {
      s = std::make_shared<ShardAddrs>(ShardAddrs{name + ":1", {name + ":2"}});
      map.nodes[s->primary] = s;
      map.nodes[s->replicas[0]] = s;
    }
    return s;
  }
  // Compares pointers, not addresses, so a shard keeps its name when its primary changes: after
  // "A:2" takes over, the shard is still "A". A shard made by the code under test is unknown here
  // and shows as "new(n:1)", built from its primary.
  std::string name_of(const std::shared_ptr<ShardAddrs>& s) const {
    for (const auto& [name, shard] : shards)
      if (shard == s) return name;
    return "new(" + s->primary + ")";
  }
  // The map iterates by ascending end, so expected layouts have to be written in that order.
  std::vector<R> ranges() const {
    std::vector<R> out;
    for (const auto& [end, e] : map.slots) out.push_back({e.start, end, name_of(e.shard_addrs)});
    return out;
  }
};

Slot slot(uint16_t start, uint16_t end, std::string master, std::vector<std::string> replicas = {}) {
  return Slot{start, end, std::move(master), std::move(replicas)};
}

TEST(ClusterSlotMap, BuildAndLookups) {
  // With no ranges, each lookup has to report nothing: an empty optional, null or an empty list.
  SlotMap empty = build_slot_map({}, ReadFrom{});
  EXPECT_TRUE(empty.slots.empty());
  EXPECT_FALSE(range_for_slot(empty, 0));
  EXPECT_FALSE(shard_for_slot(empty, 16383));
  EXPECT_FALSE(replica_address_for_slot(empty, 5));
  EXPECT_TRUE(all_primary_addresses(empty).empty());
  EXPECT_TRUE(all_node_addresses(empty).empty());
  EXPECT_TRUE(slots_of_node(empty, "a:1").empty());
  EXPECT_FALSE(is_primary_address(empty, "a:1"));

  // a serves two ranges with different replica lists; b:2 is listed again by c's range; d's
  // master was a replica of a; two ranges end at 16383.
  SlotMap map =
      build_slot_map({slot(0, 2, "a:1", {"b:2", "x:9"}), slot(7, 8, "a:1", {"y:9"}), slot(10, 20, "c:1", {"b:2"}),
                      slot(21, 30, "x:9"), slot(100, 16383, "e:1"), slot(200, 16383, "f:1", {"f:2"})},
                     ReadFrom{ReadFromKind::PreferReplica, ""});
  // Six ranges went in, but two of them share the key 16383, which leaves five entries.
  ASSERT_EQ(map.slots.size(), 5u);
  const auto a = shard_for_slot(map, 0);
  EXPECT_EQ(a->primary, "a:1");
  EXPECT_EQ(a->replicas, (std::vector<std::string>{"b:2", "x:9"}));
  // The same object, not just equal addresses: the ranges 0 to 2 and 7 to 8 share one shard, so a
  // later change of its primary reaches both.
  EXPECT_EQ(shard_for_slot(map, 8), a);
  // Counters belong to ranges, not to shards. The pointers are compared here, since two new
  // counters may well hold the same value.
  EXPECT_NE(range_for_slot(map, 0)->round_robin_counter, range_for_slot(map, 8)->round_robin_counter);
  EXPECT_EQ(map.nodes.at("b:2"), a) << "an address keeps the first shard it was seen in";
  EXPECT_EQ(map.nodes.count("y:9"), 0u) << "a later range's own replicas are dropped";
  EXPECT_EQ(shard_for_slot(map, 25), a) << "a master listed before as a replica joins that shard";
  EXPECT_EQ(shard_for_slot(map, 16383)->primary, "f:1") << "the later range under one end replaces the earlier";
  EXPECT_EQ(range_for_slot(map, 16383)->start, 200);
  // Slot 150 lay only in the replaced range from 100. The one kept under 16383 starts at 200, so
  // 150 is now in a gap.
  EXPECT_FALSE(range_for_slot(map, 150));
  EXPECT_FALSE(range_for_slot(map, 5)) << "a gap";
  EXPECT_FALSE(shard_for_slot(map, 5)) << "a gap has no shard, not the next range's";
  // The first range end not below 9 is 20, and that range starts at 10. A lookup that searched by
  // end without checking the start would wrongly return it.
  EXPECT_FALSE(range_for_slot(map, 9));

  EXPECT_TRUE(is_primary_address(map, "a:1"));
  EXPECT_FALSE(is_primary_address(map, "b:2"));
  EXPECT_FALSE(is_primary_address(map, "x:9"));
  EXPECT_TRUE(is_primary_address(map, "e:1")) << "its range was replaced; its shard stays in nodes";
  // x:9 is missing although it was sent as a master, because it joined a's shard as a replica. The
  // comparison also fixes the sorted order.
  EXPECT_EQ(all_primary_addresses(map), (std::vector<std::string>{"a:1", "c:1", "e:1", "f:1"}));
  // b:2 was listed by two ranges but appears once, and the dropped y:9 does not appear.
  EXPECT_EQ(all_node_addresses(map), (std::vector<std::string>{"a:1", "b:2", "c:1", "e:1", "f:1", "f:2", "x:9"}));
  // x:9 leads to a's shard, so it gets the slots of the three ranges of that shard: 3 + 2 + 10 =
  // 15.
  EXPECT_EQ(slots_of_node(map, "x:9"), (std::vector<uint16_t>{0, 1, 2, 7, 8, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30}));
  // b:2 maps to a's shard, and c's shard lists it too: it serves both.
  EXPECT_EQ(slots_of_node(map, "b:2"), (std::vector<uint16_t>{0,  1,  2,  7,  8,  10, 11, 12, 13, 14, 15, 16, 17,
                                                              18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30}));
  // Slots 10 to 20 inclusive are 11. Sharing the replica b:2 with a's shard gives c:1 none of a's
  // slots.
  EXPECT_EQ(slots_of_node(map, "c:1").size(), 11u);
  EXPECT_TRUE(slots_of_node(map, "z:1").empty());

  // Two ranges that touch: 5460 and 5461 must fall on different sides, and 10923, one past the
  // last end, must find nothing.
  SlotMap halves = build_slot_map({slot(0, 5460, "a:1"), slot(5461, 10922, "b:1")}, ReadFrom{});
  EXPECT_EQ(shard_for_slot(halves, 5460)->primary, "a:1");
  EXPECT_EQ(shard_for_slot(halves, 5461)->primary, "b:1");
  EXPECT_FALSE(shard_for_slot(halves, 10923));
}

TEST(ClusterSlotMap, ReplicaReadsByStrategy) {
  struct Case {
    ReadFromKind kind;
    std::vector<std::string> reads;  // four reads of slot 0, then one of slot 8
  };
  // With replicas r:1 and r:2, the kinds other than Primary are expected to take turns between
  // them. Both zone kinds, given the zone "az", expect the same order as PreferReplica here.
  const std::vector<Case> cases = {
      {ReadFromKind::Primary, {"a:1", "a:1", "a:1", "a:1", "a:1"}},
      {ReadFromKind::PreferReplica, {"r:1", "r:2", "r:1", "r:2", "r:1"}},
      {ReadFromKind::PreferReplicaInClientZone, {"r:1", "r:2", "r:1", "r:2", "r:1"}},
      {ReadFromKind::PreferReplicaAndPrimaryInClientZone, {"r:1", "r:2", "r:1", "r:2", "r:1"}},
  };
  for (const auto& c : cases) {
    // The enum is cast to int so that the trace has something printable to name the row.
    SCOPED_TRACE(static_cast<int>(c.kind));
    // The second range lists no replicas, yet a read of slot 8 can reach r:1: its master a:1 is
    // already known, so the range joins the first shard with its replicas. n:1 stands alone to
    // show the fallback.
    SlotMap map = build_slot_map({slot(0, 2, "a:1", {"r:1", "r:2"}), slot(7, 8, "a:1"), slot(9, 9, "n:1")},
                                 ReadFrom{c.kind, "az"});
    std::vector<std::string> reads;
    // Four reads over two replicas go round the list twice, which shows the turn wrapping back to
    // r:1 after r:2.
    for (int i = 0; i < 4; ++i) reads.push_back(*replica_address_for_slot(map, 1));
    reads.push_back(*replica_address_for_slot(map, 8));  // its own turn, starting with the first
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(replica_address_for_slot(map, 9), "n:1") << "no replicas: the primary";
    // The fallback to a primary needs a range that covers the slot; slot 5 lies between 2 and 7
    // and gives nothing under each kind.
    EXPECT_FALSE(replica_address_for_slot(map, 5));
  }
}

TEST(ClusterSlotMap, SlotOwnerUpdates) {
  // One update: the layout before it, the slot that gets a new owner, and the full layout expected
  // after it.
  struct Case {
    std::string what;
    std::vector<R> before;
    uint16_t slot;
    // The name of a shard, which need not serve a slot in the layout before.
    std::string owner;
    std::vector<R> after;
  };
  // Cutting slot 100 out of 0 to 200 leaves three entries. The tail keeps its key 200 and now
  // starts at 101, while the head 0 to 99 needs a new key. At an edge, the slot joins a touching
  // range of the new owner instead of getting its own entry. A single-slot range changes owner in
  // place and is not merged. In a gap with the owner on both sides, the previous range grows and
  // the two stay separate.
  const std::vector<Case> cases = {
      {"inside a range", {{0, 200, "A"}}, 100, "B", {{0, 99, "A"}, {100, 100, "B"}, {101, 200, "A"}}},
      {"last slot, next range is the owner's",
       {{0, 200, "A"}, {201, 300, "B"}},
       200,
       "B",
       {{0, 199, "A"}, {200, 300, "B"}}},
      {"last slot, next range is another's",
       {{0, 200, "A"}, {201, 300, "C"}},
       200,
       "B",
       {{0, 199, "A"}, {200, 200, "B"}, {201, 300, "C"}}},
      {"last slot, the owner's range after a gap",
       {{0, 200, "A"}, {202, 300, "B"}},
       200,
       "B",
       {{0, 199, "A"}, {200, 200, "B"}, {202, 300, "B"}}},
      {"first slot", {{0, 200, "A"}}, 0, "B", {{0, 0, "B"}, {1, 200, "A"}}},
      {"first slot, previous range is the owner's",
       {{0, 99, "B"}, {100, 200, "A"}},
       100,
       "B",
       {{0, 100, "B"}, {101, 200, "A"}}},
      {"first slot, previous range is another's",
       {{0, 99, "C"}, {100, 200, "A"}},
       100,
       "B",
       {{0, 99, "C"}, {100, 100, "B"}, {101, 200, "A"}}},
      {"single-slot range: no merging",
       {{0, 6, "B"}, {7, 7, "A"}, {8, 10, "B"}},
       7,
       "B",
       {{0, 6, "B"}, {7, 7, "B"}, {8, 10, "B"}}},
      {"already the owner", {{0, 200, "A"}}, 50, "A", {{0, 200, "A"}}},
      {"gap, previous range grows", {{0, 149, "B"}, {151, 300, "C"}}, 150, "B", {{0, 150, "B"}, {151, 300, "C"}}},
      {"gap, next range grows", {{0, 149, "B"}, {151, 300, "C"}}, 150, "C", {{0, 149, "B"}, {150, 300, "C"}}},
      {"gap, a range of its own",
       {{0, 149, "B"}, {151, 300, "C"}},
       150,
       "D",
       {{0, 149, "B"}, {150, 150, "D"}, {151, 300, "C"}}},
      {"gap, both neighbours the owner's",
       {{0, 149, "B"}, {151, 300, "B"}},
       150,
       "B",
       {{0, 150, "B"}, {151, 300, "B"}}},
      {"empty map", {}, 16383, "A", {{16383, 16383, "A"}}},
      {"slot 0 in a gap", {{1, 5, "A"}}, 0, "A", {{0, 5, "A"}}},
      {"slot 16383 at the end", {{0, 16383, "A"}}, 16383, "B", {{0, 16382, "A"}, {16383, 16383, "B"}}},
      {"past the last range", {{0, 100, "A"}}, 16383, "A", {{0, 100, "A"}, {16383, 16383, "A"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The owner is registered up front, so that the update gets a shard the node map knows and
    // name_of can name it afterwards.
    Fixture f(c.before, {c.owner});
    auto r = update_slot_owner(f.map, c.slot, f.shard(c.owner));
    ASSERT_TRUE(r) << fmt_error(r.error());
    // Compares the whole layout, so a change to a range that the update should have left alone
    // fails as well.
    EXPECT_EQ(f.ranges(), c.after) << show(f.ranges());
  }

  // The two parts of a cut range keep its counter; the moved slot gets a fresh one.
  Fixture f({{0, 200, "A"}}, {"B"});
  // Entries are found by range end, hence 200. Holding this pointer keeps the counter object
  // alive, so a new counter cannot turn up at the same address. The value 41 set next tells the
  // old counter from a fresh one, which starts at 0.
  const auto counter = f.map.slots.at(200).round_robin_counter;
  *counter = 41;
  // The cut leaves entries under the ends 99, 100 and 200.
  ASSERT_TRUE(update_slot_owner(f.map, 100, f.shard("B")));
  EXPECT_EQ(f.map.slots.at(99).round_robin_counter, counter);
  EXPECT_EQ(f.map.slots.at(200).round_robin_counter, counter);
  EXPECT_NE(f.map.slots.at(100).round_robin_counter, counter);
  EXPECT_EQ(*f.map.slots.at(100).round_robin_counter, 0u);

  // The slot parameter is a uint16_t, so values up to 65535 can reach these functions. 16384 is
  // the first one out of range; all three values survive the cast unchanged.
  for (uint32_t bad : {16384u, 20000u, 65535u}) {
    Fixture g({{0, 16383, "A"}}, {"B"});
    // Taken after the constructor registered both A and B, so g.shard("B") below adds nothing and
    // a different count can come only from a refused call.
    const size_t nodes = g.map.nodes.size();
    auto r = update_slot_owner(g.map, static_cast<uint16_t>(bad), g.shard("B"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RespErrorKind::ClientError);
    EXPECT_EQ(r.error().detail(), fmt::format("Slot {} is above 16383", bad));
    EXPECT_FALSE(insert_shard_for_slot(g.map, static_cast<uint16_t>(bad), "n:1"));
    // A:2 is a replica of A, and for a slot in range this would swap it with A:1. The checks of
    // A's primary and replicas below show that the slot is refused before any such swap.
    EXPECT_FALSE(apply_moved(g.map, static_cast<uint16_t>(bad), "A:2"));
    EXPECT_EQ(g.ranges(), (std::vector<R>{{0, 16383, "A"}}));
    EXPECT_EQ(g.map.nodes.size(), nodes);
    EXPECT_EQ(g.shard("A")->primary, "A:1");
    EXPECT_EQ(g.shard("A")->replicas, (std::vector<std::string>{"A:2"}));
  }
}

TEST(ClusterSlotMap, MovedUpdates) {
  // One MOVED correction: the layouts before and after it, and the addresses of the shard that
  // serves the slot at the end.
  struct Case {
    std::string what;
    std::vector<R> before;
    uint16_t slot;
    std::string address;
    std::vector<R> after;
    // The layout alone cannot show a promotion, since a shard keeps its name when its primary
    // changes; this and the replica list do.
    std::string owner_primary;
    std::vector<std::string> owner_replicas;
  };
  // What happens depends on what the address is to the map. When A:2 is named for a slot of A, the
  // shard object stays, A:2 and A:1 trade places, and so the whole range 0 to 99 follows. When B:2
  // is named for a slot of A, it leaves B and becomes a new shard for that slot alone. A known
  // primary gets the slot by the same cutting and joining as in the owner updates.
  const std::vector<Case> cases = {
      {"already the primary", {{0, 99, "A"}}, 5, "A:1", {{0, 99, "A"}}, "A:1", {"A:2"}},
      {"a replica of the slot's shard takes over the shard", {{0, 99, "A"}}, 5, "A:2", {{0, 99, "A"}}, "A:2", {"A:1"}},
      {"the primary of another shard takes the slot",
       {{0, 99, "A"}, {100, 200, "B"}},
       5,
       "B:1",
       {{0, 4, "A"}, {5, 5, "B"}, {6, 99, "A"}, {100, 200, "B"}},
       "B:1",
       {"B:2"}},
      {"an unknown address becomes a shard of its own",
       {{0, 99, "A"}},
       99,
       "n:1",
       {{0, 98, "A"}, {99, 99, "new(n:1)"}},
       "n:1",
       {}},
      {"a replica of another shard leaves it",
       {{0, 99, "A"}, {100, 200, "B"}},
       0,
       "B:2",
       {{0, 0, "new(B:2)"}, {1, 99, "A"}, {100, 200, "B"}},
       "B:2",
       {}},
      // The next range's primary does not stand for a slot in the gap before it.
      {"a slot in a gap, named by the next range's primary",
       {{0, 99, "A"}, {200, 300, "B"}},
       150,
       "B:1",
       {{0, 99, "A"}, {150, 150, "B"}, {200, 300, "B"}},
       "B:1",
       {"B:2"}},
      {"a slot in a gap, next to its owner",
       {{0, 149, "A"}, {200, 300, "B"}},
       150,
       "A:1",
       {{0, 150, "A"}, {200, 300, "B"}},
       "A:1",
       {"A:2"}},
      {"an empty map", {}, 7, "n:1", {{7, 7, "new(n:1)"}}, "n:1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No extra shards are registered here, so an address that the layout does not bring must get
    // its shard from apply_moved itself.
    Fixture f(c.before);
    auto r = apply_moved(f.map, c.slot, c.address);
    ASSERT_TRUE(r) << fmt_error(r.error());
    EXPECT_EQ(f.ranges(), c.after) << show(f.ranges());
    auto owner = shard_for_slot(f.map, c.slot);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->primary, c.owner_primary);
    EXPECT_EQ(owner->replicas, c.owner_replicas);
    // The address must lead to the very shard that serves the slot. If the two maps disagreed, a
    // later MOVED to this address would be judged against the wrong shard.
    EXPECT_EQ(f.map.nodes.at(c.address), owner);
  }

  // The shard a replica left keeps serving through its other addresses.
  Fixture f({{0, 99, "A"}, {100, 200, "B"}});
  ASSERT_TRUE(apply_moved(f.map, 0, "B:2"));
  // Read through the fixture's own pointer, so this also shows that the old shard is edited in
  // place and not replaced by a copy.
  EXPECT_EQ(f.shard("B")->replicas, std::vector<std::string>{});
  EXPECT_EQ(f.map.nodes.at("B:1"), f.shard("B"));
  EXPECT_TRUE(is_primary_address(f.map, "B:2"));

  // An address the node map ties to a shard that no longer lists it cannot be removed.
  Fixture g({{0, 99, "A"}, {100, 200, "B"}});
  // Set by hand: B's shard has the primary B:1 and the one replica B:2, so the node map now names
  // an address that the shard does not list.
  g.map.nodes["stale:1"] = g.shard("B");
  auto r = apply_moved(g.map, 5, "stale:1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description(), "Couldn't remove replica");
  EXPECT_EQ(r.error().detail(), "Replica stale:1 not found");
  // The failed correction must leave slot 5 with A and not cut the range.
  EXPECT_EQ(g.ranges(), (std::vector<R>{{0, 99, "A"}, {100, 200, "B"}}));
}

// Random updates against a model of every slot: after each, the ranges are sorted and
// disjoint, the updated slot is served as asked, and no other slot changes its shard or its
// replica-read counter (so the parts of a cut range share theirs).
TEST(ClusterSlotMap, RandomUpdatesAgainstAModel) {
  // The seed is fixed, and the draws are reduced with % and not with library distributions, whose
  // results may differ between implementations, so a failing round can be repeated.
  std::mt19937 rng(20240617);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // A random start: up to 12 shards over ranges with gaps.
    std::vector<Slot> slots;
    // Each range spans up to 3000 slots. From s = 16000 a draw of 2500 would end at 18500, is cut
    // to 16383, and the next start 16384 ends the loop. The first start is below 50, so there is
    // at least one range.
    for (uint32_t s = rng() % 50; s < SLOT_COUNT;) {
      const uint32_t end = std::min<uint32_t>(SLOT_COUNT - 1, s + rng() % 3000);
      // Picking from 12 names makes shards come back for several ranges, at times for two that
      // touch, which the joining of slots depends on.
      const int shard = static_cast<int>(rng() % 12);
      slots.push_back(slot(static_cast<uint16_t>(s), static_cast<uint16_t>(end), fmt::format("p{}:1", shard),
                           {fmt::format("p{}:2", shard)}));
      // About one time in four a gap of up to 39 slots is left; otherwise the next range follows
      // directly.
      s = end + 1 + (rng() % 4 == 0 ? rng() % 40 : 0);
    }
    SlotMap map = build_slot_map(std::move(slots), ReadFrom{});
    // Plain pointers used as identities. Null marks a slot in a gap.
    std::vector<const ShardAddrs*> shard(SLOT_COUNT, nullptr);
    std::vector<const size_t*> counter(SLOT_COUNT, nullptr);
    // Every slot's shard and counter, read off the ranges in one walk.
    auto read_slots = [&](std::vector<const ShardAddrs*>& shards, std::vector<const size_t*>& counters) {
      // Cleared first, so that slots no range covers read as null and not as the result of an
      // earlier walk.
      shards.assign(SLOT_COUNT, nullptr);
      counters.assign(SLOT_COUNT, nullptr);
      for (const auto& [end, e] : map.slots) {
        for (uint32_t t = e.start; t <= end; ++t) {
          shards[t] = e.shard_addrs.get();
          counters[t] = e.round_robin_counter.get();
        }
      }
    };
    // Replaces the model with the current state of the map. It runs once before the steps and
    // again at the end of each, so a step is compared just with the one before it.
    auto snapshot = [&] { read_slots(shard, counter); };
    std::vector<const ShardAddrs*> now_shard;
    std::vector<const size_t*> now_counter;
    snapshot();
    // Numbers the addresses n0:1, n1:1 and so on. The starting shards are named p, so a new
    // address is not yet known to the map.
    int fresh = 0;
    for (int step = 0; step < 300; ++step) {
      // Slots near range edges are where the cases differ.
      uint16_t s = static_cast<uint16_t>(rng() % SLOT_COUNT);
      if (rng() % 2 && !map.slots.empty()) {
        auto it = std::next(map.slots.begin(), static_cast<long>(rng() % map.slots.size()));
        // 0 picks the end of the range, 1 its start, 2 the slot after its end and 3 the slot
        // before its end. The clamp handles the limits: one past 16383 becomes 16383 again, and
        // one before 0 becomes 0.
        const int edge = static_cast<int>(rng() % 4);
        const int near = edge == 0 ? it->first : edge == 1 ? it->second.start : it->first + (edge == 2 ? 1 : -1);
        s = static_cast<uint16_t>(std::clamp(near, 0, static_cast<int>(SLOT_COUNT - 1)));
      }
      const std::vector<std::string> addresses = all_node_addresses(map);
      // Taken before the update, while the map still holds this shard, because its addresses are
      // read below to work out the expected result.
      const ShardAddrs* old_shard = shard[s];
      const int op = static_cast<int>(rng() % 3);
      std::string what;
      if (op == 0) {
        // To a shard the map knows, through one of its addresses.
        auto target = map.nodes.at(addresses[rng() % addresses.size()]);
        what = fmt::format("update_slot_owner({}, {})", s, target->primary);
        ASSERT_TRUE(update_slot_owner(map, s, target)) << what;
        ASSERT_EQ(range_for_slot(map, s)->shard_addrs, target) << what;
      } else if (op == 1) {
        const std::string address = fmt::format("n{}:1", fresh++);
        what = fmt::format("insert_shard_for_slot({}, {})", s, address);
        ASSERT_TRUE(insert_shard_for_slot(map, s, address)) << what;
        ASSERT_EQ(range_for_slot(map, s)->shard_addrs->primary, address) << what;
      } else {
        // Four times in five an address the map lists, otherwise a new one.
        const std::string address = rng() % 5 ? addresses[rng() % addresses.size()] : fmt::format("n{}:1", fresh++);
        what = fmt::format("apply_moved({}, {})", s, address);
        // The expected shard is worked out before the call, since apply_moved changes the very
        // data this looks at.
        const bool in_own_shard = old_shard && (old_shard->primary == address ||
                                                std::find(old_shard->replicas.begin(), old_shard->replicas.end(),
                                                          address) != old_shard->replicas.end());
        auto known = map.nodes.find(address);
        // An address of the slot's own shard keeps that shard, and another shard's primary brings
        // its shard. Null stands for the rest: an unknown address or another shard's replica, both
        // of which must end up in a new shard.
        const ShardAddrs* expected = in_own_shard ? old_shard
                                     : known != map.nodes.end() && known->second->primary == address
                                         ? known->second.get()
                                         : nullptr;
        auto r = apply_moved(map, s, address);
        if (!r) {
          // Only an address the node map ties to a shard that does not list it.
          ASSERT_EQ(r.error().description(), "Couldn't remove replica") << what;
          // A new snapshot, so the next step is compared with the map as the refused call left it.
          // The checks below are skipped, since the slot has no new owner to look for.
          snapshot();
          continue;
        }
        const SlotMapEntry* e = range_for_slot(map, s);
        ASSERT_TRUE(e) << what << ": the slot must be covered";
        ASSERT_EQ(e->shard_addrs->primary, address) << what;
        if (expected) {
          ASSERT_EQ(e->shard_addrs.get(), expected) << what;
        } else {
          ASSERT_TRUE(e->shard_addrs->replicas.empty()) << what << ": a new shard";
        }
        ASSERT_EQ(map.nodes.at(address), e->shard_addrs) << what;
      }

      // Sorted and disjoint, every range well formed.
      int last_end = -1;
      // The walk starts from a last end of -1, so a first range starting at 0 passes the strict
      // comparison. After a range ending at 99, the next may start at 100 but not at 99.
      for (const auto& [end, e] : map.slots) {
        ASSERT_LE(e.start, end) << what;
        ASSERT_GT(static_cast<int>(e.start), last_end) << what;
        last_end = end;
      }
      const SlotMapEntry* at = range_for_slot(map, s);
      ASSERT_TRUE(at) << what;
      // Read from the model, which still holds the state before the update; read_slots fills the
      // separate now_ vectors.
      const size_t* old_counter = counter[s];
      read_slots(now_shard, now_counter);
      // Shards are compared by pointer, so a promotion inside a shard, which changes its primary
      // for many slots at once, does not count as a change.
      for (uint32_t t = 0; t < SLOT_COUNT; ++t) {
        if (t == s) continue;
        ASSERT_EQ(now_shard[t], shard[t]) << what << ": slot " << t << " changed its shard";
        ASSERT_EQ(now_counter[t], counter[t]) << what << ": slot " << t << " changed its counter";
      }
      // The slot's own counter: kept, a neighbour's of the same shard, or a new one.
      const size_t* c = at->round_robin_counter.get();
      // True if the slot was added to a touching range: with 0 to 149 grown to 150, the new
      // counter of 150 is the one 149 had before, and the shard matches too.
      const bool joins = (s > 0 && counter[s - 1] == c && shard[s - 1] == at->shard_addrs.get()) ||
                         (s + 1u < SLOT_COUNT && counter[s + 1] == c && shard[s + 1] == at->shard_addrs.get());
      // A counter that no slot had before the update. One taken from a distant range would fail
      // all three conditions.
      const bool is_new = std::find(counter.begin(), counter.end(), c) == counter.end();
      ASSERT_TRUE(c == old_counter || joins || is_new) << what;
      snapshot();
    }
  }
}

}  // namespace
