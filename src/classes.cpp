#include "classes.hpp"

#include <string>

#include <fmt/format.h>

#include "scripts_container.hpp"

namespace pelgo::addon {

namespace {

// Tags tell a Script from any other wrapped object, so a method called with a foreign `this`
// is refused instead of reading someone else's record.
constexpr napi_type_tag SCRIPT_TAG = {0x7a1c0f3e5b9d4c21ULL, 0x8e6f2a4d1b3c5e70ULL};

struct ScriptRecord {
  std::string hash;
  bool released = false;
};

std::unexpected<Failure> not_available(std::string_view what) {
  return failure(UNKNOWN_STATUS, fmt::format("{} is not available in this build yet", what));
}

NResult<void> require_construct_call(napi_env env, napi_callback_info info, std::string_view cls) {
  napi_value target = nullptr;
  PELGO_NAPI_TRY(napi_get_new_target(env, info, &target));
  if (!target)
    return failure(napi_invalid_arg, fmt::format("Class constructor {} cannot be invoked without 'new'", cls));
  return {};
}

NResult<ScriptRecord*> unwrap_script(napi_env env, napi_value self) {
  static constexpr std::string_view TEXT = "Failed to unwrap exclusive reference of `Script` type from napi value";
  bool tagged = false;
  napi_status s = napi_check_object_type_tag(env, self, &SCRIPT_TAG, &tagged);
  if (s != napi_ok) return failure(s, std::string(TEXT));
  if (!tagged) return failure(napi_invalid_arg, std::string(TEXT));
  void* record = nullptr;
  s = napi_unwrap(env, self, &record);
  if (s != napi_ok) return failure(s, std::string(TEXT));
  return static_cast<ScriptRecord*>(record);
}

NResult<std::string> script_source(napi_env env, napi_value v) {
  auto t = type_of(env, v);
  if (!t) return std::unexpected(t.error());
  if (*t == napi_string) return to_string(env, v);
  bool typed = false;
  PELGO_NAPI_TRY(napi_is_typedarray(env, v, &typed));
  if (typed) {
    napi_typedarray_type type;
    size_t length = 0;
    void* data = nullptr;
    PELGO_NAPI_TRY(napi_get_typedarray_info(env, v, &type, &length, &data, nullptr, nullptr));
    if (type == napi_uint8_array) return std::string(static_cast<const char*>(data), length);
  }
  return failure(napi_invalid_arg, "The script source is neither a string nor a Uint8Array");
}

void script_finalize(napi_env, void* data, void*) { delete static_cast<ScriptRecord*>(data); }

napi_value script_constructor(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> NResult<napi_value> {
    if (auto ok = require_construct_call(env, info, "Script"); !ok) return std::unexpected(ok.error());
    auto ci = call_info(env, info, 1);
    if (!ci) return std::unexpected(ci.error());
    auto source = script_source(env, ci->args[0]);
    if (!source) return std::unexpected(source.error());
    auto* record = new ScriptRecord{add_script(*source)};
    napi_status s = napi_wrap(env, ci->self, record, script_finalize, nullptr, nullptr);
    if (s != napi_ok) {
      delete record;
      return failure(s, "Failed to initialize the class `Script`");
    }
    s = napi_type_tag_object(env, ci->self, &SCRIPT_TAG);
    if (s != napi_ok) return failure(s, "Failed to initialize the class `Script`");
    return ci->self;
  });
}

napi_value script_get_hash(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> NResult<napi_value> {
    auto ci = call_info(env, info, 0);
    if (!ci) return std::unexpected(ci.error());
    auto record = unwrap_script(env, ci->self);
    if (!record) return std::unexpected(record.error());
    return make_string(env, (*record)->hash);
  });
}

napi_value script_release(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> NResult<napi_value> {
    auto ci = call_info(env, info, 0);
    if (!ci) return std::unexpected(ci.error());
    auto record = unwrap_script(env, ci->self);
    if (!record) return std::unexpected(record.error());
    // One object holds one reference, so it can give back only one.
    if (!(*record)->released) {
      (*record)->released = true;
      remove_script((*record)->hash);
    }
    return make_undefined(env);
  });
}

napi_value cluster_scan_cursor_constructor(napi_env env, napi_callback_info) {
  return guarded(env, [&]() -> NResult<napi_value> { return not_available("ClusterScanCursor"); });
}

napi_value cluster_scan_cursor_method(napi_env env, napi_callback_info) {
  return guarded(env, [&]() -> NResult<napi_value> { return not_available("ClusterScanCursor"); });
}

constexpr auto METHOD = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);

napi_property_descriptor method(const char* name, napi_callback cb, napi_property_attributes attrs = METHOD) {
  return napi_property_descriptor{name, nullptr, cb, nullptr, nullptr, nullptr, attrs, nullptr};
}

template <size_t N>
NResult<napi_value> define_class(napi_env env, std::string_view name, napi_callback ctor,
                                 const napi_property_descriptor (&props)[N]) {
  napi_value cls;
  napi_status s = napi_define_class(env, name.data(), name.size(), ctor, nullptr, N, props, &cls);
  if (s != napi_ok) return failure(s, fmt::format("Failed to register class `{}`", name));
  return cls;
}

}  // namespace

NResult<napi_value> define_script_class(napi_env env) {
  const napi_property_descriptor props[] = {method("getHash", script_get_hash), method("release", script_release)};
  return define_class(env, "Script", script_constructor, props);
}

NResult<napi_value> define_cluster_scan_cursor_class(napi_env env) {
  const napi_property_descriptor props[] = {
      method("getCursor", cluster_scan_cursor_method),
      method("isFinished", cluster_scan_cursor_method),
  };
  return define_class(env, "ClusterScanCursor", cluster_scan_cursor_constructor, props);
}

}  // namespace pelgo::addon
