// Process-wide store of unfinished cluster scans: each step's state kept under a random id that
// JavaScript holds, until the JavaScript cursor object is collected. Safe from every thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "commands/cluster_scan.hpp"
#include "types.hpp"

namespace pelgo {

inline constexpr size_t SCAN_CURSOR_ID_LENGTH = 21;
inline constexpr std::string_view SCAN_CURSOR_ALPHABET =
    "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// The cursor text of a completed scan; never an id in the container.
inline constexpr std::string_view FINISHED_SCAN_CURSOR = "finished";

// A fresh id of SCAN_CURSOR_ID_LENGTH characters from SCAN_CURSOR_ALPHABET, from the operating
// system's entropy source.
std::string new_scan_cursor_id();

// Stores the handle under a new id and returns the id.
std::string insert_scan_cursor(redis::ScanStateHandle handle);
// A copy of the handle stored under `id`; ResponseError "Invalid scan_state_cursor id" when there
// is none. The entry stays.
redis::RespResult<redis::ScanStateHandle> get_scan_cursor(std::string_view id);
// Drops the entry of `id`, if any.
void remove_scan_cursor(std::string_view id);
// The number of stored scans.
size_t scan_cursor_count();

}  // namespace pelgo
