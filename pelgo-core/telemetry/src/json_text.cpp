/*
 * Turns strings, doubles, attribute values, times and integers into the text that goes into
 * exported JSON lines. append_string adds a finished, quoted JSON string to the caller's buffer,
 * while the other public functions return bare text that the caller must still quote where JSON
 * needs it. attribute_value_text visits the variant and sends scalars and array elements through
 * append_plain, which hands doubles on to number_text. No state is kept between calls.
 */
#include "json_text.hpp"

#include <fmt/format.h>
#include <charconv>
#include <chrono>
#include <cmath>

namespace telemetry::json_text {

void append_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Where plain char is signed, a byte of a UTF-8 sequence would be negative and would pass the
    // 0x20 test below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(HEX[c >> 4]);
          out.push_back(HEX[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation without a precision is the shortest round-trip form, positionally.
  char buf[400];
  // 0.1 gives 0.1, 2.0 gives 2 and 1e21 gives 1 followed by 21 zeros. The largest double has 309
  // digits, so it fits the buffer.
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, ptr);
}

namespace {

template <typename T>
void append_plain(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    out += fmt::format("{}", v);
  } else if constexpr (std::is_same_v<T, double>) {
    out += number_text(v);
  } else {
    out += v;
  }
}

}  // namespace

std::string attribute_value_text(const sdk::AttributeValue& value) {
  return std::visit(
      [](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        std::string out;
        if constexpr (std::is_same_v<V, bool> || std::is_same_v<V, int64_t> || std::is_same_v<V, double> ||
                      std::is_same_v<V, std::string>) {
          append_plain(out, v);
        } else {
          out.push_back('[');
          bool first = true;
          for (const auto& element : v) {
            if (!first) out.push_back(',');
            first = false;
            using E = std::decay_t<decltype(element)>;
            if constexpr (std::is_same_v<V, std::vector<bool>>) {
              // Iterating a vector<bool> may yield a proxy instead of a bool; the cast makes
              // append_plain take its bool branch.
              append_plain(out, static_cast<bool>(element));
            } else if constexpr (std::is_same_v<E, std::string>) {
              out.push_back('"');
              out += element;
              out.push_back('"');
            } else {
              append_plain(out, element);
            }
          }
          out.push_back(']');
        }
        return out;
      },
      value);
}

int64_t unix_micros(sdk::SystemTime time) {
  return std::chrono::floor<std::chrono::microseconds>(time.time_since_epoch()).count();
}

std::string utc_datetime_micros(sdk::SystemTime time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  // Flooring keeps in_day at or above zero before the epoch: one microsecond earlier gives day -1
  // and 23:59:59.999999, so the date is 1969-12-31.
  const auto day_count = floor<days>(since);
  const auto in_day = since - day_count;
  const year_month_day ymd{sys_days{day_count}};
  const hh_mm_ss hms{floor<microseconds>(in_day)};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

std::string hex_u64(uint64_t value) { return fmt::format("{:016x}", value); }

std::string hex_u128(uint64_t high, uint64_t low) { return fmt::format("{:016x}{:016x}", high, low); }

}  // namespace telemetry::json_text
