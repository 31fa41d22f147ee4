// UTF-8 text: checking, decoding, lossy conversion, quoting and white space. Well formed means
// no overlong forms, no surrogates and nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace logger_core {

// U+FFFD, in UTF-8.
inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// The first ill-formed sequence: the number of valid bytes before it and its length, the longest
// start that could still have become a sequence (1 to 3); 0 when the text ends inside it.
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::size_t length = 0;
  bool operator==(const Utf8Fault&) const = default;
};

// Nothing when `bytes` is well-formed UTF-8.
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// "invalid utf-8 sequence of N bytes from index I", or "incomplete utf-8 byte sequence from index I"
// when the text ends inside the sequence.
std::string utf8_fault_message(const Utf8Fault& fault);

// The length of the well-formed sequence that starts at `s[i]` (i < s.size()), its code point in
// `cp`; 0 when none starts there.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);

// `bytes` with every ill-formed sequence (as find_utf8_fault measures it) replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Which code points quote_text writes as \u{...}.
enum class Escaped : std::uint8_t {
  // What is not a graphic character: the general categories Cc Cf Cs Co Cn Zl Zp, the space
  // separators but the blank, and every mark (Mn Mc Me), as of Unicode 14.0.
  NotGraphic,
  // Controls, invisible format characters, non-characters, the private use planes and the
  // Grapheme_Extend marks; unassigned code points are written as they are.
  Invisible,
};
bool is_escaped(char32_t cp, Escaped set);

// Appends `text` in double quotes: a double quote and a backslash escaped by a backslash, NUL,
// tab, line feed and carriage return as \0 \t \n \r, the code points of `set` as \u{hex}, and
// everything else as it is. Each byte that starts no well-formed sequence shows as U+FFFD.
void quote_text(std::string& out, std::string_view text, Escaped set);

// Unicode White_Space.
bool is_white_space(char32_t cp);
// `text` without White_Space at either end; trimming stops at an ill-formed sequence.
std::string_view trim_white_space(std::string_view text);

}  // namespace logger_core
