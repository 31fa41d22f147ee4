/*
 * Derives an upper-case routing name from a command and answers, by that name, whether it goes to
 * all nodes, how the replies of several nodes are merged and whether it counts as read-only. The
 * lookups compare exact text, so they need names in the form routing_command_name builds. The
 * tables are function-local statics, built on first use and not changed afterwards, so lookups
 * need no lock. The merge functions at the end take a list of replies by value, fold it into one
 * reply and return a TypeError at the first reply of the wrong shape.
 */
#include "client/routing_tables.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace pelgo::client {

using redis::RespError;
using redis::RespErrorKind;
using redis::RespResult;
using redis::RespValue;
using redis::ValueList;

namespace {

// Works on raw bytes and changes nothing outside a to z, so the result does not depend on the
// locale. Text before `from` is left alone, and a `from` at or past the end changes nothing.
void upper_ascii(std::string& s, size_t from) {
  for (size_t i = from; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') s[i] = static_cast<char>(c - 'a' + 'A');
  }
}

// Only for these first words does the second word join the routing name. A two-word entry in the
// tables below can be found only if its first word is here: without CONFIG, `CONFIG GET` would be
// looked up as plain `CONFIG` and miss.
constexpr std::array<std::string_view, 15> kContainers = {
    "ACL",    "CLIENT", "CLUSTER", "COMMAND", "CONFIG",  "FUNCTION", "LATENCY", "MEMORY",
    "MODULE", "OBJECT", "PUBSUB",  "SCRIPT",  "SLOWLOG", "XGROUP",   "XINFO",
};

// The views point at string literals, which live as long as the program, so nothing is copied.
// Having a response policy does not put a name here: DBSIZE has a summing policy, yet is absent
// from this set.
const std::unordered_set<std::string_view>& all_nodes_names() {
  static const std::unordered_set<std::string_view> names = {
      "ACL DELUSER",        "ACL SAVE",        "ACL SETUSER",       "CLIENT SETINFO",  "CLIENT SETNAME",
      "CONFIG RESETSTAT",   "CONFIG REWRITE",  "CONFIG SET",        "FUNCTION KILL",   "FUNCTION STATS",
      "LATENCY DOCTOR",     "LATENCY GRAPH",   "LATENCY HISTOGRAM", "LATENCY HISTORY", "LATENCY LATEST",
      "LATENCY RESET",      "PUBSUB CHANNELS", "PUBSUB NUMPAT",     "PUBSUB NUMSUB",   "PUBSUB SHARDCHANNELS",
      "PUBSUB SHARDNUMSUB", "SCRIPT FLUSH",    "SCRIPT KILL",       "SCRIPT LOAD",     "SELECT",
      "SLOWLOG GET",        "SLOWLOG LEN",     "SLOWLOG RESET",
  };
  return names;
}

// The lambda runs once and inverts groups of names into a name-to-policy map. `emplace` keeps an
// existing entry, so a name listed in two groups would silently keep the first policy.
const std::unordered_map<std::string_view, ResponsePolicy>& policies() {
  static const std::unordered_map<std::string_view, ResponsePolicy> table = [] {
    std::unordered_map<std::string_view, ResponsePolicy> t;
    auto add = [&t](ResponsePolicy p, std::initializer_list<std::string_view> names) {
      for (auto n : names) t.emplace(n, p);
    };
    add(ResponsePolicy::AggregateMin, {"WAIT"});
    add(ResponsePolicy::AggregateSum,
        {"DBSIZE", "DEL", "EXISTS", "LATENCY RESET", "PUBSUB NUMPAT", "SLOWLOG LEN", "TOUCH", "UNLINK"});
    add(ResponsePolicy::AnySucceeded, {"FUNCTION KILL", "SCRIPT KILL"});
    add(ResponsePolicy::FirstNonNil, {"RANDOMKEY"});
    add(ResponsePolicy::AllSucceeded, {"ACL DELUSER",
                                       "ACL SAVE",
                                       "ACL SETUSER",
                                       "CLIENT SETINFO",
                                       "CLIENT SETNAME",
                                       "CONFIG RESETSTAT",
                                       "CONFIG REWRITE",
                                       "CONFIG SET",
                                       "FLUSHALL",
                                       "FLUSHDB",
                                       "FUNCTION DELETE",
                                       "FUNCTION FLUSH",
                                       "FUNCTION LOAD",
                                       "FUNCTION RESTORE",
                                       "JSON.MSET",
                                       "MEMORY PURGE",
                                       "MSET",
                                       "PING",
                                       "SCRIPT FLUSH",
                                       "SCRIPT LOAD",
                                       "SELECT",
                                       "SLOWLOG RESET",
                                       "UNWATCH",
                                       "WATCH"});
    add(ResponsePolicy::LogicalAnd, {"SCRIPT EXISTS"});
    add(ResponsePolicy::ConcatArrays, {"FT._ALIASLIST", "FT._LIST", "JSON.MGET", "KEYS", "MGET", "PUBSUB CHANNELS",
                                       "PUBSUB SHARDCHANNELS", "SLOWLOG GET"});
    add(ResponsePolicy::Special,
        {"FUNCTION STATS", "INFO", "LATENCY DOCTOR", "LATENCY GRAPH", "LATENCY HISTOGRAM", "LATENCY HISTORY",
         "LATENCY LATEST", "MEMORY DOCTOR", "MEMORY MALLOC-STATS", "MEMORY STATS"});
    add(ResponsePolicy::SumCountMaps, {"PUBSUB NUMSUB", "PUBSUB SHARDNUMSUB"});
    return t;
  }();
  return table;
}

// Wider than commands that read data: CONFIG SET, SAVE and SHUTDOWN are members too, so membership
// is no proof that a command changes nothing. Key writes such as SET and DEL are absent, as is
// EVAL beside its EVAL_RO form.
const std::unordered_set<std::string_view>& read_only_names() {
  static const std::unordered_set<std::string_view> names = {
      "ACL CAT",
      "ACL DELUSER",
      "ACL DRYRUN",
      "ACL GENPASS",
      "ACL GETUSER",
      "ACL HELP",
      "ACL LIST",
      "ACL LOAD",
      "ACL LOG",
      "ACL SAVE",
      "ACL SETUSER",
      "ACL USERS",
      "ACL WHOAMI",
      "AUTH",
      "BGREWRITEAOF",
      "BGSAVE",
      "BITCOUNT",
      "BITFIELD_RO",
      "BITPOS",
      "CLIENT CACHING",
      "CLIENT CAPA",
      "CLIENT GETNAME",
      "CLIENT GETREDIR",
      "CLIENT HELP",
      "CLIENT ID",
      "CLIENT INFO",
      "CLIENT KILL",
      "CLIENT LIST",
      "CLIENT NO-EVICT",
      "CLIENT NO-TOUCH",
      "CLIENT PAUSE",
      "CLIENT REPLY",
      "CLIENT SETINFO",
      "CLIENT SETNAME",
      "CLIENT TRACKING",
      "CLIENT TRACKINGINFO",
      "CLIENT UNBLOCK",
      "CLIENT UNPAUSE",
      "CLUSTER COUNT-FAILURE-REPORTS",
      "CLUSTER COUNTKEYSINSLOT",
      "CLUSTER FAILOVER",
      "CLUSTER GETKEYSINSLOT",
      "CLUSTER HELP",
      "CLUSTER INFO",
      "CLUSTER KEYSLOT",
      "CLUSTER LINKS",
      "CLUSTER MYID",
      "CLUSTER MYSHARDID",
      "CLUSTER NODES",
      "CLUSTER REPLICATE",
      "CLUSTER SAVECONFIG",
      "CLUSTER SHARDS",
      "CLUSTER SLOTS",
      "COMMAND COUNT",
      "COMMAND DOCS",
      "COMMAND GETKEYS",
      "COMMAND GETKEYSANDFLAGS",
      "COMMAND HELP",
      "COMMAND INFO",
      "COMMAND LIST",
      "CONFIG GET",
      "CONFIG HELP",
      "CONFIG RESETSTAT",
      "CONFIG REWRITE",
      "CONFIG SET",
      "DBSIZE",
      "DUMP",
      "ECHO",
      "EVALSHA_RO",
      "EVAL_RO",
      "EXISTS",
      "EXPIRETIME",
      "FCALL_RO",
      "FT.AGGREGATE",
      "FT.EXPLAIN",
      "FT.EXPLAINCLI",
      "FT.INFO",
      "FT.PROFILE",
      "FT.SEARCH",
      "FT._ALIASLIST",
      "FT._LIST",
      "FUNCTION DUMP",
      "FUNCTION HELP",
      "FUNCTION KILL",
      "FUNCTION LIST",
      "FUNCTION STATS",
      "GEODIST",
      "GEOHASH",
      "GEOPOS",
      "GEORADIUSBYMEMBER_RO",
      "GEORADIUS_RO",
      "GEOSEARCH",
      "GET",
      "GETBIT",
      "GETRANGE",
      "HELLO",
      "HEXISTS",
      "HGET",
      "HGETALL",
      "HKEYS",
      "HLEN",
      "HMGET",
      "HRANDFIELD",
      "HSCAN",
      "HSTRLEN",
      "HVALS",
      "INFO",
      "JSON.ARRINDEX",
      "JSON.ARRLEN",
      "JSON.DEBUG",
      "JSON.GET",
      "JSON.MGET",
      "JSON.OBJKEYS",
      "JSON.OBJLEN",
      "JSON.RESP",
      "JSON.STRLEN",
      "JSON.TYPE",
      "KEYS",
      "LASTSAVE",
      "LATENCY DOCTOR",
      "LATENCY GRAPH",
      "LATENCY HELP",
      "LATENCY HISTOGRAM",
      "LATENCY HISTORY",
      "LATENCY LATEST",
      "LATENCY RESET",
      "LCS",
      "LINDEX",
      "LLEN",
      "LOLWUT",
      "LPOS",
      "LRANGE",
      "MEMORY DOCTOR",
      "MEMORY HELP",
      "MEMORY MALLOC-STATS",
      "MEMORY PURGE",
      "MEMORY STATS",
      "MEMORY USAGE",
      "MGET",
      "MODULE HELP",
      "MODULE LIST",
      "MODULE LOAD",
      "MODULE LOADEX",
      "MODULE UNLOAD",
      "OBJECT ENCODING",
      "OBJECT FREQ",
      "OBJECT HELP",
      "OBJECT IDLETIME",
      "OBJECT REFCOUNT",
      "PEXPIRETIME",
      "PFCOUNT",
      "PING",
      "PTTL",
      "PUBLISH",
      "PUBSUB CHANNELS",
      "PUBSUB HELP",
      "PUBSUB NUMPAT",
      "PUBSUB NUMSUB",
      "PUBSUB SHARDCHANNELS",
      "PUBSUB SHARDNUMSUB",
      "RANDOMKEY",
      "REPLICAOF",
      "RESET",
      "ROLE",
      "SAVE",
      "SCAN",
      "SCARD",
      "SCRIPT DEBUG",
      "SCRIPT EXISTS",
      "SCRIPT FLUSH",
      "SCRIPT KILL",
      "SCRIPT LOAD",
      "SCRIPT SHOW",
      "SDIFF",
      "SELECT",
      "SHUTDOWN",
      "SINTER",
      "SINTERCARD",
      "SISMEMBER",
      "SLOWLOG GET",
      "SLOWLOG HELP",
      "SLOWLOG LEN",
      "SLOWLOG RESET",
      "SMEMBERS",
      "SMISMEMBER",
      "SORT_RO",
      "SPUBLISH",
      "SRANDMEMBER",
      "SSCAN",
      "SSUBSCRIBE",
      "STRLEN",
      "SUBSCRIBE",
      "SUBSTR",
      "SUNION",
      "SUNSUBSCRIBE",
      "TIME",
      "TOUCH",
      "TTL",
      "TYPE",
      "UNSUBSCRIBE",
      "XINFO CONSUMERS",
      "XINFO GROUPS",
      "XINFO HELP",
      "XINFO STREAM",
      "XLEN",
      "XPENDING",
      "XRANGE",
      "XREAD",
      "XREVRANGE",
      "ZCARD",
      "ZCOUNT",
      "ZDIFF",
      "ZINTER",
      "ZINTERCARD",
      "ZLEXCOUNT",
      "ZMSCORE",
      "ZRANDMEMBER",
      "ZRANGE",
      "ZRANGEBYLEX",
      "ZRANGEBYSCORE",
      "ZRANK",
      "ZREVRANGE",
      "ZREVRANGEBYLEX",
      "ZREVRANGEBYSCORE",
      "ZREVRANK",
      "ZSCAN",
      "ZSCORE",
      "ZUNION",
  };
  return names;
}

RespError type_error(std::string_view text) { return RespError::described(RespErrorKind::TypeError, text); }

}  // namespace

// `get k` becomes `GET`, while `config get x` becomes `CONFIG GET`; a container sent without a
// second word keeps its one-word name. There is no name when the command has no arguments or its
// first one is missing or empty.
std::optional<std::string> routing_command_name(const redis::Cmd& cmd) {
  if (cmd.args.empty()) return std::nullopt;
  auto first = redis::cmd_arg_at(cmd, 0);
  if (!first || first->empty()) return std::nullopt;
  std::string name(*first);
  upper_ascii(name, 0);
  if (std::find(kContainers.begin(), kContainers.end(), name) == kContainers.end()) return name;
  auto second = redis::cmd_arg_at(cmd, 1);
  if (!second) return name;
  // Only the appended word still needs raising, so the second pass starts after the space: for
  // CONFIG, 6 + 1 = 7.
  const size_t from = name.size() + 1;
  name.reserve(from + second->size());
  name.push_back(' ');
  name.append(*second);
  upper_ascii(name, from);
  return name;
}

bool is_all_nodes_name(std::string_view name) { return all_nodes_names().contains(name); }

ResponsePolicy response_policy_for_name(std::string_view name) {
  auto it = policies().find(name);
  return it == policies().end() ? ResponsePolicy::None : it->second;
}

// An unlisted name counts as not read-only, so a command unknown to the table is not reported as a
// read.
bool is_read_only_name(std::string_view name) { return read_only_names().contains(name); }

// Expects one integer per reply; a single reply of another type fails the whole call. Replies 3, 1
// and 2 give 1 as a minimum and 6 as a sum.
RespResult<RespValue> aggregate_min_or_sum(ValueList replies, bool sum) {
  // Each start value is neutral for its operation, so the first reply passes through unchanged.
  // With no replies the start value itself is the result: 0 for a sum, the largest int64_t for a
  // minimum.
  int64_t acc = sum ? 0 : std::numeric_limits<int64_t>::max();
  for (const auto& r : replies) {
    const int64_t* i = r.get_if<int64_t>();
    if (!i) return redis::fail(type_error("expected array of integers as response"));
    // Signed overflow is undefined in C++, so the addition is done on unsigned values and wraps:
    // the largest int64_t plus 1 gives the smallest.
    if (sum)
      acc = static_cast<int64_t>(static_cast<uint64_t>(acc) + static_cast<uint64_t>(*i));
    else
      acc = std::min(acc, *i);
  }
  return RespValue::integer(acc);
}

// Combines the arrays position by position into 1 or 0: [1, 0, 1] with [1, 1, 0] gives [1, 0, 0].
// Only a value above zero counts as true, so a negative number clears its flag.
RespResult<RespValue> logical_and_arrays(ValueList replies) {
  std::vector<bool> flags;
  for (const auto& r : replies) {
    const auto* arr = r.get_if<redis::Array>();
    if (!arr) return redis::fail(type_error("expected array of integers as response"));
    if (flags.empty()) flags.assign(arr->items.size(), true);
    // Elements past the first array's length have no flag to combine with and are left out.
    const size_t n = std::min(flags.size(), arr->items.size());
    // Runs over the whole array, not just its first n items, so that a non-integer past the flags
    // still fails the call; the `j < n` test keeps the flag access in range.
    for (size_t j = 0; j < arr->items.size(); ++j) {
      const int64_t* i = arr->items[j].get_if<int64_t>();
      if (!i) return redis::fail(type_error("expected array of integers as response"));
      if (j < n) flags[j] = flags[j] && *i > 0;
    }
  }
  ValueList out;
  out.reserve(flags.size());
  for (bool f : flags) out.push_back(RespValue::integer(f ? 1 : 0));
  return RespValue::array(std::move(out));
}

// Keeps the order of replies and items and drops no duplicates: [a, b] and [b] give [a, b, b].
RespResult<RespValue> concat_arrays(ValueList replies) {
  ValueList out;
  for (auto& r : replies) {
    auto* arr = r.get_if<redis::Array>();
    if (!arr) return redis::fail(type_error("expected array of values as response"));
    // The replies came in by value and are not read again, so their items can be moved out instead
    // of copied.
    for (auto& item : arr->items) out.push_back(std::move(item));
  }
  return RespValue::array(std::move(out));
}

// Each reply is a flat array of alternating keys and counts: [a, 1, b, 2] and [a, 3] give a map
// with a = 4 and b = 2.
RespResult<RespValue> sum_count_maps(ValueList replies) {
  std::unordered_map<std::string, int64_t> sums;
  // The hash map has no defined order, so keys are also noted as they first appear, and the result
  // follows that order.
  std::vector<std::string> order;
  for (const auto& r : replies) {
    const auto* arr = r.get_if<redis::Array>();
    if (!arr) return redis::fail(type_error("expected array of values as response"));
    for (size_t j = 0; j < arr->items.size(); j += 2) {
      const auto* key = arr->items[j].get_if<redis::BulkString>();
      if (!key) return redis::fail(type_error("expected string key"));
      // An array of odd length ends in a key without a count; the bounds check turns that into an
      // error instead of a read past the end.
      const int64_t* count = j + 1 < arr->items.size() ? arr->items[j + 1].get_if<int64_t>() : nullptr;
      if (!count) return redis::fail(type_error("expected integer value"));
      auto [it, fresh] = sums.try_emplace(key->bytes, 0);
      if (fresh) order.push_back(key->bytes);
      it->second = static_cast<int64_t>(static_cast<uint64_t>(it->second) + static_cast<uint64_t>(*count));
    }
  }
  redis::PairList pairs;
  pairs.reserve(order.size());
  for (auto& k : order) {
    // The count has to be read before the next statement moves the key out, as `k` no longer holds
    // the text to look up afterwards.
    int64_t v = sums[k];
    pairs.emplace_back(RespValue::bulk(std::move(k)), RespValue::integer(v));
  }
  return RespValue(redis::Map{std::move(pairs)});
}

}  // namespace pelgo::client
