// Reply conversion, one table per shape: RESP2 and RESP3 forms, and the exact error texts.
#include "client/value_conversion.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "reply_conversions.hpp"
#include "value_conversion_values.hpp"

namespace {

using namespace vc_test;
using namespace pelgo::client::shapes;
using pelgo::client::ExpectedReplyShape;
using pelgo::client::ReplyShapeKind;
using redis::RespError;
using redis::RespErrorKind;

// Expected outcome of one row. Exactly one of the two members is set: run_table branches on value
// and reads error without a further test when value is empty. Build it through gives, fails or
// fails_as, which keep to this.
struct Want {
  std::optional<RespValue> value;
  std::optional<RespError> error;
};

// The conversion must succeed with this value. A nil or a server error can also be such a value,
// since both are replies and not failures to convert.
Want gives(RespValue v) { return Want{std::move(v), std::nullopt}; }
// For failures whose error has a description and no detail. run_table compares form and detail
// too, so a row has to use the overload that matches how the converter builds its error.
Want fails(std::string_view description) {
  return Want{std::nullopt, RespError::described(RespErrorKind::TypeError, description)};
}
// For failures that also report what was received. The detail usually comes from was or
// fields_was.
Want fails(std::string_view description, std::string detail) {
  return Want{std::nullopt, RespError::with_detail(RespErrorKind::TypeError, description, std::move(detail))};
}
// The shape passes on the error of the protocol core's own conversion.
template <class T>
Want fails_as(const redis::RespResult<T>& r) {
  // The row calls the core conversion on the same bad value and takes its error as the expected
  // one, so the core's wording is not repeated here. This makes sense only if that call fails,
  // which is checked first.
  EXPECT_FALSE(r.has_value());
  // The error is copied out, because r usually refers to a temporary that is gone once the row has
  // been built.
  return Want{std::nullopt, r.error()};
}

// Builds the detail text exactly as the converter words it: was("Int") gives (response was "Int").
std::string was(std::string_view kind) { return "(response was \"" + std::string(kind) + "\")"; }
// The variant for failures inside a reply, used by the FT.AGGREGATE and FT.INFO rows, where a part
// and not the whole reply has the wrong type.
std::string fields_was(std::string_view kind) { return "(`fields` was \"" + std::string(kind) + "\")"; }

// One row of a table: a label for the failure trace, the reply as the server sends it, and the
// outcome under the shape that the whole table shares.
struct Case {
  std::string name;
  RespValue input;
  Want want;
};

// Converts each row's input under one shape and compares either the value or the four parts of the
// error. A wrong kind of outcome hits an ASSERT, which leaves this function: the later rows of
// that table are skipped, but the test goes on with its next table.
void run_table(const ExpectedReplyShape* shape, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A clone is handed over because the rows are const and the conversion takes the reply for
    // itself.
    auto got = pelgo::client::convert_reply(redis::clone_value(c.input), shape);
    if (c.want.value) {
      // Asserted, since the next line reads the value and there is none after a failure. The error
      // text is printed to show why the conversion stopped.
      ASSERT_TRUE(got.has_value()) << redis::fmt_error(got.error());
      EXPECT_TRUE(same_value(*got, *c.want.value));
    } else {
      ASSERT_FALSE(got.has_value()) << redis::fmt_value(*got);
      const RespError& e = got.error();
      const RespError& w = *c.want.error;
      // The parts are compared one by one with EXPECT, so a failing row shows each part that
      // differs and not merely that the errors are unequal.
      EXPECT_EQ(e.kind(), w.kind());
      EXPECT_EQ(e.form(), w.form());
      EXPECT_EQ(e.description(), w.description());
      EXPECT_EQ(e.detail(), w.detail());
    }
  }
}

// Shapes used through their address in run_table. Those that no header constant offers are put
// together here or as constexpr locals in the tests.
constexpr ExpectedReplyShape MAP_OF_STRING_TO_DOUBLE = of(ReplyShapeKind::MapOfStringToDouble);
// Has the same make-up as CONFIG_NODES in the lookup test, so the two tests together cover the way
// from command to converted reply.
constexpr ExpectedReplyShape CHECKED_CONFIG =
    with_inner(ReplyShapeKind::SingleOrMultiNode, &MAP_KEEP_KEEP, &pelgo::client::first_value_is_array);
constexpr ExpectedReplyShape LOLWUT_NODES = with_inner(ReplyShapeKind::SingleOrMultiNode, &LOLWUT);

// The escape character that opens a terminal colour sequence. As a std::string it can start the +
// chains in the Lolwut test.
const std::string ESC = "\x1b";

// Two rules that hold across the shapes: without a shape the reply stays as it is, and an error
// sent by the server is a value that passes through, not a conversion failure.
TEST(ConvertReply, NoShapeAndServerErrorsPassUnchanged) {
  RespValue m = map({{b("a"), i(1)}});
  // This is the overload that takes an optional shape, the type that expected_reply_shape returns.
  // An empty optional stands for a command without a shape.
  auto r = pelgo::client::convert_reply(redis::clone_value(m), std::optional<ExpectedReplyShape>());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(same_value(*r, m));

  // Runs over the enum by number, so a new kind is covered as soon as the count includes it. This
  // needs codes without gaps from 0 up to the count.
  for (int k = 0; k < pelgo::client::REPLY_SHAPE_KIND_COUNT; k++) {
    // The three nested shapes are filled for each kind, so that a kind which follows one of them
    // does not meet a null pointer. The check function is left null.
    ExpectedReplyShape shape{static_cast<ReplyShapeKind>(k), &BULK_STRING, &BULK_STRING, &MAP_KEEP_KEEP};
    SCOPED_TRACE(std::string(pelgo::client::reply_shape_kind_name(shape.kind)));
    auto e = pelgo::client::convert_reply(err("boom"), &shape);
    // The call succeeds although the reply is an error: the caller is to get the server's message
    // and not a complaint about its type.
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(same_value(*e, err("boom")));
  }
  // An error element keeps its place when the container's elements are converted.
  run_table(&ARRAY_OF_MAPS_KEEP,
            {{"error inside", arr({arr({b("k"), err("x")})}), gives(arr({map({{b("k"), err("x")}})}))}});
  constexpr ExpectedReplyShape doubles = of(ReplyShapeKind::ArrayOfDoubleOrNull);
  // The first element becomes the double 1, while the error beside it stays in place and does not
  // make the array fail.
  run_table(&doubles, {{"error element", arr({b("1"), err("x")}), gives(arr({d(1), err("x")}))}});
}

// A map can arrive as a flat list, as a list of pairs or as a RESP3 map, and the three must end up
// equal. The tables then add nested shapes for keys and values, whose failures become the failure
// of the whole reply.
TEST(ConvertReply, Map) {
  // Shared by several rows as input and as result, which makes it plain that the forms meet in the
  // same value.
  RespValue person = map({{b("name"), b("ann")}, {b("city"), b("rome")}});
  // The flat list is read in twos: name, ann, city, rome gives two entries, and three items fail
  // as odd. A nil in key position is dropped alone, without the item after it, so nil, name, ann
  // still gives name with ann. A nil in value position is kept.
  run_table(&MAP_KEEP_KEEP,
            {
                {"RESP2 flat list", arr({b("name"), b("ann"), b("city"), b("rome")}), gives(person)},
                {"RESP3 map", person, gives(person)},
                {"list of pairs", arr({arr({b("name"), b("ann")}), arr({b("city"), b("rome")})}), gives(person)},
                {"nil keys dropped", arr({nil(), b("name"), b("ann")}), gives(map({{b("name"), b("ann")}}))},
                {"nil value kept", arr({b("name"), nil()}), gives(map({{b("name"), nil()}}))},
                {"odd count", arr({b("name"), b("ann"), b("city")}),
                 fails("Response has odd number of items, and cannot be entered into a map")},
                {"pair of three", arr({arr({b("name"), b("ann"), b("extra")})}),
                 fails("Array inside map must contain exactly two elements")},
                {"nil reply", nil(), gives(nil())},
                {"empty array", arr(), gives(map())},
                {"int", i(3), fails("Response couldn't be converted to map", was("Int"))},
                {"set", set({b("a")}), fails("Response couldn't be converted to map", was("Set"))},
            });
  // XRANGE: entry identifier to its field-value pairs.
  run_table(&MAP_BULK_PAIRS, {
                                 {"entries", arr({arr({b("1-0"), arr({b("f"), b("v"), b("g"), b("w")})})}),
                                  gives(map({{b("1-0"), arr({arr({b("f"), b("v")}), arr({b("g"), b("w")})})}}))},
                                 {"odd fields", arr({arr({b("1-0"), arr({b("f")})})}),
                                  fails("Response couldn't be converted to an array of key-value pairs", was("Array"))},
                             });
  // XREAD: RESP2 pairs and RESP3 map end alike.
  RespValue read = map({{b("s"), map({{b("1-0"), arr({arr({b("f"), b("v")})})}})}});
  // The stream level and the entry level are both maps, and the innermost field list becomes
  // pairs. In the RESP3 row just the outer level is a map already, so the inner levels still have
  // to be converted. A nil from a read that timed out stays nil and does not turn into an empty
  // map.
  run_table(&MAP_BULK_MAP_BULK_PAIRS,
            {
                {"RESP2", arr({arr({b("s"), arr({arr({b("1-0"), arr({b("f"), b("v")})})})})}), gives(read)},
                {"RESP3", map({{b("s"), arr({arr({b("1-0"), arr({b("f"), b("v")})})})}}), gives(read)},
                {"timeout", nil(), gives(nil())},
            });
  // LCS IDX: keys become simple strings; an inner failure ends everything.
  run_table(
      &MAP_SIMPLE_KEEP,
      {
          {"keys", arr({b("matches"), arr(), b("len"), i(0)}), gives(map({{s("matches"), arr()}, {s("len"), i(0)}}))},
          {"unconvertible key", arr({t(true), i(0)}), fails_as(redis::value_to_string(t(true)))},
      });
}

// Members become strings and scores become doubles, whichever form the reply has.
TEST(ConvertReply, MapOfStringToDouble) {
  // The integer member 7 becomes the text "7". In the "abc" row the pair before it is fine, yet no
  // partial map comes back: the first bad score ends the conversion with the core's error.
  run_table(&MAP_OF_STRING_TO_DOUBLE,
            {
                {"RESP2", arr({b("m1"), b("1.5"), b("m2"), b("2")}), gives(map({{b("m1"), d(1.5)}, {b("m2"), d(2)}}))},
                {"RESP3 pairs", arr({arr({b("m1"), d(1.5)})}), gives(map({{b("m1"), d(1.5)}}))},
                {"RESP3 map", map({{b("m1"), d(1.5)}}), gives(map({{b("m1"), d(1.5)}}))},
                {"int member", arr({i(7), b("1")}), gives(map({{b("7"), d(1)}}))},
                {"score not a number", arr({b("m1"), b("1.5"), b("m2"), b("abc")}),
                 fails_as(redis::value_to_double(b("abc")))},
                {"nil", nil(), gives(nil())},
                {"int", i(1), fails("Response couldn't be converted to map of {string: double}", was("Int"))},
            });
}

// Single values are converted by the core's functions, and where those fail their error comes out
// unchanged. The tables mainly fix how nil and mixed types are treated by shapes that look alike.
TEST(ConvertReply, Scalars) {
  // Text, integers and doubles are accepted alike. Nil is an error here, which is the difference
  // from DOUBLE_OR_NULL below.
  run_table(&DOUBLE, {
                         {"bulk", b("2.5"), gives(d(2.5))},
                         {"simple", s("-1e3"), gives(d(-1000))},
                         {"int", i(3), gives(d(3))},
                         {"double", d(0.25), gives(d(0.25))},
                         {"nil", nil(), fails_as(redis::value_to_double(nil()))},
                         {"text", b("abc"), fails_as(redis::value_to_double(b("abc")))},
                     });
  // Nil is let through before the number conversion. Another type that is not a number, such as an
  // array, still fails as it does for DOUBLE.
  run_table(&DOUBLE_OR_NULL, {
                                 {"nil", nil(), gives(nil())},
                                 {"bulk", b("2.5"), gives(d(2.5))},
                                 {"array", arr(), fails_as(redis::value_to_double(arr()))},
                             });
  // Nil counts as false and a plain OK as true. A double is refused even when it is 1, so not
  // everything numeric is taken.
  run_table(&BOOLEAN, {
                          {"one", i(1), gives(t(true))},
                          {"zero", i(0), gives(t(false))},
                          {"bulk 1", b("1"), gives(t(true))},
                          {"ok", ok(), gives(t(true))},
                          {"nil", nil(), gives(t(false))},
                          {"double", d(1), fails_as(redis::value_to_bool(d(1)))},
                      });
  // Bulk bytes are kept as they are, so the lone byte ff, which is not valid UTF-8, passes. Other
  // types go through text: the integer 5 becomes "5".
  run_table(&BULK_STRING, {
                              {"bulk, not UTF-8", b("\xff"), gives(b("\xff"))},
                              {"int", i(5), gives(b("5"))},
                              {"simple", s("x"), gives(b("x"))},
                              {"verbatim", verb("v"), gives(b("v"))},
                              {"nil", nil(), fails_as(redis::value_to_string(nil()))},
                          });
  // Unlike a bulk string, a simple string has to be valid text, so the same byte ff fails here.
  run_table(&SIMPLE_STRING, {
                                {"bulk", b("x"), gives(s("x"))},
                                {"ok", ok(), gives(s("OK"))},
                                {"not UTF-8", b("\xff"), fails_as(redis::value_to_string(b("\xff")))},
                                {"array", arr(), fails_as(redis::value_to_string(arr()))},
                            });
}

// Two shapes that can yield a set from a RESP2 array. They differ in what else they let through.
TEST(ConvertReply, SetsAndStringOrSet) {
  // The RESP2 array and the RESP3 set end as sets. A nil reply stays nil and is not read as an
  // empty set.
  run_table(&SET, {
                      {"RESP2", arr({b("a"), b("b")}), gives(set({b("a"), b("b")}))},
                      {"RESP3", set({b("b"), b("a")}), gives(set({b("b"), b("a")}))},
                      {"nil", nil(), gives(nil())},
                      {"int", i(1), fails("Response couldn't be converted to set", was("Int"))},
                  });
  // Strings keep their own type, verbatim included, and an array becomes a set. A reply that is
  // already a set is refused by this shape, so it cannot stand in for SET.
  run_table(&STRING_OR_SET, {
                                {"bulk", b("x"), gives(b("x"))},
                                {"simple", s("x"), gives(s("x"))},
                                {"verbatim", verb("x"), gives(verb("x"))},
                                {"nil", nil(), gives(nil())},
                                {"array", arr({b("no-writes")}), gives(set({b("no-writes")}))},
                                {"int", i(1), fails("Response couldn't be converted", was("Int"))},
                                {"set", set({b("x")}), fails("Response couldn't be converted", was("Set"))},
                            });
}

// Two replies with mixed element types: a rank with its score, and toggles that come back as text
// or as an array of integers.
TEST(ConvertReply, ZRankAndJsonToggle) {
  constexpr ExpectedReplyShape zrank = of(ReplyShapeKind::ZRankResponseType);
  // The rank stays an integer and the second element becomes a double: 3 and "1.5" give 3 and 1.5.
  // An array of another length fails, and nil passes as nil.
  run_table(&zrank, {
                        {"RESP2", arr({i(3), b("1.5")}), gives(arr({i(3), d(1.5)}))},
                        {"RESP3", arr({i(3), d(1.5)}), gives(arr({i(3), d(1.5)}))},
                        {"one element", arr({i(3)}), fails("Array must contain exactly two elements")},
                        {"nil", nil(), gives(nil())},
                        {"int", i(3), fails("Response couldn't be converted to Array (ZRankResponseType)", was("Int"))},
                    });
  constexpr ExpectedReplyShape toggle = of(ReplyShapeKind::JsonToggleReturnType);
  // A bulk reply must read "true" or "false". In an array, 1 and 0 become booleans and nil stays,
  // so the order of the results is kept. A bare integer outside an array is refused, and the error
  // text depends on whether the reply or an element was wrong.
  run_table(&toggle,
            {
                {"true", b("true"), gives(t(true))},
                {"false", b("false"), gives(t(false))},
                {"other text", b("yes"), fails("Response couldn't be converted to boolean", was("BulkString"))},
                {"array", arr({i(1), i(0), nil()}), gives(arr({t(true), t(false), nil()}))},
                {"bad element", arr({i(1), d(2.5)}), fails("Could not convert value to boolean", was("Double"))},
                {"int", i(1), fails("Response couldn't be converted to Json Toggle return type", was("Int"))},
            });
}

// Arrays converted element by element, where one bad element fails the whole array. In contrast to
// many other shapes, nil in place of the array is tested here as an error for booleans.
TEST(ConvertReply, ArraysOfScalars) {
  // The integer 1 becomes "1", but a nil element has no text and fails with the core's error. The
  // message for a reply that is no array carries no detail, hence the overload with one argument.
  run_table(&ARRAY_OF_STRINGS, {
                                   {"elements", arr({b("a"), i(1)}), gives(arr({b("a"), b("1")}))},
                                   {"nil element", arr({nil()}), fails_as(redis::value_to_string(nil()))},
                                   {"int", i(1), fails("Response couldn't be converted to an array of bulk strings")},
                               });
  constexpr ExpectedReplyShape bools = of(ReplyShapeKind::ArrayOfBools);
  // Integers and RESP3 booleans give the same result, so callers need not know which protocol was
  // in use.
  run_table(&bools, {
                        {"ints", arr({i(1), i(0)}), gives(arr({t(true), t(false)}))},
                        {"RESP3 booleans", arr({t(true)}), gives(arr({t(true)}))},
                        {"nil", nil(), fails("Response couldn't be converted to an array of boolean", was("Nil"))},
                    });
  constexpr ExpectedReplyShape doubles = of(ReplyShapeKind::ArrayOfDoubleOrNull);
  // Nil elements keep their place, so a result still lines up with the member that was asked for
  // at that position.
  run_table(&doubles, {
                          {"RESP2", arr({b("1.5"), nil()}), gives(arr({d(1.5), nil()}))},
                          {"RESP3", arr({d(1.5), nil()}), gives(arr({d(1.5), nil()}))},
                          {"map", map(), fails("Response couldn't be converted to an array of doubles", was("Map"))},
                      });
}

// Pairs come back as an array of two-element arrays and not as a map, so order and repeated keys
// can survive.
TEST(ConvertReply, Pairs) {
  // One text serves the odd count, the wrong first element and the reply that is no array. Just
  // the type named in the detail differs.
  constexpr std::string_view TEXT = "Response couldn't be converted to an array of key-value pairs";
  RespValue pairs = arr({arr({b("name"), b("ann")}), arr({b("city"), b("rome")})});
  // The type of the first element decides how the array is read. Text starts a flat list, so name,
  // ann, city, rome is cut into two pairs, while an array means that the pairs are already made.
  // An integer in first place fits neither and fails. An empty array has no first element and
  // stays empty.
  run_table(&ARRAY_OF_PAIRS, {
                                 {"flat", arr({b("name"), b("ann"), b("city"), b("rome")}), gives(pairs)},
                                 {"simple keys", arr({s("k"), i(1)}), gives(arr({arr({s("k"), i(1)})}))},
                                 {"already pairs", pairs, gives(pairs)},
                                 {"empty", arr(), gives(arr())},
                                 {"nil", nil(), gives(nil())},
                                 {"odd", arr({b("name"), b("ann"), b("city")}), fails(TEXT, was("Array"))},
                                 {"int first", arr({i(1), b("x")}), fails(TEXT, was("Array"))},
                                 {"map", map({{b("a"), b("b")}}), fails(TEXT, was("Map"))},
                             });
  constexpr ExpectedReplyShape scores = of(ReplyShapeKind::ArrayOfMemberScorePairs);
  // The same grouping with a double as second element: "m", "1.5" becomes the pair of "m" and 1.5.
  // In the RESP3 form the pairs are there already. A score that is not a number fails with the
  // core's error.
  run_table(&scores, {
                         {"RESP2", arr({b("m"), b("1.5")}), gives(arr({arr({b("m"), d(1.5)})}))},
                         {"RESP3", arr({arr({b("m"), d(1.5)})}), gives(arr({arr({b("m"), d(1.5)})}))},
                         {"bad score", arr({b("m"), b("x")}), fails_as(redis::value_to_double(b("x")))},
                     });
}

// Each element of the array becomes a map. The same shape also serves replies gathered from
// several nodes, and can hold another list of maps in its values.
TEST(ConvertReply, ArrayOfMaps) {
  RespValue group = map({{b("name"), b("g")}, {b("pending"), i(0)}});
  // When the reply itself is a map, it is taken as node names with one reply each, and the values
  // are converted. A bulk string passes unchanged. A nil reply fails here, although the plain Map
  // shape lets it through.
  run_table(&ARRAY_OF_MAPS_KEEP,
            {
                {"RESP2", arr({arr({b("name"), b("g"), b("pending"), i(0)})}), gives(arr({group}))},
                {"RESP3", arr({group}), gives(arr({group}))},
                {"empty", arr(), gives(arr())},
                {"bulk", b("x"), gives(b("x"))},
                {"per node", map({{b("n1:6379"), arr({arr({b("name"), b("g"), b("pending"), i(0)})})}}),
                 gives(map({{b("n1:6379"), arr({group})}}))},
                {"non-array element", arr({i(1)}), fails("Incorrect value type received")},
                {"nil", nil(), fails("Response couldn't be converted", was("Nil"))},
            });
  // FUNCTION LIST in RESP2: flags become a set, the description stays nil.
  RespValue lib2 =
      arr({arr({b("library_name"), b("lib"), b("engine"), b("LUA"), b("functions"),
                arr({arr({b("name"), b("f"), b("description"), nil(), b("flags"), arr({b("no-writes")})})})})});
  // The expected result for both protocols. The RESP2 flags array has turned into a set, and the
  // nil description is still nil, so the shape for the values must accept text, nil and arrays
  // alike.
  RespValue lib3 =
      arr({map({{b("library_name"), b("lib")},
                {b("engine"), b("LUA")},
                {b("functions"),
                 arr({map({{b("name"), b("f")}, {b("description"), nil()}, {b("flags"), set({b("no-writes")})}})})}})});
  constexpr ExpectedReplyShape function_list = with_inner(ReplyShapeKind::ArrayOfMaps, &ARRAY_OF_MAPS_STRING_OR_SET);
  // The RESP3 reply is in its final form already and must come back equal, its set of flags
  // included.
  run_table(&function_list, {{"RESP2", lib2, gives(lib3)}, {"RESP3", lib3, gives(lib3)}});
}

// Three pop replies that all begin with the key but end differently: a map from key to elements, a
// key followed by a map of scores, and a flat triple. Nil, for nothing popped, passes through in
// each of them.
TEST(ConvertReply, PopReplies) {
  constexpr ExpectedReplyShape lmpop = of(ReplyShapeKind::ArrayOfStringAndArrays);
  // Used without a detail, unlike the texts of the other two shapes below.
  constexpr std::string_view LMPOP = "Response couldn't be converted to a pair of String/String-Array return type";
  // The key and its elements move into a map with one entry: "key" with a and b gives {key: [a,
  // b]}. A second element that is no array is refused, so a single popped value must still be
  // wrapped in one.
  run_table(&lmpop,
            {
                {"popped", arr({b("key"), arr({b("a"), b("b")})}), gives(map({{b("key"), arr({b("a"), b("b")})}}))},
                {"nil", nil(), gives(nil())},
                {"key only", arr({b("key")}), fails(LMPOP)},
                {"not an array", arr({b("key"), b("a")}), fails(LMPOP)},
                {"int", i(1), fails(LMPOP)},
            });
  constexpr ExpectedReplyShape zmpop = of(ReplyShapeKind::ZMPopReturnType);
  constexpr std::string_view ZMPOP = "Response couldn't be converted to ZMPOP return type";
  RespValue popped = arr({b("z"), map({{b("m1"), d(1)}, {b("m2"), d(2.5)}})});
  // The outer array stays and its second element becomes a map of doubles, so z with the pairs m1,
  // "1" and m2, "2.5" gives z and {m1: 1, m2: 2.5}. A key without its members is an error and not
  // an empty pop.
  run_table(&zmpop,
            {
                {"RESP2", arr({b("z"), arr({arr({b("m1"), b("1")}), arr({b("m2"), b("2.5")})})}), gives(popped)},
                {"RESP3", arr({b("z"), arr({arr({b("m1"), d(1)}), arr({b("m2"), d(2.5)})})}), gives(popped)},
                {"nil", nil(), gives(nil())},
                {"key only", arr({b("z")}), fails(ZMPOP, was("Array"))},
                {"int", i(1), fails(ZMPOP, was("Int"))},
            });
  constexpr ExpectedReplyShape bzpop = of(ReplyShapeKind::KeyWithMemberAndScore);
  constexpr std::string_view BZPOP = "Response couldn't be converted to an array containing a key, member, and score";
  // The array must have three elements, and its last one must be text or a double. The integer 2
  // is refused as a wrong shape, whereas the text "x" has the right type and fails later, in the
  // number conversion, with the core's error.
  run_table(&bzpop, {
                        {"RESP2", arr({b("key"), b("member"), b("2")}), gives(arr({b("key"), b("member"), d(2)}))},
                        {"RESP3", arr({b("key"), b("member"), d(2)}), gives(arr({b("key"), b("member"), d(2)}))},
                        {"nil", nil(), gives(nil())},
                        {"two elements", arr({b("key"), b("member")}), fails(BZPOP, was("Array"))},
                        {"int score", arr({b("key"), b("member"), i(2)}), fails(BZPOP, was("Array"))},
                        {"bad score", arr({b("key"), b("member"), b("x")}), fails_as(redis::value_to_double(b("x")))},
                        {"int", i(1), fails(BZPOP, was("Int"))},
                    });
}

// One element per member asked for: either two coordinates, which become doubles, or nil for a
// member without a position. The nil keeps its place so that results still match the members. The
// failures tell apart a wrong count, a wrong element and a wrong reply.
TEST(ConvertReply, GeoPositions) {
  constexpr ExpectedReplyShape geopos = of(ReplyShapeKind::ArrayOfArraysOfDoubleOrNull);
  run_table(
      &geopos,
      {
          {"ints and nil", arr({arr({i(1), i(2)}), nil()}), gives(arr({arr({d(1), d(2)}), nil()}))},
          {"RESP2 texts", arr({arr({b("1.5"), b("2.5")})}), gives(arr({arr({d(1.5), d(2.5)})}))},
          {"one coordinate", arr({arr({i(1)})}), fails("Inner Array must contain exactly two elements")},
          {"int element", arr({i(1)}),
           fails("Response couldn't be converted to an array of array of double or null. Inner value of Array "
                 "must be Array or Null",
                 was("Int"))},
          {"int", i(1), fails("Response couldn't be converted to an array of array of double or null", was("Int"))},
      });
}

// Covers commands that may be answered by one node or by many. The inner shape is applied to the
// whole reply in the first case and to each map value in the second, with the node names left as
// keys.
TEST(ConvertReply, SingleOrMultiNode) {
  // A map is ambiguous here, so the check looks at its first value. In {n1: [k, v]} that is an
  // array, which means a reply per node. In {k: v} it is a bulk string, so the map is one node's
  // own reply. An empty map has no first value and stays empty.
  run_table(&CHECKED_CONFIG, {
                                 {"one node RESP2", arr({b("k"), b("v")}), gives(map({{b("k"), b("v")}}))},
                                 {"all nodes", map({{b("n1"), arr({b("k"), b("v")})}}),
                                  gives(map({{b("n1"), map({{b("k"), b("v")}})}}))},
                                 {"one node RESP3", map({{b("k"), b("v")}}), gives(map({{b("k"), b("v")}}))},
                                 {"empty map", map(), gives(map())},
                                 {"inner failure", i(1), fails("Response couldn't be converted to map", was("Int"))},
                             });
  // With no check function set, a map is taken as one reply per node. That works because a single
  // node answers LOLWUT with text, which cannot be confused with a map.
  run_table(&LOLWUT_NODES, {
                               {"one node", verb("art"), gives(b("art"))},
                               {"all nodes", map({{b("n1"), verb("a")}, {b("n2"), b("b")}}),
                                gives(map({{b("n1"), b("a")}, {b("n2"), b("b")}}))},
                           });
}

// Coloured cells drawn with terminal sequences are replaced by single characters that show without
// colour support. Text without such cells passes, and verbatim input comes back as a bulk string.
TEST(ConvertReply, Lolwut) {
  constexpr std::string_view TEXT = "LOLWUT response couldn't be converted to a user-friendly format";
  // A cell is a colour sequence, one space and a reset. The cells here carry four different colour
  // pairs, with "|" and a line break between them to show that other characters stay where they
  // are. The last cell repeats the first colour, so replacement must go on past the first match.
  std::string coloured = ESC + "[0;97;107m " + ESC + "[0m" + ESC + "[0;37;47m " + ESC + "[0m|" + ESC + "[0;90;100m " +
                         ESC + "[0m" + ESC + "[0;30;40m " + ESC + "[0m\n" + ESC + "[0;97;107m " + ESC + "[0m";
  // A cell with a colour pair outside the four above. It must come through with its sequences
  // intact.
  std::string unknown = ESC + "[0;31;41m " + ESC + "[0m";
  // The four colour pairs turn, in order, into U+2591, U+2592, U+2593 and a plain space. substr(0,
  // 16) cuts out the first cell: 1 escape character, 10 for the colour, 1 space, 1 escape
  // character and 3 for the reset. Changing the start of coloured means changing that length too.
  run_table(&LOLWUT, {
                         {"plain text", b("art\n"), gives(b("art\n"))},
                         {"verbatim", verb("art"), gives(b("art"))},
                         {"colours", b(coloured), gives(b("\u2591\u2592|\u2593 \n\u2591"))},
                         {"unknown colour kept", verb(unknown + coloured.substr(0, 16)), gives(b(unknown + "\u2591"))},
                         {"not UTF-8", b("\xff"), fails(TEXT, was("BulkString"))},
                         {"int", i(1), fails(TEXT, was("Int"))},
                     });
}

// The search replies differ in what happens to the leading count: FT.AGGREGATE drops it and
// FT.SEARCH keeps it. FT.PROFILE wraps either of them, and FT.INFO converts just certain nested
// parts.
TEST(ConvertReply, SearchModule) {
  constexpr std::string_view AGGREGATE = "Response couldn't be converted for FT.AGGREGATE";
  // The first element is dropped and the rows after it become maps, so 2 with two rows gives two
  // maps and a lone 0 gives an empty array. An array without a count is an error. A bad row is
  // reported through the `fields` detail, a bad reply through the response detail.
  run_table(&FT_AGGREGATE, {
                               {"rows", arr({i(2), arr({b("a"), i(1)}), arr({b("b"), i(2)})}),
                                gives(arr({map({{b("a"), i(1)}}), map({{b("b"), i(2)}})}))},
                               {"count only", arr({i(0)}), gives(arr())},
                               {"bulk row", arr({i(1), b("x")}), fails(AGGREGATE, fields_was("BulkString"))},
                               {"no count", arr(), fails(AGGREGATE, was("Array"))},
                               {"map", map(), fails(AGGREGATE, was("Map"))},
                           });
  constexpr std::string_view SEARCH = "Response couldn't be converted for FT.SEARCH";
  // Documents follow the count as name and field list in turn. The converted form gathers them in
  // one map after the count: 1, doc1, [title, hello] becomes 1, {doc1: {title: hello}}. Both
  // values are used again in the FT.PROFILE table.
  RespValue search2 = arr({i(1), b("doc1"), arr({b("title"), b("hello")})});
  RespValue search = arr({i(1), map({{b("doc1"), map({{b("title"), b("hello")}})}})});
  // A count alone gets no empty map behind it. Field names and values end as bulk strings, so the
  // integer 5 becomes "5". The count is not part of the name and field pairs: in the odd row just
  // doc1 remains after it, which cannot make a pair.
  run_table(&FT_SEARCH, {
                            {"count only", arr({i(0)}), gives(arr({i(0)}))},
                            {"documents", search2, gives(search)},
                            {"simple field names", arr({i(1), s("doc1"), arr({s("title"), i(5)})}),
                             gives(arr({i(1), map({{b("doc1"), map({{b("title"), b("5")}})}})}))},
                            {"no count", arr(), fails(SEARCH, was("Array"))},
                            {"odd", arr({i(1), b("doc1")}),
                             fails("Response has odd number of items, and cannot be entered into a map")},
                            {"int", i(1), fails(SEARCH, was("Int"))},
                        });
  constexpr std::string_view PROFILE = "Response couldn't be converted for FT.PROFILE";
  // The inner shape says how to read the first element, the result of the profiled query. The
  // reply itself does not name the query type, so it has to come from the command.
  constexpr ExpectedReplyShape profile_search = with_inner(ReplyShapeKind::FTProfileReturnType, &FT_SEARCH);
  constexpr ExpectedReplyShape profile_aggregate = with_inner(ReplyShapeKind::FTProfileReturnType, &FT_AGGREGATE);
  // The reply must be exactly two elements: the query result, then the timings, whose names become
  // simple strings and whose values become doubles. When the result part is wrong, the error is
  // the one of FT.SEARCH and not of FT.PROFILE, so it points at the part that failed.
  run_table(&profile_search,
            {
                {"search", arr({search2, arr({b("Total profile time"), b("0.5")})}),
                 gives(arr({search, map({{s("Total profile time"), d(0.5)}})}))},
                {"three elements", arr({arr({i(0)}), arr(), arr()}), fails(PROFILE, was("Array"))},
                {"inner failure", arr({i(1), arr()}), fails(SEARCH, was("Int"))},
                {"bad number", arr({arr({i(0)}), arr({b("t"), b("x")})}), fails_as(redis::value_to_double(b("x")))},
                {"int", i(1), fails(PROFILE, was("Int"))},
            });
  // The aggregate inner shape drops the count here as well, and an empty list of timings becomes
  // an empty map.
  run_table(&profile_aggregate, {{"aggregate", arr({arr({i(1), arr({b("a"), i(1)})}), arr()}),
                                  gives(arr({arr({map({{b("a"), i(1)}})}), map()}))}});

  constexpr std::string_view INFO = "Response couldn't be converted for FT.INFO";
  constexpr ExpectedReplyShape info = of(ReplyShapeKind::FTInfoReturnType);
  // The RESP2 form of one index field. vector_params is a simple string on purpose while the other
  // names are bulk strings, because the string type decides whether its value is converted.
  RespValue field2 = arr({b("identifier"), b("a"), b("type"), b("VECTOR"), s("vector_params"), arr({b("dim"), i(4)})});
  RespValue field =
      map({{b("identifier"), b("a")}, {b("type"), b("VECTOR")}, {s("vector_params"), map({{b("dim"), i(4)}})}});
  // The outer list becomes a map in any case, but the value of fields is converted only under a
  // simple string key. Under a bulk key the inner arrays stay as they came. vector_params follows
  // the same rule one level down. A reply that is already a map is refused by this shape.
  run_table(&info,
            {
                {"bulk fields key", arr({b("index_name"), b("idx"), b("fields"), arr({field2})}),
                 gives(map({{b("index_name"), b("idx")}, {b("fields"), arr({field2})}}))},
                {"simple fields key", arr({b("index_name"), b("idx"), s("fields"), arr({field2})}),
                 gives(map({{b("index_name"), b("idx")}, {s("fields"), arr({field})}}))},
                {"bulk vector_params key", arr({s("fields"), arr({arr({b("vector_params"), arr({b("dim"), i(4)})})})}),
                 gives(map({{s("fields"), arr({map({{b("vector_params"), arr({b("dim"), i(4)})}})})}}))},
                {"fields not an array", arr({s("fields"), i(1)}), fails(INFO, fields_was("Int"))},
                {"RESP3 map", map(), fails(INFO, was("Map"))},
            });
}

// The reply has a fixed layout: running_script with its value, then engines with its value. Both
// protocols must give nested maps down to the counts of each engine.
TEST(ConvertReply, FunctionStats) {
  constexpr std::string_view TEXT = "Response couldn't be converted";
  RespValue stats =
      map({{b("running_script"), nil()}, {b("engines"), map({{b("LUA"), map({{b("libraries_count"), i(1)}})}})}});
  // No script running is nil and stays nil, while a running one becomes a map. An array of three
  // elements, or a script value of another type, fails with the general text. A nil in place of
  // the engines fails with a different one, since by then the outer layout has been accepted.
  run_table(
      &FUNCTION_STATS,
      {
          {"RESP2", arr({b("running_script"), nil(), b("engines"), arr({b("LUA"), arr({b("libraries_count"), i(1)})})}),
           gives(stats)},
          {"RESP3", stats, gives(stats)},
          {"running script", arr({b("running_script"), arr({b("name"), b("f")}), b("engines"), arr()}),
           gives(map({{b("running_script"), map({{b("name"), b("f")}})}, {b("engines"), map()}}))},
          {"three elements", arr({b("running_script"), nil(), b("engines")}), fails(TEXT)},
          {"running script int", arr({b("running_script"), i(1), b("engines"), arr()}), fails(TEXT)},
          {"engines not an array", arr({b("running_script"), nil(), b("engines"), nil()}),
           fails("Incorrect value type received")},
          {"nil", nil(), fails(TEXT)},
      });
}

// Each match becomes its member name and one array of the requested extras. Which options were
// given is not passed in, so the type of each extra has to tell what it is.
TEST(ConvertReply, GeoSearch) {
  constexpr ExpectedReplyShape geo = of(ReplyShapeKind::GeoSearchReturnType);
  // The three texts name the level that was wrong: the reply, a match, or an empty match. They are
  // compared character by character, so spelling and the closing full stop belong to the expected
  // value.
  constexpr std::string_view OUTER =
      "Response couldn't be converted to GeoSeatch return type, Expected an array as the outer elemen.";
  constexpr std::string_view INNER =
      "Response couldn't be converted to GeoSeatch return type, Expected an array as an inner element";
  constexpr std::string_view EMPTY =
      "Response couldn't be converted to GeoSeatch return type, Inner Array must contain at least one element";
  // In the first row the text "0.5" is a distance and becomes a double, the integer 123 stays, and
  // the array holds coordinates and becomes two doubles: m1, [0.5, 123, [1.5, 2.5]]. A match with
  // just a member gets an empty array of extras, so results have the same two places whatever was
  // asked for.
  run_table(&geo, {
                      {"all options", arr({arr({b("m1"), b("0.5"), i(123), arr({b("1.5"), b("2.5")})})}),
                       gives(arr({arr({b("m1"), arr({d(0.5), i(123), arr({d(1.5), d(2.5)})})})}))},
                      {"RESP3 coordinates", arr({arr({b("m1"), arr({d(1.5), d(2.5)})})}),
                       gives(arr({arr({b("m1"), arr({arr({d(1.5), d(2.5)})})})}))},
                      {"member only", arr({arr({b("m1")})}), gives(arr({arr({b("m1"), arr()})}))},
                      {"empty match", arr({arr()}), fails(EMPTY)},
                      {"bulk match", arr({b("m1")}), fails(INNER)},
                      {"one coordinate", arr({arr({b("m1"), arr({b("1")})})}),
                       fails("Inner Array must contain exactly two elements, longitude and latitude")},
                      {"bad distance", arr({arr({b("m1"), b("far")})}), fails_as(redis::value_to_double(b("far")))},
                      {"int", i(1), fails(OUTER)},
                  });
}

// Only the second element, the claimed entries, is converted. The cursor before it and the list
// after it are passed on as they are.
TEST(ConvertReply, XAutoClaim) {
  constexpr ExpectedReplyShape claim = of(ReplyShapeKind::XAutoClaimReturnType);
  constexpr std::string_view TEXT = "Response couldn't be converted to an XAUTOCLAIM response";
  // Entries in the form the server sends, and below them the form that XRANGE replies get too:
  // identifier to an array of field and value pairs.
  RespValue entries = arr({arr({b("1-0"), arr({b("f"), b("v")})})});
  RespValue claimed = map({{b("1-0"), arr({arr({b("f"), b("v")})})}});
  // Two or three elements are accepted, because the last list may be absent, and the result has as
  // many elements as the reply. One or four elements fail with this shape's own text. When the
  // entries are of a wrong type, the error comes from the map conversion instead.
  run_table(&claim,
            {
                {"three elements", arr({b("0-0"), entries, arr()}), gives(arr({b("0-0"), claimed, arr()}))},
                {"two elements", arr({b("0-0"), entries}), gives(arr({b("0-0"), claimed}))},
                {"cursor only", arr({b("0-0")}), fails(TEXT, was("Array"))},
                {"four elements", arr({b("0-0"), arr(), arr(), arr()}), fails(TEXT, was("Array"))},
                {"bad entries", arr({b("0-0"), i(1)}), fails("Response couldn't be converted to map", was("Int"))},
                {"nil", nil(), fails(TEXT, was("Nil"))},
            });
}

// The flat reply becomes a map, and so do the groups in it and the consumers in each group. The
// conversion has to find the keys "groups" and "consumers" by position, since the same words can
// occur as values.
TEST(ConvertReply, XInfoStreamFull) {
  constexpr ExpectedReplyShape full = of(ReplyShapeKind::XInfoStreamFullReturnType);
  // In this list "consumers" stands at index 1 as the group's name and at index 4 as the key. Keys
  // sit at even indexes, so a search that took the first match would read pel-count as the list of
  // consumers.
  auto group = [](RespValue consumers) {
    // A group named like the key it holds must not be mistaken for that key.
    return arr({b("name"), b("consumers"), b("pel-count"), i(0), b("consumers"), std::move(consumers)});
  };
  // The RESP2 form of one consumer, with the map it must become on the next line. Its empty
  // pending list is kept as an array and not turned into a map.
  RespValue consumer2 = arr({b("name"), b("c1"), b("pending"), arr()});
  RespValue consumer = map({{b("name"), b("c1")}, {b("pending"), arr()}});
  RespValue entries = arr({arr({b("1-0"), arr({b("f"), b("v")})})});
  // A RESP3 map passes unchanged, even without groups. In the flat form, simple string keys come
  // out as bulk strings, and entries are left alone. Missing key, missing value and wrong type
  // have separate texts for groups and for consumers. In the odd reply the extra item moves
  // "groups" to index 3, a value place, so it is reported as not found.
  run_table(
      &full,
      {
          {"RESP3", map({{b("length"), i(1)}}), gives(map({{b("length"), i(1)}}))},
          {"no groups", arr({s("length"), i(1), s("groups"), arr()}),
           gives(map({{b("length"), i(1)}, {b("groups"), arr()}}))},
          {"groups and consumers",
           arr({b("length"), i(1), b("entries"), entries, b("groups"), arr({group(arr({consumer2}))})}),
           gives(map({{b("length"), i(1)},
                      {b("entries"), entries},
                      {b("groups"), arr({map({{b("name"), b("consumers")},
                                              {b("pel-count"), i(0)},
                                              {b("consumers"), arr({consumer})}})})}}))},
          {"no consumers yet", arr({b("groups"), arr({group(arr())})}),
           gives(map({{b("groups"),
                       arr({map({{b("name"), b("consumers")}, {b("pel-count"), i(0)}, {b("consumers"), arr()}})})}}))},
          {"groups key missing", arr({b("length"), i(1)}), fails("No groups key found")},
          {"groups only as a value", arr({b("name"), b("groups")}), fails("No groups key found")},
          {"groups value missing", arr({b("length"), i(1), b("groups")}), fails("No groups value found.")},
          {"groups not an array", arr({b("groups"), i(1)}), fails("Incorrect value type received. Wanted an Array.")},
          {"group not an array", arr({b("groups"), arr({i(1)})}),
           fails("Incorrect value type received for group value. Wanted an Array")},
          {"consumers key missing", arr({b("groups"), arr({arr({b("name"), b("g")})})}),
           fails("No consumers key found")},
          {"consumers value missing", arr({b("groups"), arr({arr({b("name"), b("g"), b("consumers")})})}),
           fails("No consumers value found.")},
          {"consumers not an array", arr({b("groups"), arr({group(i(1))})}),
           fails("Incorrect value type received for consumers. Wanted an Array.")},
          {"odd reply", arr({b("length"), i(1), b("x"), b("groups"), arr()}), fails("No groups key found")},
          {"int", i(1), fails("Response couldn't be converted to XInfoStreamFullReturnType", was("Int"))},
      });
}

}  // namespace
