/*
 * Turns one parsed reply into a string, bool, double, key/value map or list, or fails with a
 * TypeError. The scalar conversions first look through one attribute wrapper, then switch on the
 * value's tag. parse_info_map builds on the string conversion, while value_to_list takes the value
 * as it stands. Text that should be a number goes through parse_float_text, which checks the
 * grammar itself before from_chars computes the value. Nothing is kept between calls.
 */
#include "reply_conversions.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "cmd.hpp"

namespace redis {

namespace {

constexpr std::string_view INCOMPATIBLE = "Response was of incompatible type";

// Removes one wrapper only; an attribute nested directly in another comes back still wrapped. The
// result refers into v, so v must outlive it.
const RespValue& unwrap_attribute(const RespValue& v) {
  if (const auto* a = v.get_if<Attribute>()) return *a->data;
  return v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

RespResult<double> text_to_double(std::string_view text, const RespValue& shown) {
  double d;
  if (!parse_float_text(text, d)) return fail(incompatible_type_error("Could not convert from string.", shown));
  return d;
}

std::string int_text(int64_t i) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  return std::string(buf, r.ptr);
}

}  // namespace

// The kind and main text are the same for every mismatch; the caller's message and the rendered
// value travel in the detail.
RespError incompatible_type_error(std::string_view message, const RespValue& v) {
  std::string detail;
  quote_text(detail, message);
  detail.append(" (response was ");
  fmt_value(detail, v);
  detail.push_back(')');
  return RespError::with_detail(RespErrorKind::TypeError, INCOMPATIBLE, std::move(detail));
}

// Takes the sign off, matches the named values, then walks the whole text against the grammar
// before converting. The walk is needed because from_chars stops quietly at the first character it
// cannot use, and the sign is removed because it rejects a leading plus. out is written only on
// success. "+.5" and "5." are accepted; "", ".", "1e" and "+-5" are not.
bool parse_float_text(std::string_view text, double& out) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (ascii_iequal(body, "inf") || ascii_iequal(body, "infinity")) {
    out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (ascii_iequal(body, "nan")) {
    out = std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);
    return true;
  }

  // digits [. digits] [e [sign] digits], at least one mantissa digit.
  size_t i = 0;
  const size_t int_begin = i;
  while (i < body.size() && is_digit(body[i])) ++i;
  const size_t int_digits = i - int_begin;
  size_t frac_begin = i;
  size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    frac_begin = ++i;
    while (i < body.size() && is_digit(body[i])) ++i;
    frac_digits = i - frac_begin;
  }
  if (int_digits + frac_digits == 0) return false;
  int64_t exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      exp_negative = body[i] == '-';
      ++i;
    }
    const size_t exp_begin = i;
    while (i < body.size() && is_digit(body[i])) {
      // Digits past this bound are read but not added. The exponent stays below 1000000000, so a
      // long one cannot overflow.
      if (exponent < 100000000) exponent = exponent * 10 + (body[i] - '0');
      ++i;
    }
    if (i == exp_begin) return false;
    if (exp_negative) exponent = -exponent;
  }
  if (i != body.size()) return false;

  double value = 0;
  // body has no sign left, so value is never negative here. On result_out_of_range from_chars
  // leaves value unchanged, so the branch below has to choose the result itself.
  const auto r = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Decide by the position of the first significant digit: too large is infinity, too small is zero.
    int64_t magnitude = std::numeric_limits<int64_t>::min();
    for (size_t k = 0; k < int_digits; ++k) {
      if (body[int_begin + k] != '0') {
        // Power of ten of the first nonzero digit: "123e400" gives 3 - 0 - 1 + 400 = 402, which
        // becomes infinity.
        magnitude = static_cast<int64_t>(int_digits - k) - 1 + exponent;
        break;
      }
    }
    if (magnitude == std::numeric_limits<int64_t>::min()) {
      for (size_t k = 0; k < frac_digits; ++k) {
        if (body[frac_begin + k] != '0') {
          // The first place after the point counts as -1: "0.001e-400" has k = 2 and gives -2 - 1
          // - 400 = -403, which becomes zero.
          magnitude = -static_cast<int64_t>(k) - 1 + exponent;
          break;
        }
      }
    }
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return false;
  }
  // Applied last, so it also signs the substituted values: "-1e400" gives minus infinity and "-0"
  // gives negative zero.
  out = negative ? -value : value;
  return true;
}

namespace {

// The text of a value whose attribute, if any, is already unwrapped.
RespResult<std::string> unwrapped_to_string(const RespValue& u) {
  switch (u.tag()) {
    case ValueTag::Int:
      return int_text(std::get<int64_t>(u.v));
    case ValueTag::BulkString: {
      const auto& b = std::get<BulkString>(u.v).bytes;
      if (!is_valid_utf8(b)) return fail(RespError::described(RespErrorKind::TypeError, "Invalid UTF-8"));
      return b;
    }
    case ValueTag::SimpleString:
      return std::get<SimpleString>(u.v).text;
    case ValueTag::Okay:
      return std::string("OK");
    case ValueTag::Double: {
      std::string s;
      fmt_double_plain(s, std::get<double>(u.v));
      return s;
    }
    case ValueTag::VerbatimString:
      return std::get<VerbatimString>(u.v).text;
    default:
      return fail(incompatible_type_error("Response type not string compatible.", u));
  }
}

}  // namespace

RespResult<std::string> value_ref_to_string(const RespValue& v) { return unwrapped_to_string(unwrap_attribute(v)); }

// Owns its argument, so the string kinds are moved out instead of copied. The remaining kinds go
// to the shared switch, which builds a new string or reports the mismatch.
RespResult<std::string> value_to_string(RespValue v) {
  if (auto* a = v.get_if<Attribute>()) {
    // Assigning to v replaces the Attribute that holds the data, so the data is moved to a local
    // first.
    RespValue inner = std::move(*a->data);
    v = std::move(inner);
  }
  switch (v.tag()) {
    case ValueTag::BulkString: {
      auto& b = std::get<BulkString>(v.v).bytes;
      if (!is_valid_utf8(b)) return fail(RespError::described(RespErrorKind::TypeError, "Cannot convert from UTF-8"));
      return std::move(b);
    }
    case ValueTag::SimpleString:
      return std::move(std::get<SimpleString>(v.v).text);
    case ValueTag::VerbatimString:
      return std::move(std::get<VerbatimString>(v.v).text);
    default:
      return unwrapped_to_string(v);
  }
}

// Text must be exactly "0" or "1"; "true" or "2" is a type error. Nil is false, OK is true, and an
// integer is true unless it is 0.
RespResult<bool> value_to_bool(const RespValue& v) {
  const RespValue& u = unwrap_attribute(v);
  switch (u.tag()) {
    case ValueTag::Nil:
      return false;
    case ValueTag::Int:
      return std::get<int64_t>(u.v) != 0;
    case ValueTag::BulkString: {
      const auto& b = std::get<BulkString>(u.v).bytes;
      if (b == "0") return false;
      if (b == "1") return true;
      break;
    }
    case ValueTag::SimpleString: {
      const auto& t = std::get<SimpleString>(u.v).text;
      if (t == "0") return false;
      if (t == "1") return true;
      return fail(incompatible_type_error("Response status not valid boolean", u));
    }
    case ValueTag::Okay:
      return true;
    case ValueTag::Boolean:
      return std::get<bool>(u.v);
    default:
      break;
  }
  return fail(incompatible_type_error("Response type not bool compatible.", u));
}

RespResult<double> value_to_double(const RespValue& v) {
  const RespValue& u = unwrap_attribute(v);
  switch (u.tag()) {
    case ValueTag::Int:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(std::get<int64_t>(u.v));
    case ValueTag::BulkString: {
      const auto& b = std::get<BulkString>(u.v).bytes;
      if (!is_valid_utf8(b)) return fail(RespError::described(RespErrorKind::TypeError, "Invalid UTF-8"));
      return text_to_double(b, u);
    }
    case ValueTag::SimpleString:
      return text_to_double(std::get<SimpleString>(u.v).text, u);
    case ValueTag::Double:
      return std::get<double>(u.v);
    default:
      return fail(incompatible_type_error("Response type not convertible to numeric.", u));
  }
}

// Splits each line at its first colon, so "a:b:c" maps "a" to "b:c". Blank lines, lines starting
// with # and lines without a colon are skipped, and a repeated key keeps its last value.
RespResult<InfoMap> parse_info_map(const RespValue& v) {
  auto text = value_ref_to_string(unwrap_attribute(v));
  if (!text) return fail(std::move(text.error()));
  InfoMap map;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::string_view line;
    const size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      line = rest;
      rest = {};
    } else {
      line = rest.substr(0, lf);
      rest.remove_prefix(lf + 1);
      // Stripped only from a line that ended in a line feed; a last line without one keeps its
      // carriage return.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    map.insert_or_assign(std::string(line.substr(0, colon)), RespValue::simple(std::string(line.substr(colon + 1))));
  }
  return map;
}

// items and out must be different lists, because push_back would invalidate the loop over items.
void collect_list_items(const ValueList& items, ValueList& out) {
  out.reserve(out.size() + items.size());
  for (const auto& item : items) out.push_back(clone_value(item));
}

// Nil gives an empty list and a bulk string a list of one. Other scalars, such as an integer or a
// simple string, are type errors.
RespResult<ValueList> value_to_list(const RespValue& v) {
  ValueList out;
  switch (v.tag()) {
    case ValueTag::Nil:
      return out;
    case ValueTag::BulkString:
      out.push_back(clone_value(v));
      return out;
    case ValueTag::Array:
      collect_list_items(std::get<Array>(v.v).items, out);
      return out;
    case ValueTag::Set:
      collect_list_items(std::get<Set>(v.v).items, out);
      return out;
    case ValueTag::Map: {
      const auto& pairs = std::get<Map>(v.v).pairs;
      out.reserve(pairs.size());
      for (const auto& [k, val] : pairs) {
        // Each pair becomes a Map of its own, so a reply with 2 pairs gives a list of 2 one-entry
        // maps.
        Map single;
        single.pairs.emplace_back(clone_value(k), clone_value(val));
        out.emplace_back(std::move(single));
      }
      return out;
    }
    default:
      return fail(incompatible_type_error("Response type not vector compatible.", v));
  }
}

}  // namespace redis
