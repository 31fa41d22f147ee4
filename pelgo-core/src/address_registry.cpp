#include "address_registry.hpp"

#include <memory>
#include <mutex>
#include <new>

#if defined(PELGO_REPLY_JEMALLOC)
#include <jemalloc/jemalloc.h>
#endif

namespace pelgo {

namespace {

// The live addresses of one shard: an open-addressing table (linear probing, deletion by
// shifting back), so that registering a value allocates nothing and a lookup touches one or two
// cache lines. Address 0 marks a free slot; it is never a heap address.
class AddressTable {
 public:
  bool insert(uint64_t address, AddressKind kind) {
    if ((count_ + 1) * 2 > capacity()) grow();
    size_t i = find_slot(address);
    if (slots_[i].address == address) return false;
    slots_[i] = {address, kind};
    ++count_;
    return true;
  }

  // The kind `address` is registered under, or null.
  const AddressKind* find(uint64_t address) const {
    if (address == 0 || count_ == 0) return nullptr;
    const Slot& s = slots_[find_slot(address)];
    return s.address == address ? &s.kind : nullptr;
  }

  // Removes `address` if it is there under `kind`.
  bool erase(uint64_t address, AddressKind kind) {
    if (address == 0 || count_ == 0) return false;
    size_t i = find_slot(address);
    if (slots_[i].address != address || slots_[i].kind != kind) return false;
    // Moves back every later entry of the run that may no longer be found past the hole.
    for (size_t j = next(i);; j = next(j)) {
      if (slots_[j].address == 0) break;
      const size_t home = home_of(slots_[j].address);
      const bool reachable = (j > i) ? (home > i && home <= j) : (home > i || home <= j);
      if (reachable) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i].address = 0;
    --count_;
    return true;
  }

  template <class F>
  void for_each(F f) const {
    if (!slots_) return;
    for (size_t i = 0; i < capacity(); ++i)
      if (slots_[i].address != 0) f(slots_[i].address, slots_[i].kind);
  }

 private:
  struct Slot {
    uint64_t address = 0;
    AddressKind kind = AddressKind::ReplyValue;
  };
  static constexpr size_t INITIAL_CAPACITY = 64;

  size_t capacity() const { return mask_ + 1; }
  size_t next(size_t i) const { return (i + 1) & mask_; }
  // Heap addresses differ in their middle bits; the low ones picked the shard already.
  size_t home_of(uint64_t address) const {
    return static_cast<size_t>((address * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
  }
  // Where `address` is, or the free slot that ends its run.
  size_t find_slot(uint64_t address) const {
    size_t i = home_of(address);
    while (slots_[i].address != 0 && slots_[i].address != address) i = next(i);
    return i;
  }

  void grow() {
    const size_t old_capacity = slots_ ? capacity() : 0;
    auto old = std::move(slots_);
    const size_t capacity = old_capacity == 0 ? INITIAL_CAPACITY : old_capacity * 2;
    slots_ = std::make_unique<Slot[]>(capacity);
    mask_ = capacity - 1;
    for (size_t i = 0; i < old_capacity; ++i)
      if (old[i].address != 0) slots_[find_slot(old[i].address)] = old[i];
  }

  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

// Split by address, so that the threads handing values out and those taking them back seldom
// meet on one lock (each shard on its own cache lines).
struct alignas(64) Shard {
  std::mutex lock;
  AddressTable live;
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
  if (address == 0) return false;
  auto& s = shard_of(address);
  std::lock_guard g(s.lock);
  return s.live.insert(address, kind);
}

bool take_address(AddressKind kind, uint64_t address) {
  auto& s = shard_of(address);
  std::lock_guard g(s.lock);
  return s.live.erase(address, kind);
}

bool with_registered_address(AddressKind kind, uint64_t address, const std::function<void()>& use) {
  auto& s = shard_of(address);
  std::lock_guard g(s.lock);
  const AddressKind* k = s.live.find(address);
  if (!k || *k != kind) return false;
  use();
  return true;
}

size_t live_address_count(AddressKind kind) {
  size_t n = 0;
  for (auto& s : registry().shards) {
    std::lock_guard g(s.lock);
    s.live.for_each([&](uint64_t, AddressKind k) { n += (k == kind); });
  }
  return n;
}

uint64_t leak_string_list(StringList list) { return leak_registered(AddressKind::StringList, std::move(list)); }

std::unique_ptr<StringList> take_string_list(uint64_t address) {
  return take_registered<StringList>(AddressKind::StringList, address);
}

// Reply records are made on a worker and released on the JavaScript thread. The process
// allocator sends each such release back to the worker's arena under its lock and leaves the
// worker's own cache empty; the addon's allocator keeps them in per-thread caches.
namespace {

void* allocate_reply_record() {
#if defined(PELGO_REPLY_JEMALLOC)
  void* mem = je_mallocx(sizeof(redis::RespValue), 0);
  if (!mem) throw std::bad_alloc();
  return mem;
#else
  return ::operator new(sizeof(redis::RespValue));
#endif
}

void free_reply_record(void* mem) noexcept {
#if defined(PELGO_REPLY_JEMALLOC)
  je_sdallocx(mem, sizeof(redis::RespValue), 0);
#else
  ::operator delete(mem, sizeof(redis::RespValue));
#endif
}

}  // namespace

void ReplyValueDelete::operator()(redis::RespValue* value) const noexcept {
  value->~RespValue();
  free_reply_record(value);
}

uint64_t leak_reply_value(redis::RespValue&& value) {
  void* mem = allocate_reply_record();
  auto* record = new (mem) redis::RespValue(std::move(value));
  auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(record));
  register_address(AddressKind::ReplyValue, address);
  return address;
}

ReplyValuePtr take_reply_value(uint64_t address) {
  if (!take_address(AddressKind::ReplyValue, address)) return nullptr;
  return ReplyValuePtr(reinterpret_cast<redis::RespValue*>(static_cast<uintptr_t>(address)));
}

}  // namespace pelgo
