// Cluster-wide scans on a real cluster, one step per request through the connection task: every
// key at least once and a finished end, the filters, whole slots moved between steps, slots
// nobody serves, and a shard that died.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aio/child_tasks.hpp"
#include "cluster_request_test_util.hpp"
#include "redis_cluster.hpp"

namespace {

using namespace std::chrono_literals;
using namespace cluster_request_test;
using cluster_async_test::run_test;
using cluster_async_test::test_params;
using test_support::RedisCluster;
using test_support::RedisServer;

// The index is not zero-padded, so "scan:key:99" is a prefix of key 99, of 990 to 999 and of 9900
// to 9999, which the pattern filter below relies on.
std::string key_name(int i) { return "scan:key:" + std::to_string(i); }

// Writes `count` keys (key_name(i) = "v"), a thousand at a time.
asio::awaitable<void> write_keys(ClusterConnectionHandle handle, int count) {
  for (int from = 0; from < count; from += 1000) {
    std::vector<asio::awaitable<RespResult<RespValue>>> sets;
    for (int i = from; i < std::min(count, from + 1000); ++i)
      sets.push_back(send(handle, args_of("SET", key_name(i), "v")));
    auto replies = co_await aio::join_all(std::move(sets));
    // EXPECT rather than ASSERT, because gtest's ASSERT macros contain a plain return, which a
    // coroutine may not have. A failed write is reported and the remaining replies are still
    // checked.
    for (auto& r : replies) EXPECT_TRUE(r) << text_of(r);
  }
}

// Ends in one of three ways: finished is true, error is set, or neither, which means scan_all hit
// its step limit. The keys gathered before an error stay in it.
struct ScanRun {
  std::multiset<std::string> keys;
  size_t steps = 0;
  bool finished = false;
  std::optional<RespError> error;
};

// Steps from a new handle until the scan is finished or a step fails; `between` runs after each
// step that did not finish (its step number from 1).
asio::awaitable<ScanRun> scan_all(ClusterConnectionHandle handle, ClusterScanArgs args,
                                  std::function<void(size_t)> between = nullptr) {
  ScanRun run;
  // Replaces whatever handle the caller put in args, so the same filters can be used for several
  // scans, each from the beginning.
  args.scan_state = ScanStateHandle::initiating();
  // The limit turns a scan that never ends into a failed check on finished instead of a hang.
  for (; run.steps < 100000;) {
    auto step = co_await route_cluster_scan(handle, args);
    // Counted before the result is looked at, so a step that fails is included.
    ++run.steps;
    if (!step) {
      run.error = std::move(step.error());
      co_return run;
    }
    // Runs before the status is checked, because the finishing step can carry keys too. A key of
    // another reply type is left out, and the callers then see it as missing.
    for (const RespValue& k : step->keys) {
      if (const auto* b = k.get_if<BulkString>()) run.keys.insert(b->bytes);
    }
    if (step->next.status == ScanStatus::Finished) {
      run.finished = true;
      co_return run;
    }
    // The returned handle holds the scan's whole progress (node, cursor, slots done, epoch), so
    // the next step must get exactly this one. Going on with an older handle would repeat a page.
    args.scan_state = std::move(step->next);
    // Called directly, not as a coroutine: the scan has no request under way while it runs, so a
    // change it makes to the cluster falls cleanly between two steps.
    if (between) between(run.steps);
  }
  co_return run;
}

// SCAN may return a key more than once, so the tests compare sets; the raw number of keys returned
// proves nothing.
std::set<std::string> distinct(const std::multiset<std::string>& keys) { return {keys.begin(), keys.end()}; }

// Returns the names, not a number, so that a failed comparison prints which keys were lost. Keys
// in `got` beyond the expected ones are not noticed here.
std::string missing_from(const std::set<std::string>& got, int count) {
  std::string missing;
  for (int i = 0; i < count; ++i)
    if (!got.contains(key_name(i))) missing += key_name(i) + " ";
  return missing;
}

TEST(ClusterScanServer, EveryKeyAtLeastOnceAndTheFiltersApply) {
  RedisCluster cluster;
  constexpr int KEYS = 10000;
  run_test(
      [&]() -> asio::awaitable<void> {
        auto client = co_await start_test_client(node_infos(cluster), test_params(1000ms));
        CO_ASSERT(client, fmt_error(client.error()));
        co_await write_keys(client->handle, KEYS);
        // A second type for the type filter to pick out. The names fall outside key_name's prefix,
        // so missing_from passes over them and only the size check below counts them.
        for (int i = 0; i < 20; ++i) {
          auto r = co_await send(client->handle, args_of("HSET", "scan:hash:" + std::to_string(i), "f", "v"));
          EXPECT_TRUE(r) << text_of(r);
        }

        ClusterScanArgs all;
        all.count = 500;
        auto run = co_await scan_all(client->handle, all);
        CO_ASSERT(!run.error, fmt_error(*run.error));
        EXPECT_TRUE(run.finished);
        const auto got = distinct(run.keys);
        // Together with the next check this is exact: no plain key is missing and the total is
        // 10020, which leaves room for just the 20 hashes.
        EXPECT_EQ(got.size(), size_t{KEYS + 20});
        EXPECT_EQ(missing_from(got, KEYS), "");
        // Three shards of about 3300 keys, 500 a step: more than one step per node.
        EXPECT_GT(run.steps, 6u);

        ClusterScanArgs matching;
        // No count is given, so the server's default page applies. Many pages match nothing while
        // the cursor still moves on, which is why scan_all goes by the status and not by whether
        // keys came back.
        matching.match_pattern = "scan:key:99*";
        auto matched = co_await scan_all(client->handle, matching);
        CO_ASSERT(!matched.error, fmt_error(*matched.error));
        std::set<std::string> expected;
        // Gives 1 + 10 + 100 = 111 names, found by prefix without using the server's pattern
        // matching.
        for (int i = 0; i < KEYS; ++i)
          if (key_name(i).starts_with("scan:key:99")) expected.insert(key_name(i));
        EXPECT_EQ(distinct(matched.keys), expected);

        ClusterScanArgs hashes;
        hashes.object_type = ScanObjectType::Hash;
        hashes.count = 1000;
        auto typed = co_await scan_all(client->handle, hashes);
        CO_ASSERT(!typed.error, fmt_error(*typed.error));
        std::set<std::string> hash_keys;
        for (int i = 0; i < 20; ++i) hash_keys.insert("scan:hash:" + std::to_string(i));
        EXPECT_EQ(distinct(typed.keys), hash_keys);

        // A COUNT of 10 makes many more steps over the same keys.
        ClusterScanArgs small = all;
        small.count = 10;
        auto slow = co_await scan_all(client->handle, small);
        CO_ASSERT(!slow.error, fmt_error(*slow.error));
        EXPECT_EQ(distinct(slow.keys).size(), size_t{KEYS + 20});
        // Pages of 10 instead of 500 would give about 50 times the steps. COUNT is only a hint to
        // the server, so the check asks for a factor of 10.
        EXPECT_GT(slow.steps, run.steps * 10);

        // A handle naming a node the cluster does not have: the step restarts on the owner of
        // the first slot not yet done, at cursor 0, and returns that node's keys.
        ClusterScanArgs stale = all;
        stale.scan_state = ScanStateHandle::of(continue_node_scan(node_scan_state("127.0.0.1:1", {}, 0), 12345));
        auto restarted = co_await route_cluster_scan(client->handle, stale);
        CO_ASSERT(restarted, fmt_error(restarted.error()));
        // A finished handle has no state, so this has to hold before the address is read. It does,
        // since one page of about 500 keys cannot use up a shard of some 3300.
        CO_ASSERT(restarted->next.state, "the scan goes on");
        EXPECT_EQ(restarted->next.state->address, address_of(cluster.primary_for_slot(0)));
        EXPECT_FALSE(restarted->keys.empty());
        const auto owned = cluster.slot_ranges(cluster.primary_for_slot(0));
        // The slot is worked out again from each key's name, so a page read from any other node
        // would show up here.
        for (const RespValue& k : restarted->keys) {
          const uint16_t slot = key_hash_slot(k.get_if<BulkString>()->bytes);
          EXPECT_TRUE(
              std::any_of(owned.begin(), owned.end(), [&](auto r) { return slot >= r.first && slot <= r.last; }))
              << "slot " << slot << " is another node's";
        }
      }(),
      std::chrono::seconds(120));
}

// Moves the slots [first, last] with their keys (among key_name(0..count)) from `from` to `to`,
// then makes every primary name `to` as their owner.
void move_slots(RedisCluster& cluster, uint16_t first, uint16_t last, RedisServer& from, RedisServer& to, int count) {
  std::map<uint16_t, std::vector<std::string>> keys_by_slot;
  for (int i = 0; i < count; ++i) {
    const uint16_t slot = key_hash_slot(key_name(i));
    if (slot >= first && slot <= last) keys_by_slot[slot].push_back(key_name(i));
  }
  // SETSLOT identifies nodes by id, not by address.
  const std::string to_id = cluster.node_id(to);
  const std::string from_id = cluster.node_id(from);
  const std::vector<RedisServer*> primaries = cluster.primaries();
  for (uint32_t s = first; s <= last; ++s) {
    const std::string n = std::to_string(s);
    // The target is set to importing before the source is set to migrating: from then on the
    // source redirects requests for keys it no longer has, and the target must be ready to take
    // them.
    cluster.command(to, {"CLUSTER", "SETSLOT", n, "IMPORTING", from_id});
    cluster.command(from, {"CLUSTER", "SETSLOT", n, "MIGRATING", to_id});
    auto it = keys_by_slot.find(static_cast<uint16_t>(s));
    if (it != keys_by_slot.end()) {
      // One command carries all the listed keys of the slot. They have to be gone before the
      // source is told of the new owner below, as a node refuses to give away a slot it still
      // holds keys for.
      std::vector<std::string> migrate{"MIGRATE", to.host(), std::to_string(to.port()), "", "0", "5000", "KEYS"};
      migrate.insert(migrate.end(), it->second.begin(), it->second.end());
      cluster.command(from, migrate);
    }
    // The new owner comes first, so that a node already claims the slot when the source lets go of
    // it. The other primaries, the source among them, are then told directly and the test need not
    // wait for gossip.
    cluster.command(to, {"CLUSTER", "SETSLOT", n, "NODE", to_id});
    for (auto* p : primaries)
      if (p != &to) cluster.command(*p, {"CLUSTER", "SETSLOT", n, "NODE", to_id});
  }
}

TEST(ClusterScanServer, SlotsMovedBetweenStepsLoseNoKey) {
  RedisCluster cluster;
  constexpr int KEYS = 3000;
  run_test(
      [&]() -> asio::awaitable<void> {
        auto client = co_await start_test_client(node_infos(cluster), test_params(1000ms));
        CO_ASSERT(client, fmt_error(client.error()));
        co_await write_keys(client->handle, KEYS);
        // The scan begins at the owner of slot 0. After its first step, part of that node's slots
        // and part of the last shard's go to the middle shard. The first node's epoch stays, so
        // only a current map keeps the slots it lost from being marked done when it finishes.
        RedisServer& first_owner = cluster.primary_for_slot(0);
        RedisServer& last_owner = cluster.primary_for_slot(16383);
        // Stays null unless some primary is neither of the two; the check after the loop stops the
        // test then.
        RedisServer* other = nullptr;
        for (auto* p : cluster.primaries())
          if (p != &first_owner && p != &last_owner) other = p;
        CO_ASSERT(other, "three shards");
        // Both ranges are copied before the scan, because the moves change which slots these nodes
        // own.
        const auto first_range = cluster.slot_ranges(first_owner).front();
        const auto last_range = cluster.slot_ranges(last_owner).back();
        bool moved = false;
        ClusterScanArgs args;
        // Some 1000 keys a shard at 50 a page is about 20 steps, so the first node is still in the
        // middle of its scan when step 1 returns.
        args.count = 50;
        auto run = co_await scan_all(client->handle, args, [&](size_t step) {
          // Moves once only. The scan then goes on with a cursor that was issued before the move.
          if (step != 1) return;
          move_slots(cluster, first_range.first, static_cast<uint16_t>(first_range.first + 1500), first_owner, *other,
                     KEYS);
          move_slots(cluster, static_cast<uint16_t>(last_range.last - 1500), last_range.last, last_owner, *other, KEYS);
          moved = true;
        });
        CO_ASSERT(!run.error, fmt_error(*run.error));
        // scan_all does not call the callback after a finishing step, so a scan done in one step
        // would otherwise pass without having tested any move.
        EXPECT_TRUE(moved) << "the first step did not finish the scan";
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(missing_from(distinct(run.keys), KEYS), "");
      }(),
      std::chrono::seconds(120));
}

TEST(ClusterScanServer, UncoveredSlotsFailTheScanOrAreSkipped) {
  RedisCluster cluster;
  constexpr int KEYS = 2000;
  constexpr uint16_t FIRST = 7000;
  constexpr uint16_t LAST = 7999;
  {
    // Written before the slots go; the client below learns the map without them.
    run_test([&]() -> asio::awaitable<void> {
      auto client = co_await start_test_client(node_infos(cluster), test_params(1000ms));
      CO_ASSERT(client, fmt_error(client.error()));
      co_await write_keys(client->handle, KEYS);
    }());
  }
  // DELSLOTSRANGE changes only the view of the node that receives it, so each node is told,
  // replicas included. A client then finds the same gap whichever node it asks for the map.
  for (auto* n : cluster.nodes())
    cluster.command(*n, {"CLUSTER", "DELSLOTSRANGE", std::to_string(FIRST), std::to_string(LAST)});
  run_test([&]() -> asio::awaitable<void> {
    auto client = co_await start_test_client(node_infos(cluster), test_params(1000ms));
    CO_ASSERT(client, fmt_error(client.error()));
    ClusterScanArgs strict;
    strict.count = 1000;
    auto refused = co_await scan_all(client->handle, strict);
    CO_ASSERT(refused.error, "the scan went over uncovered slots");
    EXPECT_EQ(refused.error->kind(), RespErrorKind::NotAllSlotsCovered);
    // Compared to the byte, with its line breaks, runs of spaces and trailing space. The length
    // check below guards this literal itself against a slip where the pieces join.
    const std::string text =
        "Could not find an address covering a slot, SCAN operation cannot continue \n \n                    "
        "If you want to continue scanning even if some slots are not covered, set allow_non_covered_slots to true "
        "\n \n                    Note that this may lead to incomplete scanning, and the SCAN operation lose its all "
        "guarantees ";
    EXPECT_EQ(text.size(), 320u);
    EXPECT_EQ(refused.error->description(), text);

    ClusterScanArgs lenient = strict;
    lenient.allow_non_covered_slots = true;
    auto run = co_await scan_all(client->handle, lenient);
    CO_ASSERT(!run.error, fmt_error(*run.error));
    EXPECT_TRUE(run.finished);
    const auto got = distinct(run.keys);
    std::string missing;
    for (int i = 0; i < KEYS; ++i) {
      const uint16_t slot = key_hash_slot(key_name(i));
      // Keys in slots 7000 to 7999 are left out of the check altogether: the scan may return them
      // or not.
      if ((slot < FIRST || slot > LAST) && !got.contains(key_name(i))) missing += key_name(i) + " ";
    }
    EXPECT_EQ(missing, "");
  }());
}

TEST(ClusterScanServer, DeadShardFailsTheStepAfterBoundedRecoveries) {
  test_support::ClusterOptions options;
  // Failure detection waits for this timeout. At 1 s it fits well within the 10 s (100 tries of
  // 100 ms) that the loop below allows.
  options.node_timeout = 1000ms;
  RedisCluster cluster(options);
  RedisServer& primary = cluster.primary_for_slot(0);
  const std::string dead = address_of(primary);
  // The replicas have to die with their primary, or one of them could be promoted and the step
  // would succeed there.
  std::vector<RedisServer*> replicas = cluster.replicas_of(primary);
  RedisServer& survivor = cluster.primary_for_slot(16383);
  const auto survivor_ranges = cluster.slot_ranges(survivor);
  RedisServer& watcher = *cluster.replicas_of(survivor).at(0);
  run_test(
      [&]() -> asio::awaitable<void> {
        ClusterParams params = test_params(1000ms);
        // Short waits between retries, so that the bounded recoveries end well before the 20 s
        // limit checked below.
        params.retry_params.min_wait_ms = 20;
        params.retry_params.max_wait_ms = 100;
        auto client = co_await start_test_client(node_infos(cluster), params);
        CO_ASSERT(client, fmt_error(client.error()));
        primary.kill_hard();
        for (auto* r : replicas) r->kill_hard();
        // Marked failed by the others: the cluster is down, and no replica takes over.
        bool failed = false;
        for (int i = 0; i < 100 && !failed; ++i) {
          co_await pause_for(100ms);
          failed = cluster.command(watcher, {"CLUSTER", "INFO"}).find("cluster_state:fail") != std::string::npos;
        }
        CO_ASSERT(failed, "the shard was not marked failed");
        // Slot 0 must still lead to the dead address. Were it unassigned, the step would fail with
        // NotAllSlotsCovered and not for want of a connection.
        EXPECT_NE(cluster.command(watcher, {"CLUSTER", "SLOTS"}).find(std::to_string(primary.port())),
                  std::string::npos)
            << "CLUSTER SLOTS still names the dead primary";

        const auto started = std::chrono::steady_clock::now();
        // Default arguments begin a new scan at slot 0, which belongs to the dead shard.
        auto step = co_await route_cluster_scan(client->handle, ClusterScanArgs{});
        const auto took = std::chrono::steady_clock::now() - started;
        CO_ASSERT(!step, "a step on a dead shard succeeded");
        EXPECT_EQ(step.error().kind(), RespErrorKind::ConnectionNotFoundForRoute) << fmt_error(step.error());
        EXPECT_EQ(step.error().description(), "Cluster scan failed. No connection available for address: ");
        EXPECT_EQ(step.error().detail(), dead);
        EXPECT_LT(took, 20s) << "the recoveries are bounded";

        // Another shard's step still works from a handle that names it.
        ScannedSlots done{};
        done.fill(~uint64_t{0});
        // Reopens just the survivor's slots in a bitmap that is otherwise all done. Slot s is bit
        // s % 64 of word s / 64, so slot 16383 is bit 63 of word 255.
        for (const auto& range : survivor_ranges)
          for (uint32_t s = range.first; s <= range.last; ++s) done[s / 64] &= ~(uint64_t{1} << (s % 64));
        // With the node's own epoch: once its scan ends, its slots are the last ones marked.
        const std::string info = cluster.command(survivor, {"CLUSTER", "INFO"});
        const size_t at = info.find("cluster_my_epoch:") + std::string_view("cluster_my_epoch:").size();
        const uint64_t epoch = std::stoull(info.substr(at, info.find('\r', at) - at));
        ClusterScanArgs elsewhere;
        elsewhere.scan_state = ScanStateHandle::of(node_scan_state(address_of(survivor), done, epoch));
        auto other = co_await route_cluster_scan(client->handle, elsewhere);
        CO_ASSERT(other, fmt_error(other.error()));
        // This test writes no keys, so a single SCAN already returns cursor 0. The same step then
        // marks the survivor's slots, and nothing is left open.
        EXPECT_EQ(other->next.status, ScanStatus::Finished);
      }(),
      std::chrono::seconds(120));
}

}  // namespace
