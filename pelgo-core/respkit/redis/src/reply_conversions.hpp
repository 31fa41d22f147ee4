// Conversions of replies to the plain shapes callers want, with the library's type errors.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "types.hpp"

namespace redis {

using InfoMap = std::unordered_map<std::string, RespValue>;

RespResult<std::string> value_ref_to_string(const RespValue& v);
RespResult<std::string> value_to_string(RespValue v);
RespResult<bool> value_to_bool(const RespValue& v);
// Also what other code calls value_to_int: every numeric reply is read as a float.
RespResult<double> value_to_double(const RespValue& v);
// The key:value lines of an INFO-style text; values are SimpleStrings.
RespResult<InfoMap> parse_info_map(const RespValue& v);
RespResult<ValueList> value_to_list(const RespValue& v);
// Appends copies of `items` to `out`.
void collect_list_items(const ValueList& items, ValueList& out);

// The TypeError of a conversion that met a value it does not accept.
RespError incompatible_type_error(std::string_view message, const RespValue& v);
// Parses the float grammar of numeric replies (sign, digits, point, exponent, inf, infinity, nan).
bool parse_float_text(std::string_view text, double& out);

}  // namespace redis
