// The topology vote over several nodes' CLUSTER SLOTS answers: the view hash, the grouping of
// equal answers, the acceptance rule, and which failed nodes are to be reconnected.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/error.hpp>

#include "cluster_slotmap.hpp"
#include "cluster_test_util.hpp"
#include "cluster_topology.hpp"

namespace {

using namespace redis;
using cluster_test::arr;
using cluster_test::bulk;
using cluster_test::num;

// SipHash-c-d written from the published description, kept apart from the library's code.
uint64_t reference_siphash(int c, int d, uint64_t k0, uint64_t k1, const std::vector<uint8_t>& m) {
  // The key halves are mixed into the algorithm's four fixed start words, k0 into words 0 and 2
  // and k1 into words 1 and 3.
  uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                   k1 ^ 0x7465646279746573ULL};
  // Valid for shifts of 1 to 63 only, since a shift by 64 is undefined; the rounds use 13, 16, 17,
  // 21 and 32.
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  // One round. The statements must keep their order, because each works on values changed by those
  // before it.
  auto sipround = [&] {
    v[0] += v[1];
    v[1] = rotl(v[1], 13);
    v[1] ^= v[0];
    v[0] = rotl(v[0], 32);
    v[2] += v[3];
    v[3] = rotl(v[3], 16);
    v[3] ^= v[2];
    v[0] += v[3];
    v[3] = rotl(v[3], 21);
    v[3] ^= v[0];
    v[2] += v[1];
    v[1] = rotl(v[1], 17);
    v[1] ^= v[2];
    v[2] = rotl(v[2], 32);
  };
  // The bytes covered by whole 8-byte words, rounded down: 15 bytes give 8 and leave a tail of 7.
  const size_t full = m.size() / 8 * 8;
  // The word enters v[3] before the c rounds and v[0] after them; both steps are part of the
  // algorithm.
  auto absorb = [&](uint64_t word) {
    v[3] ^= word;
    for (int i = 0; i < c; ++i) sipround();
    v[0] ^= word;
  };
  for (size_t i = 0; i < full; i += 8) {
    uint64_t word = 0;
    // Going from the highest byte down builds the word in little-endian order, whatever the byte
    // order of the machine.
    for (int b = 7; b >= 0; --b) word = (word << 8) | m[i + b];
    absorb(word);
  }
  // The final block is absorbed even when no tail is left. Its top byte is the length modulo 256,
  // and a tail of at most 7 bytes fits below it. For 15 bytes the top byte is 0x0f and bytes 8 to
  // 14 fill the rest.
  uint64_t last = static_cast<uint64_t>(m.size() & 0xff) << 56;
  for (size_t i = full; i < m.size(); ++i) last |= static_cast<uint64_t>(m[i]) << (8 * (i - full));
  absorb(last);
  // Marks the end of the message, so that the d closing rounds start from a state that differs
  // from plain absorption.
  v[2] ^= 0xff;
  for (int i = 0; i < d; ++i) sipround();
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

// Bytes 0, 1, 2 and so on, the message form of the published vectors; beyond 255 the values would
// start again at 0.
std::vector<uint8_t> iota_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
  return out;
}

// The view's bytes as the hash takes them, built here from the layout alone.
std::vector<uint8_t> view_bytes(const SlotsAndCount& s) {
  std::vector<uint8_t> out;
  // Writes the n low bytes of v, lowest first, so 198 in two bytes becomes c6 00.
  auto le = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // The closing 0xff marks where a text ends, since its length is not written.
  auto text = [&](const std::string& t) {
    out.insert(out.end(), t.begin(), t.end());
    out.push_back(0xff);
  };
  // The slot count and the slot bounds take 2 bytes each, the list lengths 8. A view with one
  // range, an empty primary and no replicas thus has 2 + 8 + 2 + 2 + 1 + 8 = 23 bytes.
  le(s.count, 2);
  le(s.slots.size(), 8);
  for (const Slot& slot : s.slots) {
    le(slot.start, 2);
    le(slot.end, 2);
    text(slot.master);
    le(slot.replicas.size(), 8);
    for (const auto& r : slot.replicas) text(r);
  }
  return out;
}

// The count is the sum of end minus start: 5460 + 5461 + 5460 = 16381.
const SlotsAndCount THREE_SHARDS{16381,
                                 {{0, 5460, "127.0.0.1:7000", {"127.0.0.1:7003"}},
                                  {5461, 10922, "127.0.0.1:7001", {"127.0.0.1:7004"}},
                                  {10923, 16383, "127.0.0.1:7002", {"127.0.0.1:7005"}}}};

// The proof goes in steps: known vectors confirm the reference, a fixed value ties both
// implementations to one result, and the reference then judges the library on many more views.
TEST(ClusterVote, ViewHashIsSipHash13OfTheParsedAnswer) {
  // The reference itself against the published SipHash-2-4 vectors (key 00..0f, message 00..n-1).
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(reference_siphash(2, 4, k0, k1, iota_bytes(0)), 0x726fdb47dd0e0e31ULL);
  // Fifteen bytes exercise one whole word and the longest possible tail, while the empty message
  // above has nothing but the final block.
  EXPECT_EQ(reference_siphash(2, 4, k0, k1, iota_bytes(15)), 0xa129ca6149be45e5ULL);

  // A golden value computed apart from both implementations.
  EXPECT_EQ(topology_view_hash(THREE_SHARDS), 0x294f502153806992ULL);
  // The same value from the reference also confirms the byte layout in view_bytes, not only the
  // hash rounds.
  EXPECT_EQ(reference_siphash(1, 3, 0, 0, view_bytes(THREE_SHARDS)), 0x294f502153806992ULL);

  // Views of every length class of the final block, texts with 0xff and empty texts.
  std::vector<SlotsAndCount> views = {
      {},
      {0, {{7, 7, "", {}}}},
      {1, {{0, 1, "a:1", {"b:2", "c:3"}}}},
      {5, {{0, 2, "h\xff:1", {""}}, {3, 5, "x:9", {}}}},
      {3, {{0, 3, "a-long-host-name.example:65535", {"r1:1", "r2:2", "r3:3", "r4:4"}}}},
  };
  // Names of 0 to 8 characters give messages of 23 to 31 bytes, so each remainder modulo 8 occurs.
  for (size_t extra = 0; extra < 9; ++extra) views.push_back({0, {{0, 0, std::string(extra, 'x'), {}}}});
  for (const auto& v : views) {
    SCOPED_TRACE(fmt_slots_and_count(v));
    EXPECT_EQ(topology_view_hash(v), reference_siphash(1, 3, 0, 0, view_bytes(v)));
  }
  // Moving bytes between the fields changes the hash: the 0xff ends and the counts keep them apart.
  EXPECT_NE(topology_view_hash({0, {{0, 0, "ab", {"c"}}}}), topology_view_hash({0, {{0, 0, "a", {"bc"}}}}));
  // The name b is a replica in one view and the primary of a second range in the other; the two
  // must not hash alike.
  EXPECT_NE(topology_view_hash({0, {{0, 0, "a", {"b"}}}}), topology_view_hash({0, {{0, 0, "a", {}}, {0, 0, "b", {}}}}));
}

// A CLUSTER SLOTS reply with one range per entry, node "hN" on port N.
RespValue slots_reply(const std::vector<std::vector<int>>& ranges) {
  // An entry is start, end, primary, then replicas, and needs at least the two bounds. {0, 16383,
  // 1, 2} gives primary h1:1 with replica h2:2.
  ValueList out;
  for (const auto& r : ranges) {
    ValueList range = {num(r[0]), num(r[1])};
    for (size_t i = 2; i < r.size(); ++i) range.push_back(arr({bulk("h" + std::to_string(r[i])), num(r[i])}));
    out.push_back(RespValue::array(std::move(range)));
  }
  return RespValue::array(std::move(out));
}

// Distinct topologies, told apart by their slot counts so that ties are decided.
const std::vector<RespValue>& topologies() {
  // Ordered by falling count, so in a tie that gets decided the lower index must win. All of them
  // start at slot 0, each with another primary, which vote_outcome relies on.
  static const std::vector<RespValue> t = {
      slots_reply({{0, 16383, 1}}),                   // count 16383
      slots_reply({{0, 8000, 2}, {8001, 16383, 3}}),  // 16382
      slots_reply({{0, 100, 4}}),                     // 100
      slots_reply({{0, 50, 5}}),                      // 50
  };
  return t;
}

// Runs one vote and turns its result into text, so that accepted views and errors can share one
// column of expectations.
std::string vote_outcome(const std::vector<int>& answers, uint32_t attempt, size_t asked) {
  std::vector<TopologyAnswer> in;
  // The replies are shared between the cases and the vote takes its input by move, so each answer
  // is a clone.
  for (int a : answers) in.push_back({"10.0.0.1", clone_value(topologies().at(a))});
  auto r = calculate_topology(std::move(in), attempt, asked, ReadFrom{});
  if (!r) return std::string(r.error().description());
  // Name the accepted topology by its only or first primary.
  const SlotMapEntry* first = range_for_slot(r->slot_map, 0);
  return first ? "view of " + first->shard_addrs->primary : "empty map";
}

// The view given most often wins. A tie is refused at attempts 0 and 2, but decided by the larger
// count at attempt 3 or when only two nodes were asked. The winner then needs at least a fifth of
// the nodes asked.
TEST(ClusterVote, AcceptanceByAgreementAttemptAndNodesAsked) {
  const std::string majority = "Slot refresh error: Failed to obtain a majority in topology views";
  const std::string accuracy = "Slot refresh error: The accuracy of the topology view is too low";
  struct Case {
    std::string what;
    std::vector<int> answers;  // indexes into topologies()
    uint32_t attempt;
    // May exceed the number of answers: nodes that gave none still count in the share, so 1 answer
    // of 10 asked is 0.1.
    size_t asked;
    std::string outcome;
  };
  // Three of seven is enough, as the leader needs no absolute majority. In {2, 3, 1, 1} topologies
  // 2 and 3 tie with one answer each until topology 1 reaches two. A share of 1/5 passes and 1/6
  // does not, and a late attempt does not lower that limit.
  const std::vector<Case> cases = {
      {"all agree", {0, 0, 0}, 0, 3, "view of h1:1"},
      {"two of three", {1, 0, 1}, 0, 3, "view of h2:2"},
      {"tie of three views, attempt 0", {0, 1, 2}, 0, 3, majority},
      {"tie of three views, attempt 2", {2, 1, 0}, 2, 3, majority},
      {"tie at attempt 3 takes the larger slot count", {2, 1, 0}, 3, 3, "view of h1:1"},
      {"tie of two nodes asked takes the larger slot count", {2, 0}, 0, 2, "view of h1:1"},
      {"tie of two nodes asked, other order", {0, 2}, 0, 2, "view of h1:1"},
      {"tie of the leaders only", {2, 2, 3, 0, 0}, 0, 5, majority},
      {"a later larger count clears the tie", {2, 3, 1, 1}, 0, 4, "view of h2:2"},
      {"3, 2 and 2 of seven: no tie", {1, 2, 3, 2, 1, 3, 1}, 0, 7, "view of h2:2"},
      {"3, 2 and 2 of seven, leader last", {2, 3, 2, 3, 1, 1, 1}, 0, 7, "view of h2:2"},
      {"2 of 10 reaches the threshold", {3, 3}, 0, 10, "view of h5:5"},
      {"1 of 10 does not", {3}, 0, 10, accuracy},
      {"1 of 10 does not at attempt 3 either", {3}, 3, 10, accuracy},
      {"1 of 5 is exactly the threshold", {3}, 0, 5, "view of h5:5"},
      {"1 of 6 is below", {3}, 0, 6, accuracy},
      {"more answers than asked", {0, 0}, 0, 1, "view of h1:1"},
      {"no answers", {}, 0, 3, "No topology views found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vote_outcome(c.answers, c.attempt, c.asked), c.outcome);
  }
}

TEST(ClusterVote, EqualAnswersFoldIntoOneViewAndUnusableOnesAreDropped) {
  // Replicas in another order and nil or empty hosts standing for the answering host all parse
  // to the same view; an unusable answer counts for nothing.
  auto answer = [](std::string host, RespValue reply) { return TopologyAnswer{std::move(host), std::move(reply)}; };
  std::vector<TopologyAnswer> in;
  // The reference order of the replicas, r before s; the next answer swaps them.
  in.push_back(answer(
      "a",
      arr({arr({num(0), num(16383), arr({bulk("m"), num(1)}), arr({bulk("r"), num(2)}), arr({bulk("s"), num(3)})})})));
  in.push_back(answer(
      "b",
      arr({arr({num(0), num(16383), arr({bulk("m"), num(1)}), arr({bulk("s"), num(3)}), arr({bulk("r"), num(2)})})})));
  // This host is named m so that its nil primary resolves to m:1, the address the two answers
  // above spell out.
  in.push_back(answer("m", arr({arr({num(0), num(16383), arr({RespValue(), num(1)}), arr({bulk("s"), num(3)}),
                                     arr({bulk("r"), num(2)})})})));
  // These two yield no usable range, the first being no array and the second naming only an
  // unknown host. They are dropped without failing the vote.
  in.push_back(answer("c", RespValue::simple("garbage")));
  in.push_back(answer("d", arr({arr({num(0), num(16383), arr({bulk("?"), num(1)})})})));
  // A valid view of its own, so the winner has to be found by counting and not by being the only
  // one left.
  in.push_back(answer("e", slots_reply({{0, 16383, 9}})));
  // 3 of 6 for the folded view; the single other one loses.
  auto r = calculate_topology(std::move(in), 0, 6, ReadFrom{});
  ASSERT_TRUE(r) << fmt_error(r.error());
  const SlotsAndCount expected{16383, {{0, 16383, "m:1", {"r:2", "s:3"}}}};
  // The hash is that of the parsed view with sorted replicas, which is why replies that differ in
  // their raw form fall into one group.
  EXPECT_EQ(r->hash_value, topology_view_hash(expected));
  EXPECT_EQ(all_node_addresses(r->slot_map), (std::vector<std::string>{"m:1", "r:2", "s:3"}));
  EXPECT_TRUE(is_primary_address(r->slot_map, "m:1"));

  // Only unusable answers: no view at all, and the error carries no detail.
  std::vector<TopologyAnswer> bad;
  // An empty array and a nil reply are answers, yet the outcome is the same as with no answers at
  // all.
  bad.push_back(answer("a", arr({})));
  bad.push_back(answer("b", RespValue()));
  auto none = calculate_topology(std::move(bad), 0, 2, ReadFrom{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), RespErrorKind::ResponseError);
  EXPECT_EQ(none.error().form(), RespError::Form::Described);

  // The map is built with the strategy given.
  std::vector<TopologyAnswer> one;
  one.push_back(answer("a", slots_reply({{0, 16383, 1, 2}})));
  auto replica = calculate_topology(std::move(one), 0, 1, ReadFrom{ReadFromKind::PreferReplica, {}});
  ASSERT_TRUE(replica);
  // h1:1 is the primary of slot 5, so getting h2:2 shows that the strategy passed in reached the
  // map.
  EXPECT_EQ(replica_address_for_slot(replica->slot_map, 5), "h2:2");
}

TEST(ClusterVote, AcceptedViewText) {
  // The hash 42 is only a number to print; the text shows the stored fields and does not compute
  // the hash again.
  TopologyView v{42, 2, SlotsAndCount{1, {{0, 1, "a:1", {"b:2"}}}}};
  EXPECT_EQ(fmt_topology_view(v),
            "TopologyView{hash_value: 42, nodes_count: 2, slots_and_count: (1, "
            "[Slot{start: 0, end: 1, master: \"a:1\", replicas: [\"b:2\"]}])}");
}

// Successful queries become answers keyed by host, and some failures become reconnect candidates.
// Both lists keep the order of the results.
TEST(ClusterVote, FailedQueriesAndTheirReconnectCandidates) {
  namespace ae = boost::asio::error;
  auto io = [](std::error_code ec) { return RespError::io(ec); };
  auto ok = [](std::string address) { return SlotsQueryResult{std::move(address), slots_reply({{0, 16383, 1}})}; };
  auto failed = [](std::string address, RespError e) {
    return SlotsQueryResult{std::move(address), fail(std::move(e))};
  };
  std::vector<SlotsQueryResult> results;
  // The same address fails again further down, with the same error in the system category. It must
  // be recognised in both forms and listed only once, at its first place.
  results.push_back(failed("refused:1", io(std::make_error_code(std::errc::connection_refused))));
  results.push_back(ok("10.0.0.1:7000"));
  results.push_back(failed("reset:1", io(boost::system::error_code(ae::connection_reset))));
  results.push_back(failed("eof:1", io(boost::system::error_code(ae::eof))));
  // A timeout makes no candidate, in contrast to the refused, reset and closed connections above.
  results.push_back(failed("timeout:1", io(std::make_error_code(std::errc::timed_out))));
  // This and the NOPERM error are replies from a server, so the connection itself worked and needs
  // no renewal.
  results.push_back(failed(
      "down:1", RespError::with_detail(RespErrorKind::ClusterDown, "An error was signalled by the server:", "down")));
  results.push_back(failed("ext:1", RespError::extension("NOPERM", "no")));
  // A fatal receive error and a failed authentication are no I/O errors, but they do make the node
  // a candidate.
  results.push_back(failed("fatal:1", RespError::with_detail(RespErrorKind::FatalReceiveError, "x", "y")));
  results.push_back(failed("auth:1", RespError::described(RespErrorKind::AuthenticationFailed, "x")));
  results.push_back(failed("refused:1", io(std::error_code(ECONNREFUSED, std::system_category()))));
  // The port follows the last colon, so the host here is ::1. The bracketed form below loses its
  // brackets and gives the same host.
  results.push_back(ok("::1:7001"));
  results.push_back(ok("[::1]:7002"));
  // From here on the addresses give no host and port: one has no port, one a port above 65535 and
  // one an empty host. Their answers are dropped although the queries succeeded.
  results.push_back(ok("no-port"));
  results.push_back(ok("h:70000"));
  results.push_back(ok(":7003"));

  TopologyAnswers a = collect_topology_answers(std::move(results));
  EXPECT_EQ(a.reconnect_candidates, (std::vector<std::string>{"refused:1", "reset:1", "eof:1", "fatal:1", "auth:1"}));
  std::vector<std::string> hosts;
  for (const auto& answer : a.answers) hosts.push_back(answer.host);
  // Three of the six successful results remain. The two answers from ::1 are both kept, as answers
  // are not merged by host.
  EXPECT_EQ(hosts, (std::vector<std::string>{"10.0.0.1", "::1", "::1"}));
}

}  // namespace
