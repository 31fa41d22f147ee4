// The cluster's slot map: which shard serves each slot range, and the shard of every node
// address; built from the winning CLUSTER SLOTS answer and corrected in place after MOVED.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client_config.hpp"
#include "cluster_routing.hpp"
#include "types.hpp"

namespace redis {

struct Slot;  // cluster_topology.hpp: the vote builds the map, so it includes this header

// Where a connections container last found a range's primary, so that a keyed request does
// not hash the address text each time. Only the container that wrote it reads it, and only
// after checking it against its own state and the shard's current primary.
struct PrimaryMemo {
  const void* node = nullptr;
  uint64_t epoch = 0;
  const void* shared = nullptr;
  // Keeps `shared`'s storage from being reused by another handle while it is remembered.
  std::weak_ptr<const void> pin;
};

// One slot range. Its replica-read position belongs to the range, and stays shared by both
// parts when the range is cut in two.
struct SlotMapEntry {
  uint16_t start = 0;
  std::shared_ptr<ShardAddrs> shard_addrs;
  std::shared_ptr<size_t> round_robin_counter = std::make_shared<size_t>(0);
  mutable PrimaryMemo primary_memo{};
};

// Every keyed request looks its node up by address, and most addresses ("10.0.0.12:6379") fit
// in 16 bytes: those hash from two loads; longer ones the usual way.
struct AddressHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept;
};

// The same texts compared by the same two loads, with no call.
struct AddressEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    const size_t n = a.size();
    if (n != b.size()) return false;
    if (n < 8 || n > 16) return a == b;
    const auto load = [](const char* at) {
      uint64_t v;
      std::memcpy(&v, at, sizeof v);
      return v;
    };
    return ((load(a.data()) ^ load(b.data())) | (load(a.data() + n - 8) ^ load(b.data() + n - 8))) == 0;
  }
};

// Ranges keyed by their last slot; `nodes` maps every primary and replica address to its
// shard, shared with the ranges so that a shard's change shows through both. One thread uses a
// cluster's map, so nothing here locks. Moves only: a copy would share the shards.
struct SlotMap {
  ReadFrom read_from;
  std::map<uint16_t, SlotMapEntry> slots;
  std::unordered_map<std::string, std::shared_ptr<ShardAddrs>, AddressHash, std::equal_to<>> nodes;

  SlotMap() = default;
  SlotMap(SlotMap&&) noexcept = default;
  SlotMap& operator=(SlotMap&&) noexcept = default;
  SlotMap(const SlotMap&) = delete;
  SlotMap& operator=(const SlotMap&) = delete;
};

// One ShardAddrs per primary; a later range of a known primary joins its shard (its own replica
// list is dropped), and an address keeps the first shard it was seen in.
SlotMap build_slot_map(std::vector<Slot> slots, ReadFrom read_from);

// The range that holds the slot, or null. Inline: every keyed request asks.
inline const SlotMapEntry* range_for_slot(const SlotMap& map, uint16_t slot) {
  auto it = map.slots.lower_bound(slot);
  if (it == map.slots.end() || slot < it->second.start) return nullptr;
  return &it->second;
}
// The shard of the range that holds the slot.
std::shared_ptr<ShardAddrs> shard_for_slot(const SlotMap& map, uint16_t slot);

bool is_primary_address(const SlotMap& map, std::string_view address);
// Ascending, each once.
std::vector<std::string> all_primary_addresses(const SlotMap& map);
std::vector<std::string> all_node_addresses(const SlotMap& map);
// Every slot the address serves as primary or replica, ascending.
std::vector<uint16_t> slots_of_node(const SlotMap& map, std::string_view address);
// The node a replica-preferring read of the slot goes to: the primary when the shard has no
// replica or under Primary, else the range's next replica in turn (also under the zone
// strategies: the map knows no zones).
std::optional<std::string> replica_address_for_slot(const SlotMap& map, uint16_t slot);

// Makes the slot served by `shard`, cutting, shrinking or merging ranges; a range is merged
// only with a neighbour of the very same shard. ClientError for a slot above 16383.
RespResult<void> update_slot_owner(SlotMap& map, uint16_t slot, std::shared_ptr<ShardAddrs> shard);
// A new shard with `address` as its only node takes the address over in `nodes` and serves the
// slot.
RespResult<void> insert_shard_for_slot(SlotMap& map, uint16_t slot, std::string address);
// Applies "MOVED slot address": the address becomes (or stays) the primary of the range holding
// the slot when it belongs to that shard; otherwise the slot moves to the address's own shard,
// or to a new one. The slot is covered afterwards.
RespResult<void> apply_moved(SlotMap& map, uint16_t slot, std::string_view address);

}  // namespace redis
