// Where a command goes in a cluster and how the replies of several nodes become one: key slots,
// the routing name of a command and the fixed tables looked up by it, the routing decision, the
// combining of node replies, and the addresses of one shard. The standalone client dispatches
// by the same names and tables. Plain functions over values; none keeps state or fails unless
// it returns a result.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd.hpp"
#include "types.hpp"

namespace redis {

// ---- key slots and routing names ----

inline constexpr uint32_t SLOT_COUNT = 16384;

// The slot of a key, 0..16383: CRC-16/XMODEM of the key, or of its hash tag (the bytes between
// the first "{" and the first "}" after it, when not empty).
uint16_t key_hash_slot(std::string_view key);

// Digits with one optional leading "+" that fit in T; none for anything else (slot and count
// arguments, ports, redirect slots).
template <std::unsigned_integral T>
std::optional<T> parse_unsigned_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The command word upper-cased; for container commands (CLIENT, CONFIG, ...) followed by a
// space and the upper-cased subcommand. None for a command without a usable first argument.
std::optional<std::string> routing_command_name(const Cmd& cmd);

// ---- command tables ----

// How a command name is routed; argument 0 is the command word.
enum class RouteClass : uint8_t {
  AllNodes,
  AllPrimaries,
  KeyAtArg1,  // every name not in the table
  MultiSlot,  // with a MultiSlotPattern: each key routed by itself, the command split by slot
  RandomNode,
  KeyAtArg2,
  KeyCountAtArg1,
  SlotAtArg2,
  KeyAfterStreams,
  KeyCountAtArg2,
  NoRouting,
};

// The argument layout of a multi-key command from argument 1 on.
enum class MultiSlotPattern : uint8_t { EachArgKey, KeyValuePairs, KeysThenPath, KeyPathValueTriples };

enum class AggregateOp : uint8_t { Min, Sum };

// How the replies of several nodes become one; a command without a policy has none
// (std::nullopt). The values are the codes other layers know (10 stands for none).
enum class ResponseAggregation : uint8_t {
  AggregateMin = 0,
  AggregateSum = 1,
  AnySucceeded = 2,
  FirstNonNil = 3,
  AllSucceeded = 4,
  LogicalAnd = 5,
  ConcatArrays = 7,
  Special = 8,
  SumCountMaps = 9,
};

// Names are matched exactly as routing_command_name forms them (upper case).
RouteClass route_class_for_name(std::string_view name);
std::optional<ResponseAggregation> response_policy_for_name(std::string_view name);
bool is_read_only_name(std::string_view name);
// True when the name is placed by one of its own arguments (a key or a slot), SPUBLISH aside.
bool routes_by_key(std::string_view name);
// The policy of the command's routing name; none without a name.
std::optional<ResponseAggregation> command_response_policy(const Cmd& cmd);

// The tables themselves, for checks of their contents.
struct RouteClassEntry {
  std::string_view name;
  RouteClass route_class;
  MultiSlotPattern pattern;  // MultiSlot only
};
struct ResponsePolicyEntry {
  std::string_view name;
  ResponseAggregation aggregation;
};
std::span<const RouteClassEntry> route_class_table();
std::span<const ResponsePolicyEntry> response_policy_table();
std::span<const std::string_view> read_only_table();

// ---- routing decisions ----

enum class SlotRole : uint8_t { Master, ReplicaOptional, ReplicaRequired };
std::string_view slot_role_name(SlotRole role);

struct Route {
  uint16_t slot = 0;
  SlotRole role = SlotRole::Master;
  friend bool operator==(const Route&, const Route&) = default;
};
// "Route(12, Master)"
void fmt_route(std::string& out, const Route& route);
std::string fmt_route(const Route& route);

// One node of the cluster.
struct Random {
  friend bool operator==(const Random&, const Random&) = default;
};
struct RandomPrimary {
  friend bool operator==(const RandomPrimary&, const RandomPrimary&) = default;
};
struct SpecificNode {
  Route route;
  friend bool operator==(const SpecificNode&, const SpecificNode&) = default;
};
struct ByAddress {
  std::string host;
  uint16_t port = 0;
  friend bool operator==(const ByAddress&, const ByAddress&) = default;
};
using SingleNodeRouting = std::variant<Random, RandomPrimary, SpecificNode, ByAddress>;

// The keys of a multi-key command that go to one route: ascending positions, position p being
// argument p + 1.
struct SlotGroup {
  Route route;
  std::vector<size_t> positions;
  friend bool operator==(const SlotGroup&, const SlotGroup&) = default;
};
// "[(Route(5, Master), [0, 1]), (Route(9, Master), [2, 3])]"
void fmt_slot_groups(std::string& out, const std::vector<SlotGroup>& groups);
std::string fmt_slot_groups(const std::vector<SlotGroup>& groups);

// Several nodes.
struct AllNodes {
  friend bool operator==(const AllNodes&, const AllNodes&) = default;
};
struct AllPrimaries {
  friend bool operator==(const AllPrimaries&, const AllPrimaries&) = default;
};
struct MultiSlot {
  std::vector<SlotGroup> groups;  // in the order of each route's first key
  MultiSlotPattern pattern = MultiSlotPattern::EachArgKey;
  friend bool operator==(const MultiSlot&, const MultiSlot&) = default;
};
using MultiNodeRouting = std::variant<AllNodes, AllPrimaries, MultiSlot>;

struct MultiNode {
  MultiNodeRouting routing;
  std::optional<ResponseAggregation> aggregation;
  friend bool operator==(const MultiNode&, const MultiNode&) = default;
};
using CommandRouting = std::variant<SingleNodeRouting, MultiNode>;

// Where the command goes, or none when nothing follows from it and the caller chooses.
std::optional<CommandRouting> routing_for_command(const Cmd& cmd);
// The same for a caller that holds the command's routing name already.
std::optional<CommandRouting> routing_for_command(const Cmd& cmd, std::string_view name);

// What the routing decision reads of a routing name (two table searches), for a caller that
// sends many commands of one name and works it out once.
struct NameRouting {
  RouteClass route_class = RouteClass::KeyAtArg1;
  MultiSlotPattern pattern = MultiSlotPattern::EachArgKey;  // MultiSlot only
  SlotRole key_role = SlotRole::Master;                     // of the slot a key gives
  friend bool operator==(const NameRouting&, const NameRouting&) = default;
};
NameRouting name_routing(std::string_view name);
// routing_for_command with `known` = name_routing(name).
std::optional<CommandRouting> routing_for_command(const Cmd& cmd, std::string_view name, const NameRouting& known);
// The slot of a command placed by the one key at a fixed argument, when it has that key; none
// for every other command (the full decision then holds). Where it gives a route,
// routing_for_command gives that route too.
std::optional<Route> single_key_route(const Cmd& cmd, const NameRouting& known);
// The key's slot, served by a replica when the name is read-only.
Route route_for_key(std::string_view name, std::string_view key);

// ---- combining the replies of several nodes ----
// Replies in node order (for MultiSlot, one per group in group order); values not returned are
// released, also on failure.

RespResult<RespValue> aggregate_min_or_sum(ValueList replies, AggregateOp op);
RespResult<RespValue> logical_and_arrays(ValueList replies);
RespResult<RespValue> concat_arrays(ValueList replies);
RespResult<RespValue> sum_count_maps(ValueList replies);
// Each group's elements put back at its keys' places, so the result follows the command's keys.
RespResult<RespValue> concat_multi_slot_arrays(ValueList replies, const std::vector<SlotGroup>& groups,
                                               MultiSlotPattern pattern);

// The replies of a multi-node command, each with the address of the node that gave it (none for
// a share that reached no node), in the caller's order.
struct NodeReply {
  std::optional<std::string> address;
  RespValue value;
};

// One reply of a multi-node command by its policy: an error reply fails the command (but under
// AnySucceeded and FirstNonNil, which pick the first value or first non-nil value); AllSucceeded
// takes the last reply; Special and no policy give a Map by node address.
RespResult<RespValue> aggregate_results(std::vector<NodeReply> replies, const MultiNodeRouting& routing,
                                        std::optional<ResponseAggregation> aggregation);

// The command of one slot group: the command word, then argument p + 1 for each position p.
Cmd multi_slot_sub_command(const Cmd& cmd, const std::vector<size_t>& positions);

// ---- the addresses of one shard ----

// One primary and its replicas as "host:port" texts. The slot map shares one ShardAddrs of each
// shard (std::shared_ptr) among its ranges and addresses, so a change is seen through all of
// them; one thread runs a cluster, so it takes no lock.
struct ShardAddrs {
  std::string primary;
  std::vector<std::string> replicas;
};

enum class SetPrimaryOutcome : uint8_t { AlreadyPrimary = 0, Promoted = 1, NotInShard = 2 };

// A replica named becomes the primary, the old primary taking its place among the replicas.
SetPrimaryOutcome shard_set_primary(ShardAddrs& shard, std::string_view address);
// ClientError "Couldn't remove replica" when the address is not a replica.
RespResult<void> shard_remove_replica(ShardAddrs& shard, std::string_view address);

}  // namespace redis
