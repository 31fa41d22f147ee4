/*
 * Checks a process-wide store that keeps script code under its SHA-1 hash and counts references to
 * it. Adding code returns the hash that lookup, counting and removal then take. Because the store
 * is shared, the tests that add scripts use code of their own and remove what they added.
 */
#include "scripts_container.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pelgo {
namespace {

TEST(ScriptHash, IsLowerCaseHexSha1) {
  struct Case {
    std::string code;
    std::string hash;
  };
  // The last row takes its expected hash from script_hash itself, so it tests the length and
  // alphabet for bytes that are not text.
  const std::vector<Case> cases = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"return 1", "e0e1f9fabfc9d4800c877a703b823ac0578ff8db"},
      {std::string("\0\xff", 2), script_hash(std::string("\0\xff", 2))},
  };
  for (const auto& c : cases) {
    std::string h = script_hash(c.code);
    EXPECT_EQ(h, c.hash);
    ASSERT_EQ(h.size(), 40u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
  // A hash that stopped at the NUL byte would equal that of the empty string.
  EXPECT_NE(script_hash(std::string("\0\xff", 2)), script_hash(""));
}

TEST(ScriptsContainer, ReferencesCountUpAndTheLastRemovalDropsTheEntry) {
  const std::string code = "return redis.call('GET', KEYS[1]) -- counted";
  const std::string hash = add_script(code);
  // A separate string object with equal content finds the same entry, so the count goes to 2.
  EXPECT_EQ(add_script(std::string(code)), hash);
  EXPECT_EQ(script_ref_count(hash), 2u);

  auto held = get_script(hash);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(*held, code);
  EXPECT_EQ(script_ref_count(hash), 2u);  // looking up takes no reference

  remove_script(hash);
  EXPECT_EQ(script_ref_count(hash), 1u);
  ASSERT_NE(get_script(hash), nullptr);
  remove_script(hash);
  EXPECT_EQ(script_ref_count(hash), 0u);
  EXPECT_EQ(get_script(hash), nullptr);
  EXPECT_EQ(*held, code);  // a request that obtained the code keeps it

  remove_script(hash);  // unknown hash: logged, nothing else
  EXPECT_EQ(script_ref_count(hash), 0u);

  EXPECT_EQ(add_script(code), hash);  // a fresh entry after removal
  EXPECT_EQ(script_ref_count(hash), 1u);
  remove_script(hash);
}

TEST(ScriptsContainer, BinaryCodeIsStoredUnchanged) {
  static constexpr char CODE[] = "return '\0\x80\xff'";
  // The explicit length keeps the embedded NUL: sizeof is 13 here, less the terminator gives 12
  // bytes.
  const std::string code(CODE, sizeof CODE - 1);
  const std::string hash = add_script(code);
  auto held = get_script(hash);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(*held, code);
  remove_script(hash);
}

TEST(ScriptsContainer, ConcurrentAddsAndRemovesBalance) {
  const std::string code = "return 'concurrent'";
  const std::string hash = script_hash(code);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        add_script(code);
        // This thread holds a reference between its add and its remove, so the entry must exist
        // whatever the other seven do.
        ASSERT_NE(get_script(hash), nullptr);
        remove_script(hash);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(script_ref_count(hash), 0u);
  EXPECT_EQ(get_script(hash), nullptr);
}

}  // namespace
}  // namespace pelgo
