/*
 * Translates one cluster scan step between the socket messages and the scan code. The request's
 * cursor id is exchanged for the stored state, and after the step the next state is stored under a
 * new id that goes back with the keys. An invalid cursor id or count ends the translation with an
 * error.
 */
#include "cluster_scan_request.hpp"

#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cluster_scan_container.hpp"
#include "cmd.hpp"

namespace pelgo {

redis::ScanObjectType scan_object_type_from_text(std::string_view text) {
  using redis::ScanObjectType;
  static constexpr std::pair<std::string_view, ScanObjectType> WORDS[] = {
      {"string", ScanObjectType::String}, {"list", ScanObjectType::List}, {"set", ScanObjectType::Set},
      {"zset", ScanObjectType::ZSet},     {"hash", ScanObjectType::Hash}, {"stream", ScanObjectType::Stream},
  };
  for (const auto& [word, type] : WORDS)
    if (redis::ascii_iequal(text, word)) return type;
  return ScanObjectType::String;
}

std::expected<redis::ClusterScanArgs, HandlerError> cluster_scan_args_from_request(
    const command_request::ClusterScanRequest& request) {
  redis::ClusterScanArgs args;
  if (!request.cursor_id().empty()) {
    auto handle = get_scan_cursor(request.cursor_id());
    if (!handle) return std::unexpected(HandlerError::library(std::move(handle.error())));
    args.scan_state = std::move(*handle);
  }
  if (request.has_match_pattern()) args.match_pattern = request.match_pattern();
  if (request.has_count()) {
    // Checked while still 64 bits wide: 4294967296 would narrow to 0.
    const int64_t count = request.count();
    if (count < 0 || count > std::numeric_limits<uint32_t>::max())
      return std::unexpected(HandlerError::user(
          fmt::format("Received count {} outside the range 0 to {}", count, std::numeric_limits<uint32_t>::max())));
    args.count = static_cast<uint32_t>(count);
  }
  if (request.has_object_type()) args.object_type = scan_object_type_from_text(request.object_type());
  args.allow_non_covered_slots = request.allow_non_covered_slots();
  return args;
}

redis::RespValue cluster_scan_reply(redis::ScanStateHandle next, redis::ValueList keys) {
  // `next` is moved from only when the scan is unfinished; a finished state is not stored, so it
  // leaves no entry to remove. "finished" has 8 characters and ids have 21, so the two cannot be
  // confused, and sending "finished" back as a cursor fails the lookup.
  std::string id = next.status == redis::ScanStatus::Finished ? std::string(FINISHED_SCAN_CURSOR)
                                                              : insert_scan_cursor(std::move(next));
  return redis::RespValue::array({redis::RespValue::bulk(std::move(id)), redis::RespValue::array(std::move(keys))});
}

}  // namespace pelgo
