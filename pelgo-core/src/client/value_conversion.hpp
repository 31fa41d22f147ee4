// Brings a reply into the shape chosen for its command (client/reply_shape.hpp). Only the kind
// of the value received matters, never the protocol, so the RESP2 and RESP3 forms of one
// reply end up as the same value.
#pragma once

#include <optional>
#include <string_view>

#include "client/reply_shape.hpp"
#include "types.hpp"

namespace pelgo::client {

// Nested shapes are passed as pointers to shape constants; a null pointer keeps that part as
// received. Every failure is a TypeError; nothing half-converted is ever returned.
redis::RespResult<redis::RespValue> convert_reply(redis::RespValue value, const ExpectedReplyShape* shape);
redis::RespResult<redis::RespValue> convert_reply(redis::RespValue value,
                                                  const std::optional<ExpectedReplyShape>& shape);

// A flat list of alternating keys and values, or a list of [key, value] pairs, into a Map.
redis::RespResult<redis::RespValue> convert_to_map(redis::ValueList items, const ExpectedReplyShape* key_shape,
                                                   const ExpectedReplyShape* value_shape);
redis::RespResult<redis::RespValue> convert_map_pairs(redis::PairList pairs, const ExpectedReplyShape* key_shape,
                                                      const ExpectedReplyShape* value_shape);
// A flat list into an Array of [key, value] Arrays; a list that already holds pairs stays.
redis::RespResult<redis::RespValue> convert_to_pairs(redis::RespValue value, const ExpectedReplyShape* value_shape);
redis::RespResult<redis::RespValue> convert_array_elements(redis::ValueList items, const ExpectedReplyShape* shape);

// The name a conversion error gives a value's kind: "Int", "BulkString", "OK", ...
std::string_view value_kind_name(const redis::RespValue& v);

}  // namespace pelgo::client
