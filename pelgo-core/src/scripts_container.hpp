// Process-wide store of the scripts registered from JavaScript, by SHA-1 hash, each with the
// number of Script objects holding it. Safe from every thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pelgo {

// 40 lower-case hexadecimal digits of the SHA-1 digest of `code`.
std::string script_hash(std::string_view code);

// Stores the code under its hash (once) and adds one reference; returns the hash.
std::string add_script(std::string_view code);
// Drops one reference; the entry goes when none is left. An unknown hash is only logged.
void remove_script(std::string_view hash);
// The stored code, shared so it stays valid after a concurrent removal; null when absent.
std::shared_ptr<const std::string> get_script(std::string_view hash);
// The current reference count; 0 when the hash is not stored.
uint32_t script_ref_count(std::string_view hash);

}  // namespace pelgo
