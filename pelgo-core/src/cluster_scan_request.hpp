// The socket side of one cluster scan step: its arguments from the request message, and its reply
// with the id under which the next state is kept.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "command_request.pb.h"
#include "commands/cluster_scan.hpp"
#include "handler_error.hpp"
#include "types.hpp"

namespace pelgo {

// The type filter's word, in any ASCII letter case; a word that names no type is String.
redis::ScanObjectType scan_object_type_from_text(std::string_view text);

// The handle stored under the request's cursor id (a new scan for an empty id; an unknown id is
// the container's error), the pattern bytes unchanged, the count (a user error outside 0 to
// 4294967295: its low bits would be another count), the type filter and the uncovered-slots flag.
std::expected<redis::ClusterScanArgs, HandlerError> cluster_scan_args_from_request(
    const command_request::ClusterScanRequest& request);

// [next cursor id, keys]: "finished" for a completed scan, else a new id of the scan-cursor
// container holding `next`.
redis::RespValue cluster_scan_reply(redis::ScanStateHandle next, redis::ValueList keys);

}  // namespace pelgo
