// The deadline of a blocking command as derived from its own argument: which commands block,
// where the argument sits, the extension, the bounds and the error texts.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/blocking_timeout.hpp"
#include "cluster_routing.hpp"
#include "cmd.hpp"

namespace {

using namespace std::chrono_literals;
using pelgo::client::blocking_command_timeout;
using pelgo::client::blocking_timeout_arg;

// Builds the command from a word list with the name first, so index n in the list is also the
// argument index the expectations use: in BLPOP key 2 the timeout sits at index 2. An empty list
// throws from at(0).
redis::Cmd make_cmd(const std::vector<std::string>& args) {
  redis::Cmd cmd = redis::new_command(args.at(0));
  for (size_t n = 1; n < args.size(); n++) redis::cmd_push_arg(cmd, args[n]);
  return cmd;
}

// Expected when blocking_timeout_arg finds no timeout argument, so blocking_command_timeout isn't
// called for the row.
struct NotBlocking {};
// Expected when a timeout argument exists and parses, but its value is zero: the result is a
// success holding an empty optional, which is different from an error.
struct NoDeadline {};
// Expected failure. The two texts are compared separately, since one names the fault and the other
// carries the index or the value received.
struct Error {
  std::string description;
  std::string detail;
};
using Expected = std::variant<NotBlocking, NoDeadline, std::chrono::nanoseconds, Error>;

struct Case {
  std::vector<std::string> args;
  Expected expected;
};

// Labels a failing row in the trace with its words, each followed by a space.
std::string show(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += a + " ";
  return s;
}

// Shared by the rows whose value lies above the limit, both the finite 4294967296 and inf.
const std::string RANGE = "Timeout is out of range, max timeout is 2^32 - 1 (u32::MAX)";

TEST(BlockingTimeout, TableOfCommands) {
  // The expected durations are the argument in seconds plus a 500 ms extension, so BLPOP with 2
  // gives 2500ms. WAIT, BLOCK and the like count in milliseconds and are divided first: 1500
  // becomes 1.5 s, then 2 s. The sum is capped at 4294967295 s, which is why 4294967294.8 doesn't
  // come out as 4294967295.3. An index error counts the command name as 0, so WAIT 1 lacks index
  // 2, while BLPOP key takes its last word, index 1, and fails to parse it.
  const std::vector<Case> cases = {
      {{"BLPOP", "k", "0"}, NoDeadline{}},
      {{"BLPOP", "k", "-0"}, NoDeadline{}},
      {{"BLPOP", "k", "2"}, 2500ms},
      {{"blpop", "k", "2"}, 2500ms},
      {{"BRPOP", "a", "b", "1.5"}, 2s},
      {{"BLMOVE", "a", "b", "LEFT", "RIGHT", "3"}, 3500ms},
      {{"BRPOPLPUSH", "a", "b", "1"}, 1500ms},
      {{"BZPOPMAX", "z", ".5"}, 1s},
      {{"BZPOPMIN", "key", "0.001"}, 501ms},
      {{"BZPOPMIN", "key", "5."}, 5500ms},
      {{"BLPOP", "key", "1e3"}, 1000500ms},
      {{"BLMPOP", "1", "1", "k", "LEFT"}, 1500ms},
      {{"BZMPOP", "0", "1", "k", "MIN"}, NoDeadline{}},
      {{"WAIT", "1", "1500"}, 2s},
      {{"WAIT", "1", "0"}, NoDeadline{}},
      {{"XREAD", "BLOCK", "100", "STREAMS", "s", "0"}, 600ms},
      {{"XREAD", "block", "100", "STREAMS", "s", "0"}, 600ms},
      {{"XREADGROUP", "GROUP", "g", "c", "BLOCK", "2000", "STREAMS", "s", ">"}, 2500ms},
      // The first BLOCK wins, even when it is a stream key.
      {{"XREAD", "STREAMS", "block", "0"}, NoDeadline{}},
      {{"XREAD", "COUNT", "1", "STREAMS", "s", "0"}, NotBlocking{}},
      {{"GET", "k"}, NotBlocking{}},
      {{"BLPOP", "key", "4294967295"}, std::chrono::seconds(4294967295LL)},
      {{"BLPOP", "key", "4294967294.8"}, std::chrono::seconds(4294967295LL)},
      {{"BLPOP", "key", "nan"}, std::chrono::seconds(4294967295LL)},
      {{"WAIT", "1"},
       Error{"Couldn't find timeout index", "Expected to find timeout value at index 2 for command WAIT."}},
      {{"XREAD", "STREAMS", "s", "BLOCK"},
       Error{"Couldn't find timeout index", "Expected to find timeout value at index 4 for command XREAD."}},
      {{"BLPOP", "key"},
       Error{"Failed to parse the timeout argument to f64",
             "Expected to find timeout value at index 1 for command BLPOP."}},
      {{"BLPOP", "key", " 1"},
       Error{"Failed to parse the timeout argument to f64",
             "Expected to find timeout value at index 2 for command BLPOP."}},
      {{"BLPOP", "key", "\xff"},
       Error{"Failed to parse the timeout argument to string",
             "Expected to find timeout value at index 2 for command BLPOP."}},
      {{"BLPOP", "key", "-1"}, Error{"Timeout cannot be negative", "Received timeout = -1."}},
      {{"WAIT", "1", "-250"}, Error{"Timeout cannot be negative", "Received timeout = -0.25."}},
      {{"BLPOP", "key", "4294967296"}, Error{RANGE, "Received timeout = 4294967296."}},
      {{"BLPOP", "key", "inf"}, Error{RANGE, "Received timeout = inf."}},
  };

  // A failed ASSERT leaves the whole test, so the rows after it don't run; a failed EXPECT lets
  // the table continue.
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.args));
    redis::Cmd cmd = make_cmd(c.args);
    auto name = redis::routing_command_name(cmd);
    ASSERT_TRUE(name);
    auto arg = blocking_timeout_arg(cmd, *name);
    // Handled before the assertion below, because here an empty result is the right answer. The
    // name check is skipped as well: XREAD without BLOCK doesn't block, though its name belongs to
    // a command that can.
    if (std::holds_alternative<NotBlocking>(c.expected)) {
      EXPECT_FALSE(arg);
      continue;
    }
    ASSERT_TRUE(arg);
    // Callers skip the search for names that cannot block.
    EXPECT_TRUE(pelgo::client::may_have_timeout_arg(*name));
    // Index and divisor come straight from the lookup, so a wrong unit for a command shows up here
    // as a duration off by a factor of 1000.
    auto r = blocking_command_timeout(cmd, arg->index, arg->divisor);
    if (const auto* e = std::get_if<Error>(&c.expected)) {
      // Must stop the row here if a value came back, since the next lines read the error.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), redis::RespErrorKind::ResponseError);
      EXPECT_EQ(r.error().description(), e->description);
      EXPECT_EQ(r.error().detail(), e->detail);
    } else if (std::holds_alternative<NoDeadline>(c.expected)) {
      // Two layers are checked: the outer result says the argument was valid, the inner optional
      // whether there is a deadline.
      ASSERT_TRUE(r) << redis::fmt_error(r.error());
      EXPECT_FALSE(*r);
    } else {
      ASSERT_TRUE(r) << redis::fmt_error(r.error());
      ASSERT_TRUE(*r);
      // Compared as nanosecond counts. The largest expected value, 4294967295 s, is about 4.29e18
      // ns and still fits a signed 64-bit count, whose limit is about 9.22e18.
      EXPECT_EQ(r->value().count(), std::get<std::chrono::nanoseconds>(c.expected).count());
    }
  }
}

// A cursor pushed as the last argument takes up index 2 but holds no text to parse. The lookup
// still points at it, and the parser answers with the same description as for an index past the
// end.
TEST(BlockingTimeout, CursorPlaceholderIsNoTimeout) {
  redis::Cmd cmd = make_cmd({"BLPOP", "k"});
  redis::cmd_push_cursor(cmd);
  auto arg = blocking_timeout_arg(cmd, "BLPOP");
  ASSERT_TRUE(arg);
  EXPECT_EQ(arg->index, 2u);
  auto r = blocking_command_timeout(cmd, arg->index, arg->divisor);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description(), "Couldn't find timeout index");
}

}  // namespace
