#include "utf8_text.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace logger_core {

namespace {

// What a byte begins: the length of the sequence (0 for a byte that begins none) and the range
// of its second byte, which is where overlong forms, surrogates and values past U+10FFFF show.
struct Lead {
  std::uint8_t length = 0;
  std::uint8_t lo = 0;
  std::uint8_t hi = 0;
};

constexpr std::array<Lead, 256> LEADS = [] {
  std::array<Lead, 256> t{};
  for (int b = 0; b < 0x80; ++b) t[b] = {1, 0, 0};
  for (int b = 0xC2; b <= 0xDF; ++b) t[b] = {2, 0x80, 0xBF};
  for (int b = 0xE0; b <= 0xEF; ++b) t[b] = {3, 0x80, 0xBF};
  t[0xE0].lo = 0xA0;
  t[0xED].hi = 0x9F;
  for (int b = 0xF0; b <= 0xF4; ++b) t[b] = {4, 0x80, 0xBF};
  t[0xF0].lo = 0x90;
  t[0xF4].hi = 0x8F;
  return t;
}();

// The length of the well-formed sequence at `p` (of `n` > 0 bytes), or 0 with the length of the
// ill-formed part in `bad`.
inline std::size_t sequence_at(const unsigned char* p, std::size_t n, std::size_t& bad) {
  const Lead lead = LEADS[p[0]];
  if (lead.length == 1) return 1;
  if (lead.length == 0) {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < lead.length; ++k) {
    if (k >= n) {
      bad = 0;
      return 0;
    }
    const bool ok = k == 1 ? p[1] >= lead.lo && p[1] <= lead.hi : (p[k] & 0xC0) == 0x80;
    if (!ok) {
      bad = k;
      return 0;
    }
  }
  return lead.length;
}

// Where the first ill-formed sequence starts (fault filled in), or bytes.size().
inline std::size_t scan(std::string_view bytes, Utf8Fault& fault) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t len = bytes.size();
  std::size_t i = 0;
  while (i < len) {
    // Eight ASCII bytes at a time: the common case for server text.
    if (len - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t n = sequence_at(s + i, len - i, bad);
    if (n == 0) {
      fault = {i, bad};
      return i;
    }
    i += n;
  }
  return len;
}

void append_hex(std::string& out, std::uint32_t v) {
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, r.ptr);
}

}  // namespace

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
  Utf8Fault fault;
  if (scan(bytes, fault) == bytes.size()) return std::nullopt;
  return fault;
}

bool is_valid_utf8(std::string_view bytes) {
  Utf8Fault fault;
  return scan(bytes, fault) == bytes.size();
}

std::string utf8_fault_message(const Utf8Fault& fault) {
  if (fault.length == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", fault.valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault.length, fault.valid_up_to);
}

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  std::size_t bad = 0;
  const std::size_t n = sequence_at(p, s.size() - i, bad);
  if (n == 0) return 0;
  // The lead byte keeps 7, 5, 4 or 3 bits.
  cp = p[0] & (0xFF >> (n == 1 ? 1 : n + 1));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return n;
}

std::string utf8_lossy(std::string_view bytes) {
  Utf8Fault fault;
  std::size_t at = scan(bytes, fault);
  if (at == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (;;) {
    out.append(bytes.substr(0, at));
    out.append(REPLACEMENT_CHARACTER);
    if (fault.length == 0) break;  // ends inside a sequence: the rest is one replacement
    bytes.remove_prefix(at + fault.length);
    at = scan(bytes, fault);
    if (at == bytes.size()) {
      out.append(bytes);
      break;
    }
  }
  return out;
}

void quote_text(std::string& out, std::string_view s, Escaped set) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Printable ASCII is never escaped by either set.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      const std::size_t start = i;
      while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
        ++i;
      }
      out.append(s.data() + start, i - start);
      continue;
    }
    std::string_view escape;
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\0':
        escape = "\\0";
        break;
      case '\t':
        escape = "\\t";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      default:
        break;
    }
    if (!escape.empty()) {
      out.append(escape);
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      out.append(REPLACEMENT_CHARACTER);
      ++i;
    } else if (is_escaped(cp, set)) {
      out.append("\\u{");
      append_hex(out, cp);
      out.push_back('}');
      i += n;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out.push_back('"');
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size()) {
    char32_t cp;
    const std::size_t n = decode_utf8(text, b, cp);
    if (n == 0 || !is_white_space(cp)) break;
    b += n;
  }
  std::size_t e = text.size();
  while (e > b) {
    // Back to the start of the last sequence: at most three continuation bytes.
    std::size_t k = e - 1;
    while (k > b && e - k < 4 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    char32_t cp;
    if (decode_utf8(text, k, cp) != e - k || !is_white_space(cp)) break;
    e = k;
  }
  return text.substr(b, e - b);
}

}  // namespace logger_core
