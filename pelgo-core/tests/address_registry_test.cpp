// The registry of handed-out addresses under churn: every address is found while registered, under
// its own kind only, and exactly once. The numbers are never dereferenced, so made-up ones serve.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "address_registry.hpp"

namespace pelgo {
namespace {

// Addresses far from the heap, 16-byte aligned like heap ones, many landing in one shard.
std::vector<uint64_t> made_up_addresses(size_t n, uint64_t stride) {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(0x7ead00000000ull + i * stride);
  return out;
}

TEST(AddressRegistry, ChurnKeepsEveryAddressFindableExactlyOnce) {
  // Strides that spread over the shards, and one that puts every address in the same shard.
  for (uint64_t stride : {16ull, 1024ull, 48ull}) {
    SCOPED_TRACE(stride);
    const size_t before = live_address_count(AddressKind::StringList);
    auto addresses = made_up_addresses(5000, stride);
    for (auto a : addresses) ASSERT_TRUE(register_address(AddressKind::StringList, a));
    for (auto a : addresses) ASSERT_FALSE(register_address(AddressKind::Span, a)) << "registered twice";
    EXPECT_EQ(live_address_count(AddressKind::StringList), before + addresses.size());

    std::mt19937_64 rng(stride);
    std::shuffle(addresses.begin(), addresses.end(), rng);
    const size_t half = addresses.size() / 2;
    for (size_t i = 0; i < half; ++i) {
      ASSERT_FALSE(take_address(AddressKind::ReplyValue, addresses[i])) << "taken under another kind";
      ASSERT_TRUE(take_address(AddressKind::StringList, addresses[i]));
      ASSERT_FALSE(take_address(AddressKind::StringList, addresses[i])) << "taken twice";
    }
    // Removals must not hide the addresses that remain behind them.
    for (size_t i = half; i < addresses.size(); ++i) {
      bool seen = false;
      ASSERT_TRUE(with_registered_address(AddressKind::StringList, addresses[i], [&] { seen = true; }));
      ASSERT_TRUE(seen);
    }
    for (size_t i = 0; i < half; ++i)
      ASSERT_FALSE(with_registered_address(AddressKind::StringList, addresses[i], [] {}));
    // Registered again after being taken, then all of them gone.
    for (size_t i = 0; i < half; ++i) ASSERT_TRUE(register_address(AddressKind::StringList, addresses[i]));
    for (auto a : addresses) ASSERT_TRUE(take_address(AddressKind::StringList, a));
    EXPECT_EQ(live_address_count(AddressKind::StringList), before);
  }
}

TEST(AddressRegistry, AddressZeroIsNeverLive) {
  EXPECT_FALSE(register_address(AddressKind::ReplyValue, 0));
  EXPECT_FALSE(take_address(AddressKind::ReplyValue, 0));
  EXPECT_FALSE(with_registered_address(AddressKind::ReplyValue, 0, [] {}));
  EXPECT_EQ(take_reply_value(0), nullptr);
}

}  // namespace
}  // namespace pelgo
