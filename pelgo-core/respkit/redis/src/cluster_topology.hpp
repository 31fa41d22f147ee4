// A node's answer to CLUSTER SLOTS as the ranges it names, each with the address of its primary
// and replicas; and the vote that turns several nodes' answers into one slot map.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client_config.hpp"
#include "cluster_slotmap.hpp"
#include "cmd.hpp"
#include "types.hpp"

namespace redis {

// One range of a CLUSTER SLOTS reply: slots start..end inclusive, "host:port" addresses.
struct Slot {
  uint16_t start = 0;
  uint16_t end = 0;
  std::string master;
  std::vector<std::string> replicas;  // ascending byte order
  friend bool operator==(const Slot&, const Slot&) = default;
};
// Slot{start: 0, end: 99, master: "a:1", replicas: ["b:2"]}
void fmt_slot(std::string& out, const Slot& slot);

// The ranges in reply order and their slot count, which the topology vote breaks ties with.
// The count adds end - start per range in 16-bit arithmetic (no + 1: a full cluster of n
// ranges counts 16384 - n).
struct SlotsAndCount {
  uint16_t count = 0;
  std::vector<Slot> slots;
  friend bool operator==(const SlotsAndCount&, const SlotsAndCount&) = default;
};
// (198, [Slot{...}, Slot{...}])
void fmt_slots_and_count(std::string& out, const SlotsAndCount& s);
std::string fmt_slots_and_count(const SlotsAndCount& s);

Cmd cluster_slots_command();

// `host` is the answering node's host: it stands in for an empty or nil host. Unusable entries
// are dropped; ResponseError "Error parsing slots: No healthy node found" when no range is left.
// The address text is "host:port" whether the nodes speak TLS or not.
RespResult<SlotsAndCount> parse_cluster_slots_reply(const RespValue& reply, std::string_view host);

// One node entry of a range as "host:port", or none when it cannot be reached: a host of "?"
// (unknown to the server), no host at all, a port outside 1..65535, or a malformed entry.
std::optional<std::string> cluster_slots_node_address(const RespValue& node, std::string_view host);

// ---- the topology vote ----

inline constexpr size_t SLOT_REFRESH_MAX_NODES = 10;
inline constexpr uint32_t SLOT_REFRESH_RETRIES = 3;
inline constexpr float TOPOLOGY_ACCURACY_THRESHOLD = 0.2f;

// One distinct answer among the nodes asked, and how many gave it.
struct TopologyView {
  uint64_t hash_value = 0;
  uint16_t nodes_count = 0;
  SlotsAndCount slots_and_count;
};
// TopologyView{hash_value: 1, nodes_count: 2, slots_and_count: (198, [Slot{...}])}
std::string fmt_topology_view(const TopologyView& view);

// SipHash-1-3 (zero keys) of the parsed answer: the count (2 bytes), the number of ranges
// (8 bytes), then per range start and end (2 bytes each), the primary's text and 0xFF, the
// number of replicas (8 bytes) and each replica's text and 0xFF; integers little-endian.
uint64_t topology_view_hash(const SlotsAndCount& s);

// "host:port" split at its last ":" (the port digits only, with an optional "+"; brackets around
// an IPv6 host dropped); none when either part is missing.
std::optional<std::pair<std::string_view, uint16_t>> split_node_address(std::string_view address);

// The CLUSTER SLOTS query of one node, as the vote gets it back.
struct SlotsQueryResult {
  std::string address;
  RespResult<RespValue> reply;
};

// A successful answer with the host of the node that gave it.
struct TopologyAnswer {
  std::string host;
  RespValue reply;
};

struct TopologyAnswers {
  std::vector<TopologyAnswer> answers;            // in query order
  std::vector<std::string> reconnect_candidates;  // each once
};

// The answers the vote counts and the nodes whose query failed at the connection
// (requires_reconnect); a node that timed out or answered with an error reply is neither.
TopologyAnswers collect_topology_answers(std::vector<SlotsQueryResult> results);

struct AcceptedTopology {
  SlotMap slot_map;
  uint64_t hash_value = 0;
};

// The slot map of the view most of the `nodes_to_query` nodes asked gave, when the agreement is
// good enough for attempt `refresh_attempt` (0 first); ResponseError otherwise. Logs the accepted
// view at Info under "redis::cluster_topology".
RespResult<AcceptedTopology> calculate_topology(std::vector<TopologyAnswer> answers, uint32_t refresh_attempt,
                                                size_t nodes_to_query, const ReadFrom& read_from);

}  // namespace redis
