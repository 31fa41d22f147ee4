/*
 * Turns the text of one RESP line or blob into a typed value or an error message. The line parsers
 * write their result through `out` and return an empty success, or return the message to report.
 * Each of them checks the encoding before it reports garbage, so a line that is not valid UTF-8
 * gets the UTF-8 message and not the grammar's own. The integer, boolean and big number parsers
 * run that check only after the strict form has failed, since what they accept is plain ASCII; the
 * double parser runs it first.
 */
#include "resp_grammar.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "utf8_text.hpp"

namespace redis::grammar {

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Strict optional sign and digits, fitting int64.
bool parse_int64(std::string_view s, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return false;
  uint64_t v = 0;
  // The negative side reaches one further, 2^63 against 2^63 - 1, so the lowest int64 parses too.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (!is_digit(c)) return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, so v * 10 + d can neither pass the limit nor wrap. With
    // the positive limit 9223372036854775807 and v = 922337203685477580, a last digit 7 is
    // accepted and 8 is refused.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // Negated while unsigned: for a magnitude of 2^63 the signed negation would overflow.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// `lower` must already be lower case. Only ASCII letters are folded, whatever the locale.
bool iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Out-of-range decimal text: the C library rounds it to infinity or to zero correctly.
double strtod_c_locale(std::string_view text) {
  // Created once and kept for the life of the process, so the decimal point stays '.' even if the
  // program sets another locale.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod_l reads up to a NUL, which a string_view does not promise.
  std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

}  // namespace

GrammarResult line_text(std::string_view line) {
  if (auto fault = logger_core::find_utf8_fault(line)) return std::unexpected(logger_core::utf8_fault_message(*fault));
  return {};
}

// Tries the raw line first, the common case, and pays for the encoding check and the trimming only
// when that fails. `out` is written only on success.
GrammarResult parse_integer_line(std::string_view line, int64_t& out) {
  if (parse_int64(line, out)) return {};
  if (auto t = line_text(line); !t) return t;
  if (parse_int64(logger_core::trim_white_space(line), out)) return {};
  return std::unexpected(std::string(INTEGER_GARBAGE));
}

// Checks the whole shape by hand before converting, because from_chars alone would stop quietly at
// the first character it cannot use and has its own spellings of the special values.
GrammarResult parse_double_line(std::string_view line, double& out) {
  if (auto t = line_text(line); !t) return t;
  std::string_view s = logger_core::trim_white_space(line);
  if (s.empty()) return std::unexpected(std::string(FLOAT_EMPTY));
  auto invalid = [] { return std::unexpected(std::string(FLOAT_INVALID)); };
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return {};
  }
  if (iequals(body, "nan")) {
    out = std::copysign(std::numeric_limits<double>::quiet_NaN(), neg ? -1.0 : 1.0);
    return {};
  }
  // Digits on both sides of the point count together, so "5." and ".5" pass while "." fails.
  size_t i = 0, digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return invalid();
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    // An exponent mark needs at least one digit after it: "1e+" is invalid.
    if (exp_digits == 0) return invalid();
  }
  if (i != body.size()) return invalid();
  // from_chars takes a leading minus but no plus.
  std::string_view num = s[0] == '+' ? body : s;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), out, std::chars_format::general);
  // from_chars leaves `out` untouched here, so the value must come from elsewhere: "1e400" becomes
  // infinity and "1e-400" zero.
  if (ec == std::errc::result_out_of_range) {
    out = strtod_c_locale(num);
  } else if (ec != std::errc() || ptr != num.data() + num.size()) {
    return invalid();
  }
  return {};
}

// Exactly one byte, with no trimming and no upper case.
GrammarResult parse_boolean_line(std::string_view line, bool& out) {
  if (line.size() == 1 && (line[0] == 't' || line[0] == 'f')) {
    out = line[0] == 't';
    return {};
  }
  if (auto t = line_text(line); !t) return t;
  return std::unexpected(std::string(BOOLEAN_GARBAGE));
}

GrammarResult parse_big_number_line(std::string_view line, BigNumber& out) {
  auto garbage = [&]() -> GrammarResult {
    if (auto t = line_text(line); !t) return t;
    return std::unexpected(std::string(BIGINT_GARBAGE));
  };
  size_t i = 0;
  bool neg = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) {
    neg = line[i] == '-';
    ++i;
  }
  // An underscore may follow the first digit but not stand before it: "1_000" is 1000, "_1" is
  // garbage.
  if (i == line.size() || !is_digit(line[i])) return garbage();
  // The whole line is checked before any arithmetic, so a failure leaves `out` as it was.
  for (size_t k = i; k < line.size(); ++k) {
    if (!is_digit(line[k]) && line[k] != '_') return garbage();
  }
  // Magnitude = magnitude * 10^k + chunk, for chunks of up to 19 digits.
  std::vector<uint64_t> mag;
  // `mag` holds 64-bit words, least significant first. A word times `mul` plus the carry fits in
  // 128 bits, so nothing is lost. An empty `mag` gains its first word only from a non-zero carry,
  // so leading zeros add none.
  auto mul_add = [&mag](uint64_t mul, uint64_t add) {
    unsigned __int128 carry = add;
    for (auto& w : mag) {
      unsigned __int128 t = static_cast<unsigned __int128>(w) * mul + carry;
      w = static_cast<uint64_t>(t);
      carry = t >> 64;
    }
    if (carry != 0) mag.push_back(static_cast<uint64_t>(carry));
  };
  uint64_t chunk = 0, scale = 1;
  int in_chunk = 0;
  for (size_t k = i; k < line.size(); ++k) {
    if (line[k] == '_') continue;
    chunk = chunk * 10 + static_cast<uint64_t>(line[k] - '0');
    scale *= 10;
    // 10^19 is the largest power of ten below 2^64, so neither `chunk` nor `scale` can overflow at
    // 19 digits.
    if (++in_chunk == 19) {
      mul_add(scale, chunk);
      chunk = 0, scale = 1, in_chunk = 0;
    }
  }
  // The rest has its own scale: for 22 digits, 19 go in above and the last three here with scale
  // 1000.
  if (in_chunk > 0) mul_add(scale, chunk);
  while (!mag.empty() && mag.back() == 0) mag.pop_back();
  // Zero carries no sign, so "-0" equals "0".
  out.negative = neg && !mag.empty();
  out.magnitude = std::move(mag);
  return {};
}

std::string blob_text(std::string_view bytes) { return logger_core::utf8_lossy(bytes); }

// Splits at the first colon only: "txt:a:b" is Text with the body "a:b". A format other than the
// two known ones is no error; its name is kept.
GrammarResult parse_verbatim(std::string text, VerbatimString& out) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return std::unexpected(std::string(VERBATIM_ERROR));
  std::string_view format(text.data(), colon);
  if (format == "txt") {
    out.format = VerbatimTextFormat{VerbatimFormatKind::Text, {}};
  } else if (format == "mkd") {
    out.format = VerbatimTextFormat{VerbatimFormatKind::Markdown, {}};
  } else {
    out.format = VerbatimTextFormat{VerbatimFormatKind::Unknown, std::string(format)};
  }
  // `format` points into `text`, so it must have been copied out before this erase shifts the
  // bytes.
  text.erase(0, colon + 1);
  out.text = std::move(text);
  return {};
}

// The match is exact and case-sensitive. An unlisted name is kept in `other`, so no push is lost
// for being unknown.
PushKind push_kind_from_name(std::string name) {
  struct Entry {
    std::string_view name;
    PushKindTag tag;
  };
  static constexpr Entry TABLE[] = {
      {"invalidate", PushKindTag::Invalidate},     {"message", PushKindTag::Message},
      {"pmessage", PushKindTag::PMessage},         {"smessage", PushKindTag::SMessage},
      {"unsubscribe", PushKindTag::Unsubscribe},   {"punsubscribe", PushKindTag::PUnsubscribe},
      {"sunsubscribe", PushKindTag::SUnsubscribe}, {"subscribe", PushKindTag::Subscribe},
      {"psubscribe", PushKindTag::PSubscribe},     {"ssubscribe", PushKindTag::SSubscribe},
  };
  for (const auto& e : TABLE) {
    if (e.name == name) return PushKind{e.tag, {}};
  }
  return PushKind{PushKindTag::Other, std::move(name)};
}

}  // namespace redis::grammar
