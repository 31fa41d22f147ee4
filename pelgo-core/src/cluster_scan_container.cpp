/*
 * Keeps the state of cluster scans between steps in one process-wide map keyed by random ids. An
 * insert draws an id and stores the handle under it, a lookup copies the handle out, and a removal
 * drops the entry. One mutex guards the map, while logging, building errors and releasing dropped
 * handles happen outside it. A failing lock or entropy source aborts the process.
 */
#include "cluster_scan_container.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "logger_core.hpp"

namespace pelgo {

namespace {

static_assert(SCAN_CURSOR_ALPHABET.size() == 64, "each random byte's low six bits pick a character");

// With std::equal_to<>, the transparent hash lets find() take a string_view without building a
// std::string for the lookup.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Container {
  std::mutex mu;
  std::unordered_map<std::string, redis::ScanStateHandle, StringHash, std::equal_to<>> cursors;
};

Container& container() {
  // Never destroyed: a worker may still store a step's state while the process exits.
  static auto* c = new Container();
  return *c;
}

[[noreturn]] void fatal(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  std::abort();
}

std::unique_lock<std::mutex> lock_container() {
  try {
    return std::unique_lock(container().mu);
  } catch (const std::system_error& e) {
    fatal(fmt::format("Failed to acquire the scan cursor container lock: {}", e.what()));
  }
}

void fill_random(unsigned char* out, size_t size) {
  while (size > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until the buffer is full.
    ssize_t n = ::getrandom(out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fatal(fmt::format("Failed to read the operating system's entropy source: {}", std::strerror(errno)));
    out += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string new_scan_cursor_id() {
  unsigned char bytes[SCAN_CURSOR_ID_LENGTH];
  fill_random(bytes, sizeof bytes);
  std::string id(SCAN_CURSOR_ID_LENGTH, '\0');
  // The mask keeps the index within 0 to 63: byte 197 gives 5, the character '3'. Since 256 is a
  // multiple of 64, no character is favoured.
  for (size_t i = 0; i < SCAN_CURSOR_ID_LENGTH; ++i) id[i] = SCAN_CURSOR_ALPHABET[bytes[i] & 63];
  return id;
}

std::string insert_scan_cursor(redis::ScanStateHandle handle) {
  std::string id = new_scan_cursor_id();
  redis::ScanStateHandle replaced;
  {
    auto g = lock_container();
    // operator[] creates an empty handle for a new id. A handle already there would move to
    // `replaced`, which outlives the lock.
    replaced = std::exchange(container().cursors[id], std::move(handle));
  }
  logger_core::log_debug("scan_state_cursor insert",
                         fmt::format("Inserted to container scan_state_cursor with id: `{}`", id));
  return id;
}

redis::RespResult<redis::ScanStateHandle> get_scan_cursor(std::string_view id) {
  std::optional<redis::ScanStateHandle> found;
  {
    auto g = lock_container();
    auto& cursors = container().cursors;
    if (auto it = cursors.find(id); it != cursors.end()) found = it->second;
  }
  logger_core::log_debug("scan_state_cursor get",
                         fmt::format("Retrieved from container scan_state_cursor with id: `{}`", id));
  if (!found)
    return redis::fail(
        redis::RespError::with_detail(redis::RespErrorKind::ResponseError, "Invalid scan_state_cursor id",
                                      fmt::format("The scan_state_cursor sent with id: `{}` does not exist", id)));
  return std::move(*found);
}

void remove_scan_cursor(std::string_view id) {
  logger_core::log_debug("scan_state_cursor remove",
                         fmt::format("Removed from container scan_state_cursor with id: `{}`", id));
  // Declared outside the locked block so that the handle is released after the mutex is unlocked.
  redis::ScanStateHandle removed;
  {
    auto g = lock_container();
    auto& cursors = container().cursors;
    if (auto it = cursors.find(id); it != cursors.end()) {
      removed = std::move(it->second);
      cursors.erase(it);
    }
  }
}

size_t scan_cursor_count() {
  auto g = lock_container();
  return container().cursors.size();
}

}  // namespace pelgo
