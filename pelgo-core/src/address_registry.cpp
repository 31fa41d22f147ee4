#include "address_registry.hpp"

#include <mutex>
#include <unordered_map>

namespace pelgo {

namespace {

// Split by address, so that the threads handing values out and those taking them back seldom
// meet on one lock (each shard on its own cache lines).
struct alignas(64) Shard {
  std::mutex lock;
  std::unordered_map<uint64_t, AddressKind> live;
};

constexpr size_t SHARDS = 64;

struct Registry {
  Shard shards[SHARDS];
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: addresses may come back during exit
  return *r;
}

// Heap addresses are 16-byte aligned: the bits above those pick the shard.
Shard& shard_of(uint64_t address) { return registry().shards[(address >> 4) % SHARDS]; }

}  // namespace

bool register_address(AddressKind kind, uint64_t address) {
  auto& s = shard_of(address);
  std::lock_guard g(s.lock);
  return s.live.emplace(address, kind).second;
}

bool take_address(AddressKind kind, uint64_t address) {
  auto& s = shard_of(address);
  std::lock_guard g(s.lock);
  auto it = s.live.find(address);
  if (it == s.live.end() || it->second != kind) return false;
  s.live.erase(it);
  return true;
}

bool with_registered_address(AddressKind kind, uint64_t address, const std::function<void()>& use) {
  auto& s = shard_of(address);
  std::lock_guard g(s.lock);
  auto it = s.live.find(address);
  if (it == s.live.end() || it->second != kind) return false;
  use();
  return true;
}

size_t live_address_count(AddressKind kind) {
  size_t n = 0;
  for (auto& s : registry().shards) {
    std::lock_guard g(s.lock);
    for (const auto& [addr, k] : s.live) n += (k == kind);
  }
  return n;
}

uint64_t leak_string_list(StringList list) { return leak_registered(AddressKind::StringList, std::move(list)); }

std::unique_ptr<StringList> take_string_list(uint64_t address) {
  return take_registered<StringList>(AddressKind::StringList, address);
}

uint64_t leak_reply_value(redis::RespValue value) { return leak_registered(AddressKind::ReplyValue, std::move(value)); }

std::unique_ptr<redis::RespValue> take_reply_value(uint64_t address) {
  return take_registered<redis::RespValue>(AddressKind::ReplyValue, address);
}

}  // namespace pelgo
