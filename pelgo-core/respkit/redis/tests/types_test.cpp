/*
 * Exercises the reply values and the errors made from them: their text forms, decimal conversion,
 * equality, copying and moving, and the search for an error inside a nested reply. Small builder
 * functions make the values, and tables pair them with the expected text or verdict. values_equal
 * has a table of its own and then serves as the yardstick of the clone, lifetime and search tests,
 * so when it breaks, look at its table first.
 */
#include "types.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

namespace redis {
namespace {

// The builders from here on wrap their argument in one alternative, so that a nested value fits on
// a table line: A({I(7), B("ok")}) is an array of an integer and a bulk string.
RespValue I(int64_t i) { return RespValue::integer(i); }
RespValue D(double d) { return RespValue::dbl(d); }
RespValue B(std::string s) { return RespValue::bulk(std::move(s)); }
RespValue S(std::string s) { return RespValue::simple(std::move(s)); }
RespValue A(ValueList items) { return RespValue::array(std::move(items)); }
RespValue M(PairList pairs) { return RespValue(Map{std::move(pairs)}); }
// Without a second argument the detail is absent, which is not the same as empty: it prints as
// None and compares unequal to "".
RespValue Known(ServerErrorCode c, std::optional<std::string> d = std::nullopt) {
  return RespValue(ServerError{KnownError{c, std::move(d)}});
}
RespValue Ext(std::string code, std::optional<std::string> d = std::nullopt) {
  return RespValue(ServerError{ExtensionError{std::move(code), std::move(d)}});
}
RespValue Attr(RespValue data, PairList attrs) { return RespValue(Attribute{std::move(data), std::move(attrs)}); }
// Words are 64 bits wide with the least significant first, so {0, 1} stands for 2^64, and no words
// at all stand for zero.
RespValue Big(bool negative, std::vector<uint64_t> words) { return RespValue(BigNumber{negative, std::move(words)}); }
// The string inside the format counts for the Unknown kind alone; the other kinds ignore it both
// when printed and when compared.
RespValue Verb(VerbatimTextFormat f, std::string text) {
  return RespValue(VerbatimString{std::move(f), std::move(text)});
}
RespValue PushV(PushKind k, ValueList data) { return RespValue(Push{std::move(k), std::move(data)}); }

// Built with emplace_back because the elements of an initializer list are const and would be
// copied instead of moved.
PairList pairs(RespValue k, RespValue v) {
  PairList p;
  p.emplace_back(std::move(k), std::move(v));
  return p;
}

struct FmtCase {
  const char* name;
  RespValue value;
  std::string expected;
};

// The expected texts are exact, down to spaces and quotes, so a change to any text form has to be
// made here as well.
TEST(FmtValue, TextFormOfEveryVariant) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<FmtCase> cases;
  cases.push_back({"nil", RespValue(Nil{}), "nil"});
  cases.push_back({"int", I(-42), "int(-42)"});
  cases.push_back({"int min", I(std::numeric_limits<int64_t>::min()), "int(-9223372036854775808)"});
  cases.push_back({"bulk", B("ok"), R"(bulk-string('"ok"'))"});
  cases.push_back({"bulk empty", B(""), R"(bulk-string('""'))"});
  // The text is escaped for the inner double quotes only: the double quote and the backslash gain
  // a backslash, while the single quote stays as it is despite the outer single quotes.
  cases.push_back({"bulk quotes", B(R"(a"b\c'd)"), R"(bulk-string('"a\"b\\c'd"'))"});
  // The explicit length is needed because the text starts with a NUL, at which a plain C string
  // would end. These four controls have short escapes.
  cases.push_back({"bulk controls", B(std::string("\0\t\n\r", 4)), R"(bulk-string('"\0\t\n\r"'))"});
  cases.push_back({"bulk other controls", B("\x07\x1b\x7f"), R"(bulk-string('"\u{7}\u{1b}\u{7f}"'))"});
  // Valid UTF-8 that is printable passes through byte for byte, whether a character takes two,
  // three or four bytes.
  cases.push_back({"printable non-ascii", B("h\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80"),
                   "bulk-string('\"h\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80\"')"});
  // CC 81 is U+0301 in UTF-8. The mark is escaped although the letter before it is printed.
  cases.push_back({"combining mark", B("e\xCC\x81"), R"(bulk-string('"e\u{301}"'))"});
  // The expected text is not a raw literal because it mixes bytes given in hex with a literal
  // backslash, hence the doubled one before u{903}.
  cases.push_back({"spacing combining mark", B("\xE0\xA4\x95\xE0\xA4\x83"), "bulk-string('\"\xE0\xA4\x95\\u{903}\"')"});
  cases.push_back(
      {"format and separators", B("a\xE2\x80\x8B\xC2\xA0\xE2\x80\xA8"), R"(bulk-string('"a\u{200b}\u{a0}\u{2028}"'))"});
  // CD B8 decodes to U+0378, which is unassigned, and EE 80 80 to U+E000, which is private use;
  // neither has a printable form.
  cases.push_back({"unassigned and private use", B("\xCD\xB8\xEE\x80\x80"), R"(bulk-string('"\u{378}\u{e000}"'))"});
  // FF cannot occur in UTF-8, so the whole string is shown as decimal bytes. The length of 2 keeps
  // the trailing NUL in the value.
  cases.push_back({"binary", B(std::string("\xFF\x00", 2)), "binary-data([255, 0])"});
  // ED A0 80 would decode to the surrogate U+D800, which UTF-8 does not allow, so this counts as
  // binary and is not escaped as a character.
  cases.push_back({"binary surrogate", B("\xED\xA0\x80"), "binary-data([237, 160, 128])"});
  // C0 AF is a two-byte spelling of the slash, which has a one-byte form; such overlong forms are
  // invalid UTF-8.
  cases.push_back({"binary overlong", B("\xC0\xAF"), "binary-data([192, 175])"});
  cases.push_back({"empty array", A({}), "array([])"});
  cases.push_back({"array", A({I(7), B("ok")}), R"(array([int(7), bulk-string('"ok"')]))"});
  cases.push_back({"nested arrays", A({A({A({}), RespValue(Nil{})}), A({RespValue(Okay{})})}),
                   "array([array([array([]), nil]), array([ok])])"});
  cases.push_back({"simple", S("a"), R"(simple-string("a"))"});
  cases.push_back({"ok", RespValue(Okay{}), "ok"});
  cases.push_back({"empty map", M({}), "map([])"});
  cases.push_back({"map", M(pairs(S("a"), I(1))), R"(map([(simple-string("a"), int(1))]))"});
  {
    PairList two = pairs(S("a"), I(1));
    two.emplace_back(B("b"), A({D(0.5)}));
    cases.push_back({"map two pairs", M(std::move(two)),
                     R"(map([(simple-string("a"), int(1)), (bulk-string('"b"'), array([double(0.5)]))]))"});
  }
  // Only the data is printed; the ttl pair leaves no trace in the text.
  cases.push_back({"attribute", Attr(I(3), pairs(S("ttl"), I(10))), "attribute(int(3))"});
  // A set is stored as the list that arrived: duplicates are neither merged nor dropped.
  cases.push_back({"set", RespValue(Set{{I(1), I(1)}}), "set([int(1), int(1)])"});
  cases.push_back({"double 1", D(1.0), "double(1.0)"});
  // From 1e16 upwards the exponent form is used. Just below it, 9999999999999998 is still written
  // out in full and with .0 at the end.
  cases.push_back({"double 1e16", D(1e16), "double(1e16)"});
  cases.push_back({"double below 1e16", D(1e15), "double(1000000000000000.0)"});
  cases.push_back({"double 9999999999999998", D(9999999999999998.0), "double(9999999999999998.0)"});
  cases.push_back({"double 1.5e17", D(1.5e17), "double(1.5e17)"});
  // The lower border of the plain form: 0.0001 is written out, while 0.00001 turns into 1e-5.
  cases.push_back({"double 1e-4", D(0.0001), "double(0.0001)"});
  cases.push_back({"double 1e-5", D(0.00001), "double(1e-5)"});
  cases.push_back({"double 1.5e-7", D(1.5e-7), "double(1.5e-7)"});
  cases.push_back({"double 0.1", D(0.1), "double(0.1)"});
  cases.push_back({"double 100", D(100.0), "double(100.0)"});
  cases.push_back({"double -2.5", D(-2.5), "double(-2.5)"});
  cases.push_back({"double shortest", D(123456.789), "double(123456.789)"});
  cases.push_back({"double zero", D(0.0), "double(0.0)"});
  // The sign of a zero survives in the text, although values_equal treats both zeros as equal.
  cases.push_back({"double -0", D(-0.0), "double(-0.0)"});
  cases.push_back({"double NaN", D(nan), "double(NaN)"});
  cases.push_back({"double inf", D(inf), "double(inf)"});
  cases.push_back({"double -inf", D(-inf), "double(-inf)"});
  cases.push_back({"double max", D(std::numeric_limits<double>::max()), "double(1.7976931348623157e308)"});
  // The smallest subnormal. One digit is enough to identify it, so no longer expansion is printed.
  cases.push_back({"double min subnormal", D(5e-324), "double(5e-324)"});
  cases.push_back({"boolean", RespValue::boolean(true), "boolean(true)"});
  cases.push_back({"boolean false", RespValue::boolean(false), "boolean(false)"});
  cases.push_back({"verbatim text", Verb({VerbatimFormatKind::Text, ""}, "hi"), R"(verbatim-string(Text,"hi"))"});
  cases.push_back(
      {"verbatim markdown", Verb({VerbatimFormatKind::Markdown, ""}, "a\nb"), R"(verbatim-string(Markdown,"a\nb"))"});
  cases.push_back({"verbatim unknown", Verb({VerbatimFormatKind::Unknown, "xyz"}, "hi"),
                   R"(verbatim-string(Unknown("xyz"),"hi"))"});
  cases.push_back({"big zero", Big(false, {}), "big-number(0)"});
  cases.push_back({"big negative", Big(true, {12345}), "big-number(-12345)"});
  // The lowest word is 0 and the next is 1, so the value is 2^64.
  cases.push_back({"big two words", Big(false, {0, 1}), "big-number(18446744073709551616)"});
  cases.push_back({"push", PushV({PushKindTag::Message, ""}, {B("ch"), B("hi")}),
                   R"(push(Message, [bulk-string('"ch"'), bulk-string('"hi"')]))"});
  cases.push_back({"push other", PushV({PushKindTag::Other, "weird"}, {}), R"(push(Other("weird"), []))"});
  cases.push_back({"push disconnection", PushV({PushKindTag::Disconnection, ""}, {}), "push(Disconnection, [])"});
  cases.push_back({"known error", Known(ServerErrorCode::Ask), "server-error(KnownError { kind: Ask, detail: None })"});
  cases.push_back({"known error detail", Known(ServerErrorCode::ResponseError, "bad \"x\""),
                   R"(server-error(KnownError { kind: ResponseError, detail: Some("bad \"x\"") }))"});
  cases.push_back(
      {"extension error", Ext("X", "y"), R"(server-error(ExtensionError { code: "X", detail: Some("y") }))"});
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_value(c.value), c.expected) << c.name;
  }
}

TEST(FmtValue, EnumerationsAndPushInfo) {
  std::string s;
  fmt_push_info(s, PushInfo{{PushKindTag::SSubscribe, ""}, {B("ch"), I(1)}});
  EXPECT_EQ(s, R"(PushInfo { kind: SSubscribe, data: [bulk-string('"ch"'), int(1)] })");
  EXPECT_EQ(protocol_name(RespProtocol::RESP2), "RESP2");
  EXPECT_EQ(protocol_name(RespProtocol::RESP3), "RESP3");
  EXPECT_EQ(subscription_kind_name(SubscriptionKind::Exact), "Exact");
  EXPECT_EQ(subscription_kind_name(SubscriptionKind::Pattern), "Pattern");
  EXPECT_EQ(subscription_kind_name(SubscriptionKind::Sharded), "Sharded");
  std::string names;
  // Casts 0 to 11 to the tag, so the expected string also pins the numeric order of the kinds. The
  // name "n" is given to all of them and must show up for Other alone.
  for (int k = 0; k < 12; ++k) {
    // The text is added to what names already holds, which is how the list builds up over the
    // loop.
    fmt_push_kind(names, PushKind{static_cast<PushKindTag>(k), "n"});
    names.push_back(' ');
  }
  EXPECT_EQ(names,
            "Disconnection Other(\"n\") Invalidate Message PMessage SMessage Unsubscribe PUnsubscribe SUnsubscribe "
            "Subscribe PSubscribe SSubscribe ");
}

// Unlike the form used inside double(...), this one writes 3 and not 3.0, and spells out 1e16 and
// 1e-7 in full. NaN and the infinities read the same in both.
TEST(FmtDouble, PlainFormHasNoExponentAndNoFractionWhenIntegral) {
  const struct {
    double d;
    const char* expected;
  } cases[] = {
      {3.0, "3"},
      {0.5, "0.5"},
      {1e16, "10000000000000000"},
      {-0.0, "-0"},
      {1e-7, "0.0000001"},
      {-1.25e-3, "-0.00125"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {1.5e20, "150000000000000000000"},
  };
  for (const auto& c : cases) {
    std::string s;
    fmt_double_plain(s, c.d);
    EXPECT_EQ(s, c.expected);
  }
}

TEST(FmtDouble, ShortestDigitsReadBackToTheSameValue) {
  // The starting value is fixed, so the same 20000 bit patterns are tried on each run and a
  // failure can be repeated. It must not be zero, since the shifts and xors below would then stay
  // at zero.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double d;
    // Takes the 64 random bits as a double, which spreads the samples over the whole range of
    // exponents and both signs. memcpy does this without breaking the aliasing rules.
    std::memcpy(&d, &state, sizeof d);
    // A NaN would not compare equal even to itself, so non-finite patterns are left out of the
    // round trip.
    if (!std::isfinite(d)) continue;
    std::string plain;
    fmt_double_plain(plain, d);
    // The comparison is exact, not within a tolerance: the digits must be enough for strtod to
    // find the very same double.
    EXPECT_EQ(std::strtod(plain.c_str(), nullptr), d) << plain;
    std::string form;
    fmt_double(form, d);
    EXPECT_EQ(std::strtod(form.c_str(), nullptr), d) << form;
  }
}

TEST(BigNumber, DecimalRoundTrip) {
  // The values sit around the borders of 64-bit words: 2^64 - 1 is the largest that fits one word
  // and 2^64 the smallest that needs two. The long negative one is -(2^128 + 1), whose middle word
  // is zero and must not be lost.
  const char* texts[] = {"0",
                         "1",
                         "-1",
                         "18446744073709551615",
                         "18446744073709551616",
                         "-340282366920938463463374607431768211457",
                         "123456789012345678901234567890123456789012"};
  for (const char* t : texts) {
    BigNumber n;
    ASSERT_TRUE(big_number_from_decimal(t, n)) << t;
    EXPECT_EQ(big_number_to_decimal(n), t);
  }
  BigNumber n;
  // A plus sign and leading zeros are accepted but not kept, so the round trip holds for canonical
  // text only.
  ASSERT_TRUE(big_number_from_decimal("+0005", n));
  EXPECT_EQ(big_number_to_decimal(n), "5");
  // Zero has one parsed form, with no words and no sign. n still holds 5 from the call before, so
  // this also shows that the old words are cleared.
  ASSERT_TRUE(big_number_from_decimal("-0", n));
  EXPECT_FALSE(n.negative);
  EXPECT_TRUE(n.magnitude.empty());
  ASSERT_TRUE(big_number_from_decimal("18446744073709551616", n));
  EXPECT_EQ(n.magnitude, (std::vector<uint64_t>{0, 1}));
  // What passes is at most one sign followed by at least one decimal digit; spaces, separators and
  // hex prefixes are refused, not skipped.
  for (const char* bad : {"", "-", "+-5", "1_000", " 5", "5 ", "0x10"}) {
    EXPECT_FALSE(big_number_from_decimal(bad, n)) << bad;
  }
}

TEST(ValuesEqual, StructuralRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  PairList ab = pairs(S("a"), I(1));
  ab.emplace_back(S("b"), I(2));
  PairList ba = pairs(S("b"), I(2));
  ba.emplace_back(S("a"), I(1));
  // Values of different alternatives are unequal even when they look alike, such as 1 and 1.0.
  // Arrays, sets and maps compare item by item in order, so the same pairs in another order
  // differ. Zero is an exception for big numbers: {} and {0} are equal whatever the sign.
  const struct {
    const char* name;
    RespValue a;
    RespValue b;
    bool equal;
  } cases[] = {
      {"nil", RespValue(Nil{}), RespValue(Nil{}), true},
      {"ok", RespValue(Okay{}), RespValue(Okay{}), true},
      {"nil vs ok", RespValue(Nil{}), RespValue(Okay{}), false},
      {"int vs double", I(1), D(1.0), false},
      {"bulk vs simple", B("a"), S("a"), false},
      {"bulk", B(std::string("a\0b", 3)), B(std::string("a\0b", 3)), true},
      {"bulk differs after nul", B(std::string("a\0b", 3)), B(std::string("a\0c", 3)), false},
      {"array order", A({I(1), I(2)}), A({I(2), I(1)}), false},
      {"array length", A({I(1)}), A({I(1), I(1)}), false},
      {"set in order", RespValue(Set{{I(1), I(2)}}), RespValue(Set{{I(2), I(1)}}), false},
      {"map same", M(ab), M(ab), true},
      {"map order", M(ab), M(ba), false},
      {"attribute pairs", Attr(I(1), pairs(S("x"), I(1))), Attr(I(1), pairs(S("x"), I(2))), false},
      {"attribute same", Attr(I(1), pairs(S("x"), I(1))), Attr(I(1), pairs(S("x"), I(1))), true},
      {"nan", D(nan), D(nan), false},
      {"zero signs", D(0.0), D(-0.0), true},
      {"verbatim unknown text", Verb({VerbatimFormatKind::Unknown, "a"}, "t"),
       Verb({VerbatimFormatKind::Unknown, "b"}, "t"), false},
      {"verbatim format", Verb({VerbatimFormatKind::Text, ""}, "t"), Verb({VerbatimFormatKind::Markdown, ""}, "t"),
       false},
      {"verbatim ignores stale unknown text", Verb({VerbatimFormatKind::Text, "a"}, "t"),
       Verb({VerbatimFormatKind::Text, ""}, "t"), true},
      {"big sign", Big(true, {5}), Big(false, {5}), false},
      {"big zero sign", Big(true, {}), Big(false, {0}), true},
      {"big magnitude", Big(false, {5}), Big(false, {5, 1}), false},
      {"push other names", PushV({PushKindTag::Other, "a"}, {}), PushV({PushKindTag::Other, "b"}, {}), false},
      {"push kinds", PushV({PushKindTag::Message, ""}, {I(1)}), PushV({PushKindTag::PMessage, ""}, {I(1)}), false},
      {"push same", PushV({PushKindTag::Message, ""}, {I(1)}), PushV({PushKindTag::Message, ""}, {I(1)}), true},
      {"known detail", Known(ServerErrorCode::Moved, "1 a:1"), Known(ServerErrorCode::Moved, "1 a:1"), true},
      {"known detail absent vs empty", Known(ServerErrorCode::Moved), Known(ServerErrorCode::Moved, ""), false},
      {"known vs extension", Known(ServerErrorCode::ResponseError), Ext("ERR"), false},
      {"extension code", Ext("A", "x"), Ext("B", "x"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(values_equal(c.a, c.b), c.equal) << c.name;
    // Compared the other way round too, since an answer that depends on the order of the arguments
    // would be wrong for equality.
    EXPECT_EQ(values_equal(c.b, c.a), c.equal) << c.name;
  }
  EXPECT_TRUE(value_slices_equal(ab, ab));
  EXPECT_FALSE(value_slices_equal(ab, ba));
}

TEST(CloneValue, IsDeepAndEqual) {
  RespValue original = A({Attr(M(pairs(B("k"), A({I(1)}))), pairs(S("a"), B("b"))),
                          PushV({PushKindTag::Other, "x"}, {Big(true, {1, 2})}), Known(ServerErrorCode::Ask, "d")});
  RespValue copy = clone_value(original);
  EXPECT_TRUE(values_equal(original, copy));
  // Change the copy deep inside; the original must not see it.
  auto& attr = std::get<Attribute>(std::get<Array>(copy.v).items[0].v);
  // The path leads from the first array item, an attribute, through its data, a map, to the array
  // under k, whose 1 becomes 2. A clone that shared any of these levels would change the original
  // as well.
  std::get<Array>(std::get<Map>(attr.data->v).pairs[0].second.v).items[0] = I(2);
  EXPECT_FALSE(values_equal(original, copy));
  // A second check that does not rely on values_equal: the original's text must not contain the
  // new number.
  EXPECT_EQ(fmt_value(original).find("int(2)"), std::string::npos);
}

// One value of every alternative, in tag order; a nested one holds strings that live on the heap.
std::vector<RespValue> one_of_each() {
  // At 100 characters the text is too long for the small-string buffer of the usual standard
  // libraries, so a missed or repeated release of it can be noticed by a memory checker.
  const std::string long_text(100, 'x');
  // The order has to follow the alternatives of the variant, because the lifetime test expects the
  // value at position i to have index i.
  std::vector<RespValue> v;
  v.push_back(RespValue(Nil{}));
  v.push_back(I(-7));
  v.push_back(B(long_text));
  v.push_back(A({B(long_text), I(1)}));
  v.push_back(S(long_text));
  v.push_back(RespValue(Okay{}));
  v.push_back(M(pairs(S(long_text), B(long_text))));
  v.push_back(Attr(B(long_text), pairs(S("a"), I(2))));
  v.push_back(RespValue(Set{{B(long_text)}}));
  v.push_back(D(0.5));
  v.push_back(RespValue::boolean(true));
  v.push_back(Verb({VerbatimFormatKind::Unknown, "abc"}, long_text));
  v.push_back(Big(true, {1, 2}));
  v.push_back(PushV({PushKindTag::Other, long_text}, {B(long_text)}));
  v.push_back(Ext(long_text, long_text));
  return v;
}

TEST(RespValueLifetime, MovesCopiesAndReplacementsOfEveryAlternative) {
  // When a move constructor may throw and a copy is possible, std::vector copies its elements as
  // it grows, which here would mean deep copies of whole replies.
  static_assert(std::is_nothrow_move_constructible_v<RespValue>, "vectors of values must move when they grow");
  const std::vector<RespValue> values = one_of_each();
  // Fails when an alternative is added to the variant without a sample in one_of_each.
  ASSERT_EQ(values.size(), std::variant_size_v<RespValue::Variant>);
  for (size_t i = 0; i < values.size(); ++i) {
    const RespValue& a = values[i];
    ASSERT_EQ(a.v.index(), i);
    RespValue copy(a);
    EXPECT_TRUE(values_equal(copy, a)) << i;
    RespValue moved(std::move(copy));
    EXPECT_TRUE(values_equal(moved, a)) << i;
    // Goes through every ordered pair of alternatives, equal ones included: with 15 samples that
    // is 225 replacements, each of which has to destroy the old content and build the new one.
    for (size_t j = 0; j < values.size(); ++j) {
      const RespValue& b = values[j];
      RespValue assigned = clone_value(a);
      // Assignment over a live value, as opposed to construction: what a held must be given up and
      // b's content taken over, even when the alternative changes.
      assigned = clone_value(b);
      EXPECT_TRUE(values_equal(assigned, b)) << i << " <- " << j;
      // Replaced by b's alternative, once moved in and once copied in.
      RespValue by_move = clone_value(a);
      RespValue by_copy = clone_value(a);
      RespValue source = clone_value(b);
      std::visit(
          [&](auto& alt) {
            using T = std::decay_t<decltype(alt)>;
            // The copy has to come first, because the move after it leaves alt without its
            // content. as_const makes the argument const, so it cannot be moved from by accident.
            by_copy.emplace<T>(std::as_const(alt));
            by_move.emplace<T>(std::move(alt));
          },
          source.v);
      EXPECT_TRUE(values_equal(by_move, b)) << i << " <- " << j;
      EXPECT_TRUE(values_equal(by_copy, b)) << i << " <- " << j;
    }
  }
  // Values grown into a vector keep their contents.
  std::vector<RespValue> grown;
  // No capacity is reserved, so the vector reallocates several times and the values already in it
  // are relocated.
  for (int round = 0; round < 3; ++round)
    for (const auto& v : values) grown.push_back(clone_value(v));
  // The samples were added round after round, so with 15 of them grown[17] must equal values[2].
  for (size_t k = 0; k < grown.size(); ++k) EXPECT_TRUE(values_equal(grown[k], values[k % values.size()])) << k;
}

// ---- errors ----

TEST(FmtError, EveryForm) {
  // The dash depends on the detail: without one it sticks to the description, as in "terminated-
  // IoError", and with one it has a space on both sides and the detail follows a colon. An
  // extension error shows its code in place of the kind, and an I/O error shows only its message.
  const struct {
    const char* name;
    RespError e;
    std::string expected;
  } cases[] = {
      {"described",
       RespError::described(RespErrorKind::IoError, "Multiplexed connection driver unexpectedly terminated"),
       "Multiplexed connection driver unexpectedly terminated- IoError"},
      {"with detail",
       RespError::with_detail(RespErrorKind::FatalSendError, "Failed to send the request to the server",
                              "channel closed"),
       "Failed to send the request to the server - FatalSendError: channel closed"},
      {"extension", RespError::extension("WRONGTYPE", "Operation against a key"), "WRONGTYPE: Operation against a key"},
      {"io", RespError::io(std::make_error_code(std::errc::connection_refused)),
       std::make_error_code(std::errc::connection_refused).message()},
      {"io own message", RespError::io(std::make_error_code(std::errc::timed_out), "deadline passed"),
       "deadline passed"},
      {"server ERR",
       server_error_into_error(ServerError{KnownError{ServerErrorCode::ResponseError, "unknown command"}}),
       "An error was signalled by the server: - ResponseError: unknown command"},
      {"server READONLY", server_error_into_error(ServerError{KnownError{ServerErrorCode::ReadOnly, std::nullopt}}),
       "An error was signalled by the server:- ReadOnly"},
      {"server extension", server_error_into_error(ServerError{ExtensionError{"X", std::nullopt}}),
       "X: Unknown extension error encountered"},
      {"server extension detail", server_error_into_error(ServerError{ExtensionError{"NOPERM", "no"}}), "NOPERM: no"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_error(c.e), c.expected) << c.name;
}

TEST(ServerErrorIntoError, KindTableAndForms) {
  // Indexed by the numeric value of the server's code, so the order of this table must follow that
  // enumeration.
  const RespErrorKind kinds[SERVER_ERROR_CODE_COUNT] = {
      RespErrorKind::ResponseError, RespErrorKind::ExecAbortError, RespErrorKind::BusyLoadingError,
      RespErrorKind::NoScriptError, RespErrorKind::Moved,          RespErrorKind::Ask,
      RespErrorKind::TryAgain,      RespErrorKind::ClusterDown,    RespErrorKind::CrossSlot,
      RespErrorKind::MasterDown,    RespErrorKind::ReadOnly,       RespErrorKind::NotBusy,
  };
  for (int c = 0; c < SERVER_ERROR_CODE_COUNT; ++c) {
    const auto code = static_cast<ServerErrorCode>(c);
    EXPECT_EQ(server_error_code_kind(code), kinds[c]);
    // Both enumerations use the same names, so a code and the kind it maps to must print alike.
    EXPECT_EQ(error_kind_name(kinds[c]), server_error_code_name(code));
    RespError e = server_error_into_error(ServerError{KnownError{code, "d"}});
    EXPECT_EQ(e.form(), RespError::Form::DescribedWithDetail);
    EXPECT_EQ(e.kind(), kinds[c]);
    EXPECT_EQ(e.detail(), "d");
  }
  EXPECT_EQ(server_error_code_word(ServerErrorCode::NotBusy), "NOTBUSY");
  // The word is what the server sends at the start of an error reply and need not resemble the
  // name: LOADING belongs to BusyLoadingError.
  EXPECT_EQ(server_error_code_word(ServerErrorCode::BusyLoadingError), "LOADING");
  RespError ext = server_error_into_error(ServerError{ExtensionError{"X", std::nullopt}});
  EXPECT_EQ(ext.form(), RespError::Form::Extension);
  EXPECT_EQ(ext.kind(), RespErrorKind::ExtensionError);
  EXPECT_EQ(error_kind_name(RespErrorKind::UserOperationError), "UserOperationError");
  EXPECT_EQ(error_kind_name(RespErrorKind::RESP3NotSupported), "RESP3NotSupported");
}

TEST(FindServerError, FirstErrorDepthFirst) {
  // Reduces the outcome to one string: the text of the error found, or none when the value came
  // back whole.
  auto found = [](RespValue v) -> std::string {
    auto r = find_server_error(std::move(v));
    return r ? std::string("none") : fmt_error(r.error());
  };
  const auto err = [](const char* d) { return Known(ServerErrorCode::ResponseError, std::string(d)); };
  const std::string prefix = "An error was signalled by the server: - ResponseError: ";
  EXPECT_EQ(found(A({I(1), err("A"), err("B")})), prefix + "A");
  PairList map_pairs = pairs(S("k"), err("first value"));
  map_pairs.emplace_back(err("second key"), I(1));
  // Pairs are searched one after the other, so the value of the first pair is reached before the
  // key of the second.
  EXPECT_EQ(found(M(map_pairs)), prefix + "first value");
  PairList key_first = pairs(err("key"), err("value"));
  // Within a pair the key is searched before the value.
  EXPECT_EQ(found(M(key_first)), prefix + "key");
  EXPECT_EQ(found(Attr(A({I(1)}), pairs(S("a"), err("attr")))), prefix + "attr");
  // The data of an attribute comes before its attributes; the case above shows that these are
  // searched too once the data has no error.
  EXPECT_EQ(found(Attr(A({err("data")}), pairs(S("a"), err("attr")))), prefix + "data");
  EXPECT_EQ(found(PushV({PushKindTag::Message, ""}, {B("x"), err("push")})), prefix + "push");
  // The error lies three levels down, in an array inside an array inside a set, so a search of the
  // top level alone would miss it.
  EXPECT_EQ(found(RespValue(Set{{A({A({err("deep")})})}})), prefix + "deep");
  EXPECT_EQ(found(Ext("X")), "X: Unknown extension error encountered");
}

TEST(FindServerError, ReturnsValueUnchangedWithoutError) {
  const RespValue values[] = {
      Verb({VerbatimFormatKind::Text, ""}, "x"),
      Big(true, {7}),
      A({I(1), M(pairs(S("a"), A({RespValue(Nil{})})))}),
      Attr(I(1), pairs(S("a"), I(2))),
  };
  for (const auto& v : values) {
    // Works on a clone because the argument is consumed, while the original is still needed for
    // the comparison.
    auto r = find_server_error(clone_value(v));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(values_equal(*r, v)) << fmt_value(v);
  }
}

TEST(ServerErrorText, ShortStructuredAndAppend) {
  // The short form names only the form of the error and drops code and detail. Both calls write
  // into s, with the bar between them, which shows that they append instead of overwriting.
  std::string s;
  fmt_server_error(s, ServerError{KnownError{ServerErrorCode::Moved, "1 a:1"}});
  s.push_back('|');
  fmt_server_error(s, ServerError{ExtensionError{"X", "y"}});
  EXPECT_EQ(s, "KnownError|ExtensionError");

  std::string st;
  fmt_server_error_structured(st, ServerError{KnownError{ServerErrorCode::Ask, std::nullopt}});
  EXPECT_EQ(st, "KnownError { kind: Ask, detail: None }");
  st.clear();
  // Code and detail are both quoted and escaped, so a quote or a line break inside them cannot
  // break up the structure of the text.
  fmt_server_error_structured(st, ServerError{ExtensionError{"A\"B", "d\n"}});
  EXPECT_EQ(st, R"(ExtensionError { code: "A\"B", detail: Some("d\n") })");

  // Starts without a detail, so the first append has to create one and must not put a separator in
  // front of it.
  ServerError target{KnownError{ServerErrorCode::TryAgain, std::nullopt}};
  append_error_detail(target, ServerError{ExtensionError{"X", "ignored"}});
  EXPECT_EQ(std::get<KnownError>(target.v).detail, "ExtensionError");
  // What is appended is the short form of the other error, not its detail: "ignored" does not
  // appear, and a second append is joined with a semicolon and a space.
  append_error_detail(target, ServerError{KnownError{ServerErrorCode::Ask, "ignored"}});
  EXPECT_EQ(std::get<KnownError>(target.v).detail, "ExtensionError; KnownError");
  EXPECT_EQ(std::get<KnownError>(target.v).kind, ServerErrorCode::TryAgain);

  // The same rule for an extension error that already has a detail: the new text goes after it,
  // and the code stays as it was.
  ServerError ext{ExtensionError{"C", "start"}};
  append_error_detail(ext, ServerError{KnownError{ServerErrorCode::Ask, std::nullopt}});
  EXPECT_EQ(std::get<ExtensionError>(ext.v).detail, "start; KnownError");
  EXPECT_EQ(std::get<ExtensionError>(ext.v).code, "C");
}

TEST(RespError, IsTimeoutOnlyForTimedOutIoErrors) {
  EXPECT_TRUE(RespError::io(std::make_error_code(std::errc::timed_out)).is_timeout());
  // The same condition arrives in different categories: the generic one, the one Boost.Asio uses
  // after conversion to a standard code, and the system one. Comparing category and number alone
  // would miss some of them.
  const std::error_code asio_timed_out = boost::system::error_code(boost::asio::error::timed_out);
  EXPECT_TRUE(RespError::io(asio_timed_out).is_timeout());
  EXPECT_TRUE(RespError::io(std::error_code(ETIMEDOUT, std::system_category())).is_timeout());
  EXPECT_FALSE(RespError::io(std::make_error_code(std::errc::connection_reset)).is_timeout());
  // The wording does not count: an error without an underlying timed-out code is no timeout, even
  // when its description or detail says so.
  EXPECT_FALSE(RespError::described(RespErrorKind::IoError, "timed out").is_timeout());
  EXPECT_FALSE(RespError::with_detail(RespErrorKind::IoError, "x", "timed out").is_timeout());
}

}  // namespace
}  // namespace redis
