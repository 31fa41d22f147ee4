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

inline constexpr std::string_view kIntegerGarbage = "Expected integer, got garbage";
inline constexpr std::string_view kBooleanGarbage = "Expected boolean, got garbage";
inline constexpr std::string_view kBigintGarbage = "Expected bigint, got garbage";
inline constexpr std::string_view kFloatEmpty = "cannot parse float from empty string";
inline constexpr std::string_view kFloatInvalid = "invalid float literal";
inline constexpr std::string_view kVerbatimError = "parse error when decoding verbatim string";

// Where the first bad UTF-8 sequence starts; `length` is 0 when the text ends inside it.
struct Utf8Fault {
  size_t valid_up_to = 0;
  size_t length = 0;
};

// True and no fault when `bytes` is valid UTF-8.
bool check_utf8(std::string_view bytes, Utf8Fault& fault);
std::string utf8_message(const Utf8Fault& fault);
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

// Unicode White_Space removed from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

}  // namespace redis::grammar
