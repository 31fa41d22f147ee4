#include "sdk/common.hpp"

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
