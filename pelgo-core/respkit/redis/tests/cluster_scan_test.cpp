// The cluster scan's plain rules: reply values as numbers, the SCAN and CLUSTER INFO commands
// and replies, the slot bitmap, the choice of the next node over the slot map, and a whole scan
// walked through those rules against a model cluster whose slots move between steps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cluster_test_util.hpp"
#include "cluster_topology.hpp"
#include "commands/cluster_scan.hpp"

namespace {

using namespace redis;
using cluster_test::arr;
using cluster_test::bulk;
using cluster_test::num;
using K = RespErrorKind;

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

std::string error_text(const RespError& e) { return fmt_error(e); }

// Reads arguments by index until cmd_arg_at has none to give, which is the loop's only way out. An
// empty argument is still an argument and does not end it.
std::vector<std::string> args_of(const Cmd& cmd) {
  std::vector<std::string> out;
  for (size_t i = 0;; ++i) {
    auto a = cmd_arg_at(cmd, i);
    if (!a) return out;
    out.emplace_back(*a);
  }
}

// Puts one attribute pair around a value; the parsers under test have to look through it to the
// data inside.
RespValue attr(RespValue data) { return RespValue(Attribute{std::move(data), {{bulk("ttl"), num(1)}}}); }

TEST(ClusterScanValues, RepliesAsUnsignedNumbers) {
  struct Case {
    const char* what;
    RespValue value;
    std::optional<uint64_t> number;  // none: TypeError
    std::string detail = "";         // of the error, when it has one
  };
  // Strings are strict and doubles are lenient: 2^64 as text is an error, while as a double it is
  // held at the largest value. Doubles also lose their fraction (3.99 gives 3), and negative ones
  // and NaN give 0. An integer keeps its bits, so -1 becomes 2^64 - 1. Cases without a detail
  // check just the kind and the description.
  const Case cases[] = {
      {"int", num(42), 42},
      {"negative int keeps its bits", num(-1), U64_MAX},
      {"bulk digits", bulk("17"), 17},
      {"bulk with plus", bulk("+17"), 17},
      {"largest", bulk("18446744073709551615"), U64_MAX},
      {"simple", RespValue::simple("0"), 0},
      {"attribute", attr(bulk("9")), 9},
      {"overflow", bulk("18446744073709551616"), std::nullopt,
       "\"Could not convert from string.\" (response was bulk-string('\"18446744073709551616\"'))"},
      {"minus", bulk("-1"), std::nullopt},
      {"empty", bulk(""), std::nullopt},
      {"lone plus", RespValue::simple("+"), std::nullopt},
      {"trailing junk", RespValue::simple("12a"), std::nullopt},
      {"blank", bulk(" 1"), std::nullopt},
      {"double truncated", RespValue::dbl(3.99), 3},
      {"double above the range", RespValue::dbl(1e30), U64_MAX},
      {"double 2^64", RespValue::dbl(18446744073709551616.0), U64_MAX},
      {"infinity", RespValue::dbl(std::numeric_limits<double>::infinity()), U64_MAX},
      {"negative double", RespValue::dbl(-3), 0},
      {"NaN", RespValue::dbl(std::nan("")), 0},
      {"nil", RespValue(Nil{}), std::nullopt, "\"Response type not convertible to numeric.\" (response was nil)"},
      {"array", arr({num(1)}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = convert_scan_reply_value(c.value);
    if (c.number) {
      ASSERT_TRUE(got) << error_text(got.error());
      EXPECT_EQ(*got, *c.number);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), K::TypeError);
    EXPECT_EQ(got.error().description(), "Response was of incompatible type");
    if (!c.detail.empty()) {
      EXPECT_EQ(got.error().detail(), c.detail);
    }
  }
  // Byte 0xff cannot occur in UTF-8, so the text is refused before it is read as a number. The
  // error text differs from the one the loop expects, hence a check of its own.
  auto invalid = convert_scan_reply_value(bulk("\xff"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(error_text(invalid.error()), "Invalid UTF-8- TypeError");
}

TEST(ClusterScanCommand, OptionsOnlyWhenGivenAndInOrder) {
  // The two ends of the cursor's range. The address says where the command goes and must not show
  // up among its arguments.
  ScanState at{"a:1", 0};
  ScanState deep{"a:1", U64_MAX};
  struct Case {
    const ScanState* state;
    ClusterScanArgs args;
    std::vector<std::string> sent;
  };
  auto args = [](std::optional<std::string> pattern, std::optional<uint32_t> count,
                 std::optional<ScanObjectType> type) {
    ClusterScanArgs a;
    a.match_pattern = std::move(pattern);
    a.count = count;
    a.object_type = type;
    return a;
  };
  const auto none = std::nullopt;
  // The length is spelled out because the literal has a zero byte inside; without it the string
  // would end after "k".
  const std::string binary("k\0\xff*", 4);
  // Whether an option is sent depends on its being set, not on its value: an empty pattern and a
  // count of 0 both go out. The last case fixes the order as MATCH, COUNT, TYPE, with the largest
  // 32-bit count printed in full.
  const Case cases[] = {
      {&at, {}, {"SCAN", "0"}},
      {&deep, {}, {"SCAN", "18446744073709551615"}},
      {&at, args(binary, none, none), {"SCAN", "0", "MATCH", binary}},
      {&at, args("", none, none), {"SCAN", "0", "MATCH", ""}},
      {&at, args(none, 0, none), {"SCAN", "0", "COUNT", "0"}},
      {&at, args(none, none, ScanObjectType::Stream), {"SCAN", "0", "TYPE", "Stream"}},
      {&deep,
       args("user:*", 4294967295u, ScanObjectType::ZSet),
       {"SCAN", "18446744073709551615", "MATCH", "user:*", "COUNT", "4294967295", "TYPE", "ZSet"}},
  };
  for (const auto& c : cases) EXPECT_EQ(args_of(cluster_scan_command(*c.state, c.args)), c.sent);

  const std::pair<ScanObjectType, std::string> words[] = {
      {ScanObjectType::String, "String"}, {ScanObjectType::List, "List"}, {ScanObjectType::Set, "Set"},
      {ScanObjectType::ZSet, "ZSet"},     {ScanObjectType::Hash, "Hash"}, {ScanObjectType::Stream, "Stream"},
  };
  // These words go out as the TYPE argument, as the Stream and ZSet cases above show, so their
  // spelling is part of the command.
  for (const auto& [type, word] : words) EXPECT_EQ(fmt_scan_object_type(type), word);
  EXPECT_EQ(args_of(cluster_info_command()), (std::vector<std::string>{"CLUSTER", "INFO"}));
}

TEST(ClusterScanReply, CursorAndKeys) {
  struct Case {
    const char* what;
    RespValue reply;
    uint64_t cursor;
    std::vector<std::string> keys;
  };
  // The cursor may be a string or an integer, and nil stands for no keys. A map counts as its keys
  // and values in a row, so one pair makes the two elements needed: the key is read as the cursor
  // and the value as the keys.
  const Case cases[] = {
      {"array", arr({bulk("1234"), arr({bulk("a"), bulk("b")})}), 1234, {"a", "b"}},
      {"last page", arr({bulk("0"), arr({})}), 0, {}},
      {"nil keys", arr({bulk("7"), RespValue(Nil{})}), 7, {}},
      {"set of keys", arr({num(5), RespValue(Set{{bulk("s")}})}), 5, {"s"}},
      {"through an attribute", attr(arr({bulk("3"), arr({bulk("x")})})), 3, {"x"}},
      {"a map of one pair", RespValue(Map{{{bulk("9"), arr({bulk("m")})}}}), 9, {"m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = parse_scan_reply(c.reply);
    ASSERT_TRUE(got) << error_text(got.error());
    EXPECT_EQ(got->cursor, c.cursor);
    std::vector<std::string> keys;
    // std::get throws if a key came back as anything but a bulk string, which also fails the test.
    for (const auto& k : got->keys) keys.push_back(std::get<BulkString>(k.v).bytes);
    EXPECT_EQ(keys, c.keys);
  }
}

TEST(ClusterScanReply, OtherShapesAreTypeErrors) {
  struct Case {
    RespValue reply;
    std::string detail;
  };
  // One element, three, and an empty map are all the wrong size, and the detail then quotes the
  // whole reply. With two elements it quotes just the part that did not convert: the cursor "x",
  // or the 3 in place of the keys.
  const Case cases[] = {
      {arr({bulk("0")}), "\"Array response of wrong dimension\" (response was array([bulk-string('\"0\"')]))"},
      {arr({bulk("0"), arr({}), arr({})}),
       "\"Array response of wrong dimension\" (response was array([bulk-string('\"0\"'), array([]), array([])]))"},
      {RespValue(Map{}), "\"Array response of wrong dimension\" (response was map([]))"},
      {num(0), "\"Not a Array response\" (response was int(0))"},
      {arr({bulk("x"), arr({})}), "\"Could not convert from string.\" (response was bulk-string('\"x\"'))"},
      {arr({bulk("0"), num(3)}), "\"Response type not vector compatible.\" (response was int(3))"},
  };
  for (const auto& c : cases) {
    auto got = parse_scan_reply(c.reply);
    ASSERT_FALSE(got) << fmt_value(c.reply);
    EXPECT_EQ(got.error().kind(), K::TypeError);
    EXPECT_EQ(got.error().detail(), c.detail);
  }
}

TEST(ClusterScanEpoch, ReadFromClusterInfo) {
  // The current epoch, 9, comes before the node's own, 6, so a search for "epoch:" alone would
  // return the wrong number.
  const std::string info =
      "cluster_state:ok\r\ncluster_current_epoch:9\r\ncluster_my_epoch:6\r\ncluster_stats_messages_sent:1\r\n";
  struct Case {
    RespValue reply;
    std::optional<uint64_t> epoch;
    std::string error = "";
  };
  // A line may end in a bare line feed, and 0 is a valid epoch. The two errors keep two cases
  // apart: text in which no epoch can be read, and a reply that is not text at all.
  const Case cases[] = {
      {bulk(info), 6},
      {RespValue(VerbatimString{{VerbatimFormatKind::Text, {}}, "cluster_my_epoch:0\n"}), 0},
      {bulk("cluster_state:ok\r\n"), std::nullopt, "Failed to get epoch from cluster info- ResponseError"},
      {bulk("cluster_my_epoch:soon\r\n"), std::nullopt, "Failed to get epoch from cluster info- ResponseError"},
      {RespValue(Nil{}), std::nullopt, "Failed to parse cluster info- ResponseError"},
      {arr({bulk(info)}), std::nullopt, "Failed to parse cluster info- ResponseError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt_value(c.reply));
    auto got = epoch_from_cluster_info(c.reply);
    if (c.epoch) {
      ASSERT_TRUE(got) << error_text(got.error());
      EXPECT_EQ(*got, *c.epoch);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(error_text(got.error()), c.error);
    }
  }
  // The same text as for a nil reply above.
  EXPECT_EQ(error_text(cluster_info_unavailable_error()), "Failed to parse cluster info- ResponseError");
}

TEST(ClusterScanErrors, TextsAndWhatIsRecoveredFrom) {
  const std::string covered = fmt_error(not_all_slots_covered_error());
  const std::string description(not_all_slots_covered_error().description());
  EXPECT_EQ(description.size(), 320u);
  // The long text is checked in pieces: the first 77 characters, the 20 spaces that indent the
  // next sentence, and the end with its trailing space. The size check above covers what lies
  // between.
  EXPECT_EQ(description.substr(0, 77),
            "Could not find an address covering a slot, SCAN operation cannot continue \n \n");
  EXPECT_EQ(description.substr(77, 21), std::string(20, ' ') + "I");
  EXPECT_EQ(description.substr(description.size() - 11), "guarantees ");
  EXPECT_EQ(covered, description + "- NotAllSlotsCovered");

  EXPECT_EQ(fmt_error(scan_no_connection_error("10.0.0.1:7000")),
            "Cluster scan failed. No connection available for address:  - ConnectionNotFoundForRoute: 10.0.0.1:7000");

  // The complete list of kinds a scan step recovers from. The loop below runs through all kinds by
  // number, so a kind added later counts as not recoverable until it is listed here.
  std::set<K> recovered = {K::ClusterDown, K::IoError, K::FatalSendError, K::AllConnectionsUnavailable,
                           K::ConnectionNotFoundForRoute};
  for (int i = 0; i < RESP_ERROR_KIND_COUNT; ++i) {
    auto kind = static_cast<K>(i);
    SCOPED_TRACE(error_kind_name(kind));
    EXPECT_EQ(is_recoverable_scan_error(RespError::described(kind, "x")), recovered.contains(kind));
    // The same kind with a detail, which must not change the answer.
    EXPECT_EQ(is_recoverable_scan_error(RespError::with_detail(kind, "x", "d")), recovered.contains(kind));
  }
  EXPECT_TRUE(is_recoverable_scan_error(RespError::io(std::make_error_code(std::errc::connection_reset))));
  EXPECT_TRUE(is_recoverable_scan_error(RespError::io(std::make_error_code(std::errc::broken_pipe), "gone")));
  // An extension error whose code merely begins with CLUSTERDOWN is not taken for the real one.
  EXPECT_FALSE(is_recoverable_scan_error(RespError::extension("CLUSTERDOWNISH", "no")));
}

// ---- the bitmap ----

uint32_t first_unscanned_by_model(const ScannedSlots& slots) {
  // Asks slot by slot and knows nothing of the 64-bit words, so it can serve as a check on the
  // faster search.
  for (uint32_t s = 0; s < SLOT_COUNT; ++s)
    if (!slot_is_scanned(slots, static_cast<uint16_t>(s))) return s;
  return SCAN_ALL_SLOTS_DONE;
}

TEST(ScannedSlotsBitmap, FirstUnscannedSlotAgreesWithAModel) {
  // Starts with every bit set and clears the open slots: slot 300 is bit 44 of word 4. It writes
  // the words directly instead of going through the functions under test.
  auto all_but = [](std::vector<uint16_t> open) {
    ScannedSlots s;
    s.fill(~uint64_t{0});
    for (uint16_t slot : open) s[slot / 64] &= ~(uint64_t{1} << (slot % 64));
    return s;
  };
  // The open slots sit on word edges, where a search by words is most likely to slip: 63 and 64,
  // 255 and 256, and the first and last bits of the last word, 16320 and 16383. The first two maps
  // are wholly open and wholly done.
  std::vector<ScannedSlots> maps = {
      ScannedSlots{}, all_but({}),    all_but({0}),        all_but({63}),    all_but({64}),
      all_but({255}), all_but({256}), all_but({257, 300}), all_but({16383}), all_but({16320, 16383})};
  // A fixed seed, so a failure comes back with the same maps on each run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    // Long done prefixes with one to three open slots after them, as a scan leaves them.
    std::vector<uint16_t> open;
    // The count is drawn once, in the loop's init, and lies between 1 and 3. Draws may repeat a
    // slot, which leaves fewer open.
    for (int n = 0, count = 1 + static_cast<int>(rng() % 3); n < count; ++n)
      open.push_back(static_cast<uint16_t>(rng() % SLOT_COUNT));
    maps.push_back(all_but(open));
  }
  for (const auto& slots : maps) EXPECT_EQ(first_unscanned_slot(slots), first_unscanned_by_model(slots));

  ScannedSlots s{};
  mark_slot_scanned(s, 0);
  mark_slot_scanned(s, 16383);
  mark_slot_scanned(s, 16384);  // not a slot: ignored
  EXPECT_TRUE(slot_is_scanned(s, 0));
  EXPECT_TRUE(slot_is_scanned(s, 16383));
  EXPECT_FALSE(slot_is_scanned(s, 1));
  // Slot 16384 would be in word 256, one past the word that holds the last slot, so the range has
  // to be checked before the array is read.
  EXPECT_FALSE(slot_is_scanned(s, 16384));
  EXPECT_EQ(first_unscanned_slot(s), 1u);
}

// ---- choosing the node ----

SlotMap map_of(std::vector<Slot> slots, ReadFromKind read = ReadFromKind::Primary) {
  return build_slot_map(std::move(slots), ReadFrom{read, {}});
}

// Marks slots 0 to slot - 1, the state a scan is in when it reaches `slot`. With SLOT_COUNT
// everything is done.
ScannedSlots done_below(uint32_t slot) {
  ScannedSlots s{};
  for (uint32_t i = 0; i < slot; ++i) mark_slot_scanned(s, static_cast<uint16_t>(i));
  return s;
}

// The list is in ascending order, so the expected lists it is compared with have to be built that
// way too.
std::vector<uint16_t> scanned_list(const ScannedSlots& s) {
  std::vector<uint16_t> out;
  for (uint32_t i = 0; i < SLOT_COUNT; ++i)
    if (slot_is_scanned(s, static_cast<uint16_t>(i))) out.push_back(static_cast<uint16_t>(i));
  return out;
}

TEST(ClusterScanNodes, TheNodeOfTheFirstSlotNotYetDone) {
  // Slots 100..199 and 16000..16383 are served by nobody.
  const std::vector<Slot> gapped = {{0, 99, "a:1", {"a:2"}}, {200, 15999, "b:1", {"b:2", "b:3"}}};
  struct Case {
    const char* what;
    ScannedSlots scanned;
    bool allow;
    std::optional<std::string> address;  // "error" for NotAllSlotsCovered
    uint32_t first_open_after;           // first slot not done in the result
  };
  // With slots 0 to 99 done, slot 100 comes next and nobody serves it. If that is allowed, 100 to
  // 199 are marked and slot 200 leads to b:1. From 16000 on the skipping reaches the end, and no
  // address means the scan is over.
  const Case cases[] = {
      {"a new scan", ScannedSlots{}, false, "a:1", 0},
      {"in the gap, not allowed", done_below(100), false, "error", 0},
      {"in the gap, allowed: skipped", done_below(100), true, "b:1", 200},
      {"after the last covered slot", done_below(16000), true, std::nullopt, SCAN_ALL_SLOTS_DONE},
      {"after the last covered slot, not allowed", done_below(16000), false, "error", 0},
      {"everything done", done_below(SLOT_COUNT), false, std::nullopt, SCAN_ALL_SLOTS_DONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new map for each case, since choosing a node can change what the next call returns, as the
    // replica test below shows.
    SlotMap map = map_of(gapped);
    auto next = next_scan_node(map, c.scanned, c.allow);
    if (c.address == "error") {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().kind(), K::NotAllSlotsCovered);
      continue;
    }
    ASSERT_TRUE(next) << error_text(next.error());
    EXPECT_EQ(next->address, c.address);
    EXPECT_EQ(first_unscanned_slot(next->scanned_slots), c.first_open_after);
    // Only uncovered slots are added; covered ones stay for their node.
    for (uint16_t s : scanned_list(next->scanned_slots))
      EXPECT_TRUE(slot_is_scanned(c.scanned, s) || (s >= 100 && s < 200) || s >= 16000) << s;
  }

  // Nothing covered at all: finished at once, never an endless walk.
  SlotMap empty = map_of({});
  // Each slot is uncovered, so all are skipped and no node is left. Without permission the same
  // map is an error at slot 0.
  auto none = next_scan_node(empty, ScannedSlots{}, true);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->address, std::nullopt);
  EXPECT_FALSE(next_scan_node(empty, ScannedSlots{}, false));
}

TEST(ClusterScanNodes, ReplicasInTurnUnderPreferReplica) {
  SlotMap map = map_of({{0, 16383, "a:1", {"a:2", "a:3"}}}, ReadFromKind::PreferReplica);
  std::vector<std::string> seen;
  // The turn is kept in the map and not in the bitmap, so the three calls have to share one map.
  // The third wraps round to a:2, and the primary is not chosen.
  for (int i = 0; i < 3; ++i) seen.push_back(*next_scan_node(map, ScannedSlots{}, false)->address);
  EXPECT_EQ(seen, (std::vector<std::string>{"a:2", "a:3", "a:2"}));
}

TEST(ClusterScanNodes, AFinishedNodeMarksItsSlotsOnlyWhenItsEpochHeld) {
  // Shard a serves two ranges apart; b sits between them.
  const std::vector<Slot> slots = {
      {0, 99, "a:1", {"a:2"}}, {100, 199, "b:1", {}}, {200, 299, "a:1", {"a:2"}}, {300, 16383, "c:1", {}}};
  SlotMap map = map_of(slots);
  struct Case {
    const char* what;
    std::string address;
    uint64_t epoch_now;
    std::optional<std::string> next;
    std::vector<std::pair<uint16_t, uint16_t>> done;  // inclusive ranges marked afterwards
  };
  // The state was recorded at epoch 4. If that still holds, both of shard a's ranges are marked
  // and slot 100 leads to b:1. At epoch 5 the node may have taken slots over while it was scanned,
  // so nothing is marked and slot 0 leads back to a:1. An address missing from the map has no
  // slots to mark either.
  const Case cases[] = {
      {"primary, epoch held", "a:1", 4, "b:1", {{0, 99}, {200, 299}}},
      {"replica, epoch held: its shard's slots", "a:2", 4, "b:1", {{0, 99}, {200, 299}}},
      {"epoch changed: scanned again", "a:1", 5, "a:1", {}},
      {"a node the map no longer knows", "z:1", 4, "a:1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The last argument is the epoch noted when the node's scan began; the call below compares it
    // with epoch_now.
    ScanState done = node_scan_state(c.address, ScannedSlots{}, 4);
    auto next = next_scan_node_after(map, done, c.epoch_now, false);
    ASSERT_TRUE(next) << error_text(next.error());
    EXPECT_EQ(next->address, c.next);
    std::vector<uint16_t> expected;
    for (auto [first, last] : c.done)
      for (uint32_t s = first; s <= last; ++s) expected.push_back(static_cast<uint16_t>(s));
    EXPECT_EQ(scanned_list(next->scanned_slots), expected);
  }

  // The last node done: nothing left.
  ScanState last = node_scan_state("c:1", done_below(300), 0);
  // Slots 0 to 299 were done before, and c:1 adds 300 to 16383, so no address is left to go to.
  auto finished = next_scan_node_after(map, last, 0, false);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->address, std::nullopt);
}

TEST(ClusterScanHandles, WhatAStepContinuesFrom) {
  // Going on with a node changes just the cursor. The epoch has to stay the one noted at the
  // node's first page, or a change during the scan could not be seen at its end.
  ScanState mid = continue_node_scan(node_scan_state("a:1", done_below(10), 3), 77);
  EXPECT_EQ(mid.address, "a:1");
  EXPECT_EQ(mid.cursor, 77u);
  EXPECT_EQ(mid.epoch, 3u);
  EXPECT_EQ(mid.status, ScanStatus::InProgress);
  EXPECT_EQ(first_unscanned_slot(mid.scanned_slots), 10u);

  ScanStateHandle in_progress = ScanStateHandle::of(mid);
  EXPECT_EQ(in_progress.status, ScanStatus::InProgress);
  ASSERT_NE(continued_scan_state(in_progress), nullptr);
  EXPECT_EQ(continued_scan_state(in_progress)->cursor, 77u);

  // A state that is not in progress is dropped by the handle, so there is nothing left to continue
  // from.
  ScanStateHandle finished = ScanStateHandle::of(ScanState{});
  EXPECT_EQ(finished.status, ScanStatus::Finished);
  EXPECT_EQ(finished.state, nullptr);
  // Null tells the caller to begin a new scan, as model_step does below. The status alone is not
  // enough: a handle marked in progress but without a state also gives null.
  for (const auto& h : {finished, ScanStateHandle::initiating(), ScanStateHandle{nullptr, ScanStatus::InProgress}})
    EXPECT_EQ(continued_scan_state(h), nullptr);
}

// ---- a whole scan against a model cluster ----

// Keys live in a few slots; a node's SCAN pages through the keys of the slots it owned when its
// cursor was 0, two keys a page, leaving out keys that moved away since and never showing keys
// that moved in (SCAN promises only keys present throughout). A node that takes slots over bumps
// its epoch, as CLUSTER SETSLOT ... NODE does on the importing node.
struct ModelCluster {
  struct Range {
    uint16_t first, last;
    std::string owner;
  };
  // The ranges do not overlap and together cover all slots, and move keeps it so. After a move
  // they are no longer in slot order.
  std::vector<Range> ranges;
  // Raised only by move, and only for the node that receives the slots.
  std::map<std::string, uint64_t> epochs;
  // Each key's name begins with its slot number, which scan reads back to find the current owner.
  std::map<uint16_t, std::vector<std::string>> keys;
  std::map<std::string, std::vector<std::string>> snapshots;  // per node, taken at cursor 0

  std::string owner_of(uint16_t slot) const {
    for (const auto& r : ranges)
      if (slot >= r.first && slot <= r.last) return r.owner;
    return "";
  }
  // Built anew from the ranges on each call, so it shows the moves made so far. There are no
  // replicas in the model.
  SlotMap slot_map() const {
    std::vector<Slot> slots;
    for (const auto& r : ranges) slots.push_back({r.first, r.last, r.owner, {}});
    return map_of(slots);
  }
  // Cuts [first, last] out of each range it touches and adds it again under the new owner. Moving
  // slot 100 from a:1 leaves 0 to 99 and 101 to 5460 with a:1.
  void move(uint16_t first, uint16_t last, const std::string& to) {
    std::vector<Range> next;
    for (const auto& r : ranges) {
      if (r.last < first || r.first > last) {
        next.push_back(r);
        continue;
      }
      // Both this and the next test can hold for one range, when the moved slots lie inside it.
      // Each also keeps its own sum in bounds: first - 1 is taken only when first is above 0.
      if (r.first < first) next.push_back({r.first, static_cast<uint16_t>(first - 1), r.owner});
      if (r.last > last) next.push_back({static_cast<uint16_t>(last + 1), r.last, r.owner});
    }
    next.push_back({first, last, to});
    ranges = std::move(next);
    // The node that loses slots keeps its epoch, so an epoch check alone cannot reveal the loss;
    // that takes a current map.
    ++epochs[to];
  }
  ScanReply scan(const std::string& node, uint64_t cursor) {
    auto& snap = snapshots[node];
    // The list is fixed here for all of the node's pages. A cursor is a position in it, which
    // would shift if the list followed the moves.
    if (cursor == 0) {
      snap.clear();
      for (const auto& [slot, ks] : keys)
        if (owner_of(slot) == node) snap.insert(snap.end(), ks.begin(), ks.end());
    }
    ScanReply reply;
    // A page is two positions, not two keys: those that moved away still use up their place, so a
    // page can be empty while the cursor goes on.
    for (size_t i = cursor; i < snap.size() && i < cursor + 2; ++i) {
      // The slot is the number before the dash, so "5460-2" gives 5460.
      uint16_t slot = static_cast<uint16_t>(std::stoi(snap[i].substr(0, snap[i].find('-'))));
      if (owner_of(slot) == node) reply.keys.push_back(bulk(snap[i]));
    }
    // The 12 keys of a:1 give cursors 2, 4, 6, 8 and 10, then 0, as 10 + 2 is not below 12. An
    // empty list returns 0 at once.
    reply.cursor = cursor + 2 < snap.size() ? cursor + 2 : 0;
    return reply;
  }
};

// Three keys in each of nine slots, among them the first and last slot of every range, so an error
// of one at a border loses keys. That makes 12 keys for a:1, 9 for b:1 and 6 for c:1.
ModelCluster three_shards() {
  ModelCluster m;
  m.ranges = {{0, 5460, "a:1"}, {5461, 10922, "b:1"}, {10923, 16383, "c:1"}};
  m.epochs = {{"a:1", 1}, {"b:1", 2}, {"c:1", 3}};
  for (uint16_t slot : {0, 100, 5000, 5460, 5461, 8000, 10922, 10923, 16383})
    for (int i = 0; i < 3; ++i) m.keys[slot].push_back(fmt::format("{}-{}", slot, i));
  return m;
}

// One step as the request task runs it, the topology check being a fresh slot map.
ScanStateHandle model_step(ModelCluster& m, const ScanStateHandle& handle, std::set<std::string>& seen) {
  SlotMap map = m.slot_map();
  ScanState state;
  // A scan under way stays with its node even if the map now names another owner for some slots,
  // because the cursor has a meaning on that node alone.
  if (const ScanState* from = continued_scan_state(handle)) {
    state = *from;
  } else {
    auto first = next_scan_node(map, ScannedSlots{}, false);
    EXPECT_TRUE(first && first->address);
    // The epoch is noted before the node's first page, so any slots it takes over from then on
    // will show.
    state = node_scan_state(*first->address, first->scanned_slots, m.epochs[*first->address]);
  }
  ScanReply reply = m.scan(state.address, state.cursor);
  for (const auto& k : reply.keys) seen.insert(std::get<BulkString>(k.v).bytes);
  if (reply.cursor != 0) return ScanStateHandle::of(continue_node_scan(state, reply.cursor));
  // The slots to mark must come from the map as it is after the node's last page. Slots it lost on
  // the way then stay open and lead to their new owner.
  map = m.slot_map();
  // If the node gained slots since its first page, its epoch differs from the one in the state.
  // Its pages did not show the keys that moved in, so nothing is marked and it is scanned again.
  auto next = next_scan_node_after(map, state, m.epochs[state.address], false);
  EXPECT_TRUE(next) << error_text(next.error());
  if (!next || !next->address) return ScanStateHandle::finished();
  return ScanStateHandle::of(node_scan_state(*next->address, next->scanned_slots, m.epochs[*next->address]));
}

TEST(ClusterScanWalk, NoKeyIsLostWhenSlotsMoveBetweenSteps) {
  struct Move {
    const char* what;
    uint16_t first, last;
    std::string to;
  };
  // In the first case a:1 keeps its epoch, and the new map leaves 4000 to 5460 open for c:1. In
  // the second its epoch goes from 1 to 2, so a move during its scan makes it start over. In the
  // other two a key may turn up twice, which the set absorbs.
  const Move moves[] = {
      {"the scanned node's slots move away", 4000, 5460, "c:1"},
      {"the scanned node takes slots over", 5461, 8000, "a:1"},
      {"a done node's slots move to a done node", 100, 100, "b:1"},
      {"a later node's slots move to the first", 10923, 16383, "a:1"},
  };
  for (const auto& mv : moves) {
    // Move after every step in turn, and once never.
    for (int move_after = 0; move_after <= 20; ++move_after) {
      SCOPED_TRACE(fmt::format("{}, after step {}", mv.what, move_after));
      // A new cluster for each run, because a move alters ranges, epochs and snapshots.
      ModelCluster m = three_shards();
      std::set<std::string> seen;
      ScanStateHandle handle = ScanStateHandle::initiating();
      int steps = 0;
      do {
        // Here steps is the number already taken, so 0 moves the slots before the scan begins.
        // Without a move the walk takes 14 steps (6 on a:1, 5 on b:1, 3 on c:1), so values from 14
        // up leave the slots where they are.
        if (steps == move_after) m.move(mv.first, mv.last, mv.to);
        handle = model_step(m, handle, seen);
        // A node whose epoch never settled would be scanned over and over; the bound makes that a
        // failure instead of a hang.
        ASSERT_LT(++steps, 200) << "the scan does not end";
      } while (handle.status != ScanStatus::Finished);
      // Moves change owners and not this table, so it still lists all 27 keys that have to be
      // seen.
      for (const auto& [slot, ks] : m.keys)
        for (const auto& k : ks) EXPECT_TRUE(seen.contains(k)) << k;
    }
  }
}

}  // namespace
