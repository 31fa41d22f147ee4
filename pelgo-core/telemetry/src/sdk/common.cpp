/*
 * Turns environment variables into validated text, numbers, key-value lists and the resource that
 * describes this process. Text is read and checked for UTF-8 first, and the number and list
 * parsing work on that checked copy. Resource attributes are layered from built-in defaults
 * through the general list to the service name, so a later source replaces an earlier one.
 */
#include "sdk/common.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "utf8_text.hpp"

namespace telemetry::sdk {

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  if (!logger_core::is_valid_utf8(value)) return std::nullopt;
  return value;
}

std::optional<uint64_t> env_u64(const char* name) {
  auto text = env_text(name);
  if (!text || text->empty()) return std::nullopt;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be digits: "5000" passes, while "5s" stops early, "-1" does not parse and
  // a value beyond 64 bits reports an error, so all three give nothing.
  if (ec != std::errc() || ptr != text->data() + text->size()) return std::nullopt;
  return value;
}

namespace {

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned byte = 0;
    const char* digits = s.data() + i + 1;
    // Two hexadecimal digits exactly; anything else stays as written.
    if (s[i] == '%' && i + 2 < s.size()) {
      auto [end, ec] = std::from_chars(digits, digits + 2, byte, 16);
      // Checking the end pointer rejects a half-valid escape: in "%4G" only the 4 is read, so the
      // percent sign is kept and scanning goes on with the 4.
      if (ec == std::errc() && end == digits + 2) {
        out.push_back(static_cast<char>(byte));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Replaces in place, so a key stays unique and keeps its original position.
void upsert(Attributes& attrs, std::string key, std::string value) {
  for (auto& kv : attrs) {
    if (kv.key == key) {
      kv.value = std::move(value);
      return;
    }
  }
  attrs.push_back({std::move(key), std::move(value)});
}

}  // namespace

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::pair<std::string, std::string>> parse_key_value_list(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    // Decoding comes after splitting, so "a=x%2Cy" is one item with value "x,y". Only the first
    // "=" separates, so "a=b=c" gives "b=c". Repeated keys are all kept here.
    auto key = trim(percent_decode(item.substr(0, eq)));
    if (!key.empty()) out.emplace_back(std::move(key), trim(percent_decode(item.substr(eq + 1))));
  }
  return out;
}

std::shared_ptr<const Resource> resource_from_env() {
  auto resource = std::make_shared<Resource>();
  auto& attrs = resource->attributes;
  attrs.push_back({"service.name", std::string("unknown_service")});
  attrs.push_back({"telemetry.sdk.language", std::string("cpp")});
  attrs.push_back({"telemetry.sdk.name", std::string("pelgo-telemetry")});
  attrs.push_back({"telemetry.sdk.version", std::string("0.1.0")});
  if (auto extra = env_text("OTEL_RESOURCE_ATTRIBUTES")) {
    auto items = parse_key_value_list(*extra);
    // A decoded text that is not UTF-8 would make strict collectors refuse every export: the
    // variable is then dropped as a whole, as OpenTelemetry does with values it cannot decode.
    const bool decodable = std::all_of(items.begin(), items.end(), [](const auto& kv) {
      // The check in env_text saw only the encoded form: "%FF" is valid ASCII there but decodes to
      // a byte that is not UTF-8.
      return logger_core::is_valid_utf8(kv.first) && logger_core::is_valid_utf8(kv.second);
    });
    if (decodable) {
      for (auto& [key, value] : items) upsert(attrs, std::move(key), std::move(value));
    }
  }
  // Applied last so that it wins over a service.name from the list.
  if (auto name = env_text("OTEL_SERVICE_NAME"); name && !name->empty()) upsert(attrs, "service.name", *name);
  return resource;
}

std::shared_ptr<const Resource> default_resource() {
  // Initialised once, even with concurrent first callers; later environment changes are not seen.
  static const std::shared_ptr<const Resource> resource = resource_from_env();
  return resource;
}

}  // namespace telemetry::sdk
