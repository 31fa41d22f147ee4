// Server error texts (simple and blob errors) into ServerError values.
#pragma once

#include <string_view>

#include "types.hpp"

namespace redis {

// Splits at the first blank into code word and detail and maps the known code words; never
// fails. Every MOVED is counted for telemetry (a counting failure is logged, nothing more).
ServerError parse_error_line(std::string_view text);

}  // namespace redis
