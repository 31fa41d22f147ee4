#include "address_registry.hpp"

#include <mutex>
#include <unordered_map>

namespace pelgo {

namespace {

struct Registry {
  std::mutex lock;
  std::unordered_map<uint64_t, AddressKind> live;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: addresses may come back during exit
  return *r;
}

}  // namespace

bool register_address(AddressKind kind, uint64_t address) {
  auto& r = registry();
  std::lock_guard g(r.lock);
  return r.live.emplace(address, kind).second;
}

bool take_address(AddressKind kind, uint64_t address) {
  auto& r = registry();
  std::lock_guard g(r.lock);
  auto it = r.live.find(address);
  if (it == r.live.end() || it->second != kind) return false;
  r.live.erase(it);
  return true;
}

bool with_registered_address(AddressKind kind, uint64_t address, const std::function<void()>& use) {
  auto& r = registry();
  std::lock_guard g(r.lock);
  auto it = r.live.find(address);
  if (it == r.live.end() || it->second != kind) return false;
  use();
  return true;
}

size_t live_address_count(AddressKind kind) {
  auto& r = registry();
  std::lock_guard g(r.lock);
  size_t n = 0;
  for (const auto& [addr, k] : r.live) n += (k == kind);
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
