// Process-wide record of every native object whose address was handed out (to JavaScript or
// over the socket). An address coming back is honoured only while it is registered, and
// only once: taking it back removes it, so a forged, stale or reused number is refused
// instead of dereferenced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "types.hpp"

namespace pelgo {

enum class AddressKind : uint8_t { ReplyValue, StringList, Span };

// Records `address` under `kind`; false when it is already registered.
bool register_address(AddressKind kind, uint64_t address);
// Removes `address` when it is registered under `kind`; false (and nothing removed) otherwise.
bool take_address(AddressKind kind, uint64_t address);
// Runs `use` while `address` stays registered under `kind` (the registry's lock is held, so it
// cannot be taken meanwhile); false, without running it, when it is not registered.
bool with_registered_address(AddressKind kind, uint64_t address, const std::function<void()>& use);
// Number of live addresses of one kind.
size_t live_address_count(AddressKind kind);

// Moves `object` to the heap and registers its address under `kind`.
template <class T>
uint64_t leak_registered(AddressKind kind, T object) {
  auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(new T(std::move(object))));
  register_address(kind, address);
  return address;
}

// Takes ownership of the object that `leak_registered` put at `address` under `kind`; null
// when the address is unknown there or already taken.
template <class T>
std::unique_ptr<T> take_registered(AddressKind kind, uint64_t address) {
  if (!take_address(kind, address)) return nullptr;
  return std::unique_ptr<T>(reinterpret_cast<T*>(static_cast<uintptr_t>(address)));
}

// An argument list made for JavaScript (keys, arguments of a command or script).
using StringList = std::vector<std::string>;

// Moves the list to the heap and returns its registered address.
uint64_t leak_string_list(StringList list);
// Takes ownership of the list at `address`; null when the address is unknown or already taken.
std::unique_ptr<StringList> take_string_list(uint64_t address);

// Releases a reply record made by leak_reply_value.
struct ReplyValueDelete {
  void operator()(redis::RespValue* value) const noexcept;
};
using ReplyValuePtr = std::unique_ptr<redis::RespValue, ReplyValueDelete>;

// Moves the value into a heap record registered under AddressKind::ReplyValue and returns its
// address. take_reply_value is the record's only release.
uint64_t leak_reply_value(redis::RespValue&& value);
// Takes the record back; null when the address is unknown or already taken.
ReplyValuePtr take_reply_value(uint64_t address);

}  // namespace pelgo
