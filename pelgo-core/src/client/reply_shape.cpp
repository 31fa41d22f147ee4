/*
 * Decides which shape a command's reply is expected to have, or that none is expected. A routing
 * name is looked up in a table sorted at compile time, which yields a rule; the rule then gives a
 * fixed shape or inspects the command's arguments, since options such as WITHSCORES change the
 * reply. The two steps can run together on a command, or separately, so that a caller who knows
 * the name in advance keeps the rule and skips the search. Argument checks start behind the fixed
 * operands, so that a key or member spelled like an option is not taken for one.
 */
#include "client/reply_shape.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "cluster_routing.hpp"

namespace pelgo::client {

namespace {

using redis::Cmd;
using redis::cmd_arg_at;
using K = ReplyShapeKind;

// Indexed by the numeric value of the kind, so the order must match the enumerators of
// ReplyShapeKind. A new kind needs its name at the same position: a missing entry at the end
// compiles and gives an empty name.
constexpr std::array<std::string_view, REPLY_SHAPE_KIND_COUNT> KIND_NAMES = {
    "Map",
    "SingleOrMultiNode",
    "MapOfStringToDouble",
    "Double",
    "Boolean",
    "BulkString",
    "Set",
    "DoubleOrNull",
    "ZRankResponseType",
    "JsonToggleReturnType",
    "ArrayOfStrings",
    "ArrayOfBools",
    "ArrayOfDoubleOrNull",
    "FTAggregateReturnType",
    "FTSearchReturnType",
    "FTProfileReturnType",
    "FTInfoReturnType",
    "Lolwut",
    "ArrayOfStringAndArrays",
    "ArrayOfArraysOfDoubleOrNull",
    "ArrayOfMaps",
    "StringOrSet",
    "ArrayOfPairs",
    "ArrayOfMemberScorePairs",
    "ZMPopReturnType",
    "KeyWithMemberAndScore",
    "FunctionStatsReturnType",
    "GeoSearchReturnType",
    "SimpleString",
    "XAutoClaimReturnType",
    "XInfoStreamFullReturnType",
};

// Top-level shapes of the table; the nested ones live in the header.
constexpr ExpectedReplyShape LOLWUT_NODES = shapes::with_inner(K::SingleOrMultiNode, &shapes::LOLWUT);
// The nested shape is passed by address, and a constexpr object can only hold addresses of objects
// with static storage, so nested shapes must be such constants and not temporaries.
constexpr ExpectedReplyShape CONFIG_GET_NODES =
    shapes::with_inner(K::SingleOrMultiNode, &shapes::MAP_KEEP_KEEP, &first_value_is_array);
constexpr ExpectedReplyShape FUNCTION_STATS_NODES =
    shapes::with_inner(K::SingleOrMultiNode, &shapes::FUNCTION_STATS, &first_value_is_array);
constexpr ExpectedReplyShape PROFILE_SEARCH = shapes::with_inner(K::FTProfileReturnType, &shapes::FT_SEARCH);
constexpr ExpectedReplyShape PROFILE_AGGREGATE = shapes::with_inner(K::FTProfileReturnType, &shapes::FT_AGGREGATE);
constexpr ExpectedReplyShape FUNCTION_LIST = shapes::with_inner(K::ArrayOfMaps, &shapes::ARRAY_OF_MAPS_STRING_OR_SET);

// One value per way of choosing a shape; commands that are decided alike share it. It leaves this
// code as the plain number inside a ShapeRule, so a number is only meaningful together with this
// enum.
enum class Rule : uint8_t {
  MapKeepKeep,
  Lcs,
  XRange,
  XRead,
  XClaim,
  XInfoStream,
  Lolwut,
  ConfigGet,
  FunctionStats,
  ZPop,
  ZSetAlgebra,  // ZDIFF, ZINTER, ZUNION: numkeys, keys, then options
  ZRange,
  Double,
  Boolean,
  Set,
  SPop,
  ZAdd,
  DoubleOrNull,
  ZRank,
  JsonToggle,
  ArrayOfBools,
  ArrayOfDoubleOrNull,
  FTAggregate,
  FTSearch,
  FTProfile,
  FTInfo,
  LMPop,
  GeoPos,
  XInfoList,
  FunctionList,
  HRandField,
  ZRandMember,
  ZMPop,
  BZPop,
  GeoSearch,
  XAutoClaim,
};

// The name is compared byte for byte: upper case, with one space between the words of a two-word
// command.
struct Row {
  std::string_view name;
  Rule rule;
};

// Rows may stand in any order because a sorted copy is searched. Names must be unique, since a
// lookup returns just one row.
constexpr Row ROWS[] = {
    {"HELLO", Rule::MapKeepKeep},
    {"HGETALL", Rule::MapKeepKeep},
    {"PUBSUB NUMSUB", Rule::MapKeepKeep},
    {"PUBSUB SHARDNUMSUB", Rule::MapKeepKeep},
    {"FT._ALIASLIST", Rule::MapKeepKeep},
    {"FT.CONFIG GET", Rule::MapKeepKeep},
    {"LCS", Rule::Lcs},
    {"XRANGE", Rule::XRange},
    {"XREVRANGE", Rule::XRange},
    {"XREAD", Rule::XRead},
    {"XREADGROUP", Rule::XRead},
    {"XCLAIM", Rule::XClaim},
    {"XINFO STREAM", Rule::XInfoStream},
    {"LOLWUT", Rule::Lolwut},
    {"CONFIG GET", Rule::ConfigGet},
    {"FUNCTION STATS", Rule::FunctionStats},
    {"ZPOPMIN", Rule::ZPop},
    {"ZPOPMAX", Rule::ZPop},
    {"ZDIFF", Rule::ZSetAlgebra},
    {"ZINTER", Rule::ZSetAlgebra},
    {"ZUNION", Rule::ZSetAlgebra},
    {"ZRANGE", Rule::ZRange},
    {"INCRBYFLOAT", Rule::Double},
    {"HINCRBYFLOAT", Rule::Double},
    {"ZINCRBY", Rule::Double},
    {"COPY", Rule::Boolean},
    {"MOVE", Rule::Boolean},
    {"PFADD", Rule::Boolean},
    {"SMOVE", Rule::Boolean},
    {"EXPIRE", Rule::Boolean},
    {"HSETNX", Rule::Boolean},
    {"MSETNX", Rule::Boolean},
    {"HEXISTS", Rule::Boolean},
    {"PERSIST", Rule::Boolean},
    {"PEXPIRE", Rule::Boolean},
    {"EXPIREAT", Rule::Boolean},
    {"RENAMENX", Rule::Boolean},
    {"PEXPIREAT", Rule::Boolean},
    {"SISMEMBER", Rule::Boolean},
    {"XGROUP DESTROY", Rule::Boolean},
    {"XGROUP CREATECONSUMER", Rule::Boolean},
    {"SDIFF", Rule::Set},
    {"SINTER", Rule::Set},
    {"SUNION", Rule::Set},
    {"SMEMBERS", Rule::Set},
    {"SPOP", Rule::SPop},
    {"ZADD", Rule::ZAdd},
    {"ZSCORE", Rule::DoubleOrNull},
    {"GEODIST", Rule::DoubleOrNull},
    {"ZRANK", Rule::ZRank},
    {"ZREVRANK", Rule::ZRank},
    {"JSON.TOGGLE", Rule::JsonToggle},
    {"SMISMEMBER", Rule::ArrayOfBools},
    {"SCRIPT EXISTS", Rule::ArrayOfBools},
    {"ZMSCORE", Rule::ArrayOfDoubleOrNull},
    {"FT.AGGREGATE", Rule::FTAggregate},
    {"FT.SEARCH", Rule::FTSearch},
    {"FT.PROFILE", Rule::FTProfile},
    {"FT.INFO", Rule::FTInfo},
    {"LMPOP", Rule::LMPop},
    {"BLMPOP", Rule::LMPop},
    {"GEOPOS", Rule::GeoPos},
    {"XINFO CONSUMERS", Rule::XInfoList},
    {"XINFO GROUPS", Rule::XInfoList},
    {"FUNCTION LIST", Rule::FunctionList},
    {"HRANDFIELD", Rule::HRandField},
    {"ZRANDMEMBER", Rule::ZRandMember},
    {"ZMPOP", Rule::ZMPop},
    {"BZMPOP", Rule::ZMPop},
    {"BZPOPMIN", Rule::BZPop},
    {"BZPOPMAX", Rule::BZPop},
    {"GEOSEARCH", Rule::GeoSearch},
    {"XAUTOCLAIM", Rule::XAutoClaim},
};

// Searched for every command: sorted once, at compile time.
constexpr auto SORTED_ROWS = [] {
  std::array<Row, std::size(ROWS)> rows{};
  std::copy(std::begin(ROWS), std::end(ROWS), rows.begin());
  // The same ordering that find_row searches by; if the two differed, the binary search could miss
  // rows that exist.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
  return rows;
}();

const Row* find_row(std::string_view name) {
  auto it = std::lower_bound(SORTED_ROWS.begin(), SORTED_ROWS.end(), name,
                             [](const Row& r, std::string_view n) { return r.name < n; });
  // lower_bound gives the first row that is not less, which need not be a match: "GET" lands on
  // "HELLO", so the name is compared before the row is returned.
  if (it == SORTED_ROWS.end() || it->name != name) return nullptr;
  return &*it;
}

// Whether `word` is one of the arguments from index `from` on.
bool has_option_from(const Cmd& cmd, size_t from, std::string_view word) {
  // Index 0 is the first word of the command. A start beyond the last argument finds nothing, and
  // an argument for which cmd_arg_at gives no value is passed over.
  for (size_t i = from; i < cmd.args.size(); i++) {
    auto a = cmd_arg_at(cmd, i);
    if (a && redis::ascii_iequal(*a, word)) return true;
  }
  return false;
}

// ZDIFF, ZINTER and ZUNION put their options after numkeys keys.
size_t options_after_numkeys(const Cmd& cmd) {
  auto n = cmd_arg_at(cmd, 1);
  if (!n) return 2;
  size_t count = 0;
  auto [end, ec] = std::from_chars(n->data(), n->data() + n->size(), count);
  // Text that is not wholly a number, such as "2x", or a count larger than the whole command falls
  // back to the index right after numkeys. The bound also keeps 2 + count from wrapping around.
  if (ec != std::errc() || end != n->data() + n->size() || count > cmd.args.size()) return 2;
  // For ZINTER 2 a b WITHSCORES the count is 2, so the search starts at index 4, the option
  // itself; keys at 2 and 3 are never compared.
  return 2 + count;
}

// ZADD key [NX|XX] [GT|LT] [CH] [INCR] score member ...: the flags stand between the key
// and the first score.
bool zadd_has_incr(const Cmd& cmd) {
  static constexpr std::string_view FLAGS[] = {"NX", "XX", "GT", "LT", "CH"};
  for (size_t i = 2; i < cmd.args.size(); i++) {
    auto a = cmd_arg_at(cmd, i);
    if (!a) return false;
    if (redis::ascii_iequal(*a, "INCR")) return true;
    bool flag = false;
    for (std::string_view f : FLAGS) flag = flag || redis::ascii_iequal(*a, f);
    // The first word that is no flag is taken as a score and ends the scan. ZADD k XX INCR 1 m
    // finds INCR at index 3, while ZADD k 1 INCR stops at the "1", so a member called INCR does
    // not count.
    if (!flag) return false;
  }
  return false;
}

// GEOSEARCH key FROMMEMBER m | FROMLONLAT lon lat, BYRADIUS r unit | BYBOX w h unit, ...:
// the operands of those clauses (a member, above all) are not options.
bool geosearch_has_with(const Cmd& cmd) {
  struct Clause {
    std::string_view word;
    size_t operands;
  };
  // Only words followed by operands need an entry; other words, such as ASC, are stepped over one
  // at a time.
  static constexpr Clause CLAUSES[] = {
      {"FROMMEMBER", 1}, {"FROMLONLAT", 2}, {"BYRADIUS", 2}, {"BYBOX", 3}, {"COUNT", 1}};
  size_t i = 2;
  while (i < cmd.args.size()) {
    auto a = cmd_arg_at(cmd, i);
    i++;
    if (!a) continue;
    if (redis::ascii_iequal(*a, "WITHDIST") || redis::ascii_iequal(*a, "WITHHASH") ||
        redis::ascii_iequal(*a, "WITHCOORD"))
      return true;
    for (const Clause& c : CLAUSES) {
      if (redis::ascii_iequal(*a, c.word)) {
        // The index already stands behind the clause word, so this skips just its operands. In
        // GEOSEARCH k FROMMEMBER WITHDIST BYRADIUS 5 km, the word at index 2 moves the index to 4,
        // past the member WITHDIST, and BYRADIUS moves it to 7, the end: no option found. A clause
        // cut short may push the index past the end, which the loop condition handles.
        i += c.operands;
        break;
      }
    }
  }
  return false;
}

// Returns nullopt when this form of the command has no expected shape. The indices below count
// from the command's first word, so a two-word command has its first operand at index 2.
std::optional<ExpectedReplyShape> apply_rule(Rule rule, const Cmd& cmd) {
  using namespace shapes;
  switch (rule) {
    case Rule::MapKeepKeep:
      return MAP_KEEP_KEEP;
    case Rule::Lcs:  // LCS key1 key2 [LEN] [IDX] ...
      // The keys occupy 1 and 2, so a key called IDX is not mistaken for the option.
      if (has_option_from(cmd, 3, "IDX")) return MAP_SIMPLE_KEEP;
      return std::nullopt;
    case Rule::XRange:
      return MAP_BULK_PAIRS;
    case Rule::XRead:
      return MAP_BULK_MAP_BULK_PAIRS;
    case Rule::XClaim:  // XCLAIM key group consumer min-idle-time id [id ...] [options]
      // Index 5 holds the first id, which is required; options can begin at 6 at the earliest, and
      // further ids in between match no option word.
      if (has_option_from(cmd, 6, "JUSTID")) return ARRAY_OF_STRINGS;
      return MAP_SIMPLE_PAIRS;
    case Rule::XInfoStream:  // XINFO STREAM key [FULL [COUNT n]]
      if (has_option_from(cmd, 3, "FULL")) return of(K::XInfoStreamFullReturnType);
      return MAP_BULK_KEEP;
    case Rule::Lolwut:
      return LOLWUT_NODES;
    case Rule::ConfigGet:
      return CONFIG_GET_NODES;
    case Rule::FunctionStats:
      return FUNCTION_STATS_NODES;
    case Rule::ZPop:
      return of(K::MapOfStringToDouble);
    case Rule::ZSetAlgebra:
      if (has_option_from(cmd, options_after_numkeys(cmd), "WITHSCORES")) return of(K::MapOfStringToDouble);
      return std::nullopt;
    case Rule::ZRange:  // ZRANGE key start stop [options]
      if (has_option_from(cmd, 4, "WITHSCORES")) return of(K::MapOfStringToDouble);
      return std::nullopt;
    case Rule::Double:
      return DOUBLE;
    case Rule::Boolean:
      return BOOLEAN;
    case Rule::Set:
      return SET;
    case Rule::SPop:
      // A count, even 1, makes the server reply with a collection; without it the reply is a
      // single member or null.
      if (cmd_arg_at(cmd, 2)) return SET;
      return std::nullopt;
    case Rule::ZAdd:
      // With INCR the command answers with the new score, or null if a flag prevented the update;
      // otherwise it answers with a number of members.
      if (zadd_has_incr(cmd)) return DOUBLE_OR_NULL;
      return std::nullopt;
    case Rule::DoubleOrNull:
      return DOUBLE_OR_NULL;
    case Rule::ZRank:  // ZRANK key member [WITHSCORE]
      if (has_option_from(cmd, 3, "WITHSCORE")) return of(K::ZRankResponseType);
      return std::nullopt;
    case Rule::JsonToggle:
      return of(K::JsonToggleReturnType);
    case Rule::ArrayOfBools:
      return of(K::ArrayOfBools);
    case Rule::ArrayOfDoubleOrNull:
      return of(K::ArrayOfDoubleOrNull);
    case Rule::FTAggregate:
      return FT_AGGREGATE;
    case Rule::FTSearch:
      return FT_SEARCH;
    case Rule::FTProfile: {
      auto third = cmd_arg_at(cmd, 2);
      if (third && *third == "SEARCH") return PROFILE_SEARCH;
      return PROFILE_AGGREGATE;
    }
    case Rule::FTInfo:
      return of(K::FTInfoReturnType);
    case Rule::LMPop:
      return of(K::ArrayOfStringAndArrays);
    case Rule::GeoPos:
      return of(K::ArrayOfArraysOfDoubleOrNull);
    case Rule::XInfoList:
      return ARRAY_OF_MAPS_KEEP;
    case Rule::FunctionList:
      return FUNCTION_LIST;
    case Rule::HRandField:  // HRANDFIELD key [count [WITHVALUES]]
      if (has_option_from(cmd, 3, "WITHVALUES")) return ARRAY_OF_PAIRS;
      return std::nullopt;
    case Rule::ZRandMember:  // ZRANDMEMBER key [count [WITHSCORES]]
      if (has_option_from(cmd, 3, "WITHSCORES")) return of(K::ArrayOfMemberScorePairs);
      return std::nullopt;
    case Rule::ZMPop:
      return of(K::ZMPopReturnType);
    case Rule::BZPop:
      return of(K::KeyWithMemberAndScore);
    case Rule::GeoSearch:
      if (geosearch_has_with(cmd)) return of(K::GeoSearchReturnType);
      return std::nullopt;
    case Rule::XAutoClaim:  // XAUTOCLAIM key group consumer min-idle-time start [COUNT n] [JUSTID]
      // With JUSTID the reply lists bare ids instead of entries with their fields, so the full
      // shape would not fit.
      if (has_option_from(cmd, 6, "JUSTID")) return std::nullopt;
      return of(K::XAutoClaimReturnType);
  }
  // Reached only for a number that matches no enumerator, which is possible because
  // apply_shape_rule casts a stored byte.
  return std::nullopt;
}

}  // namespace

std::string_view reply_shape_kind_name(ReplyShapeKind k) {
  auto i = static_cast<size_t>(k);
  // A value outside the name table gives "?" instead of reading past its end.
  return i < KIND_NAMES.size() ? KIND_NAMES[i] : std::string_view("?");
}

bool first_value_is_array(const redis::RespValue& v) { return v.is<redis::Array>(); }

// Nested shapes are compared by content, so two separate but alike constants are equal; a missing
// nested shape equals only another missing one. The check is compared as it stands, without being
// called.
bool shapes_equal(const ExpectedReplyShape& a, const ExpectedReplyShape& b) {
  auto nested = [](const ExpectedReplyShape* x, const ExpectedReplyShape* y) {
    if (!x || !y) return x == y;
    return shapes_equal(*x, *y);
  };
  return a.kind == b.kind && a.check == b.check && nested(a.key, b.key) && nested(a.value, b.value) &&
         nested(a.inner, b.inner);
}

bool shapes_equal(const std::optional<ExpectedReplyShape>& a, const std::optional<ExpectedReplyShape>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return shapes_equal(*a, *b);
}

std::optional<ExpectedReplyShape> expected_reply_shape(const Cmd& cmd) {
  return expected_reply_shape(cmd, redis::routing_command_name(cmd));
}

std::optional<ExpectedReplyShape> expected_reply_shape(const Cmd& cmd, std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  // A name that is not in the table is no error: such a command simply has no expected shape.
  if (const Row* r = find_row(*name)) return apply_rule(r->rule, cmd);
  return std::nullopt;
}

// The part of the decision that needs no arguments. Passing the result to apply_shape_rule gives
// the same shape as expected_reply_shape does for the same name and command.
std::optional<ShapeRule> shape_rule_for_name(std::string_view name) {
  if (const Row* r = find_row(name)) return ShapeRule{static_cast<uint8_t>(r->rule)};
  return std::nullopt;
}

// The rule must come from this command's own routing name, because it reads arguments at positions
// fixed for that command; with another command it would look for options in the wrong place.
std::optional<ExpectedReplyShape> apply_shape_rule(ShapeRule rule, const Cmd& cmd) {
  return apply_rule(static_cast<Rule>(rule.rule), cmd);
}

}  // namespace pelgo::client
