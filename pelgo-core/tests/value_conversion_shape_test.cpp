// Which reply shape a command gets, from its name and its option words.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/reply_shape.hpp"
#include "cmd.hpp"

namespace {

using namespace pelgo::client::shapes;
using pelgo::client::ExpectedReplyShape;
using pelgo::client::ReplyShapeKind;
using Shape = std::optional<ExpectedReplyShape>;

// Builds the command from its words: the first goes through new_command, the rest are pushed as
// arguments. With no words at all the loop does not run and a default-made Cmd comes back, which
// is how the {{}, std::nullopt} row tests a command without a name.
redis::Cmd make_cmd(const std::vector<std::string>& args) {
  redis::Cmd cmd;
  for (size_t n = 0; n < args.size(); n++) {
    if (n == 0)
      cmd = redis::new_command(args[0]);
    else
      redis::cmd_push_arg(cmd, args[n]);
  }
  return cmd;
}

// Turns a shape into text for failure messages, calling itself for nested shapes. A map of doubles
// under kept keys would read "Map {keep, " and then the value's own name. The recursion ends where
// the nested pointers are null, so it relies on shapes that do not point back at themselves.
std::string describe(const Shape& s) {
  if (!s) return "no shape";
  std::string out(pelgo::client::reply_shape_kind_name(s->kind));
  // A null nested pointer prints as "keep", in line with the KEEP in the shape names: that part of
  // the reply is left as it came.
  auto nested = [&](const char* what, const ExpectedReplyShape* p) {
    out += what;
    out += p ? describe(*p) : std::string("keep");
  };
  // Map is the kind whose nested shapes sit in key and value, so both are printed even when null.
  // The other kinds are described through inner.
  if (s->kind == ReplyShapeKind::Map) {
    nested(" {", s->key);
    nested(", ", s->value);
    out += "}";
  } else if (s->inner) {
    nested(" {", s->inner);
    // The text tells that a check function is set but not which one. Two shapes that differ just
    // in that function therefore print alike, though shapes_equal may still tell them apart.
    out += s->check ? ", checked}" : "}";
  }
  return out;
}

// One row: the words of a command, name first, and the shape it must get. An empty optional in
// want means that the reply is to be passed on unconverted.
struct Case {
  std::vector<std::string> args;
  Shape want;
};

// Looks up the shape of each row's command and compares it with the wanted one. The check is an
// EXPECT, so a wrong row does not stop the rows after it.
void run_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    // The joined words label a failure, since the rows share one assertion line and could not be
    // told apart by it.
    SCOPED_TRACE(line);
    Shape got = pelgo::client::expected_reply_shape(make_cmd(c.args));
    EXPECT_TRUE(pelgo::client::shapes_equal(got, c.want)) << "got " << describe(got) << ", want " << describe(c.want);
  }
}

// These shapes hold the address of their inner shape, and a constexpr object may point only at
// objects with static storage. The inner shapes must therefore stay namespace-level constants and
// not become locals.
constexpr ExpectedReplyShape LOLWUT_NODES = with_inner(ReplyShapeKind::SingleOrMultiNode, &LOLWUT);
// The check function separates a map of nodes from one node's own map, as both can arrive as a
// map. LOLWUT_NODES above needs none, because there a single node answers with text.
constexpr ExpectedReplyShape CONFIG_NODES =
    with_inner(ReplyShapeKind::SingleOrMultiNode, &MAP_KEEP_KEEP, &pelgo::client::first_value_is_array);
constexpr ExpectedReplyShape STATS_NODES =
    with_inner(ReplyShapeKind::SingleOrMultiNode, &FUNCTION_STATS, &pelgo::client::first_value_is_array);
// Two levels of maps: the outer one for libraries, and the inner shape for the list of functions
// within each.
constexpr ExpectedReplyShape FUNCTION_LIST = with_inner(ReplyShapeKind::ArrayOfMaps, &ARRAY_OF_MAPS_STRING_OR_SET);

// Pins the numeric codes at several points of the enum. A kind inserted before
// FTProfileReturnType, for example, would push 15 to 16 and fail here, so a new kind has to go
// where it moves none of the pinned codes.
TEST(ExpectedReplyShape, CodesFollowDeclarationOrder) {
  EXPECT_EQ(static_cast<int>(ReplyShapeKind::Map), 0);
  EXPECT_EQ(static_cast<int>(ReplyShapeKind::FTProfileReturnType), 15);
  EXPECT_EQ(static_cast<int>(ReplyShapeKind::ArrayOfMaps), 20);
  EXPECT_EQ(static_cast<int>(ReplyShapeKind::SimpleString), 28);
  EXPECT_EQ(static_cast<int>(ReplyShapeKind::XInfoStreamFullReturnType), 30);
  // Checks the name lookup with a kind whose code is not pinned above, so names that slip against
  // the enum can show up here too.
  EXPECT_EQ(pelgo::client::reply_shape_kind_name(ReplyShapeKind::ArrayOfArraysOfDoubleOrNull),
            "ArrayOfArraysOfDoubleOrNull");
}

// Commands whose name, or name plus subcommand, settles the shape without any option word. Many
// rows leave out keys and other arguments to show that the lookup does not need them, and the
// lower-case rows, such as "hgetall" and "config get", show that letter case does not matter.
TEST(ExpectedReplyShape, UnconditionalNames) {
  const Shape boolean = BOOLEAN;
  run_table({
      {{"HELLO"}, MAP_KEEP_KEEP},
      {{"hgetall", "k"}, MAP_KEEP_KEEP},
      {{"PUBSUB", "numsub", "c"}, MAP_KEEP_KEEP},
      {{"PUBSUB", "SHARDNUMSUB"}, MAP_KEEP_KEEP},
      {{"FT._ALIASLIST"}, MAP_KEEP_KEEP},
      {{"XRANGE", "s", "-", "+"}, MAP_BULK_PAIRS},
      {{"xrevrange", "s", "+", "-"}, MAP_BULK_PAIRS},
      {{"XREAD", "STREAMS", "s", "0"}, MAP_BULK_MAP_BULK_PAIRS},
      {{"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", ">"}, MAP_BULK_MAP_BULK_PAIRS},
      {{"LOLWUT"}, LOLWUT_NODES},
      {{"config", "get", "x"}, CONFIG_NODES},
      {{"FUNCTION", "STATS"}, STATS_NODES},
      {{"ZPOPMIN", "z"}, of(ReplyShapeKind::MapOfStringToDouble)},
      {{"ZPOPMAX", "z", "2"}, of(ReplyShapeKind::MapOfStringToDouble)},
      {{"INCRBYFLOAT", "k", "1"}, DOUBLE},
      {{"HINCRBYFLOAT", "h", "f", "1"}, DOUBLE},
      {{"ZINCRBY", "z", "1", "m"}, DOUBLE},
      {{"COPY"}, boolean},
      {{"MOVE"}, boolean},
      {{"PFADD"}, boolean},
      {{"SMOVE"}, boolean},
      {{"EXPIRE"}, boolean},
      {{"HSETNX"}, boolean},
      {{"MSETNX"}, boolean},
      {{"HEXISTS"}, boolean},
      {{"PERSIST"}, boolean},
      {{"PEXPIRE"}, boolean},
      {{"EXPIREAT"}, boolean},
      {{"RENAMENX"}, boolean},
      {{"PEXPIREAT"}, boolean},
      {{"SISMEMBER"}, boolean},
      {{"XGROUP", "DESTROY", "s", "g"}, boolean},
      {{"xgroup", "createconsumer", "s", "g", "c"}, boolean},
      {{"SDIFF", "a"}, SET},
      {{"SINTER", "a"}, SET},
      {{"SUNION", "a"}, SET},
      {{"SMEMBERS", "a"}, SET},
      {{"ZSCORE", "z", "m"}, DOUBLE_OR_NULL},
      {{"GEODIST", "g", "a", "b"}, DOUBLE_OR_NULL},
      {{"JSON.TOGGLE", "k", "$"}, of(ReplyShapeKind::JsonToggleReturnType)},
      {{"SMISMEMBER", "s", "a"}, of(ReplyShapeKind::ArrayOfBools)},
      {{"SCRIPT", "EXISTS", "sha"}, of(ReplyShapeKind::ArrayOfBools)},
      {{"ZMSCORE", "z", "a"}, of(ReplyShapeKind::ArrayOfDoubleOrNull)},
      {{"FT.AGGREGATE", "idx", "*"}, FT_AGGREGATE},
      {{"FT.SEARCH", "idx", "*"}, FT_SEARCH},
      {{"FT.INFO", "idx"}, of(ReplyShapeKind::FTInfoReturnType)},
      {{"LMPOP", "1", "l", "LEFT"}, of(ReplyShapeKind::ArrayOfStringAndArrays)},
      {{"BLMPOP", "0", "1", "l", "LEFT"}, of(ReplyShapeKind::ArrayOfStringAndArrays)},
      {{"GEOPOS", "g", "a"}, of(ReplyShapeKind::ArrayOfArraysOfDoubleOrNull)},
      {{"XINFO", "CONSUMERS", "s", "g"}, ARRAY_OF_MAPS_KEEP},
      {{"XINFO", "groups", "s"}, ARRAY_OF_MAPS_KEEP},
      {{"FUNCTION", "LIST"}, FUNCTION_LIST},
      {{"ZMPOP", "1", "z", "MIN"}, of(ReplyShapeKind::ZMPopReturnType)},
      {{"BZMPOP", "0", "1", "z", "MIN"}, of(ReplyShapeKind::ZMPopReturnType)},
      {{"BZPOPMIN", "z", "0"}, of(ReplyShapeKind::KeyWithMemberAndScore)},
      {{"BZPOPMAX", "z", "0"}, of(ReplyShapeKind::KeyWithMemberAndScore)},
  });
}

// Near misses must give no shape. CONFIG lacks its subcommand, and HGETALLX shows that a known
// name as prefix is not enough. The CLIENT row has a second word longer than the names in the
// table, which must end as a plain miss.
TEST(ExpectedReplyShape, NamesWithoutShape) {
  run_table({
      {{}, std::nullopt},
      {{"GET", "k"}, std::nullopt},
      {{"CONFIG"}, std::nullopt},
      {{"FT.CONFIG", "GET", "*"}, std::nullopt},  // not a container command
      {{"FT.CONFIG GET"}, MAP_KEEP_KEEP},         // the name as one word is in the table
      {{"XINFO"}, std::nullopt},
      {{"HGETALLX", "k"}, std::nullopt},
      {{"CLIENT", "a-second-word-longer-than-any-name-of-the-table"}, std::nullopt},
  });
}

// Option words change the shape only from the position where options may begin, so a key, member
// or group that happens to be spelled like an option must not count. Most commands therefore have
// a row with the word in an option place and one with it in a data place.
TEST(ExpectedReplyShape, OptionWords) {
  // For ZUNION, ZINTER and ZDIFF the key count says where options start. In "ZUNION 2 a
  // withscores" the two keys are "a" and "withscores", so no option is left and there is no shape.
  const Shape msd = of(ReplyShapeKind::MapOfStringToDouble);
  const Shape xinfo_full = of(ReplyShapeKind::XInfoStreamFullReturnType);
  // GEOSEARCH options carry arguments that have to be stepped over. In "FROMMEMBER withdist" the
  // second word is the member's name, so it asks for no distance.
  const Shape geo = of(ReplyShapeKind::GeoSearchReturnType);
  // XAUTOCLAIM works the other way round from most rows: JUSTID takes the shape away, while the
  // plain command has one.
  const Shape claim = of(ReplyShapeKind::XAutoClaimReturnType);
  // ZADD reads flags after the key until the first word that is not a flag, so in "ZADD k 1 incr"
  // the score 1 ends the search and "incr" is the member. For FT.PROFILE the third word picks the
  // inner shape, and there letter case counts: "search" and a missing word both give FT_AGGREGATE.
  run_table({
      // Option words count only where the command takes options.
      {{"zrange", "k", "0", "-1", "withscores"}, msd},
      {{"ZRANGE", "k", "0", "-1"}, std::nullopt},
      {{"ZRANGE", "withscores", "0", "-1"}, std::nullopt},
      {{"ZRANGE", "k", "(a", "[z", "BYLEX", "LIMIT", "0", "1", "WITHSCORES"}, msd},
      {{"ZUNION", "2", "a", "b", "WITHSCORES"}, msd},
      {{"ZUNION", "2", "a", "withscores"}, std::nullopt},
      {{"ZINTER", "1", "a", "WEIGHTS", "2", "AGGREGATE", "MIN", "withscores"}, msd},
      {{"ZDIFF", "1", "a"}, std::nullopt},
      {{"ZDIFF", "x", "withscores"}, msd},  // unreadable numkeys: options right after it
      {{"ZADD", "k", "INCR", "1", "m"}, DOUBLE_OR_NULL},
      {{"zadd", "k", "nx", "ch", "incr", "1", "m"}, DOUBLE_OR_NULL},
      {{"ZADD", "k", "1", "incr"}, std::nullopt},  // incr is the member
      {{"ZADD", "incr", "1", "m"}, std::nullopt},  // incr is the key
      {{"ZADD", "k", "XX", "1", "m"}, std::nullopt},
      {{"SPOP", "k"}, std::nullopt},
      {{"SPOP", "k", "3"}, SET},
      {{"LCS", "a", "b", "IDX"}, MAP_SIMPLE_KEEP},
      {{"LCS", "a", "b", "LEN"}, std::nullopt},
      {{"LCS", "idx", "b"}, std::nullopt},
      {{"XCLAIM", "k", "g", "c", "0", "1-0", "justid"}, ARRAY_OF_STRINGS},
      {{"XCLAIM", "k", "g", "c", "0", "1-0"}, MAP_SIMPLE_PAIRS},
      {{"XCLAIM", "justid", "g", "c", "0", "1-0"}, MAP_SIMPLE_PAIRS},
      {{"XINFO", "STREAM", "s", "FULL"}, xinfo_full},
      {{"xinfo", "stream", "s", "full", "COUNT", "5"}, xinfo_full},
      {{"XINFO", "STREAM", "full"}, MAP_BULK_KEEP},  // a stream named full
      {{"XINFO", "STREAM", "s"}, MAP_BULK_KEEP},
      {{"ZRANK", "z", "m", "WITHSCORE"}, of(ReplyShapeKind::ZRankResponseType)},
      {{"ZREVRANK", "z", "m", "withscore"}, of(ReplyShapeKind::ZRankResponseType)},
      {{"ZRANK", "z", "withscore"}, std::nullopt},
      {{"ZRANK", "z", "m", "WITHSCORES"}, std::nullopt},  // singular for ZRANK
      {{"HRANDFIELD", "h", "2", "WITHVALUES"}, ARRAY_OF_PAIRS},
      {{"HRANDFIELD", "withvalues", "2"}, std::nullopt},
      {{"ZRANDMEMBER", "z", "2", "WITHSCORES"}, of(ReplyShapeKind::ArrayOfMemberScorePairs)},
      {{"ZRANDMEMBER", "withscores", "2"}, std::nullopt},
      {{"GEOSEARCH", "g", "FROMLONLAT", "1", "2", "BYBOX", "1", "1", "km", "ASC", "COUNT", "2", "ANY", "WITHHASH"},
       geo},
      {{"GEOSEARCH", "g", "FROMMEMBER", "m", "BYRADIUS", "1", "km", "withdist"}, geo},
      {{"GEOSEARCH", "g", "BYRADIUS", "1", "km", "FROMMEMBER", "m", "WITHCOORD"}, geo},
      {{"GEOSEARCH", "g", "FROMMEMBER", "withdist", "BYRADIUS", "1", "km"}, std::nullopt},
      {{"GEOSEARCH", "withcoord", "FROMMEMBER", "m", "BYRADIUS", "1", "km"}, std::nullopt},
      {{"XAUTOCLAIM", "k", "g", "c", "0", "0-0", "COUNT", "5", "JUSTID"}, std::nullopt},
      {{"XAUTOCLAIM", "k", "g", "c", "0", "0-0"}, claim},
      {{"XAUTOCLAIM", "justid", "g", "c", "0", "0-0"}, claim},
      // Position rules of the table.
      {{"FT.PROFILE", "idx", "SEARCH", "QUERY", "q"}, with_inner(ReplyShapeKind::FTProfileReturnType, &FT_SEARCH)},
      {{"FT.PROFILE", "idx", "search", "QUERY", "q"}, with_inner(ReplyShapeKind::FTProfileReturnType, &FT_AGGREGATE)},
      {{"FT.PROFILE", "idx"}, with_inner(ReplyShapeKind::FTProfileReturnType, &FT_AGGREGATE)},
  });
}

// make_cmd can push nothing but strings, so this command is built by hand. The cursor slot carries
// no text to compare, and the search for options has to go on past it to reach WITHVALUES.
TEST(ExpectedReplyShape, CursorPlaceholdersAreSkipped) {
  redis::Cmd cmd = redis::new_command("HRANDFIELD");
  redis::cmd_push_arg(cmd, "h");
  redis::cmd_push_cursor(cmd);
  redis::cmd_push_arg(cmd, "WITHVALUES");
  EXPECT_TRUE(pelgo::client::shapes_equal(pelgo::client::expected_reply_shape(cmd), Shape(ARRAY_OF_PAIRS)));
}

}  // namespace
