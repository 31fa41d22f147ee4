/*
 * Keeps a single copy of each script's code in a process-wide map keyed by its SHA-1, with a count
 * of its users. add_script creates or reuses an entry and raises the count, remove_script lowers
 * it and erases the entry at zero, and the lookups read under the same mutex. Log calls made while
 * that mutex is held must not lead back into these functions, since it is not recursive.
 */
#include "scripts_container.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "logger_core.hpp"

namespace pelgo {

namespace {

struct Entry {
  std::shared_ptr<const std::string> code;
  uint32_t ref_count = 0;
};

// Together with std::equal_to<>, the transparent hash lets find take a string_view without
// building a temporary std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Container {
  std::mutex mu;
  std::unordered_map<std::string, Entry, StringHash, std::equal_to<>> scripts;
};

Container& container() {
  // Never destroyed: scripts may be looked up by worker threads while the process exits.
  static auto* c = new Container();
  return *c;
}

// The returned guard holds the mutex until the caller's scope ends; a failed lock aborts, since
// going on without it would race on the map.
std::unique_lock<std::mutex> lock_container() {
  try {
    return std::unique_lock(container().mu);
  } catch (const std::system_error&) {
    std::fputs("Failed to acquire the scripts container lock\n", stderr);
    std::abort();
  }
}

}  // namespace

std::string script_hash(std::string_view code) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(code.data(), code.size(), digest, &length, EVP_sha1(), nullptr) != 1 || length != 20) {
    // Only an unusable crypto library gets here; a wrong hash would silently run the wrong script.
    std::fputs("SHA-1 digest failed\n", stderr);
    std::abort();
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(2 * length, '\0');
  for (unsigned int i = 0; i < length; ++i) {
    // High digit first: the byte 0xA7 gives 'a' then '7', so 20 bytes fill the 40 characters.
    out[2 * i] = HEX[digest[i] >> 4];
    out[2 * i + 1] = HEX[digest[i] & 0xF];
  }
  return out;
}

std::string add_script(std::string_view code) {
  std::string hash = script_hash(code);
  logger_core::log_info("script lifetime", fmt::format("Added script with hash: `{}`", hash));
  auto g = lock_container();
  auto& scripts = container().scripts;
  auto it = scripts.find(hash);
  if (it == scripts.end()) {
    // A new entry starts at 0 because the increment below serves both cases: the first add gives
    // 1, a second add of equal code gives 2 and stores nothing.
    it = scripts.emplace(hash, Entry{std::make_shared<const std::string>(code), 0}).first;
  }
  // Saturates rather than wrapping to 0, which would leave a present entry with no holder.
  if (it->second.ref_count != UINT32_MAX) ++it->second.ref_count;
  logger_core::log_info("script_lifetime",
                        fmt::format("Added script with hash: `{}`, ref_count = {}", hash, it->second.ref_count));
  return hash;
}

void remove_script(std::string_view hash) {
  auto g = lock_container();
  auto& scripts = container().scripts;
  auto it = scripts.find(hash);
  if (it == scripts.end()) {
    logger_core::log_warn("script_lifetime",
                          fmt::format("Attempted to remove non-existent script with hash `{}`.", hash));
    return;
  }
  if (--it->second.ref_count == 0) {
    // Erasing drops only the container's share of the code; a caller still holding the pointer
    // from get_script can go on using it.
    scripts.erase(it);
    logger_core::log_info("script_lifetime", fmt::format("Removed script with hash `{}` (ref_count reached 0).", hash));
  } else {
    logger_core::log_info("script_lifetime", fmt::format("Decremented ref_count for script `{}`: new ref_count = {}.",
                                                         hash, it->second.ref_count));
  }
}

std::shared_ptr<const std::string> get_script(std::string_view hash) {
  auto g = lock_container();
  auto& scripts = container().scripts;
  auto it = scripts.find(hash);
  return it == scripts.end() ? nullptr : it->second.code;
}

uint32_t script_ref_count(std::string_view hash) {
  auto g = lock_container();
  auto& scripts = container().scripts;
  auto it = scripts.find(hash);
  return it == scripts.end() ? 0 : it->second.ref_count;
}

}  // namespace pelgo
