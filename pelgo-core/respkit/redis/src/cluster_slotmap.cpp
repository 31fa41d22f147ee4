/*
 * Builds and edits a cluster's map of slot ranges, and answers which node serves a slot. Ranges
 * are keyed by their last slot and carry their first, so a lookup takes the first key not below
 * the slot and then checks the start. A second index leads from a node address to the same shared
 * shard object that the ranges hold. Redirects enter through apply_moved, which either changes the
 * roles inside a shard or hands one slot over through update_slot_owner, splitting or growing
 * ranges so that they stay disjoint.
 */
#include "cluster_slotmap.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "cluster_topology.hpp"

namespace redis {

// Texts of up to 16 bytes are covered by two loads that may overlap: 9 bytes are read as bytes 0-7
// and 1-8. Longer ones go to std::hash.
size_t AddressHash::operator()(std::string_view s) const noexcept {
  const size_t n = s.size();
  if (n > 16) return std::hash<std::string_view>{}(s);
  const char* p = s.data();
  const auto load = [](const char* at, size_t width) {
    uint64_t v = 0;
    std::memcpy(&v, at, width);
    return v;
  };
  uint64_t a = 0;
  uint64_t b = 0;
  if (n >= 8) {
    a = load(p, 8);
    b = load(p + n - 8, 8);
  } else if (n >= 4) {
    a = load(p, 4);
    b = load(p + n - 4, 4);
  } else if (n > 0) {
    // For one to three bytes the first, middle and last are taken, which repeats some but misses
    // none: length 2 reads bytes 0, 1, 1.
    a = static_cast<unsigned char>(p[0]) | static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
        static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
  }
  // The length tells apart the overlapping loads of different sizes.
  const uint64_t h = ((a ^ n) * 0x9E3779B97F4A7C15ULL) ^ (b * 0xC2B2AE3D27D4EB4FULL);
  return static_cast<size_t>(h ^ (h >> 29));
}

namespace {

using Ranges = std::map<uint16_t, SlotMapEntry>;

// Starts with its own turn counter at zero; copies of the entry share that counter through the
// pointer.
SlotMapEntry new_range(uint16_t start, std::shared_ptr<ShardAddrs> shard) {
  return SlotMapEntry{start, std::move(shard), std::make_shared<size_t>(0)};
}

RespResult<void> check_slot(uint16_t slot) {
  if (slot < SLOT_COUNT) return {};
  return fail(RespError::with_detail(RespErrorKind::ClientError, "Slot outside the cluster's slot range",
                                     fmt::format("Slot {} is above {}", slot, SLOT_COUNT - 1)));
}

// Moves the range ending at `from` to end at `to`, replacing whatever ended there.
RespResult<void> rekey(Ranges& ranges, uint16_t from, uint16_t to) {
  // A map key cannot be edited in place, so the node is taken out and its entry stored under the
  // new end.
  auto node = ranges.extract(from);
  if (node.empty())
    return fail(RespError::described(
        RespErrorKind::ClientError, "Couldn't find slot range with end: " + std::to_string(from) + " in the slot map"));
  ranges.insert_or_assign(to, std::move(node.mapped()));
  return {};
}

bool serves(const ShardAddrs& shard, std::string_view address) {
  return shard.primary == address ||
         std::find(shard.replicas.begin(), shard.replicas.end(), address) != shard.replicas.end();
}

}  // namespace

SlotMap build_slot_map(std::vector<Slot> slots, ReadFrom read_from) {
  SlotMap map;
  map.read_from = std::move(read_from);
  for (Slot& slot : slots) {
    auto [at, fresh] = map.nodes.try_emplace(slot.master);
    // Ranges with the same master share one shard, so the replica list of the first one counts and
    // later lists are not read.
    if (fresh) at->second = std::make_shared<ShardAddrs>(ShardAddrs{slot.master, std::move(slot.replicas)});
    std::shared_ptr<ShardAddrs> shard = at->second;
    for (const std::string& replica : shard->replicas) map.nodes.try_emplace(replica, shard);
    map.slots.insert_or_assign(slot.end, new_range(slot.start, std::move(shard)));
  }
  return map;
}

std::shared_ptr<ShardAddrs> shard_for_slot(const SlotMap& map, uint16_t slot) {
  const SlotMapEntry* range = range_for_slot(map, slot);
  return range ? range->shard_addrs : nullptr;
}

// Replica addresses lead to the shard too, so being found is not enough.
bool is_primary_address(const SlotMap& map, std::string_view address) {
  auto it = map.nodes.find(address);
  return it != map.nodes.end() && it->second->primary == address;
}

std::vector<std::string> all_primary_addresses(const SlotMap& map) {
  // A shard is met once per address; the set drops the repeats and sorts. Its views point into the
  // shards, and the return copies them.
  std::set<std::string_view> primaries;
  for (const auto& [address, shard] : map.nodes) primaries.insert(shard->primary);
  return {primaries.begin(), primaries.end()};
}

std::vector<std::string> all_node_addresses(const SlotMap& map) {
  std::vector<std::string> out;
  out.reserve(map.nodes.size());
  for (const auto& [address, shard] : map.nodes) out.push_back(address);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint16_t> slots_of_node(const SlotMap& map, std::string_view address) {
  std::vector<uint16_t> out;
  for (const auto& [end, range] : map.slots) {
    if (!serves(*range.shard_addrs, address)) continue;
    // The wider counter cannot wrap at the largest 16-bit end, where a uint16_t would loop
    // forever.
    for (uint32_t s = range.start; s <= end; ++s) out.push_back(static_cast<uint16_t>(s));
  }
  return out;
}

std::optional<std::string> replica_address_for_slot(const SlotMap& map, uint16_t slot) {
  const SlotMapEntry* range = range_for_slot(map, slot);
  if (!range) return std::nullopt;
  const ShardAddrs& shard = *range->shard_addrs;
  if (shard.replicas.empty() || map.read_from.kind == ReadFromKind::Primary) return shard.primary;
  // The counter sits behind a pointer, so it advances even through a const map. With two replicas,
  // turn 3 picks index 1.
  const size_t turn = (*range->round_robin_counter)++;
  return shard.replicas[turn % shard.replicas.size()];
}

RespResult<void> update_slot_owner(SlotMap& map, uint16_t slot, std::shared_ptr<ShardAddrs> shard) {
  if (auto ok = check_slot(slot); !ok) return ok;
  Ranges& ranges = map.slots;
  auto at = ranges.lower_bound(slot);
  // Compares the shard object, not its addresses: two shards with equal texts count as different
  // owners.
  auto same_shard = [&](Ranges::iterator it) { return it->second.shard_addrs == shard; };
  // The range ending right before the slot, when it is the new owner's: it grows by the slot.
  auto grow_previous = [&]() -> std::optional<RespResult<void>> {
    if (slot == 0 || at == ranges.begin()) return std::nullopt;
    auto prev = std::prev(at);
    if (prev->first != slot - 1 || !same_shard(prev)) return std::nullopt;
    return rekey(ranges, slot - 1, slot);
  };
  // The range starting right after the slot, when it is the new owner's: it starts at the slot.
  auto grow_next = [&](Ranges::iterator next) {
    if (next == ranges.end() || next->second.start != slot + 1 || !same_shard(next)) return false;
    // Only the start changes, so the key stays valid.
    next->second.start = slot;
    return true;
  };

  const bool contained = at != ranges.end() && at->second.start <= slot;
  if (!contained) {
    // The slot lies in a gap. If both neighbours belong to the new owner, the previous one grows
    // and the two ranges stay separate.
    if (auto merged = grow_previous()) return *merged;
    if (grow_next(at)) return {};
    ranges.insert_or_assign(slot, new_range(slot, std::move(shard)));
    return {};
  }

  SlotMapEntry& range = at->second;
  if (same_shard(at)) return {};
  const uint16_t start = range.start;
  const uint16_t end = at->first;
  if (start == slot && end == slot) {
    range.shard_addrs = std::move(shard);
    return {};
  }
  if (slot == end) {
    // With 0-99 and 100-199, giving slot 99 to the second shard makes them 0-98 and 99-199.
    if (grow_next(std::next(at))) return rekey(ranges, slot, slot - 1);
    // Copied before the entry is overwritten, since the key `slot` now goes to the new owner; the
    // copy keeps the old counter.
    SlotMapEntry rest = range;
    range = new_range(slot, std::move(shard));
    ranges.insert_or_assign(slot - 1, std::move(rest));
    return {};
  }
  if (slot == start) {
    // The old range gives up the slot first, so neither growing the previous range nor adding a
    // new one overlaps it.
    range.start = slot + 1;
    if (auto merged = grow_previous()) return *merged;
    ranges.insert_or_assign(slot, new_range(slot, std::move(shard)));
    return {};
  }
  // Strictly inside: three ranges, the outer two sharing the old range's counter.
  range.start = slot + 1;
  // Splitting 0-99 at slot 50 leaves key 99 starting at 51 and adds keys 49 and 50.
  ranges.insert_or_assign(slot - 1, SlotMapEntry{start, range.shard_addrs, range.round_robin_counter});
  ranges.insert_or_assign(slot, new_range(slot, std::move(shard)));
  return {};
}

RespResult<void> insert_shard_for_slot(SlotMap& map, uint16_t slot, std::string address) {
  // Checked before the address index is touched, so a bad slot changes nothing.
  if (auto ok = check_slot(slot); !ok) return ok;
  auto shard = std::make_shared<ShardAddrs>(ShardAddrs{address, {}});
  map.nodes.insert_or_assign(std::move(address), shard);
  return update_slot_owner(map, slot, std::move(shard));
}

RespResult<void> apply_moved(SlotMap& map, uint16_t slot, std::string_view address) {
  if (auto ok = check_slot(slot); !ok) return ok;
  // Only the range that holds the slot: a slot in a gap must end up covered below.
  if (auto shard = shard_for_slot(map, slot)) {
    // A replica of the slot's own shard is promoted in the shared object, so the shard's other
    // ranges follow without an edit.
    if (shard_set_primary(*shard, address) != SetPrimaryOutcome::NotInShard) return {};
  }
  auto known = map.nodes.find(address);
  if (known == map.nodes.end()) return insert_shard_for_slot(map, slot, std::string(address));
  std::shared_ptr<ShardAddrs> shard = known->second;
  if (shard->primary == address) return update_slot_owner(map, slot, std::move(shard));
  // A replica of another shard leaves it before getting a shard of its own, so it is not listed in
  // both.
  if (auto removed = shard_remove_replica(*shard, address); !removed) return removed;
  return insert_shard_for_slot(map, slot, std::string(address));
}

}  // namespace redis
