#include "sdk/common.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>

namespace telemetry::sdk {

bool valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  if (!valid_utf8(value)) return std::nullopt;
  return value;
}

std::optional<uint64_t> env_u64(const char* name) {
  auto text = env_text(name);
  if (!text || text->empty()) return std::nullopt;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || ptr != text->data() + text->size()) return std::nullopt;
  return value;
}

namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

void upsert(Attributes& attrs, std::string key, std::string value) {
  for (auto& kv : attrs) {
    if (kv.key == key) {
      kv.value = std::move(value);
      return;
    }
  }
  attrs.push_back({std::move(key), std::move(value)});
}

std::shared_ptr<const Resource> build_default_resource() {
  auto resource = std::make_shared<Resource>();
  auto& attrs = resource->attributes;
  attrs.push_back({"service.name", std::string("unknown_service")});
  attrs.push_back({"telemetry.sdk.language", std::string("cpp")});
  attrs.push_back({"telemetry.sdk.name", std::string("pelgo-telemetry")});
  attrs.push_back({"telemetry.sdk.version", std::string("0.1.0")});
  if (auto extra = env_text("OTEL_RESOURCE_ATTRIBUTES")) {
    std::string_view rest = *extra;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      auto eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      auto key = trim(item.substr(0, eq));
      if (key.empty()) continue;
      upsert(attrs, std::move(key), trim(item.substr(eq + 1)));
    }
  }
  if (auto name = env_text("OTEL_SERVICE_NAME"); name && !name->empty()) upsert(attrs, "service.name", *name);
  return resource;
}

}  // namespace

std::shared_ptr<const Resource> default_resource() {
  static const std::shared_ptr<const Resource> resource = build_default_resource();
  return resource;
}

}  // namespace telemetry::sdk
