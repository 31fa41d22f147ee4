// The socket side of a cluster scan without a cluster: the scan-cursor container, a step's
// arguments read from the request as the test driver writes it and the core decodes it, and the
// step's reply with its next cursor id.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "cluster_scan_container.hpp"
#include "cluster_scan_request.hpp"
#include "command_request.hpp"
#include "rotating_buffer.hpp"
#include "socket_driver.hpp"

namespace pelgo {
namespace {

using redis::ScanObjectType;
using redis::ScanStateHandle;
using redis::ScanStatus;

// Gives a handle to a scan under way, with no slots marked as scanned yet. Each call builds a
// state of its own, so two handles made here never share one, and nothing is stored in the
// container until a test inserts the handle.
ScanStateHandle in_progress(std::string address, uint64_t cursor) {
  return ScanStateHandle::of(redis::node_scan_state(std::move(address), redis::ScannedSlots{}, cursor));
}

// What the core reads from the request the driver framed.
command_request::CommandRequest over_the_wire(const command_request::CommandRequest& sent) {
  // The frame is a length prefix followed by the message body. The prefix is decoded first because
  // its size says where the body begins. EXPECT is used here, not ASSERT, because gtest's ASSERT
  // macros can return only from functions that return void.
  std::string framed = socket_driver::frame(sent);
  auto prefix = decode_length_prefix(framed);
  EXPECT_TRUE(prefix);
  command_request::CommandRequest got;
  auto ok = decode_message(std::string_view(framed).substr(prefix->size), got);
  EXPECT_TRUE(ok) << ok.error().message;
  return got;
}

// Puts the kind of error in front of its text, so that one string comparison checks both. A
// refusal that kept its wording but moved from a user error to a library error would still fail
// the test.
std::string request_error(const HandlerError& e) {
  if (auto* lib = std::get_if<redis::RespError>(&e.v)) return "library: " + redis::fmt_error(*lib);
  if (auto* user = std::get_if<HandlerError::User>(&e.v)) return "user: " + user->text;
  return "internal: " + std::get<HandlerError::Internal>(e.v).text;
}

TEST(ScanCursorContainer, IdsAreRandomTextsOfTheAlphabet) {
  std::set<std::string> ids;
  std::set<char> used;
  for (int i = 0; i < 2000; ++i) {
    std::string id = new_scan_cursor_id();
    ASSERT_EQ(id.size(), SCAN_CURSOR_ID_LENGTH);
    // npos means that no character lies outside the alphabet, so one search covers the whole id.
    ASSERT_EQ(id.find_first_not_of(SCAN_CURSOR_ALPHABET), std::string::npos) << id;
    ids.insert(id);
    used.insert(id.begin(), id.end());
  }
  // The set drops duplicates, so its size equals the number of rounds only if no id came twice.
  EXPECT_EQ(ids.size(), 2000u);
  // 42000 draws leave no character of 64 out unless the mapping does.
  EXPECT_EQ(used.size(), SCAN_CURSOR_ALPHABET.size());
}

TEST(ScanCursorContainer, EntriesStayUntilRemoved) {
  // The container is reached through free functions and is shared by the tests in this process.
  // Counts are therefore compared with the value at the start, not with zero.
  const size_t before = scan_cursor_count();
  ScanStateHandle handle = in_progress("10.0.0.1:7000", 5);
  const std::string id = insert_scan_cursor(handle);
  EXPECT_EQ(scan_cursor_count(), before + 1);
  // Looking a cursor up does not use it up. The same id has to give the same state three times
  // running, and only an explicit removal ends the entry.
  for (int i = 0; i < 3; ++i) {
    auto got = get_scan_cursor(id);
    ASSERT_TRUE(got) << redis::fmt_error(got.error());
    EXPECT_EQ(got->status, ScanStatus::InProgress);
    EXPECT_EQ(got->state, handle.state);  // the very state, shared
  }
  const std::string other = insert_scan_cursor(ScanStateHandle::finished());
  EXPECT_NE(other, id);

  for (std::string_view absent : {std::string_view(FINISHED_SCAN_CURSOR), std::string_view(""), std::string_view("x")})
    remove_scan_cursor(absent);
  // Removing the finished marker, an empty id or an unknown id changes nothing, so the two entries
  // inserted above are still counted.
  EXPECT_EQ(scan_cursor_count(), before + 2);

  remove_scan_cursor(id);
  // The second removal of the same id must do nothing. If it lowered the count again, the
  // comparison with the starting value below would fail.
  remove_scan_cursor(id);
  remove_scan_cursor(other);
  EXPECT_EQ(scan_cursor_count(), before);
  // The lookups above held references too, but each of them ended with its loop round. Only the
  // local handle is left, which gives the count of 1.
  EXPECT_EQ(handle.state.use_count(), 1);  // the container let its reference go

  // An id that was removed, the finished marker and an empty id all get the same error, with the
  // id quoted as it was sent.
  for (const std::string& unknown : {id, std::string(FINISHED_SCAN_CURSOR), std::string("")}) {
    auto got = get_scan_cursor(unknown);
    ASSERT_FALSE(got);
    EXPECT_EQ(redis::fmt_error(got.error()),
              "Invalid scan_state_cursor id - ResponseError: The scan_state_cursor sent with id: `" + unknown +
                  "` does not exist");
  }
}

// Each case sends a set of options through framing and decoding, then checks every field of the
// arguments read back, so an option that leaked into another field would show up.
TEST(ClusterScanRequest, ArgumentsAsTheDriverSendsThem) {
  using socket_driver::ScanOptions;
  // The cursor has to be in the container before the request is read, because the id is resolved
  // to its state while the arguments are built.
  const std::string id = insert_scan_cursor(in_progress("10.0.0.2:7001", 9));
  // The explicit length of 4 keeps the zero byte and what follows it. Built from the literal
  // alone, the string would end after the first letter.
  const std::string binary("a\0\xff*", 4);
  struct Case {
    const char* what;
    ScanOptions options;
    ScanStatus status;
    // The optional tells a pattern that is present but empty from one that was not given. The
    // cases expect the two to stay different after the trip.
    std::optional<std::string> pattern;
    std::optional<uint32_t> count;
    // Names are matched without regard to case, so both "HASH" and "zSet" are recognised. A name
    // that is given but unknown, the empty one included, becomes String, while nullopt stands for
    // no type given at all.
    std::optional<ScanObjectType> type;
  };
  const Case cases[] = {
      {"a new scan, nothing given", {}, ScanStatus::Initiating, std::nullopt, std::nullopt, std::nullopt},
      {"a stored cursor", {.cursor_id = id}, ScanStatus::InProgress, std::nullopt, std::nullopt, std::nullopt},
      {"binary pattern", {.match_pattern = binary}, ScanStatus::Initiating, binary, std::nullopt, std::nullopt},
      {"empty pattern is given", {.match_pattern = ""}, ScanStatus::Initiating, "", std::nullopt, std::nullopt},
      {"count 0", {.count = 0}, ScanStatus::Initiating, std::nullopt, 0u, std::nullopt},
      {"largest count", {.count = 4294967295}, ScanStatus::Initiating, std::nullopt, 4294967295u, std::nullopt},
      {"hash in capitals",
       {.object_type = "HASH"},
       ScanStatus::Initiating,
       std::nullopt,
       std::nullopt,
       ScanObjectType::Hash},
      {"zset", {.object_type = "zSet"}, ScanStatus::Initiating, std::nullopt, std::nullopt, ScanObjectType::ZSet},
      {"stream", {.object_type = "stream"}, ScanStatus::Initiating, std::nullopt, std::nullopt, ScanObjectType::Stream},
      {"no such type",
       {.object_type = "sets"},
       ScanStatus::Initiating,
       std::nullopt,
       std::nullopt,
       ScanObjectType::String},
      {"empty type", {.object_type = ""}, ScanStatus::Initiating, std::nullopt, std::nullopt, ScanObjectType::String},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto request = over_the_wire(socket_driver::cluster_scan(3, c.options));
    ASSERT_TRUE(request.has_cluster_scan());
    auto args = cluster_scan_args_from_request(request.cluster_scan());
    ASSERT_TRUE(args) << request_error(args.error());
    EXPECT_EQ(args->scan_state.status, c.status);
    EXPECT_EQ(args->match_pattern, c.pattern);
    EXPECT_EQ(args->count, c.count);
    EXPECT_EQ(args->object_type, c.type);
    // None of the cases sets this option, so the default has to arrive as false. The request after
    // the loop covers the other value.
    EXPECT_FALSE(args->allow_non_covered_slots);
  }
  auto allowed = cluster_scan_args_from_request(
      over_the_wire(socket_driver::cluster_scan(4, {.allow_non_covered_slots = true})).cluster_scan());
  ASSERT_TRUE(allowed);
  EXPECT_TRUE(allowed->allow_non_covered_slots);
  // The entry would otherwise outlive this test, since the container is not tied to it.
  remove_scan_cursor(id);
}

// The driver accepts a 64-bit count, but the core takes only what fits in 32 unsigned bits:
// 4294967295 passes in the test above and 4294967296 is refused here. A count out of range is a
// user error, while a cursor id that is not stored is a library error, and "finished" is no
// exception to that.
TEST(ClusterScanRequest, Refusals) {
  using socket_driver::ScanOptions;
  struct Case {
    ScanOptions options;
    std::string error;
  };
  const Case cases[] = {
      {{.count = -1}, "user: Received count -1 outside the range 0 to 4294967295"},
      {{.count = 4294967296}, "user: Received count 4294967296 outside the range 0 to 4294967295"},
      {{.count = std::numeric_limits<int64_t>::min()},
       "user: Received count -9223372036854775808 outside the range 0 to 4294967295"},
      {{.cursor_id = "finished"},
       "library: Invalid scan_state_cursor id - ResponseError: The scan_state_cursor sent with id: `finished` does "
       "not exist"},
      {{.cursor_id = "never-stored-id-000000"},
       "library: Invalid scan_state_cursor id - ResponseError: The scan_state_cursor sent with id: "
       "`never-stored-id-000000` does not exist"},
  };
  for (const auto& c : cases) {
    auto args = cluster_scan_args_from_request(over_the_wire(socket_driver::cluster_scan(5, c.options)).cluster_scan());
    ASSERT_FALSE(args) << c.error;
    EXPECT_EQ(request_error(args.error()), c.error);
  }
}

TEST(ClusterScanRequest, ReplyCarriesTheNextCursorId) {
  const size_t before = scan_cursor_count();
  redis::ValueList keys = {redis::RespValue::bulk("k1"), redis::RespValue::bulk("k2")};

  // A step's reply is an array of two items, the next cursor id and the array of keys. For a
  // finished scan the id is the fixed text "finished".
  redis::RespValue done = cluster_scan_reply(ScanStateHandle::finished(), keys);
  EXPECT_EQ(
      redis::fmt_value(done),
      redis::fmt_value(redis::RespValue::array({redis::RespValue::bulk("finished"), redis::RespValue::array(keys)})));
  EXPECT_EQ(scan_cursor_count(), before);  // a finished scan stores nothing

  ScanStateHandle next = in_progress("10.0.0.3:7002", 1);
  // A step may find no keys and still not be the last one. The reply then carries an empty key
  // array and a fresh id under which the state was stored.
  redis::RespValue more = cluster_scan_reply(next, {});
  const auto& items = std::get<redis::Array>(more.v).items;
  ASSERT_EQ(items.size(), 2u);
  // This reference points into the reply, so the reply has to stay alive for as long as the id is
  // used below.
  const std::string& id = std::get<redis::BulkString>(items[0].v).bytes;
  EXPECT_EQ(id.size(), SCAN_CURSOR_ID_LENGTH);
  EXPECT_TRUE(std::get<redis::Array>(items[1].v).items.empty());
  auto stored = get_scan_cursor(id);
  ASSERT_TRUE(stored);
  // The stored handle shares the caller's state and is not a copy of its contents, as the pointer
  // comparison shows.
  EXPECT_EQ(stored->state, next.state);
  remove_scan_cursor(id);
  EXPECT_EQ(scan_cursor_count(), before);
}

TEST(DriverRoutes, ReadBackAsTheRoutesTheyName) {
  namespace cq = command_request;
  const auto get = socket_driver::command(1, RequestType::Get, {"k"});
  auto cmd = redis::new_command("GET");
  redis::cmd_push_arg(cmd, "k");
  // Sends a request through the framing and turns its route into the core's type. The result has
  // two layers, an error or a value and within the value a route or none, so both are checked
  // before the route is copied out.
  auto route_of = [&](const cq::CommandRequest& sent) {
    auto request = over_the_wire(sent);
    EXPECT_TRUE(request.has_route());
    auto r = route_from_request(&request.route(), &cmd);
    EXPECT_TRUE(r && *r);
    return **r;
  };

  // All nodes and all primaries decode to the same route type and differ only in the
  // primaries_only flag, which is why the flag is checked for each.
  auto all = route_of(socket_driver::routed(get, cq::AllNodes));
  ASSERT_TRUE(std::holds_alternative<RouteAllNodes>(all));
  EXPECT_FALSE(std::get<RouteAllNodes>(all).primaries_only);
  auto primaries = route_of(socket_driver::routed(get, cq::AllPrimaries));
  ASSERT_TRUE(std::holds_alternative<RouteAllNodes>(primaries));
  EXPECT_TRUE(std::get<RouteAllNodes>(primaries).primaries_only);
  EXPECT_TRUE(std::holds_alternative<RouteRandom>(route_of(socket_driver::routed(get, cq::Random))));

  for (bool replica : {false, true}) {
    auto key = route_of(socket_driver::routed_to_key(get, "user:{7}", replica));
    ASSERT_TRUE(std::holds_alternative<RouteKeySlot>(key));
    EXPECT_EQ(std::get<RouteKeySlot>(key).key, "user:{7}");
    EXPECT_EQ(std::get<RouteKeySlot>(key).replica, replica);
    // Slot 16383 is the last of the 16384 slots of a Redis cluster.
    auto slot = route_of(socket_driver::routed_to_slot(get, 16383, replica));
    ASSERT_TRUE(std::holds_alternative<RouteSlot>(slot));
    EXPECT_EQ(std::get<RouteSlot>(slot).slot, 16383);
    EXPECT_EQ(std::get<RouteSlot>(slot).replica, replica);
  }
  auto address = route_of(socket_driver::routed_to_address(get, "127.0.0.1", 7005));
  ASSERT_TRUE(std::holds_alternative<RouteAddress>(address));
  EXPECT_EQ(std::get<RouteAddress>(address).host, "127.0.0.1");
  EXPECT_EQ(std::get<RouteAddress>(address).port, 7005);

  // Negative numbers travel as ten-byte varints and still read back.
  auto negative = over_the_wire(socket_driver::routed_to_slot(get, -1));
  // This reads the field of the decoded message and does not go through route_from_request. It
  // shows that the sign survives the framing, not that such a slot is accepted as a route.
  EXPECT_EQ(negative.route().slot_id().slot_id(), -1);
}

}  // namespace
}  // namespace pelgo
