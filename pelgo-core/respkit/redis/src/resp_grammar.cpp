#include "resp_grammar.hpp"

#include <fmt/core.h>
#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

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
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (!is_digit(c)) return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Decodes the code point at `i` of valid UTF-8; returns its length.
size_t decode_at(std::string_view s, size_t i, uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  cp = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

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
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

}  // namespace

bool check_utf8(std::string_view bytes, Utf8Fault& fault) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t len = bytes.size();
  size_t i = 0;
  while (i < len) {
    // Eight ASCII bytes at a time: the common case for server text.
    if (i + 8 <= len) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    const size_t start = i;
    auto bad = [&](size_t n) {
      fault = {start, n};
      return false;
    };
    auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    if (b >= 0xC2 && b <= 0xDF) {
      if (i + 1 >= len) return bad(0);
      if (!cont(s[i + 1])) return bad(1);
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (i + 1 >= len) return bad(0);
      unsigned char c1 = s[i + 1];
      bool ok = b == 0xE0 ? (c1 >= 0xA0 && c1 <= 0xBF) : b == 0xED ? (c1 >= 0x80 && c1 <= 0x9F) : cont(c1);
      if (!ok) return bad(1);
      if (i + 2 >= len) return bad(0);
      if (!cont(s[i + 2])) return bad(2);
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (i + 1 >= len) return bad(0);
      unsigned char c1 = s[i + 1];
      bool ok = b == 0xF0 ? (c1 >= 0x90 && c1 <= 0xBF) : b == 0xF4 ? (c1 >= 0x80 && c1 <= 0x8F) : cont(c1);
      if (!ok) return bad(1);
      if (i + 2 >= len) return bad(0);
      if (!cont(s[i + 2])) return bad(2);
      if (i + 3 >= len) return bad(0);
      if (!cont(s[i + 3])) return bad(3);
      i += 4;
    } else {
      return bad(1);
    }
  }
  return true;
}

std::string utf8_message(const Utf8Fault& fault) {
  if (fault.length == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", fault.valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault.length, fault.valid_up_to);
}

GrammarResult line_text(std::string_view line) {
  Utf8Fault fault;
  if (check_utf8(line, fault)) return {};
  return std::unexpected(utf8_message(fault));
}

std::string_view trim_white_space(std::string_view text) {
  size_t b = 0;
  while (b < text.size()) {
    uint32_t cp;
    size_t n = decode_at(text, b, cp);
    if (!is_white_space(cp)) break;
    b += n;
  }
  size_t e = text.size();
  while (e > b) {
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    uint32_t cp;
    decode_at(text, k, cp);
    if (!is_white_space(cp)) break;
    e = k;
  }
  return text.substr(b, e - b);
}

GrammarResult parse_integer_line(std::string_view line, int64_t& out) {
  if (parse_int64(line, out)) return {};
  if (auto t = line_text(line); !t) return t;
  if (parse_int64(trim_white_space(line), out)) return {};
  return std::unexpected(std::string(kIntegerGarbage));
}

GrammarResult parse_double_line(std::string_view line, double& out) {
  if (auto t = line_text(line); !t) return t;
  std::string_view s = trim_white_space(line);
  if (s.empty()) return std::unexpected(std::string(kFloatEmpty));
  auto invalid = [] { return std::unexpected(std::string(kFloatInvalid)); };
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
    if (exp_digits == 0) return invalid();
  }
  if (i != body.size()) return invalid();
  // from_chars takes a leading minus but no plus.
  std::string_view num = s[0] == '+' ? body : s;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), out, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    out = strtod_c_locale(num);
  } else if (ec != std::errc() || ptr != num.data() + num.size()) {
    return invalid();
  }
  return {};
}

GrammarResult parse_boolean_line(std::string_view line, bool& out) {
  if (line.size() == 1 && (line[0] == 't' || line[0] == 'f')) {
    out = line[0] == 't';
    return {};
  }
  if (auto t = line_text(line); !t) return t;
  return std::unexpected(std::string(kBooleanGarbage));
}

GrammarResult parse_big_number_line(std::string_view line, BigNumber& out) {
  auto garbage = [&]() -> GrammarResult {
    if (auto t = line_text(line); !t) return t;
    return std::unexpected(std::string(kBigintGarbage));
  };
  size_t i = 0;
  bool neg = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) {
    neg = line[i] == '-';
    ++i;
  }
  if (i == line.size() || !is_digit(line[i])) return garbage();
  for (size_t k = i; k < line.size(); ++k) {
    if (!is_digit(line[k]) && line[k] != '_') return garbage();
  }
  // Magnitude = magnitude * 10^k + chunk, for chunks of up to 19 digits.
  std::vector<uint64_t> mag;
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
    if (++in_chunk == 19) {
      mul_add(scale, chunk);
      chunk = 0, scale = 1, in_chunk = 0;
    }
  }
  if (in_chunk > 0) mul_add(scale, chunk);
  while (!mag.empty() && mag.back() == 0) mag.pop_back();
  out.negative = neg && !mag.empty();
  out.magnitude = std::move(mag);
  return {};
}

std::string blob_text(std::string_view bytes) {
  Utf8Fault fault;
  if (check_utf8(bytes, fault)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (;;) {
    out.append(bytes.substr(0, fault.valid_up_to));
    out.append("\xEF\xBF\xBD");
    if (fault.length == 0) break;  // ends inside a sequence: the rest is one replacement
    bytes.remove_prefix(fault.valid_up_to + fault.length);
    if (check_utf8(bytes, fault)) {
      out.append(bytes);
      break;
    }
  }
  return out;
}

GrammarResult parse_verbatim(std::string text, VerbatimString& out) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return std::unexpected(std::string(kVerbatimError));
  std::string_view format(text.data(), colon);
  if (format == "txt") {
    out.format = VerbatimTextFormat{VerbatimFormatKind::Text, {}};
  } else if (format == "mkd") {
    out.format = VerbatimTextFormat{VerbatimFormatKind::Markdown, {}};
  } else {
    out.format = VerbatimTextFormat{VerbatimFormatKind::Unknown, std::string(format)};
  }
  text.erase(0, colon + 1);
  out.text = std::move(text);
  return {};
}

PushKind push_kind_from_name(std::string name) {
  struct Entry {
    std::string_view name;
    PushKindTag tag;
  };
  static constexpr Entry kTable[] = {
      {"invalidate", PushKindTag::Invalidate},     {"message", PushKindTag::Message},
      {"pmessage", PushKindTag::PMessage},         {"smessage", PushKindTag::SMessage},
      {"unsubscribe", PushKindTag::Unsubscribe},   {"punsubscribe", PushKindTag::PUnsubscribe},
      {"sunsubscribe", PushKindTag::SUnsubscribe}, {"subscribe", PushKindTag::Subscribe},
      {"psubscribe", PushKindTag::PSubscribe},     {"ssubscribe", PushKindTag::SSubscribe},
  };
  for (const auto& e : kTable) {
    if (e.name == name) return PushKind{e.tag, {}};
  }
  return PushKind{PushKindTag::Other, std::move(name)};
}

}  // namespace redis::grammar
