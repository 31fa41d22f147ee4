// A pipeline split by node: grouping into shares, fan-out targets, placing the shares' replies,
// the entries to send again and the caller's reply per command.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cluster_async/pipeline_routing.hpp"
#include "cluster_test_util.hpp"
#include "cluster_topology.hpp"

namespace {

using namespace redis;
using namespace redis::cluster_async;
using cluster_test::arr;
using cluster_test::bulk;
using cluster_test::cmd_of;
using cluster_test::num;

// Commands are held by shared pointers, so tests can tell a command that was passed on from one
// that was built anew by comparing pointers.
CommandPipeline pipeline_of(const std::vector<std::vector<std::string>>& commands) {
  CommandPipeline p;
  for (const auto& c : commands) p.commands.push_back(std::make_shared<Cmd>(cmd_of(c)));
  return p;
}

RespValue known(ServerErrorCode code, std::string detail) {
  return RespValue(ServerError{KnownError{code, std::move(detail)}});
}

std::string show(const ServerError& e) {
  std::string out;
  fmt_server_error_structured(out, e);
  return out;
}

// A share as "word@index/inner" per command, ASKING marked with a "!".
std::string show(const NodeSubPipeline& share) {
  // The third and first keys of command 3, sent as slot group 0, read "MGET {x}1 {x}3@3/0". An
  // ASKING sent ahead of command 1 reads "ASKING@1!".
  std::vector<std::string> parts;
  for (size_t i = 0; i < share.pipeline.commands.size(); ++i) {
    // commands and command_positions run in parallel: entry i of one describes entry i of the
    // other, so both need the same length and order.
    const Cmd& cmd = *share.pipeline.commands[i];
    const CommandPosition& p = share.command_positions[i];
    std::string part = std::string(*cmd_arg_at(cmd, 0));
    for (size_t a = 1; cmd_arg_at(cmd, a); ++a) part += " " + std::string(*cmd_arg_at(cmd, a));
    part += fmt::format("@{}", p.command_index);
    if (p.inner_index) part += fmt::format("/{}", *p.inner_index);
    if (p.asking) part += "!";
    parts.push_back(part);
  }
  return fmt::format("{}: {}", share.address, fmt::join(parts, ", "));
}

std::vector<std::string> show(const SubPipelinesByNode& shares) {
  std::vector<std::string> out;
  // Shares come out in the order in which their nodes were first used, which lets the tests
  // compare whole lists.
  for (const auto& s : shares.shares()) out.push_back(show(s));
  return out;
}

TEST(PipelineRouting, CommandsGroupedByTheirResolvedNodes) {
  const CommandPipeline p = pipeline_of({
      {"ECHO", "hi"},                                // 0 random: the first looks a node up
      {"SET", "{x}a", "1"},                          // 1
      {"GET", "{y}b"},                               // 2
      {"MGET", "{x}1", "{y}2", "{x}3"},              // 3 two slot groups
      {"DBSIZE"},                                    // 4 all primaries
      {"TIME"},                                      // 5 random: joins a share
      {"CONFIG", "SET", "maxmemory-policy", "lru"},  // 6 all nodes
  });
  // A random command normally needs no node of its own. The first command is the exception: with
  // no share to join yet, ECHO has to be looked up, while TIME at index 5 does not.
  std::vector<CommandRouting> routings = pipeline_command_routings(p);
  const std::vector<bool> lookups = {true, true, true, true, true, false, true};
  for (size_t i = 0; i < routings.size(); ++i) EXPECT_EQ(needs_node_lookup(i, routings[i]), lookups[i]) << i;
  // One list per command, in pipeline order. MGET has one node for each slot group, {x} on n1 and
  // {y} on n2; the fan-outs name all their targets, and the empty list belongs to TIME.
  const std::vector<std::vector<std::string>> nodes = {
      {"n1"}, {"n1"}, {"n2"}, {"n1", "n2"}, {"n1", "n2", "n3"}, {}, {"n1", "n2", "n3", "n4"}};
  auto split = split_pipeline(p, std::move(routings), nodes);
  ASSERT_TRUE(split) << fmt_error(split.error());

  // Command 5 joined one of the three shares that existed when its turn came.
  std::vector<std::string> got = show(split->shares);
  // Any of the three shares may have taken TIME, so it is cut out before the lists are compared.
  // The text is 8 characters long, and its leading comma is always there because each of those
  // shares already held a command.
  int joined = 0;
  for (std::string& s : got) {
    const auto at = s.find(", TIME@5");
    if (at == std::string::npos) continue;
    ++joined;
    s.erase(at, 8);
  }
  EXPECT_EQ(joined, 1);
  // n4 first appears with command 6, after TIME was placed, so its share holds just the CONFIG
  // command.
  EXPECT_EQ(split->shares.find("n4")->pipeline.commands.size(), 1u);
  // The number after the slash is the place of the reply among the command's parts: the slot group
  // for MGET, the target node for DBSIZE and CONFIG. Commands sent to one node have none.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "n1: ECHO hi@0, SET {x}a 1@1, MGET {x}1 {x}3@3/0, DBSIZE@4/0, CONFIG SET maxmemory-policy lru@6/0",
                     "n2: GET {y}b@2, MGET {y}2@3/1, DBSIZE@4/1, CONFIG SET maxmemory-policy lru@6/1",
                     "n3: DBSIZE@4/2, CONFIG SET maxmemory-policy lru@6/2",
                     "n4: CONFIG SET maxmemory-policy lru@6/3",
                 }));
  // Whole commands are shared, not copied; slot groups get commands of their own.
  EXPECT_EQ(split->shares.find("n1")->pipeline.commands[1], p.commands[1]);
  EXPECT_EQ(split->shares.find("n3")->pipeline.commands[0], p.commands[4]);
  // n1 gets only the keys {x}1 and {x}3, so this command cannot be the caller's object with all
  // three keys.
  EXPECT_NE(split->shares.find("n1")->pipeline.commands[2], p.commands[3]);
  EXPECT_FALSE(split->shares.find("n1")->pipeline.is_transaction);

  // Only commands 3, 4 and 6 have a policy, because they are the ones whose replies from several
  // nodes must be combined.
  ASSERT_EQ(split->policies.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<MultiSlot>(split->policies.at(3).routing));
  EXPECT_EQ(split->policies.at(4).aggregation, ResponseAggregation::AggregateSum);
  EXPECT_TRUE(std::holds_alternative<AllNodes>(split->policies.at(6).routing));
}

TEST(PipelineRouting, RandomCommandsAndMalformedResolutions) {
  const CommandPipeline random = pipeline_of({{"ECHO", "a"}, {"TIME"}, {"ECHO", "b"}, {"LASTSAVE"}});
  // The first ECHO opens the only share, and the three commands with empty lists join it in their
  // original order.
  auto one = split_pipeline(random, pipeline_command_routings(random), {{"only"}, {}, {}, {}});
  ASSERT_TRUE(one);
  EXPECT_EQ(show(one->shares), (std::vector<std::string>{"only: ECHO a@0, TIME@1, ECHO b@2, LASTSAVE@3"}));

  // A random command after the first may still be given a node.
  auto given = split_pipeline(random, pipeline_command_routings(random), {{"a"}, {"b"}, {}, {}});
  ASSERT_TRUE(given);
  // The second command was given b, which opens a second share; the last two join one of the
  // existing shares.
  EXPECT_EQ(given->shares.size(), 2u);

  const CommandPipeline p = pipeline_of({{"GET", "k"}, {"MGET", "{x}1", "{y}2"}, {"DBSIZE"}});
  struct Case {
    std::string what;
    std::vector<std::vector<std::string>> nodes;
  };
  // A valid resolution for `p` has one node for GET, two for the slot groups of MGET and at least
  // one for DBSIZE. Each entry breaks one of these, and the last has two lists for three commands.
  const std::vector<Case> bad = {
      {"a single route without its node", {{}, {"a", "b"}, {"a"}}},
      {"a single route with two nodes", {{"a", "b"}, {"a", "b"}, {"a"}}},
      {"slot groups and nodes differ", {{"a"}, {"a"}, {"a"}}},
      {"a fan-out to nobody", {{"a"}, {"a", "b"}, {}}},
      {"a list short", {{"a"}, {"a", "b"}}},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    auto r = split_pipeline(p, pipeline_command_routings(p), c.nodes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RespErrorKind::ClientError);
  }
  // Without a node for the first command there is no share to join, so the split fails although
  // all commands are random.
  auto first_random = split_pipeline(random, pipeline_command_routings(random), {{}, {}, {}, {}});
  EXPECT_FALSE(first_random);

  // An explicit route takes every command whole, in order, to its node.
  EXPECT_EQ(show(whole_pipeline_share(p, "n7")), (std::vector<std::string>{"n7: GET k@0, MGET {x}1 {y}2@1, DBSIZE@2"}));
}

TEST(PipelineRouting, FanOutTargets) {
  // Two primaries cover all 16384 slots and have one replica each, so all nodes means four
  // addresses and all primaries means two.
  SlotMap map = build_slot_map({Slot{0, 100, "p1:1", {"r1:1"}}, Slot{101, 16383, "p2:1", {"r2:1"}}}, ReadFrom{});
  using RA = ResponseAggregation;
  struct Case {
    std::string what;
    bool all_nodes;
    std::vector<std::string> connected;
    std::optional<RA> policy;
    std::vector<std::string> targets;  // or the address in the error
    std::string missing;
  };
  // A missing target fails the whole fan-out, and its address becomes the error detail.
  // AnySucceeded is the exception and uses whatever targets are connected, down to an empty list.
  // split_pipeline then refuses such an empty list, as the test before this one shows.
  const std::vector<Case> cases = {
      {"all nodes", true, {"r2:1", "p1:1", "r1:1", "p2:1"}, RA::AllSucceeded, {"r2:1", "p1:1", "r1:1", "p2:1"}, ""},
      {"all primaries", false, {"r2:1", "p1:1", "r1:1", "p2:1"}, RA::AggregateSum, {"p1:1", "p2:1"}, ""},
      {"a replica away: all nodes fail", true, {"p1:1", "p2:1", "r2:1"}, RA::AllSucceeded, {}, "r1:1"},
      {"a replica away: all primaries serve", false, {"p1:1", "p2:1", "r2:1"}, RA::AggregateSum, {"p1:1", "p2:1"}, ""},
      {"a primary away: no partial sum", false, {"p1:1", "r1:1", "r2:1"}, RA::AggregateSum, {}, "p2:1"},
      {"a primary away: no partial OK", false, {"p1:1"}, RA::AllSucceeded, {}, "p2:1"},
      {"a primary away, without policy", false, {"p1:1"}, std::nullopt, {}, "p2:1"},
      {"a primary away: any answer will do", false, {"r1:1", "p1:1"}, RA::AnySucceeded, {"p1:1"}, ""},
      {"a node away: any answer will do", true, {"p1:1"}, RA::AnySucceeded, {"p1:1"}, ""},
      {"nothing connected, any answer", false, {}, RA::AnySucceeded, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.all_nodes ? fan_out_addresses(AllNodes{}, map, c.connected, c.policy)
                         : fan_out_addresses(AllPrimaries{}, map, c.connected, c.policy);
    // An empty `missing` marks a case that must succeed, including the one whose target list is
    // empty.
    if (c.missing.empty()) {
      ASSERT_TRUE(r) << fmt_error(r.error());
      EXPECT_EQ(*r, c.targets);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), RespErrorKind::ConnectionNotFoundForRoute);
      EXPECT_EQ(r.error().detail(), c.missing);
    }
  }
}

std::string cell(const std::string& address, const RespValue& value) { return address + " " + fmt_value(value); }

std::vector<std::string> show(const std::vector<NodeReply>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(cell(r.address.value_or("-"), r.value));
  return out;
}

TEST(PipelineRouting, PlacingReplies) {
  PipelineReplyTable table(3);
  // This stands in for parts of a command that have not been answered. It has no address, which is
  // shown as "-".
  const std::string filler =
      cell("-", RespValue(ServerError{ExtensionError{"PipelineNoResponse", "no response from node"}}));
  // Inner index 2 in an empty list extends it to three entries, with fillers at 0 and 1, so parts
  // may arrive in any order.
  ASSERT_TRUE(place_pipeline_response(table, 0, 2, num(2), "c:1"));
  EXPECT_EQ(show(table[0]), (std::vector<std::string>{filler, filler, cell("c:1", num(2))}));
  ASSERT_TRUE(place_pipeline_response(table, 0, 0, num(0), "a:1"));
  // With an inner index the entry is replaced whatever it holds: here the integer 2 gives way to
  // 22, and the address changes with it.
  ASSERT_TRUE(place_pipeline_response(table, 0, 2, num(22), "c:2"));
  EXPECT_EQ(show(table[0]), (std::vector<std::string>{cell("a:1", num(0)), filler, cell("c:2", num(22))}));

  ASSERT_TRUE(place_pipeline_response(table, 1, std::nullopt, num(5), "a:1"));
  // Without an inner index only an error may be replaced. The integer 5 is a real answer, so the
  // second reply is refused and the list stays as it was.
  auto refused = place_pipeline_response(table, 1, std::nullopt, num(6), "a:1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RespErrorKind::ClientError);
  EXPECT_EQ(refused.error().description(), "Existing response is not a ServerError; cannot override.");
  EXPECT_EQ(show(table[1]), (std::vector<std::string>{cell("a:1", num(5))}));

  ASSERT_TRUE(place_pipeline_response(table, 2, std::nullopt, known(ServerErrorCode::Moved, "1 b:1"), "a:1"));
  // This is how a retry takes effect: the MOVED error from the first pass gives way to the answer
  // from the new node, leaving one entry in the list.
  ASSERT_TRUE(place_pipeline_response(table, 2, std::nullopt, bulk("v"), "b:1"));
  EXPECT_EQ(show(table[2]), (std::vector<std::string>{cell("b:1", bulk("v"))}));

  // The table has lists for commands 0 to 2. Placing a reply does not add a list for a new
  // command.
  auto beyond = place_pipeline_response(table, 3, std::nullopt, num(1), "a:1");
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().description(), "Index not found in pipeline responses");
  EXPECT_EQ(beyond.error().form(), RespError::Form::Described);
}

// Entries are printed by class in the map's own order, and within a class in the order they were
// added, for example "RECONNECT 1/1 a:1" for inner part 1 of command 1.
std::string show(const PipelineRetryMap& map) {
  std::vector<std::string> out;
  for (const auto& [cls, entries] : map)
    for (const auto& e : entries)
      out.push_back(fmt::format("{} {}{} {}", retry_class_name(cls), e.command_index,
                                e.inner_index ? fmt::format("/{}", *e.inner_index) : "", e.address));
  return fmt::format("{}", fmt::join(out, "; "));
}

TEST(PipelineRouting, MergingShareOutcomes) {
  const RespValue ok = RespValue(Okay{});
  const RespValue try_again = known(ServerErrorCode::TryAgain, "later");
  const RespValue moved = known(ServerErrorCode::Moved, "5 z:1");
  const RespValue loading = known(ServerErrorCode::BusyLoadingError, "loading");
  auto pos = [](uint64_t i, std::optional<uint64_t> inner = std::nullopt, bool asking = false) {
    return CommandPosition{i, inner, asking};
  };
  auto values = [](std::initializer_list<RespValue> v) { return ShareOutcome::of_replies(ValueList(v)); };
  const RespValue closed = RespValue(ServerError{
      ExtensionError{"BrokenPipe", "Cluster: Failed to receive command response from internal sender. RecvError(())"}});

  struct Case {
    std::string what;
    // outcomes[i] belongs to shares[i], and the replies in an outcome follow the positions of its
    // share.
    std::vector<ShareOutcome> outcomes;
    std::vector<SentShare> shares;
    BatchRetryFlags flags;
    std::vector<std::vector<std::string>> table;  // every command's list after the merge
    std::string retries;
  };
  std::vector<Case> cases;
  auto add = [&](Case c) { cases.push_back(std::move(c)); };
  {
    // ASKING and the command after it have the same index and differ in the asking flag. The OK
    // for ASKING is dropped, so command 3 is left with just its own reply.
    Case c{"ASKING and its command",
           {},
           {{"b:1", {pos(3, {}, true), pos(3)}}},
           {},
           {{}, {}, {}, {cell("b:1", bulk("v"))}},
           ""};
    c.outcomes.push_back(values({ok, bulk("v")}));
    add(std::move(c));
  }
  {
    // The error for ASKING leads to a retry entry for command 0, while the table keeps the reply
    // to the command itself.
    Case c{"an error reply to ASKING: an entry, not placed",
           {},
           {{"b:1", {pos(0, {}, true), pos(0)}}},
           {},
           {{cell("b:1", bulk("v"))}},
           "MOVED_REDIRECT 0 b:1"};
    c.outcomes.push_back(values({moved, bulk("v")}));
    add(std::move(c));
  }
  {
    // Command 2 got no reply. Its list stays empty and no retry is recorded; pipeline_results
    // later turns an empty list into an error for that command.
    Case c{"fewer replies than commands",
           {},
           {{"a:1", {pos(0), pos(1), pos(2)}}},
           {},
           {{cell("a:1", num(1))}, {cell("a:1", num(2))}, {}},
           ""};
    c.outcomes.push_back(values({num(1), num(2)}));
    add(std::move(c));
  }
  {
    // The second outcome has no share to say which commands it answers, so it is ignored.
    Case c{"more outcomes than shares", {}, {{"a:1", {pos(0)}}}, {}, {{cell("a:1", num(1))}}, ""};
    c.outcomes.push_back(values({num(1)}));
    c.outcomes.push_back(values({num(2)}));
    add(std::move(c));
  }
  for (bool reconnect : {false, true}) {
    // Every command of the closed share gets the same error and a retry entry; the second flag
    // only changes the class. Command 1 has part 1 on a:1 and part 0 on b:1, and its list ends up
    // in the order of the parts, not of the shares.
    Case c{reconnect ? "a closed share, retried after reconnect" : "a closed share",
           {},
           {{"a:1", {pos(0), pos(1, 1)}}, {"b:1", {pos(1, 0)}}},
           {false, reconnect},
           {{cell("a:1", closed)}, {cell("b:1", num(7)), cell("a:1", closed)}},
           reconnect ? "RECONNECT_AND_RETRY 0 a:1; RECONNECT_AND_RETRY 1/1 a:1" : "RECONNECT 0 a:1; RECONNECT 1/1 a:1"};
    c.outcomes.push_back(ShareOutcome::closed());
    c.outcomes.push_back(values({num(7)}));
    add(std::move(c));
  }
  for (bool transient : {false, true}) {
    // The first flag decides whether TRYAGAIN and LOADING replies are sent again. MOVED yields an
    // entry either way, and all three errors are placed in the table in both rounds.
    Case c{transient ? "transient replies retried with the flag" : "transient replies stay without the flag",
           {},
           {{"a:1", {pos(0), pos(1), pos(2)}}},
           {transient, false},
           {{cell("a:1", try_again)}, {cell("a:1", moved)}, {cell("a:1", loading)}},
           transient ? "WAIT_AND_RETRY 0 a:1; MOVED_REDIRECT 1 a:1; RETRY_ON_PRIMARY 2 a:1" : "MOVED_REDIRECT 1 a:1"};
    c.outcomes.push_back(values({clone_value(try_again), clone_value(moved), clone_value(loading)}));
    add(std::move(c));
  }
  {
    // An error for the share as a whole is converted into an error reply once for each of its
    // commands. With no flags set, this kind of error still yields RECONNECT entries.
    const RespError lost = RespError::with_detail(RespErrorKind::FatalReceiveError, "Failed to receive", "gone");
    const RespValue as_reply = RespValue(server_error_from_resp_error(lost));
    Case c{"a failed share",
           {},
           {{"a:1", {pos(0), pos(1)}}},
           {},
           {{cell("a:1", as_reply)}, {cell("a:1", as_reply)}},
           "RECONNECT 0 a:1; RECONNECT 1 a:1"};
    c.outcomes.push_back(ShareOutcome::failed(lost));
    add(std::move(c));
  }
  {
    const RespValue single = RespValue(ServerError{
        ExtensionError{"SingleResponseError", "Received a single response for a pipeline with multiple commands."}});
    const RespValue scan =
        RespValue(ServerError{ExtensionError{"ClusterScanError", "Received a cluster scan result inside a pipeline."}});
    // Both flags are on and still nothing is retried: an outcome of the wrong kind is final.
    // Command 1 ends with one error although its share has two positions.
    Case c{"replies of the wrong kind",
           {},
           {{"a:1", {pos(0)}}, {"b:1", {pos(1, {}, true), pos(1)}}},
           {true, true},
           {{cell("a:1", single)}, {cell("b:1", scan)}},
           ""};
    c.outcomes.push_back(ShareOutcome::single());
    c.outcomes.push_back(ShareOutcome::scan_result());
    add(std::move(c));
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected lists also set the size of the table, so commands that should stay empty must
    // be listed as {}.
    PipelineReplyTable table(c.table.size());
    auto r = merge_pipeline_node_replies(table, std::move(c.outcomes), std::move(c.shares), c.flags);
    ASSERT_TRUE(r) << fmt_error(r.error());
    EXPECT_EQ(show(*r), c.retries);
    for (size_t i = 0; i < c.table.size(); ++i) EXPECT_EQ(show(table[i]), c.table[i]) << "command " << i;
  }

  // A reply that cannot be placed ends the merge.
  PipelineReplyTable table(1);
  std::vector<ShareOutcome> outcomes;
  outcomes.push_back(values({num(1), num(2)}));
  // Both positions name command 0 without an inner index. The value 1 is placed, the value 2 may
  // not replace it, and the merge returns that error instead of a retry map.
  auto r = merge_pipeline_node_replies(table, std::move(outcomes), {{"a:1", {pos(0), pos(0)}}}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description(), "Existing response is not a ServerError; cannot override.");
}

TEST(PipelineRouting, RetryEntriesByClassAndFlags) {
  struct Case {
    RetryClass cls;
    std::optional<RetryClass> plain, transient, reconnect;  // stored under, by flags none / transient / reconnect
  };
  using RC = RetryClass;
  // Redirects are stored whatever the flags. RetryNow, WaitAndRetry and RetryOnPrimary need the
  // transient flag, and NoRetry is never stored. The reconnect flag has one effect: it turns
  // Reconnect into ReconnectAndRetry.
  const std::vector<Case> cases = {
      {RC::Reconnect, RC::Reconnect, RC::Reconnect, RC::ReconnectAndRetry},
      {RC::ReconnectAndRetry, RC::ReconnectAndRetry, RC::ReconnectAndRetry, RC::ReconnectAndRetry},
      {RC::AskRedirect, RC::AskRedirect, RC::AskRedirect, RC::AskRedirect},
      {RC::MovedRedirect, RC::MovedRedirect, RC::MovedRedirect, RC::MovedRedirect},
      {RC::RetryNow, std::nullopt, RC::RetryNow, std::nullopt},
      {RC::WaitAndRetry, std::nullopt, RC::WaitAndRetry, std::nullopt},
      {RC::RetryOnPrimary, std::nullopt, RC::RetryOnPrimary, std::nullopt},
      {RC::NoRetry, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(retry_class_name(c.cls));
    const std::pair<BatchRetryFlags, std::optional<RetryClass>> runs[] = {
        {{false, false}, c.plain}, {{true, false}, c.transient}, {{false, true}, c.reconnect}};
    for (const auto& [flags, want] : runs) {
      PipelineRetryMap map;
      add_retry_entry(map, c.cls, PipelineRetryEntry{1, std::nullopt, "a:1", ServerError{}}, flags);
      add_retry_entry(map, c.cls, PipelineRetryEntry{2, 4, "b:1", ServerError{}}, flags);
      // A class that is not stored must not leave an empty list behind either, since callers read
      // an empty map as nothing to retry.
      if (!want) {
        EXPECT_TRUE(map.empty());
        continue;
      }
      ASSERT_EQ(map.size(), 1u);
      EXPECT_EQ(map.begin()->first, *want);
      // Both entries landed under one key, and their addresses come back in the order they were
      // added.
      EXPECT_EQ(distinct_addresses(map.begin()->second), (std::vector<std::string>{"a:1", "b:1"}));
    }
  }
}

TEST(PipelineRouting, ErrorsAsErrorReplies) {
  using K = RespErrorKind;
  struct Case {
    RespError error;
    ServerError reply;
  };
  // A kind that has a server code becomes a known error, and other kinds become an extension error
  // named after the kind. Description and detail are joined by a blank, so "desc" and "more" give
  // "desc more".
  const std::vector<Case> cases = {
      {RespError::described(K::ResponseError, "desc"), {KnownError{ServerErrorCode::ResponseError, "desc"}}},
      {RespError::described(K::Moved, "desc"), {KnownError{ServerErrorCode::Moved, "desc"}}},
      {RespError::with_detail(K::TryAgain, "desc", "more"), {KnownError{ServerErrorCode::TryAgain, "desc more"}}},
      {RespError::described(K::BusyLoadingError, "d"), {KnownError{ServerErrorCode::BusyLoadingError, "d"}}},
      {RespError::described(K::NotBusy, "d"), {KnownError{ServerErrorCode::NotBusy, "d"}}},
      {RespError::with_detail(K::ClientError, "desc", "more"), {ExtensionError{"ClientError", "desc more"}}},
      {RespError::described(K::IoError, "d"), {ExtensionError{"IoError", "d"}}},
      {RespError::extension("NOPERM", "no"), {ExtensionError{"NOPERM", "no"}}},
      {RespError::io(std::make_error_code(std::errc::broken_pipe), "channel closed"),
       {ExtensionError{"IoError", "channel closed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt_error(c.error));
    EXPECT_EQ(show(server_error_from_resp_error(c.error)), show(c.reply));
  }
  // Every kind with a server code keeps it, and the reply reads back as the same kind.
  for (int i = 0; i < SERVER_ERROR_CODE_COUNT; ++i) {
    // The cast relies on the codes being numbered from 0 to SERVER_ERROR_CODE_COUNT - 1 without
    // gaps.
    const auto code = static_cast<ServerErrorCode>(i);
    const RespError e = RespError::described(server_error_code_kind(code), "d");
    EXPECT_EQ(server_error_into_error(server_error_from_resp_error(e)).kind(), e.kind())
        << server_error_code_word(code);
  }
}

TEST(PipelineRouting, ResultPerCommand) {
  const CommandPipeline p = pipeline_of({{"DBSIZE"}, {"GET", "a"}, {"GET", "b"}, {"GET", "c"}, {"KEYS", "*"}});
  auto split = split_pipeline(p, pipeline_command_routings(p), {{"a:1", "b:1"}, {"a:1"}, {"a:1"}, {"b:1"}, {"a:1"}});
  ASSERT_TRUE(split);
  // The table is filled by hand, so it need not match the nodes of the split: only the policies
  // are taken from there. Command 2 is left without any reply.
  PipelineReplyTable table(5);
  table[0] = {{"a:1", num(5)}, {"b:1", num(7)}};
  table[1] = {{"a:1", bulk("va")}};
  // GET has no policy to combine replies, so two of them are as wrong as none, and the command
  // gets an error that states the number found.
  table[3] = {{"a:1", bulk("x")}, {"b:1", bulk("y")}};
  // The replies to KEYS are joined as arrays, so the integer from the second node makes the whole
  // command a TypeError.
  table[4] = {{"a:1", arr({bulk("k")})}, {"b:1", num(1)}};
  const ValueList out = pipeline_results(std::move(table), split->policies);
  // A command that cannot be settled takes an error in its own place. The result keeps one entry
  // per command, and the neighbours are unaffected.
  ASSERT_EQ(out.size(), 5u);
  // The policy of DBSIZE sums the replies of the nodes: 5 + 7 = 12.
  EXPECT_EQ(fmt_value(out[0]), fmt_value(num(12)));
  EXPECT_EQ(fmt_value(out[1]), fmt_value(bulk("va")));
  EXPECT_EQ(fmt_value(out[2]), fmt_value(RespValue(ServerError{ExtensionError{
                                   "PipelineResponseError", "Expected exactly one response for command 2, got 0"}})));
  EXPECT_EQ(fmt_value(out[3]), fmt_value(RespValue(ServerError{ExtensionError{
                                   "PipelineResponseError", "Expected exactly one response for command 3, got 2"}})));
  EXPECT_EQ(fmt_value(out[4]),
            fmt_value(RespValue(ServerError{ExtensionError{"TypeError", "expected array of values as response"}})));
}

TEST(PipelineRouting, CommandsToSendAgain) {
  const CommandPipeline p = pipeline_of({{"MGET", "{x}1", "{y}2", "{x}3"}, {"GET", "a"}, {"DBSIZE"}});
  auto split = split_pipeline(p, pipeline_command_routings(p), {{"a:1", "b:1"}, {"a:1"}, {"a:1", "b:1"}});
  ASSERT_TRUE(split);
  auto words = [](const std::expected<std::shared_ptr<Cmd>, ServerError>& r) {
    return r ? fmt_cmd(**r) : show(r.error());
  };
  // For a multi-slot command the inner index picks the slot group, and a command with just that
  // group's keys is built: group 1 is {y}2, and group 0 is {x}1 with {x}3.
  EXPECT_EQ(words(retry_command_for_position(p, 0, 1, split->policies)), fmt_cmd(cmd_of({"MGET", "{y}2"})));
  EXPECT_EQ(words(retry_command_for_position(p, 0, 0, split->policies)), fmt_cmd(cmd_of({"MGET", "{x}1", "{x}3"})));
  EXPECT_EQ(*retry_command_for_position(p, 1, std::nullopt, split->policies), p.commands[1]);
  // GET is not split by slots, so the inner index 3 is ignored and the original object comes back.
  // The next line shows the same for a fan-out, where each node gets the whole command.
  EXPECT_EQ(*retry_command_for_position(p, 1, 3, split->policies), p.commands[1]);
  EXPECT_EQ(*retry_command_for_position(p, 2, 1, split->policies), p.commands[2]);
  // Without an inner index even a multi-slot command is returned whole, as the caller's own
  // object.
  EXPECT_EQ(*retry_command_for_position(p, 0, std::nullopt, split->policies), p.commands[0]);
  EXPECT_EQ(words(retry_command_for_position(p, 3, std::nullopt, split->policies)),
            show(ServerError{ExtensionError{"IndexNotFoundInPipelineResponses", "Index 3 was not found in pipeline"}}));
  // The three keys form two groups, so inner index 2 is one too high. The error text lists the
  // groups, which is why they are read from the policy here.
  const auto& groups = std::get<MultiSlot>(split->policies.at(0).routing).groups;
  EXPECT_EQ(words(retry_command_for_position(p, 0, 2, split->policies)),
            show(ServerError{ExtensionError{"IndexNotFoundInPipelineResponses",
                                            "Inner index 2 for multi-slot command " + fmt_cmd(*p.commands[0]) +
                                                " was not found in command slots " + fmt_slot_groups(groups)}}));
}

TEST(PipelineRouting, RedirectPlansAndGivingUp) {
  using Kind = RedirectPlan::Kind;
  struct Case {
    std::string what;
    RetryClass cls;
    std::string detail;
    std::string plan;
  };
  auto show_plan = [](const RedirectPlan& p) {
    switch (p.kind) {
      case Kind::GiveUp:
        return "give up " + show(p.note);
      case Kind::SameNode:
        return std::string("same node");
      case Kind::Follow:
        // Only this kind goes on to the code below, which reads p.redirect; the other two return
        // before it is touched.
        break;
    }
    std::string out = fmt::format("{} {}{}", p.redirect->kind == Redirect::Kind::Moved ? "moved" : "ask",
                                  p.redirect->address, p.redirect->send_asking ? " asking" : "");
    if (p.moved_target) out += fmt::format(" update {}@{}", p.moved_target->address, p.moved_target->slot);
    return out;
  };
  const std::string parsing =
      "give up " + show(ServerError{ExtensionError{"ParsingError", "Failed to parse MOVED error"}});
  const std::string redirect =
      "give up " + show(ServerError{ExtensionError{"RedirectError", "Failed to find redirect info"}});
  // A MOVED detail is a slot and an address. Slot 20000 is above 16383, so the redirect is
  // followed without updating the slot map. An empty host stands for the host that answered, which
  // turns ":7001" from a:7000 into a:7001. With "?" as host there is nowhere new to go, so the
  // same node is tried again.
  const std::vector<Case> cases = {
      {"moved", RetryClass::MovedRedirect, "5 b:2", "moved b:2 update b:2@5"},
      {"moved above the slot range", RetryClass::MovedRedirect, "20000 b:2", "moved b:2"},
      {"moved to the answering host", RetryClass::MovedRedirect, "5 :7001", "moved a:7001 update a:7001@5"},
      {"moved to an unknown endpoint", RetryClass::MovedRedirect, "5 ?:7001", "same node"},
      {"moved without a target", RetryClass::MovedRedirect, "b:2", parsing},
      {"ask", RetryClass::AskRedirect, "5 b:2", "ask b:2"},
      {"ask to an unknown endpoint", RetryClass::AskRedirect, "5 ?:2", "same node"},
      {"ask without a target", RetryClass::AskRedirect, "5", redirect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto code = c.cls == RetryClass::MovedRedirect ? ServerErrorCode::Moved : ServerErrorCode::Ask;
    const PipelineRetryEntry entry{0, std::nullopt, "a:7000", ServerError{KnownError{code, c.detail}}};
    EXPECT_EQ(show_plan(plan_pipeline_redirect(entry, c.cls)), c.plan);
  }

  // Given up, the error goes back over the reply the merge placed, with the note's kind appended.
  PipelineReplyTable table(2);
  ASSERT_TRUE(place_pipeline_response(table, 1, 0, known(ServerErrorCode::Moved, "b:2"), "a:1"));
  const PipelineRetryEntry entry{1, 0, "a:1", ServerError{KnownError{ServerErrorCode::Moved, "b:2"}}};
  ASSERT_TRUE(
      give_up_retry_entry(table, entry, ServerError{ExtensionError{"ParsingError", "Failed to parse MOVED error"}}));
  // Only the kind of the note is added to the detail, not its code or text: "b:2" becomes "b:2;
  // ExtensionError".
  EXPECT_EQ(show(table[1]),
            (std::vector<std::string>{cell("a:1", known(ServerErrorCode::Moved, "b:2; ExtensionError"))}));
  ServerError bare{KnownError{ServerErrorCode::Ask, std::nullopt}};
  // The error has no detail to extend, so the kind of the note becomes the whole detail. Command 0
  // had no reply yet, and the error is placed as its first.
  ASSERT_TRUE(give_up_retry_entry(table, PipelineRetryEntry{0, std::nullopt, "a:1", bare}, ServerError{KnownError{}}));
  EXPECT_EQ(show(table[0]), (std::vector<std::string>{cell("a:1", known(ServerErrorCode::Ask, "KnownError"))}));
  // Command 2 is beyond the table of two, so the failure of placing the reply is passed on.
  EXPECT_FALSE(give_up_retry_entry(table, PipelineRetryEntry{2, std::nullopt, "a:1", bare}, ServerError{}));
}

// One pipeline through a split, a MOVED and an ASK answer, one retry pass and the final replies.
TEST(PipelineRouting, RedirectedEntriesComeBackInPlace) {
  const CommandPipeline p = pipeline_of({{"SET", "{x}a", "1"}, {"GET", "{y}b"}, {"MGET", "{x}1", "{y}2"}});
  auto split = split_pipeline(p, pipeline_command_routings(p), {{"n1:1"}, {"n2:1"}, {"n1:1", "n2:1"}});
  ASSERT_TRUE(split);
  ASSERT_EQ(show(split->shares),
            (std::vector<std::string>{"n1:1: SET {x}a 1@0, MGET {x}1@2/0", "n2:1: GET {y}b@1, MGET {y}2@2/1"}));

  std::vector<ShareOutcome> outcomes;
  // Replies follow the order within each share: n1 accepts SET and sends MGET part 0 to n3, while
  // n2 sends GET to n4 and answers MGET part 1.
  outcomes.push_back(ShareOutcome::of_replies({RespValue(Okay{}), known(ServerErrorCode::Moved, "7 n3:1")}));
  outcomes.push_back(ShareOutcome::of_replies({known(ServerErrorCode::Ask, "9 n4:1"), arr({bulk("v2")})}));
  std::vector<SentShare> sent;
  // The merge needs just the address and the positions of each share. They are copied, in the same
  // order as the outcomes above.
  for (const auto& s : split->shares.shares()) sent.push_back({s.address, s.command_positions});
  PipelineReplyTable table(p.commands.size());
  auto retries = merge_pipeline_node_replies(table, std::move(outcomes), std::move(sent), {});
  ASSERT_TRUE(retries);
  // The addresses are those of the nodes that answered. The targets n4 and n3 are still inside the
  // error texts and are read by plan_pipeline_redirect.
  ASSERT_EQ(show(*retries), "ASK_REDIRECT 1 n2:1; MOVED_REDIRECT 2/0 n1:1");

  SubPipelinesByNode pass;
  for (const auto& [cls, entries] : *retries) {
    for (const PipelineRetryEntry& e : entries) {
      const RedirectPlan plan = plan_pipeline_redirect(e, cls);
      ASSERT_EQ(plan.kind, RedirectPlan::Kind::Follow);
      // Inner index 0 of command 2 yields MGET with {x}1 alone, so {y}2, which n2 has already
      // answered, is not sent again.
      auto cmd = retry_command_for_position(p, e.command_index, e.inner_index, split->policies);
      ASSERT_TRUE(cmd);
      // The last argument puts an ASKING ahead of the command, under the same index. Original
      // indexes are kept, so the replies of this pass find their old places.
      pass.add(plan.redirect->address, *cmd, e.command_index, e.inner_index, cls == RetryClass::AskRedirect);
    }
  }
  ASSERT_EQ(show(pass), (std::vector<std::string>{"n4:1: ASKING@1!, GET {y}b@1", "n3:1: MGET {x}1@2/0"}));

  std::vector<ShareOutcome> again;
  // The first reply answers ASKING. Leaving it out would shift "vb" onto the ASKING position and
  // leave GET without an answer.
  again.push_back(ShareOutcome::of_replies({RespValue(Okay{}), bulk("vb")}));
  again.push_back(ShareOutcome::of_replies({arr({bulk("v1")})}));
  std::vector<SentShare> resent;
  for (const auto& s : pass.shares()) resent.push_back({s.address, s.command_positions});
  // The same table is used again: the new replies replace the ASK and MOVED errors, while the OK
  // for SET and the v2 part stay from the first pass.
  auto more = merge_pipeline_node_replies(table, std::move(again), std::move(resent), {});
  ASSERT_TRUE(more);
  EXPECT_TRUE(more->empty());

  const RespValue out = RespValue::array(pipeline_results(std::move(table), split->policies));
  // The MGET result follows the caller's key order, though v2 came from n2 in the first pass and
  // v1 from n3 in the second.
  const RespValue expected = arr({RespValue(Okay{}), bulk("vb"), arr({bulk("v1"), bulk("v2")})});
  EXPECT_TRUE(values_equal(out, expected)) << fmt_value(out);
}

}  // namespace
