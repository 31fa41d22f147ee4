#pragma once

// Compact JSON writing with the exact forms the file exporters promise: their own
// escaping rules, number texts and times.

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/common.hpp"

namespace telemetry::json_text {

// Appends `text` as a JSON string: quote and backslash escaped, \b \f \n \r \t, other
// characters below 0x20 as \u00xx, everything else (DEL, non-ASCII) unchanged.
void append_string(std::string& out, std::string_view text);

// The shortest decimal digits that read back as the same value, positional, no
// exponent, no fraction for whole numbers; "NaN", "inf", "-inf"; negative zero "-0".
std::string number_text(double value);

// An attribute value as the exporters write it inside a JSON string.
std::string attribute_value_text(const sdk::AttributeValue& value);

// Whole microseconds since the epoch, floored (negative before the epoch).
int64_t unix_micros(sdk::SystemTime time);

// "%Y-%m-%d %H:%M:%S%.6f" in UTC, microseconds truncated.
std::string utc_datetime_micros(sdk::SystemTime time);

// 16 and 32 lower-case hexadecimal digits.
std::string hex_u64(uint64_t value);
std::string hex_u128(uint64_t high, uint64_t low);

}  // namespace telemetry::json_text
