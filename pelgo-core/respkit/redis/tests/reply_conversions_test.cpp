/*
 * Tests the conversions that turn a server reply value into a string, bool, double, key-to-value
 * map or list. Short builder functions make the input values, and most tests walk a table of
 * inputs with the expected result or the exact error text. Errors are compared as full text, which
 * includes the printed form of the rejected value, so a change to that printing also breaks these
 * tests. How many attribute wrappers a conversion looks through differs between conversions and is
 * pinned here too.
 */
#include "reply_conversions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace redis {
namespace {

RespValue I(int64_t i) { return RespValue::integer(i); }
RespValue D(double d) { return RespValue::dbl(d); }
RespValue B(std::string s) { return RespValue::bulk(std::move(s)); }
RespValue S(std::string s) { return RespValue::simple(std::move(s)); }
// Wraps a value with no attributes of its own. Calls can be nested, so Attr(Attr(x)) makes two
// levels, which the tests use to find how deep each conversion unwraps.
RespValue Attr(RespValue data) { return RespValue(Attribute{std::move(data), {}}); }
RespValue Verb(std::string text) {
  return RespValue(VerbatimString{{VerbatimFormatKind::Markdown, ""}, std::move(text)});
}
// Sign and magnitude are stored apart: 5 becomes false with {5}, and -5 becomes true with {5}.
RespValue Big(int64_t v) { return RespValue(BigNumber{v < 0, {static_cast<uint64_t>(v < 0 ? -v : v)}}); }
RespValue Err() { return RespValue(ServerError{KnownError{ServerErrorCode::ResponseError, "x"}}); }

// The shown text must be the printed form of the value the conversion stopped at, which after
// unwrapping is the inner value and not the one passed in.
std::string type_error(const std::string& message, const std::string& shown) {
  return "Response was of incompatible type - TypeError: \"" + message + "\" (response was " + shown + ")";
}

// A conversion that succeeds where an error is expected yields "<ok>", so the comparison fails
// with readable text and error() is not read from a successful result.
template <class T>
std::string error_text(const RespResult<T>& r) {
  return r ? std::string("<ok>") : fmt_error(r.error());
}

TEST(ValueToString, AcceptedValues) {
  const struct {
    RespValue v;
    std::string expected;
  } cases[] = {
      {I(-7), "-7"},
      {I(0), "0"},
      {B("text"), "text"},
      {B(std::string("a\0b", 3)), std::string("a\0b", 3)},
      {S("status"), "status"},
      {RespValue(Okay{}), "OK"},
      {D(2.0), "2"},
      {D(1e16), "10000000000000000"},
      {D(0.5), "0.5"},
      {D(-0.0), "-0"},
      {D(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {D(-std::numeric_limits<double>::infinity()), "-inf"},
      {Verb("verbatim"), "verbatim"},
      {Attr(I(5)), "5"},
  };
  for (const auto& c : cases) {
    // The by-reference and the consuming conversion must agree on every row. The second gets a
    // clone, so c.v stays intact for the failure message.
    EXPECT_EQ(value_ref_to_string(c.v).value(), c.expected) << fmt_value(c.v);
    EXPECT_EQ(value_to_string(clone_value(c.v)).value(), c.expected) << fmt_value(c.v);
  }
}

TEST(ValueToString, RejectedValues) {
  const struct {
    RespValue v;
    std::string shown;
  } cases[] = {
      {RespValue(Nil{}), "nil"},
      {RespValue::array({I(1)}), "array([int(1)])"},
      {RespValue(Map{}), "map([])"},
      {RespValue(Set{}), "set([])"},
      {RespValue::boolean(true), "boolean(true)"},
      {Big(5), "big-number(5)"},
      {RespValue(Push{{PushKindTag::Message, ""}, {}}), "push(Message, [])"},
      {Err(), R"(server-error(KnownError { kind: ResponseError, detail: Some("x") }))"},
      // One attribute level is unwrapped; the inner one is shown as it is.
      {Attr(Attr(I(1))), "attribute(int(1))"},
  };
  for (const auto& c : cases) {
    const std::string expected = type_error("Response type not string compatible.", c.shown);
    EXPECT_EQ(error_text(value_ref_to_string(c.v)), expected);
    EXPECT_EQ(error_text(value_to_string(clone_value(c.v))), expected);
  }
  // The byte 0xFF never occurs in UTF-8, and 0xC3 starts a two-byte sequence that is cut short
  // here. The two conversions word this failure differently, so each text is checked separately.
  const RespValue binary = B("\xFF");
  EXPECT_EQ(error_text(value_ref_to_string(binary)), "Invalid UTF-8- TypeError");
  EXPECT_EQ(error_text(value_to_string(clone_value(binary))), "Cannot convert from UTF-8- TypeError");
  EXPECT_EQ(error_text(value_to_string(Attr(B("\xC3")))), "Cannot convert from UTF-8- TypeError");
}

TEST(ValueToBool, AcceptedAndRejected) {
  const struct {
    RespValue v;
    // An empty result marks a row that must be rejected; only then is the error text compared.
    std::optional<bool> result;
    std::string error;
  } cases[] = {
      {RespValue(Nil{}), false, ""},
      {I(0), false, ""},
      {I(-3), true, ""},
      {B("0"), false, ""},
      {B("1"), true, ""},
      {S("0"), false, ""},
      {S("1"), true, ""},
      {RespValue(Okay{}), true, ""},
      {RespValue::boolean(false), false, ""},
      {Attr(B("1")), true, ""},
      {B("true"), std::nullopt, type_error("Response type not bool compatible.", R"(bulk-string('"true"'))")},
      {B("01"), std::nullopt, type_error("Response type not bool compatible.", R"(bulk-string('"01"'))")},
      {S("yes"), std::nullopt, type_error("Response status not valid boolean", R"(simple-string("yes"))")},
      {D(1.0), std::nullopt, type_error("Response type not bool compatible.", "double(1.0)")},
      {Verb("1"), std::nullopt, type_error("Response type not bool compatible.", R"(verbatim-string(Markdown,"1"))")},
      {RespValue::array({}), std::nullopt, type_error("Response type not bool compatible.", "array([])")},
      {Big(1), std::nullopt, type_error("Response type not bool compatible.", "big-number(1)")},
  };
  for (const auto& c : cases) {
    auto r = value_to_bool(c.v);
    if (c.result) {
      // ASSERT leaves the test at once on failure, so the dereference below is never reached
      // without a value.
      ASSERT_TRUE(r.has_value()) << fmt_value(c.v);
      EXPECT_EQ(*r, *c.result) << fmt_value(c.v);
    } else {
      EXPECT_EQ(error_text(r), c.error);
    }
  }
}

TEST(ValueToDouble, AcceptedValues) {
  const double inf = std::numeric_limits<double>::infinity();
  // Rounding and range cases: 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes
  // to the even one, 2^53. Text too large for a double becomes infinity with its sign, text too
  // small becomes 0, and "4.9e-324" gives the smallest positive double.
  const struct {
    RespValue v;
    double expected;
  } cases[] = {
      {I(-12), -12.0},
      {I(9007199254740993), 9007199254740992.0},
      {D(2.5), 2.5},
      {S("1e3"), 1000.0},
      {B("-1.5"), -1.5},
      {B("+2"), 2.0},
      {B("1."), 1.0},
      {B(".5"), 0.5},
      {B("1E-2"), 0.01},
      {B("7e+1"), 70.0},
      {B("0.1"), 0.1},
      {B("InFiNiTy"), inf},
      {B("-inf"), -inf},
      {B("1e400"), inf},
      {B("-1e400"), -inf},
      {B("1e-400"), 0.0},
      {B("0e999999999999"), 0.0},
      {B("4.9e-324"), 5e-324},
      {B("00012"), 12.0},
      {Attr(I(5)), 5.0},
  };
  for (const auto& c : cases) {
    auto r = value_to_double(c.v);
    ASSERT_TRUE(r.has_value()) << fmt_value(c.v) << " " << error_text(r);
    EXPECT_EQ(*r, c.expected) << fmt_value(c.v);
  }
  // NaN compares unequal to itself and -0.0 compares equal to 0.0, so neither could be checked by
  // the table's EXPECT_EQ.
  auto nan = value_to_double(S("NaN"));
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  auto neg_zero = value_to_double(B("-0"));
  ASSERT_TRUE(neg_zero.has_value());
  EXPECT_TRUE(std::signbit(*neg_zero));
}

TEST(ValueToDouble, RejectedValues) {
  for (const char* text : {"abc", "", " 1", "1 ", "1e", "1e+", ".", "+", "-", "0x10", "1_000", "1,5", "nan(1)", "infin",
                           "++1", "1.2.3", "e5"}) {
    // The shown part comes from fmt_value here; the literal texts after the loop pin down that
    // format independently.
    EXPECT_EQ(error_text(value_to_double(B(text))), type_error("Could not convert from string.", fmt_value(B(text))))
        << text;
  }
  EXPECT_EQ(error_text(value_to_double(B("abc"))),
            type_error("Could not convert from string.", R"(bulk-string('"abc"'))"));
  EXPECT_EQ(error_text(value_to_double(S("x"))), type_error("Could not convert from string.", R"(simple-string("x"))"));
  EXPECT_EQ(error_text(value_to_double(B("\xFF"))), "Invalid UTF-8- TypeError");
  // These types fail before any parsing, hence the other message. A verbatim string is refused
  // even when its text is a number, although the string conversion accepts that type.
  const struct {
    RespValue v;
    std::string shown;
  } cases[] = {
      {Big(5), "big-number(5)"},
      {RespValue(Nil{}), "nil"},
      {RespValue(Okay{}), "ok"},
      {RespValue::boolean(true), "boolean(true)"},
      {Verb("1"), R"(verbatim-string(Markdown,"1"))"},
      {Err(), R"(server-error(KnownError { kind: ResponseError, detail: Some("x") }))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(value_to_double(c.v)), type_error("Response type not convertible to numeric.", c.shown));
  }
}

TEST(ParseInfoMap, LinesKeysAndValues) {
  // Four entries remain: a, b, empty and c. Lines starting with # are skipped even when they hold
  // a colon, as "#c:3" does, and so are lines without a colon. The split is at the first colon, so
  // "b:x:y" gives b the value "x:y".
  auto r = parse_info_map(B("# Server\r\n\r\na:1\r\nb:x:y\nno colon\nempty:\n#c:3\nc:2"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 4u);
  EXPECT_EQ(fmt_value(r->at("a")), R"(simple-string("1"))");
  EXPECT_EQ(fmt_value(r->at("b")), R"(simple-string("x:y"))");
  EXPECT_EQ(fmt_value(r->at("c")), R"(simple-string("2"))");
  EXPECT_EQ(fmt_value(r->at("empty")), R"(simple-string(""))");

  // A carriage return without a line feed after it stays; later keys replace earlier ones.
  auto last = parse_info_map(Attr(Attr(Verb("k:1\nk:2\r"))));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(fmt_value(last->at("k")), R"(simple-string("2\r"))");

  EXPECT_EQ(error_text(parse_info_map(RespValue(Nil{}))), type_error("Response type not string compatible.", "nil"));
  // Two attribute levels are looked through, one more than in the string conversion. With three,
  // the innermost wrapper is left and appears in the error.
  EXPECT_EQ(error_text(parse_info_map(Attr(Attr(Attr(S("a:1")))))),
            type_error("Response type not string compatible.", R"(attribute(simple-string("a:1")))"));
}

TEST(ValueToList, Shapes) {
  auto list_text = [](const RespValue& v) {
    auto r = value_to_list(v);
    return r ? fmt_value(RespValue::array(std::move(*r))) : fmt_error(r.error());
  };
  PairList two;
  two.emplace_back(S("a"), I(1));
  two.emplace_back(S("b"), I(2));
  EXPECT_EQ(list_text(RespValue(Nil{})), "array([])");
  EXPECT_EQ(list_text(B("x")), R"(array([bulk-string('"x"')]))");
  EXPECT_EQ(list_text(RespValue::array({I(1), RespValue(Nil{})})), "array([int(1), nil])");
  EXPECT_EQ(list_text(RespValue(Set{{I(3)}})), "array([int(3)])");
  // Each map entry becomes a map of its own with a single pair, so two entries give a list of two.
  EXPECT_EQ(list_text(RespValue(Map{two})),
            R"(array([map([(simple-string("a"), int(1))]), map([(simple-string("b"), int(2))])]))");
  // Attributes are not unwrapped here, so even a wrapped array is rejected. A simple string is
  // refused as well, while a bulk string becomes a list of one.
  EXPECT_EQ(list_text(Attr(RespValue::array({}))),
            type_error("Response type not vector compatible.", "attribute(array([]))"));
  EXPECT_EQ(list_text(S("x")), type_error("Response type not vector compatible.", R"(simple-string("x"))"));
  EXPECT_EQ(list_text(I(1)), type_error("Response type not vector compatible.", "int(1)"));

  // Items are appended after what the list already holds, so the 0 stays in front.
  ValueList out{I(0)};
  collect_list_items({I(1), I(2)}, out);
  EXPECT_EQ(fmt_value(RespValue::array(out)), "array([int(0), int(1), int(2)])");
}

TEST(Conversions, ErrorIsATypeErrorWithDetail) {
  auto r = value_ref_to_string(RespValue(Nil{}));
  ASSERT_FALSE(r.has_value());
  // The detail is kept apart from the description; the full text joins them with the error kind in
  // between. The UTF-8 error below has the form without a detail.
  EXPECT_EQ(r.error().form(), RespError::Form::DescribedWithDetail);
  EXPECT_EQ(r.error().kind(), RespErrorKind::TypeError);
  EXPECT_EQ(r.error().description(), "Response was of incompatible type");
  EXPECT_EQ(r.error().detail(), R"("Response type not string compatible." (response was nil))");
  auto utf8 = value_ref_to_string(B("\xFF"));
  ASSERT_FALSE(utf8.has_value());
  EXPECT_EQ(utf8.error().form(), RespError::Form::Described);
}

}  // namespace
}  // namespace redis
