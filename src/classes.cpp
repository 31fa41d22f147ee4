/*
 * Defines two JavaScript classes, one for stored scripts and one for cluster scan cursors. Each
 * constructor checks its call and argument, then wraps a small native record into the new object
 * and tags it. Methods go through one helper that checks the tag and passes the record to a short
 * body. The records hold only a hash or an id; the scripts and scan states live in shared
 * containers, and the records are the handles for reaching and removing them.
 */
#include "classes.hpp"

#include <string>

#include <fmt/format.h>

#include "cluster_scan_container.hpp"
#include "scripts_container.hpp"

namespace pelgo::addon {

namespace {

// Each record names its class and carries its tag. Tags tell a class's objects from any other
// wrapped object, so a method called with a foreign `this` is refused instead of reading someone
// else's record.
struct ScriptRecord {
  static constexpr std::string_view CLASS = "Script";
  static constexpr napi_type_tag TAG = {0x7a1c0f3e5b9d4c21ULL, 0x8e6f2a4d1b3c5e70ULL};
  // What add_script returned for the source, and the key that remove_script needs later.
  std::string hash;
  bool released = false;
};

// An id of the scan-cursor container, "finished", or empty.
struct ClusterScanCursorRecord {
  static constexpr std::string_view CLASS = "ClusterScanCursor";
  static constexpr napi_type_tag TAG = {0x3d58b1e2c4a7f609ULL, 0xb62e9d0a71f4c38dULL};
  std::string cursor;
};

// The new target is null when the function is called without `new`, as in `Script("...")`. Checked
// first in both constructors, before anything is stored.
NResult<void> require_construct_call(napi_env env, napi_callback_info info, std::string_view cls) {
  napi_value target = nullptr;
  PELGO_NAPI_TRY(napi_get_new_target(env, info, &target));
  if (!target)
    return failure(napi_invalid_arg, fmt::format("Class constructor {} cannot be invoked without 'new'", cls));
  return {};
}

template <class Record>
NResult<Record*> unwrap_tagged(napi_env env, napi_value self) {
  const std::string text =
      fmt::format("Failed to unwrap exclusive reference of `{}` type from napi value", Record::CLASS);
  bool tagged = false;
  napi_status s = napi_check_object_type_tag(env, self, &Record::TAG, &tagged);
  if (s != napi_ok) return failure(s, text);
  // Must stay ahead of napi_unwrap, which would return another class's pointer just as readily.
  // Here the call itself succeeded, so a status has to be chosen.
  if (!tagged) return failure(napi_invalid_arg, text);
  void* record = nullptr;
  s = napi_unwrap(env, self, &record);
  if (s != napi_ok) return failure(s, text);
  return static_cast<Record*>(record);
}

// Wraps the record into `self`, which then owns it, and tags `self` as one of the class.
template <class Record>
NResult<napi_value> wrap_tagged(napi_env env, napi_value self, Record* record, napi_finalize finalize) {
  const std::string text = fmt::format("Failed to initialize the class `{}`", Record::CLASS);
  napi_status s = napi_wrap(env, self, record, finalize, nullptr, nullptr);
  if (s != napi_ok) {
    // The wrap failed, so no finalizer will run for the record and it has to be freed here.
    delete record;
    return failure(s, text);
  }
  s = napi_type_tag_object(env, self, &Record::TAG);
  // From here on the object owns the record. A failure must not delete it, or the finalizer would
  // free it a second time.
  if (s != napi_ok) return failure(s, text);
  return self;
}

// A method without arguments: `body` gets the record of `this`.
template <class Record, class F>
napi_value record_method(napi_env env, napi_callback_info info, F&& body) {
  return guarded(env, [&]() -> NResult<napi_value> {
    auto ci = call_info(env, info, 0);
    if (!ci) return std::unexpected(ci.error());
    auto record = unwrap_tagged<Record>(env, ci->self);
    if (!record) return std::unexpected(record.error());
    // The reference is valid for this call only; the object behind `this` owns the record.
    return body(**record);
  });
}

// Accepts a string or a Uint8Array, which includes Node's Buffer. Bytes are copied as they are,
// zero bytes included.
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
    // Other typed arrays fall through to the same error as values of any other type.
    if (type == napi_uint8_array) return std::string(static_cast<const char*>(data), length);
  }
  return failure(napi_invalid_arg, "The script source is neither a string nor a Uint8Array");
}

// Frees the record only. The script's reference in the container is given back by release(), not
// by collection of the object.
void script_finalize(napi_env, void* data, void*) { delete static_cast<ScriptRecord*>(data); }

napi_value script_constructor(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> NResult<napi_value> {
    if (auto ok = require_construct_call(env, info, ScriptRecord::CLASS); !ok) return std::unexpected(ok.error());
    auto ci = call_info(env, info, 1);
    if (!ci) return std::unexpected(ci.error());
    auto source = script_source(env, ci->args[0]);
    if (!source) return std::unexpected(source.error());
    // add_script runs only after the source has been accepted, so a refused argument leaves the
    // container unchanged.
    return wrap_tagged(env, ci->self, new ScriptRecord{add_script(*source)}, script_finalize);
  });
}

// Keeps working after release(), since the record retains its hash.
napi_value script_get_hash(napi_env env, napi_callback_info info) {
  return record_method<ScriptRecord>(env, info, [&](ScriptRecord& r) { return make_string(env, r.hash); });
}

napi_value script_release(napi_env env, napi_callback_info info) {
  return record_method<ScriptRecord>(env, info, [&](ScriptRecord& r) {
    // One object holds one reference, so it can give back only one.
    if (!r.released) {
      // Set before the removal, so a repeated release() does nothing and still returns undefined.
      r.released = true;
      remove_script(r.hash);
    }
    return make_undefined(env);
  });
}

// The cursor's scan state goes with the object: a later step with its id finds nothing.
void cluster_scan_cursor_finalize(napi_env, void* data, void*) {
  auto* record = static_cast<ClusterScanCursorRecord*>(data);
  // Must precede the delete, as the id is stored in the record. Removal goes by id and not by
  // object: when several objects were built from one id, the first to be collected removes the
  // state for all.
  remove_scan_cursor(record->cursor);
  delete record;
}

napi_value cluster_scan_cursor_constructor(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> NResult<napi_value> {
    if (auto ok = require_construct_call(env, info, ClusterScanCursorRecord::CLASS); !ok)
      return std::unexpected(ok.error());
    auto ci = call_info(env, info, 1);
    if (!ci) return std::unexpected(ci.error());
    napi_valuetype type;
    if (napi_status s = napi_typeof(env, ci->args[0], &type); s != napi_ok)
      return failure(s, "Failed to read the optional cursor argument of `ClusterScanCursor`");
    std::string cursor;
    // Undefined and null both mean a new scan and leave the cursor empty. Any other value must
    // convert to a string.
    if (!is_nullish(type)) {
      auto text = to_string(env, ci->args[0]);
      if (!text) return std::unexpected(text.error());
      cursor = std::move(*text);
    }
    return wrap_tagged(env, ci->self, new ClusterScanCursorRecord{std::move(cursor)}, cluster_scan_cursor_finalize);
  });
}

napi_value cluster_scan_cursor_get_cursor(napi_env env, napi_callback_info info) {
  return record_method<ClusterScanCursorRecord>(env, info,
                                                [&](ClusterScanCursorRecord& r) { return make_string(env, r.cursor); });
}

// Compares with the end marker only. An empty cursor, a scan not yet begun, is therefore not
// finished.
napi_value cluster_scan_cursor_is_finished(napi_env env, napi_callback_info info) {
  return record_method<ClusterScanCursorRecord>(env, info, [&](ClusterScanCursorRecord& r) -> NResult<napi_value> {
    napi_value out;
    PELGO_NAPI_TRY(napi_get_boolean(env, r.cursor == FINISHED_SCAN_CURSOR, &out));
    return out;
  });
}

// Makes the methods behave like plainly assigned properties: they can be replaced, listed and
// deleted.
constexpr auto METHOD = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);

// The data pointer stays null because the callbacks find their state through `this`.
napi_property_descriptor method(const char* name, napi_callback cb, napi_property_attributes attrs = METHOD) {
  return napi_property_descriptor{name, nullptr, cb, nullptr, nullptr, nullptr, attrs, nullptr};
}

// The property count is deduced from the array, so it cannot drift from the list. The name is
// passed with its length and needs no terminating zero.
template <size_t N>
NResult<napi_value> define_class(napi_env env, std::string_view name, napi_callback ctor,
                                 const napi_property_descriptor (&props)[N]) {
  napi_value cls;
  napi_status s = napi_define_class(env, name.data(), name.size(), ctor, nullptr, N, props, &cls);
  if (s != napi_ok) return failure(s, fmt::format("Failed to register class `{}`", name));
  return cls;
}

}  // namespace

// The name repeats ScriptRecord::CLASS, which the error texts use; change both together.
NResult<napi_value> define_script_class(napi_env env) {
  const napi_property_descriptor props[] = {method("getHash", script_get_hash), method("release", script_release)};
  return define_class(env, "Script", script_constructor, props);
}

NResult<napi_value> define_cluster_scan_cursor_class(napi_env env) {
  const napi_property_descriptor props[] = {
      method("getCursor", cluster_scan_cursor_get_cursor),
      method("isFinished", cluster_scan_cursor_is_finished),
  };
  return define_class(env, "ClusterScanCursor", cluster_scan_cursor_constructor, props);
}

}  // namespace pelgo::addon
