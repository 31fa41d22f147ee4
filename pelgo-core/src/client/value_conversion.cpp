/*
 * Reshapes server replies into the form an ExpectedReplyShape asks for, so that flat arrays become
 * maps, pairs or nested lists and numeric text becomes Double. convert_reply is the dispatcher: it
 * switches on the shape's kind, and the converters it picks call back into it for keys, values and
 * elements, so nesting is handled by recursion over sub-shapes. Replies are passed by value and
 * their parts moved out, which means an error text that names a value's kind has to be built
 * before that value is consumed. The first failing step ends the conversion and its error replaces
 * the whole reply. Nothing is kept between calls; the one table here is constant.
 */
#include "client/value_conversion.hpp"

#include <array>
#include <string>
#include <utility>

#include "reply_conversions.hpp"

namespace pelgo::client {

namespace {

using redis::fail;
using redis::RespError;
using redis::RespErrorKind;
using redis::RespResult;
using redis::RespValue;
using redis::ValueList;
using K = ReplyShapeKind;
using Result = RespResult<RespValue>;

// Indexed by the position of the active alternative in RespValue's variant, so the order must
// follow that variant exactly. An alternative added or moved there needs the same change here, or
// error texts name the wrong kind.
constexpr std::array<std::string_view, 15> VALUE_KIND_NAMES = {
    "Nil", "Int",    "BulkString", "Array",          "SimpleString", "OK",   "Map",         "Attribute",
    "Set", "Double", "Boolean",    "VerbatimString", "BigNumber",    "Push", "ServerError",
};

RespError type_error(std::string_view description) {
  return RespError::described(RespErrorKind::TypeError, description);
}

// Reads the kind from `v`, so call it while `v` still holds its value. For an Int reply the detail
// becomes (response was "Int"); the contents of the reply never enter the message.
RespError kind_error(std::string_view description, const RespValue& v) {
  std::string detail = "(response was \"";
  detail += value_kind_name(v);
  detail += "\")";
  return RespError::with_detail(RespErrorKind::TypeError, description, std::move(detail));
}

RespError fields_error(std::string_view description, const RespValue& v) {
  std::string detail = "(`fields` was \"";
  detail += value_kind_name(v);
  detail += "\")";
  return RespError::with_detail(RespErrorKind::TypeError, description, std::move(detail));
}

// Propagates the error of an inner step; `r` must be a failed result.
template <class T>
std::unexpected<RespError> pass(RespResult<T>& r) {
  // Moves the error out, so the caller has to return straight away. The unexpected wrapper carries
  // no value type, which lets a failed step of one result type end a function that returns
  // another.
  return fail(std::move(r.error()));
}

RespValue array_of(ValueList items) { return RespValue::array(std::move(items)); }

Result to_double(RespValue v) {
  auto d = redis::value_to_double(v);
  if (!d) return pass(d);
  return RespValue::dbl(*d);
}

// Nil stays; an Array or a Map becomes a Map with converted keys and values.
Result to_map(RespValue v, const ExpectedReplyShape* key, const ExpectedReplyShape* value, std::string_view failure) {
  // get_if only looks, so `v` is still whole when the last line names its kind; the move happens
  // inside the branch that matches.
  if (v.is<redis::Nil>()) return v;
  if (auto* a = v.get_if<redis::Array>()) return convert_to_map(std::move(a->items), key, value);
  if (auto* m = v.get_if<redis::Map>()) return convert_map_pairs(std::move(m->pairs), key, value);
  return fail(kind_error(failure, v));
}

// Nil is not accepted here, unlike in to_map and convert_set. `detailed` decides whether the error
// also names the kind received.
Result array_elements(RespValue v, const ExpectedReplyShape* element, std::string_view failure, bool detailed) {
  if (auto* a = v.get_if<redis::Array>()) return convert_array_elements(std::move(a->items), element);
  return fail(detailed ? kind_error(failure, v) : type_error(failure));
}

// The elements are moved over as they are, neither converted nor checked for duplicates. With
// `set_accepted` false a reply that is already a Set is an error, as the StringOrSet case wants.
Result convert_set(RespValue v, std::string_view failure, bool set_accepted) {
  if (v.is<redis::Nil>() || (set_accepted && v.is<redis::Set>())) return v;
  if (auto* a = v.get_if<redis::Array>()) return RespValue(redis::Set{std::move(a->items)});
  return fail(kind_error(failure, v));
}

// Takes a rank and score pair and converts only the score, in place: [3, "1.5"] becomes [3, 1.5].
// Nil passes through, and any length other than two is an error.
Result convert_zrank(RespValue v) {
  if (v.is<redis::Nil>()) return v;
  auto* a = v.get_if<redis::Array>();
  if (!a) return fail(kind_error("Response couldn't be converted to Array (ZRankResponseType)", v));
  if (a->items.size() != 2) return fail(type_error("Array must contain exactly two elements"));
  // `a` points into `v`, so writing the score back through it changes the value that is returned.
  auto score = to_double(std::move(a->items[1]));
  if (!score) return pass(score);
  a->items[1] = std::move(*score);
  return v;
}

Result convert_json_toggle(RespValue v) {
  if (auto* b = v.get_if<redis::BulkString>()) {
    // A single reply must be exactly "true" or "false"; the comparison is case-sensitive, and
    // other text is an error. Array elements go through value_to_bool instead.
    if (b->bytes == "true") return RespValue::boolean(true);
    if (b->bytes == "false") return RespValue::boolean(false);
    return fail(kind_error("Response couldn't be converted to boolean", v));
  }
  auto* a = v.get_if<redis::Array>();
  if (!a) return fail(kind_error("Response couldn't be converted to Json Toggle return type", v));
  ValueList out;
  out.reserve(a->items.size());
  for (RespValue& e : a->items) {
    // Nil keeps its slot in the result, so the remaining answers stay at the positions they had in
    // the reply.
    if (e.is<redis::Nil>()) {
      out.emplace_back();
      continue;
    }
    auto b = redis::value_to_bool(e);
    // Replaces the error from value_to_bool with one that names the element's kind. This works
    // because `e` was passed without being moved.
    if (!b) return fail(kind_error("Could not convert value to boolean", e));
    out.push_back(RespValue::boolean(*b));
  }
  return array_of(std::move(out));
}

// Handles three forms: text passes unchanged, an Array of flat arrays becomes an Array of Maps,
// and a Map has this same shape applied to its values. That last case re-enters this function
// through convert_reply, one level deeper each time, so it ends with the nesting of the reply.
Result convert_array_of_maps(RespValue v, const ExpectedReplyShape& shape) {
  if (v.is<redis::BulkString>() || v.is<redis::SimpleString>() || v.is<redis::VerbatimString>()) return v;
  if (auto* a = v.get_if<redis::Array>()) {
    // Only the first element is examined. An empty list has nothing to convert, and a leading Map
    // is taken to mean that the list already has the wanted form.
    if (a->items.empty() || a->items.front().is<redis::Map>()) return v;
    ValueList out;
    out.reserve(a->items.size());
    for (RespValue& e : a->items) {
      auto* inner = e.get_if<redis::Array>();
      if (!inner) return fail(type_error("Incorrect value type received"));
      auto m = convert_to_map(std::move(inner->items), &shapes::BULK_STRING, shape.inner);
      if (!m) return pass(m);
      out.push_back(std::move(*m));
    }
    return array_of(std::move(out));
  }
  // One reply per node: each node's reply is converted the same way.
  if (auto* m = v.get_if<redis::Map>()) return convert_map_pairs(std::move(m->pairs), &shapes::BULK_STRING, &shape);
  return fail(kind_error("Response couldn't be converted", v));
}

// Turns a two-element reply into a Map with one entry: ["k", ["a", "b"]] becomes {"k": ["a",
// "b"]}. The second element has to be an Array.
Result convert_string_and_arrays(RespValue v) {
  if (v.is<redis::Nil>()) return v;
  auto* a = v.get_if<redis::Array>();
  if (!a || a->items.size() != 2 || !a->items[1].is<redis::Array>())
    return fail(type_error("Response couldn't be converted to a pair of String/String-Array return type"));
  return convert_to_map(std::move(a->items), &shapes::BULK_STRING, &shapes::ARRAY_OF_STRINGS);
}

// Keeps the outer pair and converts only its second half: ["k", [["m1", "1"], ["m2", "2.5"]]]
// becomes ["k", {"m1": 1.0, "m2": 2.5}]. The check that the second element is an Array must stay
// ahead of the unchecked get_if dereference below.
Result convert_zmpop(RespValue v) {
  constexpr std::string_view TEXT = "Response couldn't be converted to ZMPOP return type";
  if (v.is<redis::Nil>()) return v;
  auto* a = v.get_if<redis::Array>();
  if (!a || a->items.size() != 2 || !a->items[1].is<redis::Array>()) return fail(kind_error(TEXT, v));
  auto scores =
      convert_to_map(std::move(a->items[1].get_if<redis::Array>()->items), &shapes::BULK_STRING, &shapes::DOUBLE);
  if (!scores) return pass(scores);
  a->items[1] = std::move(*scores);
  return v;
}

Result convert_key_member_score(RespValue v) {
  constexpr std::string_view TEXT = "Response couldn't be converted to an array containing a key, member, and score";
  if (v.is<redis::Nil>()) return v;
  auto* a = v.get_if<redis::Array>();
  if (!a || a->items.size() != 3) return fail(kind_error(TEXT, v));
  RespValue& score = a->items[2];
  // A score that is already a Double needs no work. Otherwise only bulk and simple strings are
  // parsed; another kind is an error, whose detail names the outer Array, not the score.
  if (score.is<double>()) return v;
  if (!score.is<redis::BulkString>() && !score.is<redis::SimpleString>()) return fail(kind_error(TEXT, v));
  auto d = to_double(std::move(score));
  if (!d) return pass(d);
  score = std::move(*d);
  return v;
}

// Two coordinates, each as a Double; `length_error` is the text for another element count.
Result convert_coordinates(redis::Array& pair, std::string_view length_error) {
  if (pair.items.size() != 2) return fail(type_error(length_error));
  ValueList out;
  out.reserve(2);
  for (RespValue& c : pair.items) {
    auto d = convert_reply(std::move(c), &shapes::DOUBLE);
    if (!d) return pass(d);
    out.push_back(std::move(*d));
  }
  return array_of(std::move(out));
}

Result convert_geopos(RespValue v) {
  auto* a = v.get_if<redis::Array>();
  if (!a) return fail(kind_error("Response couldn't be converted to an array of array of double or null", v));
  ValueList out;
  out.reserve(a->items.size());
  for (RespValue& e : a->items) {
    // A missing position holds its slot, so the result has as many entries as the reply and
    // indexes still match.
    if (e.is<redis::Nil>()) {
      out.emplace_back();
      continue;
    }
    auto* pos = e.get_if<redis::Array>();
    if (!pos)
      return fail(kind_error(
          "Response couldn't be converted to an array of array of double or null. Inner value of Array must be "
          "Array or Null",
          e));
    auto c = convert_coordinates(*pos, "Inner Array must contain exactly two elements");
    if (!c) return pass(c);
    out.push_back(std::move(*c));
  }
  return array_of(std::move(out));
}

// A reply that is not a Map is converted with the inner shape directly. A Map may be either one
// node's own reply or a collection of replies by node, and `shape.check` tells them apart by
// looking at the first value. An empty Map, or one whose first value fails the check, is returned
// unchanged; without a check a Map is always treated as a collection.
Result convert_single_or_multi_node(RespValue v, const ExpectedReplyShape& shape) {
  auto* m = v.get_if<redis::Map>();
  if (!m) return convert_reply(std::move(v), shape.inner);
  if (shape.check && (m->pairs.empty() || !shape.check(m->pairs.front().second))) return v;
  // The null key shape leaves the keys as they are.
  return convert_map_pairs(std::move(m->pairs), nullptr, shape.inner);
}

// ---- search module ----

Result convert_ft_aggregate(RespValue v) {
  constexpr std::string_view TEXT = "Response couldn't be converted for FT.AGGREGATE";
  auto* a = v.get_if<redis::Array>();
  // Without the leading count there is nothing to drop.
  if (!a || a->items.empty()) return fail(kind_error(TEXT, v));
  ValueList rows;
  rows.reserve(a->items.size() - 1);
  for (size_t i = 1; i < a->items.size(); i++) {
    auto* row = a->items[i].get_if<redis::Array>();
    if (!row) return fail(fields_error(TEXT, a->items[i]));
    auto m = convert_to_map(std::move(row->items), nullptr, nullptr);
    if (!m) return pass(m);
    rows.push_back(std::move(*m));
  }
  return array_of(std::move(rows));
}

// Keeps the count and folds the flat remainder into one Map of documents: [1, "doc", ["f", "v"]]
// becomes [1, {"doc": {"f": "v"}}].
Result convert_ft_search(RespValue v) {
  auto* a = v.get_if<redis::Array>();
  if (!a || a->items.empty()) return fail(kind_error("Response couldn't be converted for FT.SEARCH", v));
  // A count with no documents stays a one-element Array, so the result has no second element in
  // this case.
  if (a->items.size() == 1) return v;
  // Starts at index 1, leaving the count in `a` untouched until it is moved into the output below.
  ValueList docs(std::make_move_iterator(a->items.begin() + 1), std::make_move_iterator(a->items.end()));
  auto m = convert_to_map(std::move(docs), &shapes::BULK_STRING, &shapes::MAP_BULK_BULK);
  if (!m) return pass(m);
  ValueList out;
  out.reserve(2);
  out.push_back(std::move(a->items[0]));
  out.push_back(std::move(*m));
  return array_of(std::move(out));
}

// The reply is a pair of query result and profile data. The first half is converted by the
// caller's inner shape, because its layout depends on which query was profiled; the second uses a
// fixed shape.
Result convert_ft_profile(RespValue v, const ExpectedReplyShape& shape) {
  auto* a = v.get_if<redis::Array>();
  if (!a || a->items.size() != 2) return fail(kind_error("Response couldn't be converted for FT.PROFILE", v));
  auto result = convert_reply(std::move(a->items[0]), shape.inner);
  if (!result) return pass(result);
  auto profile = convert_reply(std::move(a->items[1]), &shapes::MAP_SIMPLE_DOUBLE);
  if (!profile) return pass(profile);
  ValueList out;
  out.reserve(2);
  out.push_back(std::move(*result));
  out.push_back(std::move(*profile));
  return array_of(std::move(out));
}

bool is_simple_text(const RespValue& v, std::string_view text) {
  auto* s = v.get_if<redis::SimpleString>();
  return s && s->text == text;
}

// Matches SimpleString keys only, so a BulkString with the same text is not found. The first match
// wins, and the pointer is into `m`: adding or removing pairs may invalidate it.
redis::RespValue* find_simple_key(redis::Map& m, std::string_view key) {
  for (auto& [k, val] : m.pairs) {
    if (is_simple_text(k, key)) return &val;
  }
  return nullptr;
}

// Converts from the outside in: the reply becomes a Map, then the entries under "fields", then
// "vector_params" inside an entry. The null shapes leave key kinds alone, which find_simple_key
// relies on.
Result convert_ft_info(RespValue v) {
  constexpr std::string_view TEXT = "Response couldn't be converted for FT.INFO";
  auto* a = v.get_if<redis::Array>();
  if (!a) return fail(kind_error(TEXT, v));
  auto info = convert_to_map(std::move(a->items), nullptr, nullptr);
  if (!info) return pass(info);
  RespValue* fields = find_simple_key(*info->get_if<redis::Map>(), "fields");
  // Without a "fields" entry there is nothing further to convert, and the Map is returned as it
  // stands.
  if (!fields) return info;
  auto* list = fields->get_if<redis::Array>();
  if (!list) return fail(fields_error(TEXT, *fields));
  ValueList out;
  out.reserve(list->items.size());
  for (RespValue& f : list->items) {
    auto field = convert_reply(std::move(f), &shapes::MAP_KEEP_KEEP);
    if (!field) return pass(field);
    // convert_reply lets a ServerError through unconverted, so a successful result still has to be
    // tested for being a Map.
    if (auto* fm = field->get_if<redis::Map>()) {
      if (RespValue* params = find_simple_key(*fm, "vector_params")) {
        auto p = convert_reply(std::move(*params), &shapes::MAP_KEEP_KEEP);
        if (!p) return pass(p);
        *params = std::move(*p);
      }
    }
    out.push_back(std::move(*field));
  }
  *fields = array_of(std::move(out));
  return info;
}

// ---- server replies ----

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Copies the text between hits and the replacement into a new string: "aXbX" with "X" replaced
  // by "yy" gives "ayybyy". `from` must not be empty, because the position would then stop
  // advancing. Replaced text is not searched again.
  std::string out;
  size_t pos = 0;
  for (size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  // Each hit moves `pos` past a non-empty `from`, so zero here means no hit and the text stays
  // untouched.
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

Result convert_lolwut(RespValue v) {
  std::string text;
  // Bulk bytes must be valid UTF-8; those that are not fall through to the error, since such a
  // value is not a VerbatimString either.
  if (auto* b = v.get_if<redis::BulkString>(); b && redis::is_valid_utf8(b->bytes)) {
    text = std::move(b->bytes);
  } else if (auto* vs = v.get_if<redis::VerbatimString>()) {
    text = std::move(vs->text);
  } else {
    return fail(kind_error("LOLWUT response couldn't be converted to a user-friendly format", v));
  }
  // The four patterns below all end in this sequence, so without it none of them can match and the
  // passes are skipped.
  if (text.find("\x1b[0m") != std::string::npos) {
    replace_all(text, "\x1b[0;97;107m \x1b[0m", "\u2591");
    replace_all(text, "\x1b[0;37;47m \x1b[0m", "\u2592");
    replace_all(text, "\x1b[0;90;100m \x1b[0m", "\u2593");
    replace_all(text, "\x1b[0;30;40m \x1b[0m", " ");
  }
  return RespValue::bulk(std::move(text));
}

// A Map passes unchanged; otherwise the reply must be a flat list of four, read as key, running
// script, key, engines. Both keys are taken by position and their text is not checked. The running
// script may be Nil, when nothing runs, or a flat list that becomes a Map.
Result convert_function_stats(RespValue v) {
  constexpr std::string_view TEXT = "Response couldn't be converted";
  if (v.is<redis::Map>()) return v;
  auto* a = v.get_if<redis::Array>();
  if (!a || a->items.size() != 4) return fail(type_error(TEXT));
  RespValue running = std::move(a->items[1]);
  if (auto* r = running.get_if<redis::Array>()) {
    auto m = convert_to_map(std::move(r->items), nullptr, nullptr);
    if (!m) return pass(m);
    running = std::move(*m);
  } else if (!running.is<redis::Nil>()) {
    return fail(type_error(TEXT));
  }
  auto* engines = a->items[3].get_if<redis::Array>();
  if (!engines) return fail(type_error("Incorrect value type received"));
  auto e = convert_to_map(std::move(engines->items), &shapes::BULK_STRING, &shapes::MAP_KEEP_KEEP);
  if (!e) return pass(e);
  redis::Map out;
  out.pairs.reserve(2);
  out.pairs.emplace_back(std::move(a->items[0]), std::move(running));
  out.pairs.emplace_back(std::move(a->items[2]), std::move(*e));
  return RespValue(std::move(out));
}

// Splits each match into its member and a list of the extras: ["m", "1.5", 42, ["2", "3"]] becomes
// ["m", [1.5, 42, [2.0, 3.0]]]. A match with no extras still gets an empty list, so each output
// entry has two elements.
Result convert_geosearch(RespValue v) {
  auto* a = v.get_if<redis::Array>();
  if (!a)
    return fail(
        type_error("Response couldn't be converted to GeoSeatch return type, Expected an array as the outer elemen."));
  ValueList out;
  out.reserve(a->items.size());
  for (RespValue& e : a->items) {
    auto* match = e.get_if<redis::Array>();
    if (!match)
      return fail(
          type_error("Response couldn't be converted to GeoSeatch return type, Expected an array as an inner element"));
    if (match->items.empty())
      return fail(type_error(
          "Response couldn't be converted to GeoSeatch return type, Inner Array must contain at least one element"));
    ValueList extras;
    extras.reserve(match->items.size() - 1);
    for (size_t i = 1; i < match->items.size(); i++) {
      RespValue& x = match->items[i];
      // Extras are recognised by kind, not position, because which of them are present varies.
      // Bulk text is converted to Double, an Array is read as coordinates, and other kinds are
      // kept.
      if (x.is<redis::BulkString>()) {
        auto d = convert_reply(std::move(x), &shapes::DOUBLE);
        if (!d) return pass(d);
        extras.push_back(std::move(*d));
      } else if (auto* coords = x.get_if<redis::Array>()) {
        auto c = convert_coordinates(*coords, "Inner Array must contain exactly two elements, longitude and latitude");
        if (!c) return pass(c);
        extras.push_back(std::move(*c));
      } else {
        extras.push_back(std::move(x));
      }
    }
    ValueList pair;
    pair.reserve(2);
    pair.push_back(std::move(match->items[0]));
    pair.push_back(array_of(std::move(extras)));
    out.push_back(array_of(std::move(pair)));
  }
  return array_of(std::move(out));
}

// Only the claimed entries at index 1 are converted. The first element and the optional third stay
// as received, so the result has the same length as the reply.
Result convert_xautoclaim(RespValue v) {
  auto* a = v.get_if<redis::Array>();
  if (!a || a->items.size() < 2 || a->items.size() > 3)
    return fail(kind_error("Response couldn't be converted to an XAUTOCLAIM response", v));
  auto claimed = convert_reply(std::move(a->items[1]), &shapes::MAP_BULK_PAIRS);
  if (!claimed) return pass(claimed);
  a->items[1] = std::move(*claimed);
  return v;
}

// The index of the value stored under `key` in a flat list of alternating keys and values, or
// the size of the list when the key is missing. Only key positions are looked at, so a value
// spelled like the key (a group named "consumers") is not mistaken for it.
size_t find_flat_key(const ValueList& items, std::string_view key, bool& key_found) {
  // Reset on each call, so a caller can reuse one flag for several lookups.
  key_found = false;
  for (size_t i = 0; i < items.size(); i += 2) {
    auto text = redis::value_ref_to_string(items[i]);
    if (text && *text == key) {
      key_found = true;
      // For a key at the very end, with no value after it, this equals the list size, the same
      // number a missing key gives. Callers therefore test the flag first and then the index.
      return i + 1;
    }
  }
  return items.size();
}

Result stream_to_map(RespValue v, std::string_view not_a_map) {
  auto m = convert_reply(std::move(v), &shapes::MAP_BULK_KEEP);
  if (!m) return m;
  // convert_reply can succeed without producing a Map, for instance on a ServerError, so the kind
  // is checked again here.
  if (!m->is<redis::Map>()) return fail(type_error(not_a_map));
  return m;
}

// Converts from the inside out: consumers, then the groups that hold them, then the stream. For
// example ["groups", [["name", "g", "consumers", [["name", "c"]]]]] becomes {"groups": [{"name":
// "g", "consumers": [{"name": "c"}]}]}. The order matters because each level is edited through a
// pointer into its parent, and converting the parent moves that storage away.
Result convert_xinfo_stream_full(RespValue v) {
  if (v.is<redis::Map>()) return v;
  auto* a = v.get_if<redis::Array>();
  if (!a) return fail(kind_error("Response couldn't be converted to XInfoStreamFullReturnType", v));
  bool found = false;
  size_t gi = find_flat_key(a->items, "groups", found);
  if (!found) return fail(type_error("No groups key found"));
  if (gi >= a->items.size()) return fail(type_error("No groups value found."));
  auto* groups = a->items[gi].get_if<redis::Array>();
  if (!groups) return fail(type_error("Incorrect value type received. Wanted an Array."));
  if (groups->items.empty()) return stream_to_map(std::move(v), "Incorrect value type received. Wanted a Map.");

  ValueList converted;
  converted.reserve(groups->items.size());
  for (RespValue& g : groups->items) {
    auto* group = g.get_if<redis::Array>();
    if (!group) return fail(type_error("Incorrect value type received for group value. Wanted an Array"));
    size_t ci = find_flat_key(group->items, "consumers", found);
    if (!found) return fail(type_error("No consumers key found"));
    if (ci >= group->items.size()) return fail(type_error("No consumers value found."));
    auto* consumers = group->items[ci].get_if<redis::Array>();
    if (!consumers) return fail(type_error("Incorrect value type received for consumers. Wanted an Array."));
    if (!consumers->items.empty()) {
      ValueList maps;
      maps.reserve(consumers->items.size());
      for (RespValue& c : consumers->items) {
        auto m = convert_reply(std::move(c), &shapes::MAP_BULK_KEEP);
        if (!m) return pass(m);
        maps.push_back(std::move(*m));
      }
      // Written back while `g` is still whole; the conversion of `g` below consumes it, and
      // `group` and `consumers` must not be used after that.
      consumers->items = std::move(maps);
    }
    auto m = convert_reply(std::move(g), &shapes::MAP_BULK_KEEP);
    if (!m) return pass(m);
    converted.push_back(std::move(*m));
  }
  // `groups` points into `v`, so the new list has to be in place before `v` is moved into the
  // final step.
  groups->items = std::move(converted);
  return stream_to_map(std::move(v), "Incorrect value type received for response. Wanted a Map.");
}

}  // namespace

std::string_view value_kind_name(const RespValue& v) { return VALUE_KIND_NAMES[v.v.index()]; }

// Accepts alternating keys and values, two-element arrays, or a mix: ["a", "1", ["b", "2"]] gives
// {"a": "1", "b": "2"}. Order is kept, repeated keys remain separate pairs, and an empty list
// gives an empty Map.
Result convert_to_map(ValueList items, const ExpectedReplyShape* key_shape, const ExpectedReplyShape* value_shape) {
  redis::Map out;
  out.pairs.reserve(items.size() / 2);
  size_t i = 0;
  while (i < items.size()) {
    RespValue key;
    RespValue value;
    // Nil is skipped only where a key is expected; as a value it is kept and goes through the
    // value shape.
    if (items[i].is<redis::Nil>()) {
      i++;
      continue;
    }
    // Tested at key positions only, so an Array that is the value of a flat key is not mistaken
    // for a pair.
    if (auto* pair = items[i].get_if<redis::Array>()) {
      if (pair->items.size() != 2) return fail(type_error("Array inside map must contain exactly two elements"));
      key = std::move(pair->items[0]);
      value = std::move(pair->items[1]);
      i++;
    } else {
      if (i + 1 >= items.size())
        return fail(type_error("Response has odd number of items, and cannot be entered into a map"));
      key = std::move(items[i]);
      value = std::move(items[i + 1]);
      i += 2;
    }
    auto k = convert_reply(std::move(key), key_shape);
    if (!k) return pass(k);
    auto v = convert_reply(std::move(value), value_shape);
    if (!v) return pass(v);
    out.pairs.emplace_back(std::move(*k), std::move(*v));
  }
  return RespValue(std::move(out));
}

// Converts in place through references into its own copy of the list, so pair order and count stay
// the same. On failure the partly converted list is discarded.
Result convert_map_pairs(redis::PairList pairs, const ExpectedReplyShape* key_shape,
                         const ExpectedReplyShape* value_shape) {
  for (auto& [key, value] : pairs) {
    auto k = convert_reply(std::move(key), key_shape);
    if (!k) return pass(k);
    auto v = convert_reply(std::move(value), value_shape);
    if (!v) return pass(v);
    key = std::move(*k);
    value = std::move(*v);
  }
  return RespValue(redis::Map{std::move(pairs)});
}

// Groups a flat list into two-element arrays: ["m1", "1.5", "m2", "2"] with a Double shape becomes
// [["m1", 1.5], ["m2", 2.0]]. Keys are moved unconverted.
Result convert_to_pairs(RespValue value, const ExpectedReplyShape* value_shape) {
  constexpr std::string_view TEXT = "Response couldn't be converted to an array of key-value pairs";
  if (value.is<redis::Nil>()) return value;
  auto* a = value.get_if<redis::Array>();
  if (!a) return fail(kind_error(TEXT, value));
  // A list that is empty or starts with an Array counts as already paired and is returned whole,
  // without applying `value_shape` to it.
  if (a->items.empty() || a->items.front().is<redis::Array>()) return value;
  const RespValue& first = a->items.front();
  if (a->items.size() % 2 != 0 || !(first.is<redis::BulkString>() || first.is<redis::SimpleString>()))
    return fail(kind_error(TEXT, value));
  ValueList out;
  out.reserve(a->items.size() / 2);
  for (size_t i = 0; i < a->items.size(); i += 2) {
    auto v = convert_reply(std::move(a->items[i + 1]), value_shape);
    if (!v) return pass(v);
    ValueList pair;
    pair.reserve(2);
    pair.push_back(std::move(a->items[i]));
    pair.push_back(std::move(*v));
    out.push_back(array_of(std::move(pair)));
  }
  return array_of(std::move(out));
}

Result convert_array_elements(ValueList items, const ExpectedReplyShape* shape) {
  for (RespValue& e : items) {
    auto c = convert_reply(std::move(e), shape);
    if (!c) return pass(c);
    e = std::move(*c);
  }
  return array_of(std::move(items));
}

Result convert_reply(RespValue value, const std::optional<ExpectedReplyShape>& shape) {
  // The pointer refers to the caller's optional and is used only for the duration of this call.
  return convert_reply(std::move(value), shape ? &*shape : nullptr);
}

Result convert_reply(RespValue v, const ExpectedReplyShape* shape) {
  // Must come before the switch, which dereferences `shape`. Since nested values pass through here
  // too, a ServerError inside an array or map normally stays in its place instead of failing the
  // whole reply.
  if (!shape || v.is<redis::ServerError>()) return v;
  switch (shape->kind) {
    case K::Map:
      return to_map(std::move(v), shape->key, shape->value, "Response couldn't be converted to map");
    case K::SingleOrMultiNode:
      return convert_single_or_multi_node(std::move(v), *shape);
    case K::MapOfStringToDouble:
      return to_map(std::move(v), &shapes::BULK_STRING, &shapes::DOUBLE,
                    "Response couldn't be converted to map of {string: double}");
    case K::Double:
      return to_double(std::move(v));
    case K::DoubleOrNull:
      // Nil is accepted before to_double sees it; the plain Double case has no such exception.
      if (v.is<redis::Nil>()) return v;
      return to_double(std::move(v));
    case K::Boolean: {
      auto b = redis::value_to_bool(v);
      if (!b) return pass(b);
      return RespValue::boolean(*b);
    }
    case K::BulkString: {
      // Returned early so that the bytes stay exactly as received, without a pass through
      // value_to_string.
      if (v.is<redis::BulkString>()) return v;
      auto s = redis::value_to_string(std::move(v));
      if (!s) return pass(s);
      return RespValue::bulk(std::move(*s));
    }
    case K::SimpleString: {
      auto s = redis::value_to_string(std::move(v));
      if (!s) return pass(s);
      return RespValue::simple(std::move(*s));
    }
    case K::Set:
      return convert_set(std::move(v), "Response couldn't be converted to set", true);
    case K::StringOrSet:
      if (v.is<redis::BulkString>() || v.is<redis::SimpleString>() || v.is<redis::VerbatimString>()) return v;
      // Only ever met inside an RESP2 function list; a RESP3 list passes unconverted above it.
      return convert_set(std::move(v), "Response couldn't be converted", false);
    case K::ZRankResponseType:
      return convert_zrank(std::move(v));
    case K::JsonToggleReturnType:
      return convert_json_toggle(std::move(v));
    case K::ArrayOfStrings:
      return array_elements(std::move(v), &shapes::BULK_STRING,
                            "Response couldn't be converted to an array of bulk strings", false);
    case K::ArrayOfBools:
      return array_elements(std::move(v), &shapes::BOOLEAN, "Response couldn't be converted to an array of boolean",
                            true);
    case K::ArrayOfDoubleOrNull:
      return array_elements(std::move(v), &shapes::DOUBLE_OR_NULL,
                            "Response couldn't be converted to an array of doubles", true);
    case K::FTAggregateReturnType:
      return convert_ft_aggregate(std::move(v));
    case K::FTSearchReturnType:
      return convert_ft_search(std::move(v));
    case K::FTProfileReturnType:
      return convert_ft_profile(std::move(v), *shape);
    case K::FTInfoReturnType:
      return convert_ft_info(std::move(v));
    case K::Lolwut:
      return convert_lolwut(std::move(v));
    case K::ArrayOfStringAndArrays:
      return convert_string_and_arrays(std::move(v));
    case K::ArrayOfArraysOfDoubleOrNull:
      return convert_geopos(std::move(v));
    case K::ArrayOfMaps:
      return convert_array_of_maps(std::move(v), *shape);
    case K::ArrayOfPairs:
      return convert_to_pairs(std::move(v), nullptr);
    case K::ArrayOfMemberScorePairs:
      return convert_to_pairs(std::move(v), &shapes::DOUBLE);
    case K::ZMPopReturnType:
      return convert_zmpop(std::move(v));
    case K::KeyWithMemberAndScore:
      return convert_key_member_score(std::move(v));
    case K::FunctionStatsReturnType:
      return convert_function_stats(std::move(v));
    case K::GeoSearchReturnType:
      return convert_geosearch(std::move(v));
    case K::XAutoClaimReturnType:
      return convert_xautoclaim(std::move(v));
    case K::XInfoStreamFullReturnType:
      return convert_xinfo_stream_full(std::move(v));
  }
  // The switch has no default label, which lets a compiler warn about a kind without a case. A
  // value that gets here is returned unconverted.
  return v;
}

}  // namespace pelgo::client
