// A node's answer to CLUSTER SLOTS as the ranges it names, each with the address of its primary
// and replicas.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace redis
