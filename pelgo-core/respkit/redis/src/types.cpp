/*
 * Compares, searches and prints decoded RESP values and their errors, and converts big numbers to
 * and from decimal text. values_equal, fmt_value and first_server_error each visit the variant and
 * call themselves for nested values, so their depth follows the nesting of the reply. The fmt
 * functions with an `out` parameter append to the caller's string, which lets nested parts share
 * one buffer. A server error found inside a reply is moved out by find_server_error and mapped to
 * the client's error kinds by server_error_into_error. The name and kind tables are indexed by
 * enum value, so their order must follow the enums.
 */
#include "types.hpp"

#include <array>
#include <boost/multiprecision/cpp_int.hpp>
#include <charconv>
#include <cmath>
#include <iterator>

namespace redis {

namespace {

template <class Int>
void append_int(std::string& out, Int v) {
  // The longest 64-bit integer takes 20 characters, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The shortest round-trip digits of a finite, non-zero magnitude: value = 0.d1d2...dn * 10^(exp+1),
// i.e. d1 stands at the decimal position `exp`.
struct ShortestDigits {
  char digits[32];
  int count = 0;
  int exp = 0;
};

// Reads the digits back out of the scientific form: 123.45 is written as "1.2345e+02" and gives
// the digits 12345 with exp 2. The sign must be gone and the value finite, since whatever stands
// before the 'e', except the point, is stored as a digit.
ShortestDigits shortest_digits(double magnitude) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  ShortestDigits d;
  const char* p = buf;
  for (; p != r.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  if (p != r.ptr) {
    ++p;  // 'e'
    // from_chars accepts a minus but no plus. Leading zeros do no harm: "-05" gives -5.
    if (*p == '+') ++p;
    std::from_chars(p, r.ptr, d.exp);
  }
  return d;
}

// Plain decimal of the digits; `force_fraction` writes ".0" for integral values.
void append_plain(std::string& out, const ShortestDigits& d, bool force_fraction) {
  if (d.exp >= 0) {
    // How many digits stand before the point: exp 0 means one.
    const int int_digits = d.exp + 1;
    if (d.count <= int_digits) {
      // Too few digits to reach the point, so zeros fill up: digits 15 with exp 3 give "1500".
      out.append(d.digits, d.count);
      out.append(static_cast<size_t>(int_digits - d.count), '0');
      if (force_fraction) out.append(".0");
    } else {
      // The point falls inside the digits: 12345 with exp 2 gives "123.45".
      out.append(d.digits, int_digits);
      out.push_back('.');
      out.append(d.digits + int_digits, d.count - int_digits);
    }
  } else {
    out.append("0.");
    // The zeros between the point and the first digit: 123 with exp -3 needs two and gives
    // "0.00123".
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out.append(d.digits, d.count);
  }
}

// True means the value has been written and the caller is done. It runs before the callers look at
// the sign bit, so a NaN is printed without a sign.
bool append_special_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out.append("NaN");
    return true;
  }
  if (std::isinf(d)) {
    out.append(d < 0 ? "-inf" : "inf");
    return true;
  }
  return false;
}

bool opt_equal(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// Both must hold the same alternative, which also makes the std::get calls below valid. An absent
// detail differs from an empty one.
bool server_errors_equal(const ServerError& a, const ServerError& b) {
  if (a.v.index() != b.v.index()) return false;
  if (const auto* ka = std::get_if<KnownError>(&a.v)) {
    const auto& kb = std::get<KnownError>(b.v);
    return ka->kind == kb.kind && opt_equal(ka->detail, kb.detail);
  }
  const auto& ea = std::get<ExtensionError>(a.v);
  const auto& eb = std::get<ExtensionError>(b.v);
  return ea.code == eb.code && opt_equal(ea.detail, eb.detail);
}

// Compares position by position. Sets use it as well, so two sets with the same items in another
// order are unequal.
bool lists_equal(const ValueList& a, const ValueList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!values_equal(a[i], b[i])) return false;
  }
  return true;
}

// Words are stored least significant first, so zero words at the end add nothing: {5, 0} has one
// significant word, like {5}.
size_t significant_words(const std::vector<uint64_t>& m) {
  size_t n = m.size();
  while (n > 0 && m[n - 1] == 0) --n;
  return n;
}

// Compares by value and not by storage, so extra high zero words make no difference.
bool big_numbers_equal(const BigNumber& a, const BigNumber& b) {
  const size_t na = significant_words(a.magnitude);
  const size_t nb = significant_words(b.magnitude);
  if (na != nb) return false;
  if (na == 0) return true;  // zero has no sign
  if (a.negative != b.negative) return false;
  // Equal significant lengths were checked above, so the second range is long enough.
  return std::equal(a.magnitude.begin(), a.magnitude.begin() + static_cast<std::ptrdiff_t>(na), b.magnitude.begin());
}

// Pairs appear in stored order, and repeated keys are all kept: [(k, v), (k, v)].
void fmt_pairs(std::string& out, const PairList& pairs) {
  out.push_back('[');
  bool first = true;
  for (const auto& [k, v] : pairs) {
    if (!first) out.append(", ");
    first = false;
    out.push_back('(');
    fmt_value(out, k);
    out.append(", ");
    fmt_value(out, v);
    out.push_back(')');
  }
  out.push_back(']');
}

// Keeps an absent detail ("None") apart from an empty one, which still gets its "Some(...)".
void fmt_optional_detail(std::string& out, const std::optional<std::string>& d) {
  if (!d) {
    out.append("None");
    return;
  }
  out.append("Some(");
  quote_text(out, *d);
  out.push_back(')');
}

}  // namespace

// Searches depth first and returns a pointer into `v`, or null if there is no error. The pointer
// holds only while `v` is neither changed nor destroyed. The switch must name each type that the
// visit below looks into, or errors nested in it would be missed.
ServerError* first_server_error(RespValue& v) {
  // Most replies are scalars: answered without a visit.
  switch (v.tag()) {
    case ValueTag::ServerError:
    case ValueTag::Array:
    case ValueTag::Set:
    case ValueTag::Push:
    case ValueTag::Map:
    case ValueTag::Attribute:
      break;
    default:
      return nullptr;
  }
  return std::visit(
      [](auto& x) -> ServerError* {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ServerError>) {
          return &x;
        } else if constexpr (std::is_same_v<T, Array> || std::is_same_v<T, Set>) {
          for (auto& item : x.items) {
            if (auto* e = first_server_error(item)) return e;
          }
          return nullptr;
        } else if constexpr (std::is_same_v<T, Push>) {
          for (auto& item : x.data) {
            if (auto* e = first_server_error(item)) return e;
          }
          return nullptr;
        } else if constexpr (std::is_same_v<T, Map>) {
          for (auto& [k, val] : x.pairs) {
            // A key is searched before its value, so the first error in stream order wins.
            if (auto* e = first_server_error(k)) return e;
            if (auto* e = first_server_error(val)) return e;
          }
          return nullptr;
        } else if constexpr (std::is_same_v<T, Attribute>) {
          // The wrapped value goes before its attributes: if both hold an error, the one in the
          // value is returned.
          if (auto* e = first_server_error(*x.data)) return e;
          for (auto& [k, val] : x.attributes) {
            if (auto* e = first_server_error(k)) return e;
            if (auto* e = first_server_error(val)) return e;
          }
          return nullptr;
        } else {
          return nullptr;
        }
      },
      v.v);
}

// ---- values ----

RespValue clone_value(const RespValue& v) {
  // Every alternative owns its contents and Box copies deeply, so the copy is a deep copy.
  return v;
}

// Positional like lists_equal: maps with the same pairs in another order are unequal.
bool value_slices_equal(const PairList& a, const PairList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!values_equal(a[i].first, b[i].first) || !values_equal(a[i].second, b[i].second)) return false;
  }
  return true;
}

// Values of different types are never equal, even when they mean the same: the integer 1 differs
// from the double 1.0.
bool values_equal(const RespValue& a, const RespValue& b) {
  if (a.v.index() != b.v.index()) return false;
  return std::visit(
      [&b](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        // Cannot throw, as both hold the same alternative.
        const auto& y = std::get<T>(b.v);
        if constexpr (std::is_same_v<T, Nil> || std::is_same_v<T, Okay>) {
          return true;
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, bool> || std::is_same_v<T, double>) {
          return x == y;  // IEEE equality for doubles: NaN != NaN, 0.0 == -0.0
        } else if constexpr (std::is_same_v<T, BulkString>) {
          return x.bytes == y.bytes;
        } else if constexpr (std::is_same_v<T, SimpleString>) {
          return x.text == y.text;
        } else if constexpr (std::is_same_v<T, Array> || std::is_same_v<T, Set>) {
          return lists_equal(x.items, y.items);
        } else if constexpr (std::is_same_v<T, Map>) {
          return value_slices_equal(x.pairs, y.pairs);
        } else if constexpr (std::is_same_v<T, Attribute>) {
          return values_equal(*x.data, *y.data) && value_slices_equal(x.attributes, y.attributes);
        } else if constexpr (std::is_same_v<T, VerbatimString>) {
          if (x.format.kind != y.format.kind) return false;
          // The stored name counts only for an unknown format; for the known ones the kind says it
          // all.
          if (x.format.kind == VerbatimFormatKind::Unknown && x.format.unknown != y.format.unknown) return false;
          return x.text == y.text;
        } else if constexpr (std::is_same_v<T, BigNumber>) {
          return big_numbers_equal(x, y);
        } else if constexpr (std::is_same_v<T, Push>) {
          if (x.kind.tag != y.kind.tag) return false;
          // Likewise, the name in `other` matters only under the Other tag.
          if (x.kind.tag == PushKindTag::Other && x.kind.other != y.kind.other) return false;
          return lists_equal(x.data, y.data);
        } else {
          // Makes a new alternative without a branch of its own a compile error, instead of
          // letting it be compared as a server error.
          static_assert(std::is_same_v<T, ServerError>);
          return server_errors_equal(x, y);
        }
      },
      a.v);
}

// Values from 1e16 up or below 1e-4 use an exponent, the rest plain decimals with at least one
// digit after the point: 100 prints as "100.0", 1e16 as "1e16" and 0.000015 as "1.5e-5".
void fmt_double(std::string& out, double d) {
  if (append_special_double(out, d)) return;
  // The sign bit is tested, not d < 0, so negative zero prints as "-0.0".
  if (std::signbit(d)) out.push_back('-');
  const double a = std::fabs(d);
  // Zero needs its own case, since it is below 1e-4 and would otherwise come out as "0e0".
  if (a == 0) {
    out.append("0.0");
    return;
  }
  const ShortestDigits digits = shortest_digits(a);
  if (a >= 1e16 || a < 1e-4) {
    out.push_back(digits.digits[0]);
    // The point is written only if more digits follow, so one digit gives "1e16" and not "1.e16".
    if (digits.count > 1) {
      out.push_back('.');
      out.append(digits.digits + 1, digits.count - 1);
    }
    out.push_back('e');
    append_int(out, digits.exp);
    return;
  }
  append_plain(out, digits, true);
}

// Never uses an exponent and adds no ".0": 100 prints as "100", and 1e20 as a 1 with 20 zeros.
// Very large or small values therefore give long text.
void fmt_double_plain(std::string& out, double d) {
  if (append_special_double(out, d)) return;
  if (std::signbit(d)) out.push_back('-');
  const double a = std::fabs(d);
  if (a == 0) {
    out.push_back('0');
    return;
  }
  append_plain(out, shortest_digits(a), false);
}

// Works on the magnitude alone and adds the sign at the end. Zero returns early, so "-0" cannot
// appear.
std::string big_number_to_decimal(const BigNumber& n) {
  using boost::multiprecision::cpp_int;
  const size_t words = significant_words(n.magnitude);
  if (words == 0) return "0";
  cpp_int x;
  // The words are 64 bits wide and least significant first, which is what the final false says.
  boost::multiprecision::import_bits(x, n.magnitude.begin(), n.magnitude.begin() + static_cast<std::ptrdiff_t>(words),
                                     64, false);
  std::string s = x.str();
  if (n.negative) s.insert(s.begin(), '-');
  return s;
}

// Takes an optional sign and then digits only, without the underscores that parse_big_number_line
// allows. `out` is written only on success.
bool big_number_from_decimal(std::string_view text, BigNumber& out) {
  using boost::multiprecision::cpp_int;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Catches the empty text as well as a lone sign.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // Up to 19 digits at a time fit in a word.
  cpp_int x;
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = std::min<size_t>(19, text.size() - i);
    uint64_t chunk = 0;
    // The result needs no check: the characters are known to be digits, and 19 of them cannot
    // overflow.
    std::from_chars(text.data() + i, text.data() + i + n, chunk);
    // Built at compile time. The last entry, 10^19, still fits in 64 bits, and n never exceeds 19.
    static constexpr std::array<uint64_t, 20> POW10 = [] {
      std::array<uint64_t, 20> p{};
      p[0] = 1;
      for (size_t k = 1; k < p.size(); ++k) p[k] = p[k - 1] * 10;
      return p;
    }();
    // Makes room for the next n digits: a 22-digit text is read as 19 digits, then multiplied by
    // 1000 before the last three are added.
    x *= POW10[n];
    x += chunk;
    i += n;
  }
  BigNumber r;
  // The sign is set only for a non-zero value, so "-0" and "0" give the same result.
  if (x != 0) {
    boost::multiprecision::export_bits(x, std::back_inserter(r.magnitude), 64, false);
    // Keeps the stored magnitude free of high zero words.
    r.magnitude.resize(significant_words(r.magnitude));
    r.negative = negative;
  }
  out = std::move(r);
  return true;
}

// Shared by arrays, sets and pushes. An empty list prints as "[]".
void fmt_value_list(std::string& out, const ValueList& items) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.append(", ");
    first = false;
    fmt_value(out, item);
  }
  out.push_back(']');
}

void fmt_push_kind(std::string& out, const PushKind& k) {
  static constexpr std::string_view NAMES[] = {
      "Disconnection", "Other",        "Invalidate",   "Message",   "PMessage",   "SMessage",
      "Unsubscribe",   "PUnsubscribe", "SUnsubscribe", "Subscribe", "PSubscribe", "SSubscribe",
  };
  const auto i = static_cast<size_t>(k.tag);
  // A tag beyond the table prints as plain "Other"; the quoted name follows only when the tag
  // really is Other.
  out.append(i < std::size(NAMES) ? NAMES[i] : "Other");
  if (k.tag == PushKindTag::Other) {
    out.push_back('(');
    quote_text(out, k.other);
    out.push_back(')');
  }
}

void fmt_verbatim_format(std::string& out, const VerbatimTextFormat& f) {
  switch (f.kind) {
    case VerbatimFormatKind::Markdown:
      out.append("Markdown");
      return;
    case VerbatimFormatKind::Text:
      out.append("Text");
      return;
    // Leaves the switch for the code below, where the unknown name is printed in quotes.
    case VerbatimFormatKind::Unknown:
      break;
  }
  out.append("Unknown(");
  quote_text(out, f.unknown);
  out.push_back(')');
}

void fmt_push_info(std::string& out, const PushInfo& p) {
  out.append("PushInfo { kind: ");
  fmt_push_kind(out, p.kind);
  out.append(", data: ");
  fmt_value_list(out, p.data);
  out.append(" }");
}

std::string_view protocol_name(RespProtocol p) { return p == RespProtocol::RESP2 ? "RESP2" : "RESP3"; }

std::string_view subscription_kind_name(SubscriptionKind k) {
  switch (k) {
    case SubscriptionKind::Exact:
      return "Exact";
    case SubscriptionKind::Pattern:
      return "Pattern";
    case SubscriptionKind::Sharded:
      return "Sharded";
  }
  // Reached only by a value that is none of the enumerators.
  return "Exact";
}

// Each type gets a wrapper naming it, so values that look alike stay distinct in the output: the
// integer 1 prints as int(1), the double as double(1.0).
void fmt_value(std::string& out, const RespValue& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Nil>) {
          out.append("nil");
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out.append("int(");
          append_int(out, x);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, BulkString>) {
          // A bulk string may hold arbitrary bytes. Valid UTF-8 is printed as quoted text,
          // anything else as byte values: the bytes FF 00 give binary-data([255, 0]).
          if (is_valid_utf8(x.bytes)) {
            out.append("bulk-string('");
            quote_text(out, x.bytes);
            out.append("')");
          } else {
            out.append("binary-data([");
            bool first = true;
            for (char c : x.bytes) {
              if (!first) out.append(", ");
              first = false;
              // Goes through unsigned char because char may be signed, and the byte FF would then
              // turn into 4294967295.
              append_int(out, static_cast<unsigned>(static_cast<unsigned char>(c)));
            }
            out.append("])");
          }
        } else if constexpr (std::is_same_v<T, Array>) {
          out.append("array(");
          fmt_value_list(out, x.items);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, SimpleString>) {
          out.append("simple-string(");
          quote_text(out, x.text);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, Okay>) {
          out.append("ok");
        } else if constexpr (std::is_same_v<T, Map>) {
          out.append("map(");
          fmt_pairs(out, x.pairs);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, Attribute>) {
          out.append("attribute(");
          // Prints the wrapped value only; the attribute pairs do not appear, although
          // values_equal compares them.
          fmt_value(out, *x.data);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, Set>) {
          out.append("set(");
          fmt_value_list(out, x.items);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, double>) {
          out.append("double(");
          fmt_double(out, x);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(x ? "boolean(true)" : "boolean(false)");
        } else if constexpr (std::is_same_v<T, VerbatimString>) {
          out.append("verbatim-string(");
          fmt_verbatim_format(out, x.format);
          out.push_back(',');
          quote_text(out, x.text);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, BigNumber>) {
          out.append("big-number(");
          out.append(big_number_to_decimal(x));
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, Push>) {
          out.append("push(");
          fmt_push_kind(out, x.kind);
          out.append(", ");
          fmt_value_list(out, x.data);
          out.push_back(')');
        } else {
          // As in values_equal, a new alternative has to get its own branch before this compiles.
          static_assert(std::is_same_v<T, ServerError>);
          out.append("server-error(");
          fmt_server_error_structured(out, x);
          out.push_back(')');
        }
      },
      v.v);
}

std::string fmt_value(const RespValue& v) {
  std::string s;
  fmt_value(s, v);
  return s;
}

// ---- errors ----

bool RespError::is_timeout() const { return form_ == Form::Io && io_error_kind(io_) == IoErrorKind::TimedOut; }

std::string_view error_kind_name(RespErrorKind k) {
  // Entry i names the kind with value i. The fixed size turns a surplus name into a compile error,
  // but a missing one would only leave an empty name at the end.
  static constexpr std::string_view NAMES[RESP_ERROR_KIND_COUNT] = {
      "ResponseError",
      "ParseError",
      "AuthenticationFailed",
      "TypeError",
      "ExecAbortError",
      "BusyLoadingError",
      "NoScriptError",
      "InvalidClientConfig",
      "Moved",
      "Ask",
      "TryAgain",
      "ClusterDown",
      "CrossSlot",
      "MasterDown",
      "IoError",
      "FatalSendError",
      "FatalReceiveError",
      "ClientError",
      "ExtensionError",
      "ReadOnly",
      "MasterNameNotFoundBySentinel",
      "NoValidReplicasFoundBySentinel",
      "EmptySentinelList",
      "NotBusy",
      "AllConnectionsUnavailable",
      "ConnectionNotFoundForRoute",
      "RESP3NotSupported",
      "NotAllSlotsCovered",
      "UserOperationError",
  };
  const auto i = static_cast<size_t>(k);
  // A value outside the table is named as a general client error instead of reading past the end.
  return i < std::size(NAMES) ? NAMES[i] : std::string_view("ClientError");
}

// Gives the upper-case word for a code, whereas server_error_code_name gives the name used in
// printed errors: "ERR" against "ResponseError".
std::string_view server_error_code_word(ServerErrorCode c) {
  static constexpr std::string_view WORDS[SERVER_ERROR_CODE_COUNT] = {
      "ERR",      "EXECABORT",   "LOADING",   "NOSCRIPT",   "MOVED",    "ASK",
      "TRYAGAIN", "CLUSTERDOWN", "CROSSSLOT", "MASTERDOWN", "READONLY", "NOTBUSY",
  };
  const auto i = static_cast<size_t>(c);
  return i < std::size(WORDS) ? WORDS[i] : std::string_view("ERR");
}

std::string_view server_error_code_name(ServerErrorCode c) {
  static constexpr std::string_view NAMES[SERVER_ERROR_CODE_COUNT] = {
      "ResponseError", "ExecAbortError", "BusyLoadingError", "NoScriptError", "Moved",    "Ask",
      "TryAgain",      "ClusterDown",    "CrossSlot",        "MasterDown",    "ReadOnly", "NotBusy",
  };
  const auto i = static_cast<size_t>(c);
  return i < std::size(NAMES) ? NAMES[i] : std::string_view("ResponseError");
}

RespErrorKind server_error_code_kind(ServerErrorCode c) {
  // Each number is a RespErrorKind value, listed in the order of the server codes. The third, 5,
  // is the kind that error_kind_name calls BusyLoadingError. Inserting a kind in the middle of
  // that enum means renumbering here.
  static constexpr uint8_t KINDS[SERVER_ERROR_CODE_COUNT] = {0, 4, 5, 6, 8, 9, 10, 11, 12, 13, 19, 23};
  const auto i = static_cast<size_t>(c);
  return static_cast<RespErrorKind>(i < std::size(KINDS) ? KINDS[i] : 0);
}

// Takes the error by value so that its strings can be moved on. A known code becomes its mapped
// kind, with a detail if there is one; an extension error keeps its own code and gets a fixed text
// when it has no detail.
RespError server_error_into_error(ServerError e) {
  static constexpr std::string_view DESCRIPTION = "An error was signalled by the server:";
  if (auto* k = std::get_if<KnownError>(&e.v)) {
    const RespErrorKind kind = server_error_code_kind(k->kind);
    if (k->detail) return RespError::with_detail(kind, DESCRIPTION, std::move(*k->detail));
    return RespError::described(kind, DESCRIPTION);
  }
  auto& x = std::get<ExtensionError>(e.v);
  return RespError::extension(std::move(x.code),
                              x.detail ? std::move(*x.detail) : std::string("Unknown extension error encountered"));
}

// One error anywhere inside the reply makes the whole reply fail. The first in search order is
// reported, and the other contents are dropped with `v`. Without an error the value passes through
// unchanged.
RespResult<RespValue> find_server_error(RespValue v) {
  if (ServerError* e = first_server_error(v)) return fail(server_error_into_error(std::move(*e)));
  return v;
}

// The form decides which parts are printed. An extension error shows its code in place of a kind
// name, and an I/O error shows its detail alone.
void fmt_error(std::string& out, const RespError& e) {
  switch (e.form()) {
    case RespError::Form::Described:
      out.append(e.description());
      out.append("- ");
      out.append(error_kind_name(e.kind()));
      return;
    case RespError::Form::DescribedWithDetail:
      out.append(e.description());
      out.append(" - ");
      out.append(error_kind_name(e.kind()));
      out.append(": ");
      out.append(e.detail());
      return;
    case RespError::Form::Extension:
      out.append(e.code());
      out.append(": ");
      out.append(e.detail());
      return;
    case RespError::Form::Io:
      out.append(e.detail());
      return;
  }
}

std::string fmt_error(const RespError& e) {
  std::string s;
  fmt_error(s, e);
  return s;
}

// Writes only which alternative the error holds, without code or detail;
// fmt_server_error_structured gives the full text.
void fmt_server_error(std::string& out, const ServerError& e) {
  out.append(std::holds_alternative<KnownError>(e.v) ? "KnownError" : "ExtensionError");
}

// Gives, for instance, KnownError { kind: Moved, detail: None }. An extension error shows its own
// code in quotes instead of a kind.
void fmt_server_error_structured(std::string& out, const ServerError& e) {
  if (const auto* k = std::get_if<KnownError>(&e.v)) {
    out.append("KnownError { kind: ");
    out.append(server_error_code_name(k->kind));
    out.append(", detail: ");
    fmt_optional_detail(out, k->detail);
  } else {
    const auto& x = std::get<ExtensionError>(e.v);
    out.append("ExtensionError { code: ");
    quote_text(out, x.code);
    out.append(", detail: ");
    fmt_optional_detail(out, x.detail);
  }
  out.append(" }");
}

// Notes on `target` that a further error occurred. Only the alternative's name of `other` is
// added: a detail "x" becomes "x; KnownError", and an absent one becomes "KnownError".
void append_error_detail(ServerError& target, const ServerError& other) {
  std::optional<std::string>& detail =
      std::visit([](auto& x) -> std::optional<std::string>& { return x.detail; }, target.v);
  if (!detail) {
    // Starts from an empty string, so no separator precedes the first entry.
    detail.emplace();
  } else {
    detail->append("; ");
  }
  fmt_server_error(*detail, other);
}

}  // namespace redis
