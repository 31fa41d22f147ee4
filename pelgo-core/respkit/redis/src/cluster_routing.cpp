/*
 * Decides which cluster node or nodes a command goes to and folds the replies of several nodes
 * into one. A command is first reduced to an upper-case name, which is looked up in constant
 * tables for its route class, reply policy and replica eligibility; the class then says which
 * argument holds the key, slot or key count. Keys are hashed to slots, and a command whose keys
 * span slots is split into groups of argument positions. Those same groups later build the
 * per-node sub-commands and put the returned values back in key order, so groups and replies must
 * stay in the same sequence. The code holds no mutable state: the tables are fixed at compile time
 * and the rest works on its arguments.
 */
#include "cluster_routing.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace redis {

namespace {

// ---- key slots ----

constexpr std::array<uint16_t, 256> make_crc16_table() {
  // Each entry is the CRC of one byte, worked out bit by bit with polynomial 0x1021, most
  // significant bit first. For i = 1 the register starts at 0x0100, seven shifts bring it to
  // 0x8000, and the eighth shifts that bit out and leaves 0x1021, so t[1] is 0x1021.
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    t[i] = crc;
  }
  return t;
}
constexpr std::array<uint16_t, 256> CRC16 = make_crc16_table();

// The CRC is linear, so several bytes fold in at once: table k holds a byte's effect followed by
// k zero bytes, leaving lookups that do not wait on each other.
using Crc16Tables = std::array<std::array<uint16_t, 256>, 8>;
// Table k is table k-1 advanced by one more zero byte, using the ordinary one-byte step with a
// zero input. For instance t[0][1] is 0x1021, so t[1][1] is 0x2100 ^ CRC16[0x10] = 0x2100 ^ 0x1231
// = 0x3331.
constexpr Crc16Tables make_crc16_tables() {
  Crc16Tables t{};
  t[0] = CRC16;
  for (size_t k = 1; k < t.size(); ++k)
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = static_cast<uint16_t>((t[k - 1][i] << 8) ^ CRC16[t[k - 1][i] >> 8]);
  return t;
}
constexpr Crc16Tables CRC16_BY_8 = make_crc16_tables();

// The index stays below 256 because the high half of a 16-bit register and the input byte are both
// eight bits wide.
uint16_t crc16_byte(uint16_t crc, unsigned char c) { return static_cast<uint16_t>((crc << 8) ^ CRC16[(crc >> 8) ^ c]); }

// Gives the same result as four crc16_byte steps. The register is two bytes wide, so it mixes only
// with p[0] and p[1]; the later bytes are looked up as they are. p[0] has three bytes after it and
// so uses table 3, while p[3] has none and uses table 0. Four bytes must be readable at p.
uint16_t crc16_4(uint16_t crc, const unsigned char* p) {
  return static_cast<uint16_t>(CRC16_BY_8[3][(crc >> 8) ^ p[0]] ^ CRC16_BY_8[2][(crc & 0xFF) ^ p[1]] ^
                               CRC16_BY_8[1][p[2]] ^ CRC16_BY_8[0][p[3]]);
}

// The eight-byte form of crc16_4: the register again touches only the first two bytes, and the
// table number is the count of bytes that follow. Eight bytes must be readable at p.
uint16_t crc16_8(uint16_t crc, const unsigned char* p) {
  return static_cast<uint16_t>(CRC16_BY_8[7][(crc >> 8) ^ p[0]] ^ CRC16_BY_8[6][(crc & 0xFF) ^ p[1]] ^
                               CRC16_BY_8[5][p[2]] ^ CRC16_BY_8[4][p[3]] ^ CRC16_BY_8[3][p[4]] ^ CRC16_BY_8[2][p[5]] ^
                               CRC16_BY_8[1][p[6]] ^ CRC16_BY_8[0][p[7]]);
}

// Hashes the bytes as given, starting from 0 and paying no heed to braces; the caller picks the
// hash tag beforehand. The block sizes change only the speed: "123456789" takes one eight-byte
// step and one single byte and gives 0x31C3. Empty input gives 0.
uint16_t crc16(std::string_view bytes) {
  uint16_t crc = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  // After this loop at most seven bytes are left, so one four-byte step and up to three single
  // bytes finish the job.
  for (; n >= 8; p += 8, n -= 8) crc = crc16_8(crc, p);
  if (n >= 4) {
    crc = crc16_4(crc, p);
    p += 4;
    n -= 4;
  }
  for (; n > 0; ++p, --n) crc = crc16_byte(crc, *p);
  return crc;
}

// Whether any of the bytes is '{' (the usual zero-byte test on the bytes xor '{').
template <class W>
bool has_brace(const unsigned char* p) {
  // The cast cuts the pattern to the width of W, so the same code serves four and eight bytes.
  constexpr W ones = static_cast<W>(0x0101010101010101ULL);
  W v;
  // Copying the bytes avoids an unaligned read through a wider pointer. Byte order does not
  // matter, since the answer is only whether some byte matched, not which one.
  std::memcpy(&v, p, sizeof v);
  const W x = v ^ static_cast<W>(ones * 0x7B);
  // A matching byte becomes 0 after the xor; subtracting 1 from it sets its top bit, and ~x keeps
  // that bit because the byte had none set. A byte such as 0xFB becomes 0x80, and ~x masks it out,
  // so it does not count as a brace.
  return ((x - ones) & ~x & static_cast<W>(ones * 0x80)) != 0;
}

// Only the first '{' and the first '}' after it count, and the text between them must not be
// empty. "{user1}:a" gives "user1", "foo{{bar}}zap" gives "{bar", and "foo{}{bar}" gives the whole
// key because its first pair is empty. The result is a view into the key and must not outlive it.
std::string_view hash_tag_or_key(std::string_view key) {
  const size_t open = key.find('{');
  if (open == std::string_view::npos) return key;
  const size_t close = key.find('}', open + 1);
  if (close == std::string_view::npos || close == open + 1) return key;
  return key.substr(open + 1, close - open - 1);
}

// Changes only the letters a to z, whatever the locale, and leaves the characters before `from`
// alone.
void upper_ascii(std::string& s, size_t from) {
  for (size_t i = from; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') s[i] = static_cast<char>(c - 'a' + 'A');
  }
}

// First words that name a family of commands: routing_command_name appends the second argument to
// these, so the tables can treat "CONFIG GET" and "CONFIG SET" differently. A first word that is
// not listed here is used as the name on its own.
constexpr std::array<std::string_view, 15> CONTAINERS = {
    "ACL",    "CLIENT", "CLUSTER", "COMMAND", "CONFIG",  "FUNCTION", "LATENCY", "MEMORY",
    "MODULE", "OBJECT", "PUBSUB",  "SCRIPT",  "SLOWLOG", "XGROUP",   "XINFO",
};

// ---- tables ----

// Lookups compare the length first and then the bytes among the names of that length; no
// hashing, no allocation. Longer names than any listed take the default at once.
constexpr size_t MAX_NAME_LEN = 29;

// These overloads let one NameTable hold plain names as well as rows that carry a name and further
// data.
constexpr std::string_view name_of(std::string_view n) { return n; }
constexpr std::string_view name_of(const RouteClassEntry& e) { return e.name; }
constexpr std::string_view name_of(const ResponsePolicyEntry& e) { return e.name; }

// A sorted constant array with an index by name length. Matching is byte for byte, so names must
// be listed and looked up in upper case. A name should appear once, since the binary search may
// land on either of two equal rows. N must be at least 1.
template <class E, size_t N>
class NameTable {
 public:
  constexpr explicit NameTable(std::array<E, N> entries) : entries_(entries) {
    // Ordering by length first makes names of one length a contiguous run, which is what starts_
    // relies on; within a run the byte order serves the binary search.
    std::sort(entries_.begin(), entries_.end(), [](const E& a, const E& b) {
      const std::string_view x = name_of(a), y = name_of(b);
      return x.size() != y.size() ? x.size() < y.size() : x < y;
    });
    // In a constant expression a throw cannot be evaluated, so a name that is too long stops the
    // build instead of failing at run time. The longest name now, "CLUSTER COUNT-FAILURE-REPORTS",
    // has exactly 29 characters.
    if (name_of(entries_[N - 1]).size() > MAX_NAME_LEN) throw "a table name is longer than MAX_NAME_LEN";
    size_t i = 0;
    // i never moves back because the lengths ascend. A length no name has gets the same start as
    // the next length, which makes its range empty; lengths past the longest name start at N.
    for (size_t len = 0; len < starts_.size(); ++len) {
      while (i < N && name_of(entries_[i]).size() < len) ++i;
      starts_[len] = i;
    }
  }

  constexpr const E* find(std::string_view name) const {
    // This test must come before starts_ is indexed. With the longest permitted length of 29 the
    // next line reads starts_[30], the last element, which is why the array has MAX_NAME_LEN + 2
    // entries.
    if (name.size() > MAX_NAME_LEN) return nullptr;
    // The half-open range of names with this length. Looking up "GET" in READ_ONLY searches just
    // GET, LCS and TTL: the middle one, LCS, is greater, so hi drops to it and the next probe
    // finds GET.
    size_t lo = starts_[name.size()], hi = starts_[name.size() + 1];
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      const int c = name_of(entries_[mid]).compare(name);
      if (c == 0) return &entries_[mid];
      if (c < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    return nullptr;
  }

  // The rows come in the table's sorted order, by length and then bytes, not in the order they are
  // written below.
  std::span<const E> entries() const { return entries_; }

 private:
  std::array<E, N> entries_;
  std::array<size_t, MAX_NAME_LEN + 2> starts_{};  // index of the first name of each length
};

constexpr RouteClassEntry multi(std::string_view n, MultiSlotPattern p) { return {n, RouteClass::MultiSlot, p}; }
// The pattern is only a filler here, as routing_for_command reads it for the MultiSlot class
// alone.
constexpr RouteClassEntry cls(std::string_view n, RouteClass c) { return {n, c, MultiSlotPattern::EachArgKey}; }

using enum MultiSlotPattern;

// Lists the exceptions to the default: a command whose key is its first argument, such as GET or
// SET, needs no row, because route_class_for_name answers KeyAtArg1 for names it does not find.
// The array size is deduced, so a row can be added without touching a count. A new command that
// goes to several nodes usually needs a row in POLICIES as well.
constexpr NameTable ROUTE_CLASSES{std::array{
    multi("DEL", EachArgKey),
    multi("EXISTS", EachArgKey),
    multi("MGET", EachArgKey),
    multi("TOUCH", EachArgKey),
    multi("UNLINK", EachArgKey),
    multi("WATCH", EachArgKey),
    multi("MSET", KeyValuePairs),
    multi("JSON.MGET", KeysThenPath),
    multi("JSON.MSET", KeyPathValueTriples),
    cls("ACL DELUSER", RouteClass::AllNodes),
    cls("ACL SAVE", RouteClass::AllNodes),
    cls("ACL SETUSER", RouteClass::AllNodes),
    cls("CLIENT SETINFO", RouteClass::AllNodes),
    cls("CLIENT SETNAME", RouteClass::AllNodes),
    cls("CONFIG RESETSTAT", RouteClass::AllNodes),
    cls("CONFIG REWRITE", RouteClass::AllNodes),
    cls("CONFIG SET", RouteClass::AllNodes),
    cls("FUNCTION KILL", RouteClass::AllNodes),
    cls("FUNCTION STATS", RouteClass::AllNodes),
    cls("LATENCY DOCTOR", RouteClass::AllNodes),
    cls("LATENCY GRAPH", RouteClass::AllNodes),
    cls("LATENCY HISTOGRAM", RouteClass::AllNodes),
    cls("LATENCY HISTORY", RouteClass::AllNodes),
    cls("LATENCY LATEST", RouteClass::AllNodes),
    cls("LATENCY RESET", RouteClass::AllNodes),
    cls("PUBSUB CHANNELS", RouteClass::AllNodes),
    cls("PUBSUB NUMPAT", RouteClass::AllNodes),
    cls("PUBSUB NUMSUB", RouteClass::AllNodes),
    cls("PUBSUB SHARDCHANNELS", RouteClass::AllNodes),
    cls("PUBSUB SHARDNUMSUB", RouteClass::AllNodes),
    cls("SCRIPT FLUSH", RouteClass::AllNodes),
    cls("SCRIPT KILL", RouteClass::AllNodes),
    cls("SCRIPT LOAD", RouteClass::AllNodes),
    cls("SELECT", RouteClass::AllNodes),
    cls("SLOWLOG GET", RouteClass::AllNodes),
    cls("SLOWLOG LEN", RouteClass::AllNodes),
    cls("SLOWLOG RESET", RouteClass::AllNodes),
    cls("DBSIZE", RouteClass::AllPrimaries),
    cls("DEBUG", RouteClass::AllPrimaries),
    cls("FLUSHALL", RouteClass::AllPrimaries),
    cls("FLUSHDB", RouteClass::AllPrimaries),
    cls("FT._ALIASLIST", RouteClass::AllPrimaries),
    cls("FT._LIST", RouteClass::AllPrimaries),
    cls("FUNCTION DELETE", RouteClass::AllPrimaries),
    cls("FUNCTION FLUSH", RouteClass::AllPrimaries),
    cls("FUNCTION LOAD", RouteClass::AllPrimaries),
    cls("FUNCTION RESTORE", RouteClass::AllPrimaries),
    cls("INFO", RouteClass::AllPrimaries),
    cls("KEYS", RouteClass::AllPrimaries),
    cls("MEMORY DOCTOR", RouteClass::AllPrimaries),
    cls("MEMORY MALLOC-STATS", RouteClass::AllPrimaries),
    cls("MEMORY PURGE", RouteClass::AllPrimaries),
    cls("MEMORY STATS", RouteClass::AllPrimaries),
    cls("PING", RouteClass::AllPrimaries),
    cls("RANDOMKEY", RouteClass::AllPrimaries),
    cls("SCRIPT EXISTS", RouteClass::AllPrimaries),
    cls("UNWATCH", RouteClass::AllPrimaries),
    cls("WAIT", RouteClass::AllPrimaries),
    cls("WAITAOF", RouteClass::AllPrimaries),
    cls("ACL DRYRUN", RouteClass::RandomNode),
    cls("ACL GENPASS", RouteClass::RandomNode),
    cls("ACL GETUSER", RouteClass::RandomNode),
    cls("ACL HELP", RouteClass::RandomNode),
    cls("ACL LIST", RouteClass::RandomNode),
    cls("ACL LOG", RouteClass::RandomNode),
    cls("ACL USERS", RouteClass::RandomNode),
    cls("ACL WHOAMI", RouteClass::RandomNode),
    cls("AUTH", RouteClass::RandomNode),
    cls("BGSAVE", RouteClass::RandomNode),
    cls("CLIENT GETNAME", RouteClass::RandomNode),
    cls("CLIENT GETREDIR", RouteClass::RandomNode),
    cls("CLIENT ID", RouteClass::RandomNode),
    cls("CLIENT INFO", RouteClass::RandomNode),
    cls("CLIENT KILL", RouteClass::RandomNode),
    cls("CLIENT PAUSE", RouteClass::RandomNode),
    cls("CLIENT REPLY", RouteClass::RandomNode),
    cls("CLIENT TRACKINGINFO", RouteClass::RandomNode),
    cls("CLIENT UNBLOCK", RouteClass::RandomNode),
    cls("CLIENT UNPAUSE", RouteClass::RandomNode),
    cls("CLUSTER COUNT-FAILURE-REPORTS", RouteClass::RandomNode),
    cls("CLUSTER INFO", RouteClass::RandomNode),
    cls("CLUSTER KEYSLOT", RouteClass::RandomNode),
    cls("CLUSTER MEET", RouteClass::RandomNode),
    cls("CLUSTER MYSHARDID", RouteClass::RandomNode),
    cls("CLUSTER NODES", RouteClass::RandomNode),
    cls("CLUSTER REPLICAS", RouteClass::RandomNode),
    cls("CLUSTER RESET", RouteClass::RandomNode),
    cls("CLUSTER SET-CONFIG-EPOCH", RouteClass::RandomNode),
    cls("CLUSTER SHARDS", RouteClass::RandomNode),
    cls("CLUSTER SLOTS", RouteClass::RandomNode),
    cls("COMMAND", RouteClass::RandomNode),
    cls("COMMAND COUNT", RouteClass::RandomNode),
    cls("COMMAND GETKEYS", RouteClass::RandomNode),
    cls("COMMAND LIST", RouteClass::RandomNode),
    cls("CONFIG GET", RouteClass::RandomNode),
    cls("ECHO", RouteClass::RandomNode),
    cls("FUNCTION LIST", RouteClass::RandomNode),
    cls("LASTSAVE", RouteClass::RandomNode),
    cls("LOLWUT", RouteClass::RandomNode),
    cls("MODULE LIST", RouteClass::RandomNode),
    cls("MODULE LOAD", RouteClass::RandomNode),
    cls("MODULE LOADEX", RouteClass::RandomNode),
    cls("MODULE UNLOAD", RouteClass::RandomNode),
    cls("READONLY", RouteClass::RandomNode),
    cls("READWRITE", RouteClass::RandomNode),
    cls("SAVE", RouteClass::RandomNode),
    cls("SCRIPT SHOW", RouteClass::RandomNode),
    cls("TFCALL", RouteClass::RandomNode),
    cls("TFCALLASYNC", RouteClass::RandomNode),
    cls("TFUNCTION DELETE", RouteClass::RandomNode),
    cls("TFUNCTION LIST", RouteClass::RandomNode),
    cls("TFUNCTION LOAD", RouteClass::RandomNode),
    cls("TIME", RouteClass::RandomNode),
    cls("BITOP", RouteClass::KeyAtArg2),
    cls("JSON.DEBUG", RouteClass::KeyAtArg2),
    cls("MEMORY USAGE", RouteClass::KeyAtArg2),
    cls("OBJECT ENCODING", RouteClass::KeyAtArg2),
    cls("OBJECT FREQ", RouteClass::KeyAtArg2),
    cls("OBJECT IDLETIME", RouteClass::KeyAtArg2),
    cls("OBJECT REFCOUNT", RouteClass::KeyAtArg2),
    cls("PFDEBUG", RouteClass::KeyAtArg2),
    cls("XGROUP CREATE", RouteClass::KeyAtArg2),
    cls("XGROUP CREATECONSUMER", RouteClass::KeyAtArg2),
    cls("XGROUP DELCONSUMER", RouteClass::KeyAtArg2),
    cls("XGROUP DESTROY", RouteClass::KeyAtArg2),
    cls("XGROUP SETID", RouteClass::KeyAtArg2),
    cls("XINFO CONSUMERS", RouteClass::KeyAtArg2),
    cls("XINFO GROUPS", RouteClass::KeyAtArg2),
    cls("XINFO STREAM", RouteClass::KeyAtArg2),
    cls("LMPOP", RouteClass::KeyCountAtArg1),
    cls("SINTERCARD", RouteClass::KeyCountAtArg1),
    cls("ZDIFF", RouteClass::KeyCountAtArg1),
    cls("ZINTER", RouteClass::KeyCountAtArg1),
    cls("ZINTERCARD", RouteClass::KeyCountAtArg1),
    cls("ZMPOP", RouteClass::KeyCountAtArg1),
    cls("ZUNION", RouteClass::KeyCountAtArg1),
    cls("CLUSTER ADDSLOTS", RouteClass::SlotAtArg2),
    cls("CLUSTER COUNTKEYSINSLOT", RouteClass::SlotAtArg2),
    cls("CLUSTER DELSLOTS", RouteClass::SlotAtArg2),
    cls("CLUSTER DELSLOTSRANGE", RouteClass::SlotAtArg2),
    cls("CLUSTER GETKEYSINSLOT", RouteClass::SlotAtArg2),
    cls("CLUSTER SETSLOT", RouteClass::SlotAtArg2),
    cls("XREAD", RouteClass::KeyAfterStreams),
    cls("XREADGROUP", RouteClass::KeyAfterStreams),
    cls("BLMPOP", RouteClass::KeyCountAtArg2),
    cls("BZMPOP", RouteClass::KeyCountAtArg2),
    cls("EVAL", RouteClass::KeyCountAtArg2),
    cls("EVALSHA", RouteClass::KeyCountAtArg2),
    cls("EVALSHA_RO", RouteClass::KeyCountAtArg2),
    cls("EVAL_RO", RouteClass::KeyCountAtArg2),
    cls("FCALL", RouteClass::KeyCountAtArg2),
    cls("FCALL_RO", RouteClass::KeyCountAtArg2),
    cls("REPLICAOF", RouteClass::NoRouting),
    cls("SCAN", RouteClass::NoRouting),
    cls("SHUTDOWN", RouteClass::NoRouting),
    cls("SLAVEOF", RouteClass::NoRouting),
}};

using enum ResponseAggregation;

// How the replies of a split or fanned-out command become one. A multi-node command without a row,
// such as WAITAOF or DEBUG, has no policy, and aggregate_results then returns a map from node
// address to reply. The count is written out and must follow the rows: one row too many does not
// compile, and a count that is too high leaves rows with empty names.
constexpr NameTable POLICIES{std::array<ResponsePolicyEntry, 57>{{
    {"WAIT", AggregateMin},
    {"DBSIZE", AggregateSum},
    {"DEL", AggregateSum},
    {"EXISTS", AggregateSum},
    {"LATENCY RESET", AggregateSum},
    {"PUBSUB NUMPAT", AggregateSum},
    {"SLOWLOG LEN", AggregateSum},
    {"TOUCH", AggregateSum},
    {"UNLINK", AggregateSum},
    {"FUNCTION KILL", AnySucceeded},
    {"SCRIPT KILL", AnySucceeded},
    {"RANDOMKEY", FirstNonNil},
    {"ACL DELUSER", AllSucceeded},
    {"ACL SAVE", AllSucceeded},
    {"ACL SETUSER", AllSucceeded},
    {"CLIENT SETINFO", AllSucceeded},
    {"CLIENT SETNAME", AllSucceeded},
    {"CONFIG RESETSTAT", AllSucceeded},
    {"CONFIG REWRITE", AllSucceeded},
    {"CONFIG SET", AllSucceeded},
    {"FLUSHALL", AllSucceeded},
    {"FLUSHDB", AllSucceeded},
    {"FUNCTION DELETE", AllSucceeded},
    {"FUNCTION FLUSH", AllSucceeded},
    {"FUNCTION LOAD", AllSucceeded},
    {"FUNCTION RESTORE", AllSucceeded},
    {"JSON.MSET", AllSucceeded},
    {"MEMORY PURGE", AllSucceeded},
    {"MSET", AllSucceeded},
    {"PING", AllSucceeded},
    {"SCRIPT FLUSH", AllSucceeded},
    {"SCRIPT LOAD", AllSucceeded},
    {"SELECT", AllSucceeded},
    {"SLOWLOG RESET", AllSucceeded},
    {"UNWATCH", AllSucceeded},
    {"WATCH", AllSucceeded},
    {"SCRIPT EXISTS", LogicalAnd},
    {"FT._ALIASLIST", ConcatArrays},
    {"FT._LIST", ConcatArrays},
    {"JSON.MGET", ConcatArrays},
    {"KEYS", ConcatArrays},
    {"MGET", ConcatArrays},
    {"PUBSUB CHANNELS", ConcatArrays},
    {"PUBSUB SHARDCHANNELS", ConcatArrays},
    {"SLOWLOG GET", ConcatArrays},
    {"FUNCTION STATS", Special},
    {"INFO", Special},
    {"LATENCY DOCTOR", Special},
    {"LATENCY GRAPH", Special},
    {"LATENCY HISTOGRAM", Special},
    {"LATENCY HISTORY", Special},
    {"LATENCY LATEST", Special},
    {"MEMORY DOCTOR", Special},
    {"MEMORY MALLOC-STATS", Special},
    {"MEMORY STATS", Special},
    {"PUBSUB NUMSUB", SumCountMaps},
    {"PUBSUB SHARDNUMSUB", SumCountMaps},
}}};

// Names whose route gets the role ReplicaOptional; a name that is missing here gets Master. The
// list is wider than commands that read keys: it also holds administrative ones such as CONFIG SET
// and SCRIPT FLUSH. The separate read-only variants are listed without their writing counterparts,
// as with SORT_RO and BITFIELD_RO. The written-out count must match the number of names.
constexpr NameTable READ_ONLY{std::array<std::string_view, 228>{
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
}};

// ---- routing decisions ----

template <class T>
std::optional<T> parse_unsigned(std::optional<std::string_view> arg) {
  // A missing argument and one that does not parse look the same to the caller: both give none.
  if (!arg) return std::nullopt;
  return parse_unsigned_decimal<T>(*arg);
}

// Expects the upper-case routing name. "GET" gives ReplicaOptional and "SET" gives Master; an
// unknown command counts as a write and so stays on the primary.
SlotRole role_for(std::string_view name) {
  return is_read_only_name(name) ? SlotRole::ReplicaOptional : SlotRole::Master;
}

std::optional<CommandRouting> single(Route r) { return CommandRouting{SingleNodeRouting{SpecificNode{r}}}; }
std::optional<CommandRouting> random_node() { return CommandRouting{SingleNodeRouting{Random{}}}; }

// `index` counts the command name as argument 0, so the first key of GET is at 1. A missing
// argument gives none, and each caller decides what that means.
std::optional<Route> key_at(const Cmd& cmd, size_t index, SlotRole role) {
  auto key = cmd_arg_at(cmd, index);
  if (!key) return std::nullopt;
  return Route{key_hash_slot(*key), role};
}

std::optional<CommandRouting> by_key_at(const Cmd& cmd, size_t index, SlotRole role) {
  auto route = key_at(cmd, index, role);
  if (!route) return std::nullopt;
  return single(*route);
}

// A key count at `count_index` and the first key right after it.
std::optional<CommandRouting> by_key_count(const Cmd& cmd, size_t count_index, SlotRole role) {
  // For "EVAL script 2 a b" count_index is 2 and the key hashed is argument 3, "a". Only the first
  // key picks the node; the other keys are not checked for being in the same slot, nor is the
  // count compared with the number of arguments.
  if (cmd.args.size() < count_index + 1) return std::nullopt;
  auto count = parse_unsigned<uint64_t>(cmd_arg_at(cmd, count_index));
  if (!count) return std::nullopt;
  // Without keys there is no slot to honour, as with a script called with 0 keys, so any node will
  // do.
  if (*count == 0) return random_node();
  return by_key_at(cmd, count_index + 1, role);
}

// Options of varying number come before the keys, so the position has to be searched for. In
// "XREAD COUNT 2 STREAMS s1 s2 0 0" the word is argument 3 and the route follows "s1" at 4. The
// first match in any letter case ends the search; with nothing after it, or without the word,
// there is no routing.
std::optional<CommandRouting> after_streams(const Cmd& cmd, SlotRole role) {
  for (size_t i = 0; i < cmd.args.size(); ++i) {
    auto arg = cmd_arg_at(cmd, i);
    if (arg && ascii_iequal(*arg, "STREAMS")) return by_key_at(cmd, i + 1, role);
  }
  return std::nullopt;
}

// Shifting the slot by two leaves the low bits for the role, so routes to one slot with different
// roles do not collide.
struct RouteHash {
  size_t operator()(const Route& r) const { return (static_cast<size_t>(r.slot) << 2) | static_cast<size_t>(r.role); }
};

// Walks the keys and gathers argument positions by route, the groups standing in order of first
// appearance. Positions count from 0 after the command name, so position p is argument p + 1. For
// "MSET a 1 b 2 c 3", with a and c in one slot and b in another, the groups hold [0, 1, 4, 5] and
// [2, 3]. An incomplete pair or triple gives no routing for the whole command.
std::optional<CommandRouting> multi_slot(const Cmd& cmd, std::string_view name, MultiSlotPattern pattern,
                                         SlotRole role) {
  std::vector<SlotGroup> groups;
  // Maps a route to its place in `groups`, not to a pointer, because the vector moves its elements
  // as it grows.
  std::unordered_map<Route, size_t, RouteHash> index;
  auto present = [&](size_t arg) { return cmd_arg_at(cmd, arg).has_value(); };
  for (size_t i = 0;;) {
    auto key = cmd_arg_at(cmd, i + 1);
    if (!key) break;
    const Route route{key_hash_slot(*key), role};
    // groups.size() is the place the new group will take if the route is new; the push on the next
    // line must follow at once to keep the two in step.
    auto [it, fresh] = index.try_emplace(route, groups.size());
    if (fresh) groups.push_back(SlotGroup{route, {}});
    // Taken only after the possible push_back, which could move the groups; the reference is good
    // for this pass of the loop only.
    std::vector<size_t>& positions = groups[it->second].positions;
    positions.push_back(i);
    switch (pattern) {
      case MultiSlotPattern::EachArgKey:
        i += 1;
        break;
      case MultiSlotPattern::KeyValuePairs:
        // The key is argument i + 1, so its value is argument i + 2 and has position i + 1.
        if (!present(i + 2)) return std::nullopt;
        positions.push_back(i + 1);
        i += 2;
        break;
      case MultiSlotPattern::KeysThenPath:
        // When argument i + 3 is absent, argument i + 2 is the last one and is the path, not a
        // key. For "JSON.MGET a b $" the pass with i = 1 reads b, finds no argument 4, and adds
        // position 2, the "$", to each group.
        if (!present(i + 3)) {
          // The last argument is the path that goes with every key.
          for (SlotGroup& g : groups) g.positions.push_back(i + 1);
          // A break would leave only the switch, and the loop would go on to take the path for a
          // key.
          goto grouped;
        }
        i += 1;
        break;
      case MultiSlotPattern::KeyPathValueTriples:
        // Path and value are arguments i + 2 and i + 3; both must be there before the triple's
        // remaining positions are recorded.
        if (!present(i + 2) || !present(i + 3)) return std::nullopt;
        positions.push_back(i + 1);
        positions.push_back(i + 2);
        i += 3;
        break;
    }
  }
grouped:
  if (groups.empty()) return std::nullopt;
  // Keys that share one slot need no split: the command goes out whole to one node, and its reply
  // needs no aggregation.
  if (groups.size() == 1) return single(groups.front().route);
  return CommandRouting{MultiNode{MultiSlot{std::move(groups), pattern}, response_policy_for_name(name)}};
}

// ---- combining ----

RespError type_error(std::string_view text) { return RespError::described(RespErrorKind::TypeError, text); }

std::string fmt_positions(const std::vector<size_t>& positions) {
  return fmt::format("[{}]", fmt::join(positions, ", "));
}

}  // namespace

namespace {

// Keys with braces are rare: they leave the one pass that hashes while it looks for a brace.
[[gnu::noinline]] uint16_t tagged_key_slot(std::string_view key) {
  // Starts over from the beginning, since the hash may cover just the tag. A key with a brace but
  // no usable tag comes through here too and is hashed whole. The mask acts as a modulo because
  // SLOT_COUNT is a power of two.
  return static_cast<uint16_t>(crc16(hash_tag_or_key(key)) & (SLOT_COUNT - 1));
}

}  // namespace

// Hashes the key and looks for '{' in the same pass, so a key without braces is read once. Keys
// with the same tag share a slot: "user:{42}:name" and "user:{42}:mail" both hash "42". An empty
// key gives slot 0.
uint16_t key_hash_slot(std::string_view key) {
  uint16_t crc = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  size_t n = key.size();
  for (; n >= 8; p += 8, n -= 8) {
    // The block is tested before it is folded in. On a brace the partial CRC is thrown away,
    // because the bytes before the tag must not count.
    if (has_brace<uint64_t>(p)) return tagged_key_slot(key);
    crc = crc16_8(crc, p);
  }
  if (n >= 4) {
    if (has_brace<uint32_t>(p)) return tagged_key_slot(key);
    crc = crc16_4(crc, p);
    p += 4;
    n -= 4;
  }
  for (; n > 0; ++p, --n) {
    if (*p == '{') return tagged_key_slot(key);
    crc = crc16_byte(crc, *p);
  }
  return static_cast<uint16_t>(crc & (SLOT_COUNT - 1));
}

// Builds the name the tables are searched with: "get" becomes "GET", "config get" becomes "CONFIG
// GET", and a container without a second argument keeps its single word. Without a first argument,
// or with an empty one, there is no name and hence no routing.
std::optional<std::string> routing_command_name(const Cmd& cmd) {
  if (cmd.args.empty()) return std::nullopt;
  auto first = cmd_arg_at(cmd, 0);
  if (!first || first->empty()) return std::nullopt;
  std::string name(*first);
  upper_ascii(name, 0);
  // The comparison is exact, so the name has to be in upper case by now.
  if (std::find(CONTAINERS.begin(), CONTAINERS.end(), name) == CONTAINERS.end()) return name;
  auto second = cmd_arg_at(cmd, 1);
  if (!second) return name;
  // Start of the second word, past the container name and the space; the part before it is in
  // upper case already.
  const size_t from = name.size() + 1;
  name.reserve(from + second->size());
  name.push_back(' ');
  name.append(*second);
  upper_ascii(name, from);
  return name;
}

// The fallback lets commands the table does not know, such as those of modules, be routed by their
// first argument.
RouteClass route_class_for_name(std::string_view name) {
  const RouteClassEntry* e = ROUTE_CLASSES.find(name);
  return e ? e->route_class : RouteClass::KeyAtArg1;
}

std::optional<ResponseAggregation> response_policy_for_name(std::string_view name) {
  const ResponsePolicyEntry* e = POLICIES.find(name);
  if (!e) return std::nullopt;
  return e->aggregation;
}

bool is_read_only_name(std::string_view name) { return READ_ONLY.find(name) != nullptr; }

// True for the classes that look at a key, but also for SlotAtArg2, where the argument is a slot
// number. A name without a row counts as keyed, because its class falls back to KeyAtArg1.
bool routes_by_key(std::string_view name) {
  switch (route_class_for_name(name)) {
    case RouteClass::AllNodes:
    case RouteClass::AllPrimaries:
    case RouteClass::RandomNode:
    case RouteClass::NoRouting:
      return false;
    default:
      // SPUBLISH has no row and is therefore routed by its first argument, yet that argument is a
      // shard channel and not a key.
      return name != "SPUBLISH";
  }
}

// None can mean that the command has no name or that its name has no policy; the two are not told
// apart.
std::optional<ResponseAggregation> command_response_policy(const Cmd& cmd) {
  auto name = routing_command_name(cmd);
  if (!name) return std::nullopt;
  return response_policy_for_name(*name);
}

// The spans refer to the constant tables, so they stay valid for the life of the program.
std::span<const RouteClassEntry> route_class_table() { return ROUTE_CLASSES.entries(); }
std::span<const ResponsePolicyEntry> response_policy_table() { return POLICIES.entries(); }
std::span<const std::string_view> read_only_table() { return READ_ONLY.entries(); }

std::string_view slot_role_name(SlotRole role) {
  switch (role) {
    case SlotRole::Master:
      return "Master";
    case SlotRole::ReplicaOptional:
      return "ReplicaOptional";
    case SlotRole::ReplicaRequired:
      return "ReplicaRequired";
  }
  // Reached only by a value outside the enumerators, which is then printed as Master.
  return "Master";
}

// Appends to `out` without clearing it, for example "Route(12739, Master)", so longer texts can be
// built in one string.
void fmt_route(std::string& out, const Route& route) {
  fmt::format_to(std::back_inserter(out), "Route({}, {})", route.slot, slot_role_name(route.role));
}

std::string fmt_route(const Route& route) {
  std::string out;
  fmt_route(out, route);
  return out;
}

// Two positions in one group read as "[(Route(12739, Master), [0, 1])]"; no groups at all read as
// "[]".
void fmt_slot_groups(std::string& out, const std::vector<SlotGroup>& groups) {
  out += '[';
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i) out += ", ";
    out += '(';
    fmt_route(out, groups[i].route);
    out += ", ";
    out += fmt_positions(groups[i].positions);
    out += ')';
  }
  out += ']';
}

std::string fmt_slot_groups(const std::vector<SlotGroup>& groups) {
  std::string out;
  fmt_slot_groups(out, groups);
  return out;
}

// For a caller that already holds the key. `name` must be the upper-case routing name: any other
// spelling misses the table and yields the Master role.
Route route_for_key(std::string_view name, std::string_view key) { return Route{key_hash_slot(key), role_for(name)}; }

// The overloads form a chain: this one derives the name, the next looks up what the name implies,
// and the last one reads the arguments. A caller that already has the name or the NameRouting can
// enter further down and skip the earlier work.
std::optional<CommandRouting> routing_for_command(const Cmd& cmd) {
  auto name = routing_command_name(cmd);
  if (!name) return std::nullopt;
  return routing_for_command(cmd, *name);
}

// Depends on the name alone, so one result serves each command with that name. A name without a
// row keeps the route class and pattern that NameRouting starts with.
NameRouting name_routing(std::string_view name) {
  NameRouting known;
  if (const RouteClassEntry* entry = ROUTE_CLASSES.find(name)) {
    known.route_class = entry->route_class;
    known.pattern = entry->pattern;
  }
  known.key_role = role_for(name);
  return known;
}

std::optional<CommandRouting> routing_for_command(const Cmd& cmd, std::string_view name) {
  return routing_for_command(cmd, name, name_routing(name));
}

// A shortcut for the two classes with one key at a fixed place. Unlike routing_for_command it
// gives none when the key is missing, instead of a random node, so none does not mean that the
// command cannot be routed.
std::optional<Route> single_key_route(const Cmd& cmd, const NameRouting& known) {
  switch (known.route_class) {
    case RouteClass::KeyAtArg1:
      return key_at(cmd, 1, known.key_role);
    case RouteClass::KeyAtArg2:
      return key_at(cmd, 2, known.key_role);
    default:
      return std::nullopt;
  }
}

// `known` must come from name_routing for the same name: the class and role are read from it,
// while `name` serves only to find the reply policy. None means that the arguments or the class
// give no destination.
std::optional<CommandRouting> routing_for_command(const Cmd& cmd, std::string_view name, const NameRouting& known) {
  const SlotRole role = known.key_role;
  const size_t argc = cmd.args.size();
  switch (known.route_class) {
    case RouteClass::AllNodes:
      return CommandRouting{MultiNode{AllNodes{}, response_policy_for_name(name)}};
    case RouteClass::AllPrimaries:
      return CommandRouting{MultiNode{AllPrimaries{}, response_policy_for_name(name)}};
    case RouteClass::RandomNode:
      return random_node();
    case RouteClass::NoRouting:
      return std::nullopt;
    case RouteClass::KeyAtArg1: {
      auto routed = argc < 2 ? std::nullopt : by_key_at(cmd, 1, role);
      // A command of this class without an argument still goes somewhere, namely to a random node.
      // This also covers unknown commands that take no arguments. The KeyAtArg2 class below gives
      // none in the same case.
      return routed ? routed : random_node();
    }
    case RouteClass::KeyAtArg2:
      return argc < 3 ? std::nullopt : by_key_at(cmd, 2, role);
    case RouteClass::KeyCountAtArg1:
      return by_key_count(cmd, 1, role);
    case RouteClass::KeyCountAtArg2:
      return by_key_count(cmd, 2, role);
    case RouteClass::SlotAtArg2: {
      if (argc < 3) return std::nullopt;
      // No bound of 16383 here: a slot the map does not hold finds no node later.
      auto slot = parse_unsigned<uint16_t>(cmd_arg_at(cmd, 2));
      if (!slot) return std::nullopt;
      // The role is Master whatever known.key_role says, so CLUSTER COUNTKEYSINSLOT goes to the
      // slot's primary although READ_ONLY lists it.
      return single(Route{*slot, SlotRole::Master});
    }
    case RouteClass::KeyAfterStreams:
      return after_streams(cmd, role);
    case RouteClass::MultiSlot:
      return multi_slot(cmd, name, known.pattern, role);
  }
  return std::nullopt;
}

// One reply that is not an integer fails the whole result. Without replies a sum is 0 and a
// minimum is the largest int64_t, the value the search starts from. The addition is done unsigned
// because it then wraps on overflow, where signed addition would be undefined.
RespResult<RespValue> aggregate_min_or_sum(ValueList replies, AggregateOp op) {
  const bool sum = op == AggregateOp::Sum;
  int64_t acc = sum ? 0 : std::numeric_limits<int64_t>::max();
  for (const auto& r : replies) {
    const int64_t* i = r.get_if<int64_t>();
    if (!i) return fail(type_error("expected array of integers as response"));
    if (sum)
      acc = static_cast<int64_t>(static_cast<uint64_t>(acc) + static_cast<uint64_t>(*i));
    else
      acc = std::min(acc, *i);
  }
  return RespValue::integer(acc);
}

// Combines the arrays place by place: [1, 0] and [1, 1] give [1, 0]. A value above 0 counts as
// true. An array shorter than the first leaves the remaining flags as they were, and no replies
// give an empty array.
RespResult<RespValue> logical_and_arrays(ValueList replies) {
  std::vector<bool> flags;
  for (const auto& r : replies) {
    const auto* arr = r.get_if<Array>();
    if (!arr) return fail(type_error("expected array of integers as response"));
    // The first array that is not empty sets the length; empty ones before it leave `flags` empty
    // and so have no say.
    if (flags.empty()) flags.assign(arr->items.size(), true);
    // Elements past the first array's length have no flag to combine with and are left out.
    const size_t n = std::min(flags.size(), arr->items.size());
    // Runs over the full array and not just to n, so that a non-integer past the flags is still
    // reported as an error.
    for (size_t j = 0; j < arr->items.size(); ++j) {
      const int64_t* i = arr->items[j].get_if<int64_t>();
      if (!i) return fail(type_error("expected array of integers as response"));
      if (j < n) flags[j] = flags[j] && *i > 0;
    }
  }
  ValueList out;
  out.reserve(flags.size());
  for (bool f : flags) out.push_back(RespValue::integer(f ? 1 : 0));
  return RespValue::array(std::move(out));
}

// Joins the arrays in the order of the replies and opens up one level only, so nested arrays stay
// whole. Duplicates are kept.
RespResult<RespValue> concat_arrays(ValueList replies) {
  ValueList out;
  for (auto& r : replies) {
    auto* arr = r.get_if<Array>();
    if (!arr) return fail(type_error("expected array of values as response"));
    for (auto& item : arr->items) out.push_back(std::move(item));
  }
  return RespValue::array(std::move(out));
}

// Each reply is a flat array of name and count in turn. [a, 1, b, 2] and [b, 3] give the map {a:
// 1, b: 5}.
RespResult<RespValue> sum_count_maps(ValueList replies) {
  std::unordered_map<std::string, int64_t> sums;
  // Keeps the names in order of first appearance, since iterating the hash map would give them in
  // no defined order.
  std::vector<std::string> order;
  for (const auto& r : replies) {
    const auto* arr = r.get_if<Array>();
    if (!arr) return fail(type_error("expected array of values as response"));
    for (size_t j = 0; j < arr->items.size(); j += 2) {
      const auto* key = arr->items[j].get_if<BulkString>();
      if (!key) return fail(type_error("expected string key"));
      // An array of odd length ends in a name without a count; the null pointer then leads to the
      // same error as a count of the wrong type.
      const int64_t* count = j + 1 < arr->items.size() ? arr->items[j + 1].get_if<int64_t>() : nullptr;
      if (!count) return fail(type_error("expected integer value"));
      auto [it, fresh] = sums.try_emplace(key->bytes, 0);
      if (fresh) order.push_back(key->bytes);
      it->second = static_cast<int64_t>(static_cast<uint64_t>(it->second) + static_cast<uint64_t>(*count));
    }
  }
  PairList pairs;
  pairs.reserve(order.size());
  for (auto& k : order) {
    // The sum has to be read before the next line moves the name out of k.
    int64_t v = sums[k];
    pairs.emplace_back(RespValue::bulk(std::move(k)), RespValue::integer(v));
  }
  return RespValue(Map{std::move(pairs)});
}

// Undoes the split of multi_slot: each value returns to the place its key had in the command. For
// "MGET a b c" with groups [0, 2] and [1], the replies [A, C] and [B] become [A, B, C]. Replies
// are matched to groups by index alone, so they must arrive in group order.
RespResult<RespValue> concat_multi_slot_arrays(ValueList replies, const std::vector<SlotGroup>& groups,
                                               MultiSlotPattern pattern) {
  // The number of positions one key takes up in a group. KeysThenPath counts as 1, its shared path
  // being dealt with in key_count.
  const size_t tuple = pattern == MultiSlotPattern::KeyValuePairs         ? 2
                       : pattern == MultiSlotPattern::KeyPathValueTriples ? 3
                                                                          : 1;
  for (const SlotGroup& g : groups) {
    if (g.positions.size() % tuple != 0)
      return fail(RespError::with_detail(RespErrorKind::ClientError, "Invalid indices input detected",
                                         fmt::format("Expected argument pattern with tuples of size {}, but found "
                                                     "indices: {}",
                                                     tuple, fmt_positions(g.positions))));
  }
  if (replies.size() != groups.size())
    return fail(RespError::with_detail(RespErrorKind::ClientError,
                                       "Mismatch in the number of multi-slot results compared to the expected "
                                       "result count.",
                                       fmt::format("Expected: {}, Found: {}", groups.size(), replies.size())));

  // A group's keys: every tuple's first position, as a key index of the command; with a path
  // at the end, every position but that one.
  auto key_count = [&](const SlotGroup& g) {
    // The path's position was added last and is not a key. The test for an empty group keeps the
    // subtraction from wrapping around to a huge count.
    if (pattern == MultiSlotPattern::KeysThenPath) return g.positions.empty() ? 0 : g.positions.size() - 1;
    return g.positions.size() / tuple;
  };
  // The first loop checks each reply and adds up the sizes, so nothing is moved until the replies
  // are known to fit and the result can be allocated in full.
  size_t total = 0;
  for (size_t k = 0; k < groups.size(); ++k) {
    const auto* arr = replies[k].get_if<Array>();
    if (!arr) return fail(type_error("expected array of values as response"));
    // A reply that does not hold one value per key cannot be put back in place.
    if (arr->items.size() != key_count(groups[k]))
      return fail(RespError::with_detail(RespErrorKind::ClientError,
                                         "Mismatch in the number of values of a multi-slot reply",
                                         fmt::format("Expected: {}, Found: {} for the keys at {}", key_count(groups[k]),
                                                     arr->items.size(), fmt_positions(groups[k].positions))));
    total += arr->items.size();
  }

  ValueList out(total);
  for (size_t k = 0; k < groups.size(); ++k) {
    const SlotGroup& g = groups[k];
    // The loop above has established that this reply is an array, so the pointer is not null.
    auto& items = replies[k].get_if<Array>()->items;
    for (size_t j = 0; j < items.size(); ++j) {
      // positions[j * tuple] is where the j-th key of the group stands, and dividing by the tuple
      // size turns that into a key number. With pairs at [0, 1, 4, 5] and j = 1 it reads position
      // 4, and 4 / 2 = 2 is the third key.
      const size_t place = g.positions[j * tuple] / tuple;
      // Positions from a caller need not match the number of values, so the place is checked
      // before it is written to.
      if (place >= total)
        return fail(RespError::with_detail(
            RespErrorKind::ClientError, "Invalid indices input detected",
            fmt::format("Key position {} lies beyond the {} values of the reply", g.positions[j * tuple], total)));
      out[place] = std::move(items[j]);
    }
  }
  return RespValue::array(std::move(out));
}

// Takes one reply per node and works in three stages: policies that put up with errors, then a
// scan in which one error fails the whole, then the folding itself. `routing` matters only for
// ConcatArrays, where it tells a key split from a plain fan-out.
RespResult<RespValue> aggregate_results(std::vector<NodeReply> replies, const MultiNodeRouting& routing,
                                        std::optional<ResponseAggregation> aggregation) {
  using RA = ResponseAggregation;
  // These two must be handled before the error scan below, because a success from one node
  // outweighs errors from others.
  if (aggregation == RA::AnySucceeded || aggregation == RA::FirstNonNil) {
    const bool any = aggregation == RA::AnySucceeded;
    std::optional<RespError> kept;
    size_t nils = 0;
    for (NodeReply& r : replies) {
      if (auto* e = r.value.get_if<ServerError>()) {
        // A later error replaces an earlier one, so the last one is reported if no reply
        // qualifies.
        kept = server_error_into_error(std::move(*e));
      } else if (!any && r.value.is<Nil>()) {
        ++nils;
      } else {
        // The first usable reply wins in the order given. For AnySucceeded a nil counts as usable;
        // for FirstNonNil it is only counted.
        return std::move(r.value);
      }
    }
    // Nil is the answer only when no node reported an error, as when RANDOMKEY finds each primary
    // empty. With nil, error, nil the count is 2 of 3 and the error is returned instead. No
    // replies at all also give nil here.
    if (!any && nils == replies.size()) return RespValue();
    if (kept) return fail(std::move(*kept));
    // Reached only by AnySucceeded with no replies, since otherwise a result or an error has been
    // found.
    return fail(RespError::described(RespErrorKind::AllConnectionsUnavailable, "Couldn't find any connection"));
  }

  for (NodeReply& r : replies)
    if (auto* e = r.value.get_if<ServerError>()) return fail(server_error_into_error(std::move(*e)));

  // Moves the values out of `replies`, so it may run only once per call and the replies must not
  // be read afterwards.
  auto values = [&] {
    ValueList out;
    out.reserve(replies.size());
    for (NodeReply& r : replies) out.push_back(std::move(r.value));
    return out;
  };
  // Without a rule for merging, the caller gets each node's reply under its address, as with INFO.
  // One reply without an address fails the whole, as it would have no key in the map.
  if (!aggregation || *aggregation == RA::Special) {
    PairList pairs;
    pairs.reserve(replies.size());
    for (NodeReply& r : replies) {
      if (!r.address)
        return fail(RespError::described(RespErrorKind::ResponseError,
                                         "No address provided for response in Special or None response policy"));
      pairs.emplace_back(RespValue::bulk(std::move(*r.address)), std::move(r.value));
    }
    return RespValue(Map{std::move(pairs)});
  }
  switch (*aggregation) {
    case RA::AggregateMin:
      return aggregate_min_or_sum(values(), AggregateOp::Min);
    case RA::AggregateSum:
      return aggregate_min_or_sum(values(), AggregateOp::Sum);
    case RA::AllSucceeded:
      if (replies.empty())
        return fail(RespError::described(RespErrorKind::ResponseError, "No responses to aggregate for AllSucceeded"));
      // Errors have been ruled out by now, so the replies stand for the same success and the last
      // one speaks for them. back() needs the check for an empty list just above.
      return std::move(replies.back().value);
    case RA::LogicalAnd:
      return logical_and_arrays(values());
    case RA::ConcatArrays:
      // Values of a key split must go back to the order of the keys, as for MGET. Replies of a
      // fan-out such as KEYS have no such order and are simply joined.
      if (const auto* multi = std::get_if<MultiSlot>(&routing))
        return concat_multi_slot_arrays(values(), multi->groups, multi->pattern);
      return concat_arrays(values());
    case RA::SumCountMaps:
      return sum_count_maps(values());
    // The early branches have returned for these; they are named so that the switch covers each
    // policy.
    case RA::AnySucceeded:
    case RA::FirstNonNil:
    case RA::Special:
      break;
  }
  return fail(RespError::described(RespErrorKind::ClientError, "Unknown response aggregation"));
}

// Builds one node's share of a split command from a group of multi_slot. Positions start after the
// command name, hence the + 1: "MSET a 1 b 2 c 3" with [0, 1, 4, 5] gives "MSET a 1 c 3". A
// position with no argument behind it is passed over. Only arguments are carried over to the new
// Cmd.
Cmd multi_slot_sub_command(const Cmd& cmd, const std::vector<size_t>& positions) {
  Cmd out;
  auto push = [&](size_t index) {
    if (auto arg = cmd_arg_at(cmd, index)) cmd_push_arg(out, *arg);
  };
  push(0);
  for (size_t p : positions) push(p + 1);
  return out;
}

// Makes a known replica the primary. The swap puts the old primary in the replica's place, so the
// shard keeps the same set of addresses. An address the shard does not hold changes nothing, and
// the caller learns that from NotInShard.
SetPrimaryOutcome shard_set_primary(ShardAddrs& shard, std::string_view address) {
  if (shard.primary == address) return SetPrimaryOutcome::AlreadyPrimary;
  auto it = std::find(shard.replicas.begin(), shard.replicas.end(), address);
  if (it == shard.replicas.end()) return SetPrimaryOutcome::NotInShard;
  std::swap(shard.primary, *it);
  return SetPrimaryOutcome::Promoted;
}

// Looks among the replicas only, so the primary's address is reported as not found and the shard
// stays as it was. The other replicas keep their order.
RespResult<void> shard_remove_replica(ShardAddrs& shard, std::string_view address) {
  auto it = std::find(shard.replicas.begin(), shard.replicas.end(), address);
  if (it == shard.replicas.end())
    return fail(RespError::with_detail(RespErrorKind::ClientError, "Couldn't remove replica",
                                       fmt::format("Replica {} not found", address)));
  shard.replicas.erase(it);
  return {};
}

}  // namespace redis
