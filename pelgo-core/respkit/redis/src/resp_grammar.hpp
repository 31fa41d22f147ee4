// Rules that turn one complete RESP line or blob into a scalar value or a failure message.
// Each works on the whole text in place and keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "types.hpp"

namespace redis::grammar {

// A rule's failure: the message line of the parser's report.
using GrammarResult = std::expected<void, std::string>;

inline constexpr std::string_view INTEGER_GARBAGE = "Expected integer, got garbage";
inline constexpr std::string_view BOOLEAN_GARBAGE = "Expected boolean, got garbage";
inline constexpr std::string_view BIGINT_GARBAGE = "Expected bigint, got garbage";
inline constexpr std::string_view FLOAT_EMPTY = "cannot parse float from empty string";
inline constexpr std::string_view FLOAT_INVALID = "invalid float literal";
inline constexpr std::string_view VERBATIM_ERROR = "parse error when decoding verbatim string";

// Line text: empty on success, else the UTF-8 message.
GrammarResult line_text(std::string_view line);

GrammarResult parse_integer_line(std::string_view line, int64_t& out);
GrammarResult parse_double_line(std::string_view line, double& out);
GrammarResult parse_boolean_line(std::string_view line, bool& out);
GrammarResult parse_big_number_line(std::string_view line, BigNumber& out);

// Lossy UTF-8 decoding: every bad sequence becomes U+FFFD.
std::string blob_text(std::string_view bytes);
GrammarResult parse_verbatim(std::string text, VerbatimString& out);
PushKind push_kind_from_name(std::string name);

}  // namespace redis::grammar
