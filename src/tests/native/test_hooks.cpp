// A second build of the addon for the Node tests only: the same exports plus hooks that make
// native values from JavaScript descriptions and look at the process-wide state behind them.
// It is never shipped; the real module has no way to forge a native value.
#include <node_api.h>

#include <string>

#include "address_registry.hpp"
#include "addresses.hpp"
#include "cluster_scan_container.hpp"
#include "module.hpp"
#include "napi_util.hpp"
#include "reply_value.hpp"
#include "scripts_container.hpp"

namespace pelgo::addon {
namespace {

// Declared ahead because list() and pairs() call it for their elements while describe() calls them
// for its containers, so a description can nest.
NResult<redis::RespValue> describe(napi_env env, napi_value d);

// A missing property comes back as JavaScript undefined, not as a failure. Callers that must tell
// the two apart ask has() first.
NResult<napi_value> prop(napi_env env, napi_value obj, const char* name) {
  napi_value v;
  PELGO_NAPI_TRY(napi_get_named_property(env, obj, name, &v));
  return v;
}

// Tests the key, not its value: a key set to undefined or false counts as present, and so does one
// inherited from the prototype.
NResult<bool> has(napi_env env, napi_value obj, const char* name) {
  bool out = false;
  PELGO_NAPI_TRY(napi_has_named_property(env, obj, name, &out));
  return out;
}

// A Buffer is taken byte for byte, so a test can describe replies that are not valid UTF-8 or that
// contain NUL bytes; anything else goes through to_string. The bytes are copied because the
// Buffer's memory belongs to JavaScript.
NResult<std::string> bytes_of(napi_env env, napi_value v) {
  bool is_buffer = false;
  PELGO_NAPI_TRY(napi_is_buffer(env, v, &is_buffer));
  if (!is_buffer) return to_string(env, v);
  void* data;
  size_t len;
  PELGO_NAPI_TRY(napi_get_buffer_info(env, v, &data, &len));
  return std::string(static_cast<const char*>(data), len);
}

// Reads the handles out in index order; a value that is not an array fails at the length call. The
// handles are good for the current native call and must not be kept beyond it.
NResult<std::vector<napi_value>> elements(napi_env env, napi_value arr) {
  uint32_t n = 0;
  PELGO_NAPI_TRY(napi_get_array_length(env, arr, &n));
  std::vector<napi_value> out(n);
  for (uint32_t i = 0; i < n; ++i) PELGO_NAPI_TRY(napi_get_element(env, arr, i, &out[i]));
  return out;
}

// Describes the elements in order. The first one that fails ends the whole list with its error,
// and the values built so far are dropped with `out`.
NResult<redis::ValueList> list(napi_env env, napi_value arr) {
  auto els = elements(env, arr);
  if (!els) return std::unexpected(els.error());
  redis::ValueList out;
  for (auto e : *els) {
    auto v = describe(env, e);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Takes an array of two-element arrays, such as [[1n, 2n], [3n, null]]. Each inner array goes
// through list(), so a key may be any describable value, not just a string. Order is kept and
// equal keys are not merged here.
NResult<redis::PairList> pairs(napi_env env, napi_value arr) {
  auto els = elements(env, arr);
  if (!els) return std::unexpected(els.error());
  redis::PairList out;
  for (auto e : *els) {
    auto kv = list(env, e);
    if (!kv) return std::unexpected(kv.error());
    // Checked before indexing, since [0] and [1] below need both elements to exist.
    if (kv->size() != 2) return failure(napi_invalid_arg, "a pair needs two values");
    out.emplace_back(std::move((*kv)[0]), std::move((*kv)[1]));
  }
  return out;
}

NResult<redis::PushKind> push_kind(napi_env env, napi_value v) {
  // The index in this array is cast straight to PushKindTag below, so the order must match the
  // enum: "Message" is found at 3 and becomes the tag with value 3. Adding or moving an enumerator
  // means changing this list in the same way.
  static constexpr std::string_view NAMES[] = {"Disconnection", "Other",     "Invalidate",  "Message",
                                               "PMessage",      "SMessage",  "Unsubscribe", "PUnsubscribe",
                                               "SUnsubscribe",  "Subscribe", "PSubscribe",  "SSubscribe"};
  auto t = type_of(env, v);
  if (!t) return std::unexpected(t.error());
  // An object form { other: "name" } carries a free kind name. The plain string "Other" falls
  // through to the table instead and yields the tag with an empty name.
  if (*t == napi_object) {
    auto other = prop(env, v, "other");
    if (!other) return std::unexpected(other.error());
    auto name = to_string(env, *other);
    if (!name) return std::unexpected(name.error());
    return redis::PushKind{redis::PushKindTag::Other, *name};
  }
  auto name = to_string(env, v);
  if (!name) return std::unexpected(name.error());
  for (size_t i = 0; i < std::size(NAMES); ++i) {
    if (NAMES[i] == *name) return redis::PushKind{static_cast<redis::PushKindTag>(i), {}};
  }
  return failure(napi_invalid_arg, "unknown push kind " + *name);
}

NResult<redis::ServerError> server_error(napi_env env, napi_value v) {
  auto code_v = prop(env, v, "code");
  if (!code_v) return std::unexpected(code_v.error());
  auto code = to_string(env, *code_v);
  if (!code) return std::unexpected(code.error());
  // Stays unset when the key is absent, which keeps "no detail" distinct from an empty detail.
  std::optional<std::string> detail;
  auto has_detail = has(env, v, "detail");
  if (!has_detail) return std::unexpected(has_detail.error());
  if (*has_detail) {
    auto d = prop(env, v, "detail");
    if (!d) return std::unexpected(d.error());
    auto text = to_string(env, *d);
    if (!text) return std::unexpected(text.error());
    detail = *text;
  }
  // Walks the codes by number, which relies on the enumerators running from 0 to
  // SERVER_ERROR_CODE_COUNT - 1 without gaps. A word that matches none of them becomes an
  // ExtensionError holding the text as given.
  for (int i = 0; i < redis::SERVER_ERROR_CODE_COUNT; ++i) {
    auto c = static_cast<redis::ServerErrorCode>(i);
    if (redis::server_error_code_word(c) == *code) return redis::ServerError{redis::KnownError{c, detail}};
  }
  return redis::ServerError{redis::ExtensionError{*code, detail}};
}

// null; a BigInt (Int); or an object with one of the keys below.
NResult<redis::RespValue> describe(napi_env env, napi_value d) {
  auto t = type_of(env, d);
  if (!t) return std::unexpected(t.error());
  if (*t == napi_null) return redis::RespValue(redis::Nil{});
  if (*t == napi_bigint) {
    // This path makes a signed 64-bit integer reply. Larger numbers belong under the "bignum" key,
    // which keeps all their words.
    int64_t n;
    bool lossless;
    PELGO_NAPI_TRY(napi_get_value_bigint_int64(env, d, &n, &lossless));
    return redis::RespValue::integer(n);
  }
  // Has three outcomes: a failure of the Node-API call, an empty optional when the key is absent,
  // and the property's handle when it is there.
  auto field = [&](const char* key) -> NResult<std::optional<napi_value>> {
    auto present = has(env, d, key);
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::optional<napi_value>();
    auto v = prop(env, d, key);
    if (!v) return std::unexpected(v.error());
    return std::optional<napi_value>(*v);
  };
// Ends in an open `if`, so the braces after each use are its body, entered when the key is present
// whatever its value. The first use declares bulk_f in the function's scope and bulk inside the
// `if`; the first argument must therefore be unique here and cannot be a keyword, hence names like
// dbl and boolean. A failed lookup returns from describe().
#define PELGO_FIELD(name, key)                             \
  auto name##_f = field(key);                              \
  if (!name##_f) return std::unexpected(name##_f.error()); \
  if (auto name = *name##_f)
  // Keys are tried from here downwards and the first one present wins: { bulk: "a", simple: "b" }
  // gives a bulk reply and never looks at simple.
  PELGO_FIELD(bulk, "bulk") {
    auto b = bytes_of(env, *bulk);
    if (!b) return std::unexpected(b.error());
    return redis::RespValue::bulk(*b);
  }
  PELGO_FIELD(simple, "simple") {
    auto s = to_string(env, *simple);
    if (!s) return std::unexpected(s.error());
    return redis::RespValue::simple(*s);
  }
  // Presence alone decides, so { ok: false } also gives Okay.
  PELGO_FIELD(ok, "ok") { return redis::RespValue(redis::Okay{}); }
  PELGO_FIELD(array, "array") {
    auto l = list(env, *array);
    if (!l) return std::unexpected(l.error());
    return redis::RespValue::array(std::move(*l));
  }
  PELGO_FIELD(set, "set") {
    auto l = list(env, *set);
    if (!l) return std::unexpected(l.error());
    return redis::RespValue(redis::Set{std::move(*l)});
  }
  PELGO_FIELD(map, "map") {
    auto p = pairs(env, *map);
    if (!p) return std::unexpected(p.error());
    return redis::RespValue(redis::Map{std::move(*p)});
  }
  // The inner value is a full description of its own, and the attributes use the same pair form as
  // a map.
  PELGO_FIELD(attr, "attr") {
    auto data_v = prop(env, *attr, "value");
    if (!data_v) return std::unexpected(data_v.error());
    auto data = describe(env, *data_v);
    if (!data) return std::unexpected(data.error());
    auto attrs_v = prop(env, *attr, "attributes");
    if (!attrs_v) return std::unexpected(attrs_v.error());
    auto attrs = pairs(env, *attrs_v);
    if (!attrs) return std::unexpected(attrs.error());
    return redis::RespValue(redis::Attribute{std::move(*data), std::move(*attrs)});
  }
  PELGO_FIELD(dbl, "double") {
    double x;
    PELGO_NAPI_TRY(napi_get_value_double(env, *dbl, &x));
    return redis::RespValue::dbl(x);
  }
  PELGO_FIELD(boolean, "bool") {
    auto b = to_bool(env, *boolean);
    if (!b) return std::unexpected(b.error());
    return redis::RespValue::boolean(*b);
  }
  // The caller supplies just the text; the format is fixed to Markdown.
  PELGO_FIELD(verbatim, "verbatim") {
    auto s = to_string(env, *verbatim);
    if (!s) return std::unexpected(s.error());
    return redis::RespValue(redis::VerbatimString{{redis::VerbatimFormatKind::Markdown, {}}, *s});
  }
  PELGO_FIELD(big, "bignum") {
    // Two calls are needed: the first, without a buffer, reports how many 64-bit words the number
    // has, and the second fills them, least significant word first. For -(2n ** 64n) the count is
    // 2, the words are {0, 1} and the sign is 1.
    size_t count = 0;
    PELGO_NAPI_TRY(napi_get_value_bigint_words(env, *big, nullptr, &count, nullptr));
    redis::BigNumber n;
    n.magnitude.resize(count);
    int sign = 0;
    // 0n has no words, so the second call is skipped and the number stays non-negative with an
    // empty magnitude.
    if (count) PELGO_NAPI_TRY(napi_get_value_bigint_words(env, *big, &sign, &count, n.magnitude.data()));
    n.negative = sign != 0;
    return redis::RespValue(std::move(n));
  }
  PELGO_FIELD(push, "push") {
    auto kind_v = prop(env, *push, "kind");
    if (!kind_v) return std::unexpected(kind_v.error());
    auto kind = push_kind(env, *kind_v);
    if (!kind) return std::unexpected(kind.error());
    auto values_v = prop(env, *push, "values");
    if (!values_v) return std::unexpected(values_v.error());
    auto values = list(env, *values_v);
    if (!values) return std::unexpected(values.error());
    return redis::RespValue(redis::Push{std::move(*kind), std::move(*values)});
  }
  PELGO_FIELD(err, "error") {
    auto e = server_error(env, *err);
    if (!e) return std::unexpected(e.error());
    return redis::RespValue(std::move(*e));
  }
#undef PELGO_FIELD
  // Reached by an object that has none of the keys above, such as {}.
  return failure(napi_invalid_arg, "unknown value description");
}

// Builds the complete value before leaking it, so a bad description throws without leaving an
// address behind. On success the value outlives this call and JavaScript holds just its address,
// split into a pair.
napi_value leak_value(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> NResult<napi_value> {
    auto ci = call_info(env, info, 1);
    if (!ci) return std::unexpected(ci.error());
    auto v = describe(env, ci->args[0]);
    if (!v) return std::unexpected(v.error());
    return pointer_to_js_pair(env, leak_reply_value(std::move(*v)));
  });
}

napi_value live_addresses(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> NResult<napi_value> {
    auto ci = call_info(env, info, 1);
    if (!ci) return std::unexpected(ci.error());
    auto kind = to_string(env, ci->args[0]);
    if (!kind) return std::unexpected(kind.error());
    // Any name other than these two selects Span, including a misspelt one.
    AddressKind k = *kind == "ReplyValue"   ? AddressKind::ReplyValue
                    : *kind == "StringList" ? AddressKind::StringList
                                            : AddressKind::Span;
    napi_value out;
    PELGO_NAPI_TRY(napi_create_uint32(env, static_cast<uint32_t>(live_address_count(k)), &out));
    return out;
  });
}

// takeStringList(low, high): the list's strings as Buffers, or null when refused.
napi_value take_list(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> NResult<napi_value> {
    auto ci = call_info(env, info, 2);
    if (!ci) return std::unexpected(ci.error());
    auto low = to_u32(env, ci->args[0]);
    if (!low) return std::unexpected(low.error());
    auto high = to_u32(env, ci->args[1]);
    if (!high) return std::unexpected(high.error());
    // The low half comes first here, whereas valueFromSplitPointer takes the high half first. The
    // high half is widened before the shift because shifting a 32-bit value by 32 is undefined:
    // low 0x10 and high 0x1 give 0x100000010.
    auto list = take_string_list((static_cast<uint64_t>(*high) << 32) | *low);
    napi_value out;
    // A refused address answers null, which a test can tell from an accepted empty list, since
    // that gives an empty array.
    if (!list) {
      PELGO_NAPI_TRY(napi_get_null(env, &out));
      return out;
    }
    PELGO_NAPI_TRY(napi_create_array_with_length(env, list->size(), &out));
    for (size_t i = 0; i < list->size(); ++i) {
      napi_value b;
      // Copies the raw bytes, so the Buffers do not depend on the list's lifetime and strings that
      // are not UTF-8 arrive unchanged.
      PELGO_NAPI_TRY(napi_create_buffer_copy(env, (*list)[i].size(), (*list)[i].data(), nullptr, &b));
      PELGO_NAPI_TRY(napi_set_element(env, out, static_cast<uint32_t>(i), b));
    }
    return out;
  });
}

napi_value ref_count(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> NResult<napi_value> {
    auto ci = call_info(env, info, 1);
    if (!ci) return std::unexpected(ci.error());
    auto hash = to_string(env, ci->args[0]);
    if (!hash) return std::unexpected(hash.error());
    napi_value out;
    PELGO_NAPI_TRY(napi_create_uint32(env, script_ref_count(*hash), &out));
    return out;
  });
}

// insertScanCursor(): the id of a new stored scan, as a step that did not finish leaves it.
napi_value insert_cursor(napi_env env, napi_callback_info) {
  // Takes no arguments: the state is built from a fixed node address and an empty set of scanned
  // slots. The container receives the handle and JavaScript gets the id, which hasScanCursor
  // accepts.
  return guarded(env, [&]() -> NResult<napi_value> {
    auto state = redis::node_scan_state("127.0.0.1:7000", redis::ScannedSlots{}, 0);
    return make_string(env, insert_scan_cursor(redis::ScanStateHandle::of(std::move(state))));
  });
}

// hasScanCursor(id): whether the container holds the id.
napi_value has_cursor(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> NResult<napi_value> {
    auto ci = call_info(env, info, 1);
    if (!ci) return std::unexpected(ci.error());
    auto id = to_string(env, ci->args[0]);
    if (!id) return std::unexpected(id.error());
    napi_value out;
    // Looks the cursor up and keeps nothing but whether it was found, so an unknown id answers
    // false instead of throwing.
    PELGO_NAPI_TRY(napi_get_boolean(env, get_scan_cursor(*id).has_value(), &out));
    return out;
  });
}

// Counts the whole container, not just cursors made by insertScanCursor, so a test should compare
// counts before and after a step.
napi_value cursor_count(napi_env env, napi_callback_info) {
  return guarded(env, [&]() -> NResult<napi_value> {
    napi_value out;
    PELGO_NAPI_TRY(napi_create_uint32(env, static_cast<uint32_t>(scan_cursor_count()), &out));
    return out;
  });
}

// Registers the ordinary exports first and then hangs the hooks under one extra key, testHooks, so
// they cannot replace an export of the same name. Any step that fails ends the set-up with
// nullptr.
napi_value init_hooks(napi_env env, napi_value exports) {
  if (!init_exports(env, exports)) return nullptr;
  napi_value hooks;
  if (napi_create_object(env, &hooks) != napi_ok) return nullptr;
  // napi_default leaves the hooks read-only and non-enumerable: Object.keys(testHooks) is empty
  // although the functions can be called.
  const napi_property_descriptor props[] = {
      {"leakValue", nullptr, leak_value, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"liveAddresses", nullptr, live_addresses, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"takeStringList", nullptr, take_list, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"scriptRefCount", nullptr, ref_count, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"insertScanCursor", nullptr, insert_cursor, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"hasScanCursor", nullptr, has_cursor, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"scanCursorCount", nullptr, cursor_count, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  if (napi_define_properties(env, hooks, std::size(props), props) != napi_ok) return nullptr;
  if (napi_set_named_property(env, exports, "testHooks", hooks) != napi_ok) return nullptr;
  return exports;
}

}  // namespace
}  // namespace pelgo::addon

// The macro supplies the function signature, including the `env` and `exports` used in the body.
NAPI_MODULE_INIT() { return pelgo::addon::init_hooks(env, exports); }
