/*
 * Checks decode_reply against hand-written wire bytes: the value it returns, the exact error
 * report, and how many bytes it takes from the view it is given. A table of replies is fed whole,
 * one byte per call, in random chunks and as one joined stream through the shared feed helper. The
 * failure tests call decode_reply directly because they need the error object and the view. The
 * parser state carries a partial reply between calls, so the next buffer has to start with the
 * bytes the last call left, followed by new ones.
 */
#include "parser.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "parser_test_util.hpp"

namespace redis {
namespace {

using namespace parser_test;

// `bytes` has to hold exactly one complete reply: expect_all wants a single value, and feed
// reports leftover bytes as a failure.
struct Case {
  std::string name;
  std::string bytes;
  RespValue expected;
};

// A later test joins all rows into one stream, so a row with a byte missing or to spare disturbs
// the rows after it as well as its own check.
std::vector<Case> reply_table() {
  std::vector<Case> t;
  auto add = [&](std::string name, std::string bytes, RespValue v) {
    t.push_back({std::move(name), std::move(bytes), std::move(v)});
  };
  // Only the exact text OK becomes Okay. The two rows after this one keep "ok" and "OK " as simple
  // strings.
  add("ok", "+OK\r\n", Okay{});
  add("ok_lowercase", "+ok\r\n", simple("ok"));
  add("ok_trailing_blank", "+OK \r\n", simple("OK "));
  // A line ends at CR followed by LF. An LF alone or a CR alone is content and stays in the value.
  add("simple_with_lone_lf_and_cr", "+a\nb\rc\r\n", simple("a\nb\rc"));
  add("simple_utf8", "+h\xc3\xa9llo \xe2\x82\xac\r\n", simple("h\xc3\xa9llo \xe2\x82\xac"));
  add("empty_simple", "+\r\n", simple(""));
  // The word ERR selects ResponseError and is dropped from the detail. WRONGTYPE in the next row
  // has no known code, so the word itself is kept as the code of an extension error.
  add("error", "-ERR no such thing\r\n", known(ServerErrorCode::ResponseError, "no such thing"));
  add("error_extension", "-WRONGTYPE bad\r\n", extension("WRONGTYPE", "bad"));
  add("integer", ":1234\r\n", RespValue::integer(1234));
  add("integer_negative_trimmed", ": -42 \r\n", RespValue::integer(-42));
  // The lowest 64-bit value. Reading the digits as a positive int64_t and negating afterwards
  // would overflow, since 9223372036854775808 is one more than the maximum.
  add("integer_min", ":-9223372036854775808\r\n", RespValue::integer(INT64_MIN));
  add("bulk", "$5\r\nhello\r\n", bulk("hello"));
  add("bulk_empty", "$0\r\n\r\n", bulk(""));
  // Longer than a string's own small buffer, shorter than twice that.
  add("bulk_of_twenty", "$20\r\nabcdefghijklmnopqrst\r\n", bulk("abcdefghijklmnopqrst"));
  // The length decides where the payload ends, not its content: the three bytes are a, CR and LF,
  // and the second CR LF is the terminator.
  add("bulk_with_crlf_inside", "$3\r\na\r\n\r\n", bulk("a\r\n"));
  // The size 10 is needed because the payload begins with a zero byte, where a plain C string
  // would stop: 4 bytes of header, 4 of payload, 2 of line end.
  add("bulk_binary", std::string("$4\r\n\x00\xff\r\x01\r\n", 10), bulk(std::string("\x00\xff\r\x01", 4)));
  add("bulk_nil", "$-1\r\n", Nil{});
  add("array", "*3\r\n:1\r\n$1\r\na\r\n+b\r\n", arr({RespValue::integer(1), bulk("a"), simple("b")}));
  add("array_empty", "*0\r\n", arr({}));
  add("array_nil", "*-1\r\n", Nil{});
  // The empty inner array is complete as soon as its count is read, which also completes the first
  // pair. The following *1 is therefore the outer array's second item.
  add("array_nested", "*2\r\n*2\r\n:1\r\n*0\r\n*1\r\n$-1\r\n",
      arr({arr({RespValue::integer(1), arr({})}), arr({Nil{}})}));
  // An error reply inside an array is an ordinary element. It does not fail the parse, and the
  // items after it are still read.
  add("array_with_errors", "*2\r\n-MOVED 3999 127.0.0.1:6381\r\n:2\r\n",
      arr({known(ServerErrorCode::Moved, "3999 127.0.0.1:6381"), RespValue::integer(2)}));
  // The count is in pairs, so %2 reads four values. Keys may be of different types.
  add("map", "%2\r\n+a\r\n:1\r\n$1\r\nb\r\n*1\r\n:2\r\n",
      map({{simple("a"), RespValue::integer(1)}, {bulk("b"), arr({RespValue::integer(2)})}}));
  // Pairs stay a list in wire order: a repeated key keeps both entries instead of the later one
  // winning.
  add("map_repeated_keys", "%2\r\n+k\r\n:1\r\n+k\r\n:2\r\n",
      map({{simple("k"), RespValue::integer(1)}, {simple("k"), RespValue::integer(2)}}));
  add("map_empty", "%0\r\n", map({}));
  // Duplicates in a set are kept too; the count of 3 gives three items.
  add("set", "~3\r\n:1\r\n:1\r\n+x\r\n", set({RespValue::integer(1), RespValue::integer(1), simple("x")}));
  add("set_empty", "~0\r\n", set({}));
  add("set_nil", "~-1\r\n", Nil{});
  add("null", "_\r\n", Nil{});
  add("null_with_content", "_abc\r\n", Nil{});
  add("double", ",3.25\r\n", RespValue::dbl(3.25));
  add("double_inf", ",-inf\r\n", RespValue::dbl(-std::numeric_limits<double>::infinity()));
  add("double_exponent", ",1.5e3\r\n", RespValue::dbl(1500.0));
  add("true", "#t\r\n", RespValue::boolean(true));
  add("false", "#f\r\n", RespValue::boolean(false));
  // The payload is split like a one-line error, at the blank after the first word: 6 for SYNTAX, 1
  // for the blank and 14 for the rest make 21.
  add("blob_error", "!21\r\nSYNTAX invalid syntax\r\n", extension("SYNTAX", "invalid syntax"));
  add("blob_error_known", "!9\r\nASK 1 h:1\r\n", known(ServerErrorCode::Ask, "1 h:1"));
  // In a blob error the invalid byte 0xFF is replaced by U+FFFD (EF BF BD). The one-line form is
  // stricter: bad UTF-8 after "-" is a parse error, as the error_not_utf8 case shows.
  add("blob_error_lossy", "!6\r\nERR \xff!\r\n", known(ServerErrorCode::ResponseError, "\xef\xbf\xbd!"));
  add("verbatim", "=15\r\ntxt:Some string\r\n", verbatim(VerbatimFormatKind::Text, "", "Some string"));
  add("verbatim_markdown", "=6\r\nmkd:#a\r\n", verbatim(VerbatimFormatKind::Markdown, "", "#a"));
  // The first colon ends the format word, so later colons belong to the text: "ab:c:de" gives
  // format "ab" and text "c:de".
  add("verbatim_unknown", "=7\r\nab:c:de\r\n", verbatim(VerbatimFormatKind::Unknown, "ab", "c:de"));
  // Underscores between the digits are skipped.
  add("big_number", "(-12_345\r\n", big(true, {12345}));
  // This is 2 to the power 64, one more than a word can hold. The magnitude lists the least
  // significant word first, hence {0, 1}.
  add("big_number_two_words", "(18446744073709551616\r\n", big(false, {0, 1}));
  // Zero has an empty magnitude and loses its minus sign, so there is just one form of it to
  // compare.
  add("big_number_zero", "(-0\r\n", big(false, {}));
  // The count covers only the pairs. After |1 two values form the pair, and a third value, outside
  // the count, is the reply they are attached to.
  add("attribute", "|1\r\n+key\r\n+val\r\n:5\r\n", attr(RespValue::integer(5), {{simple("key"), simple("val")}}));
  add("attribute_no_pairs", "|0\r\n$1\r\nx\r\n", attr(bulk("x"), {}));
  add("attribute_around_array", "|1\r\n+ttl\r\n:3\r\n*2\r\n:1\r\n:2\r\n",
      attr(arr({RespValue::integer(1), RespValue::integer(2)}), {{simple("ttl"), RespValue::integer(3)}}));
  // An attribute and the value it wraps fill one place of the array, so *2 still has room for :2.
  add("attribute_inside_array", "*2\r\n|1\r\n+a\r\n+b\r\n:1\r\n:2\r\n",
      arr({attr(RespValue::integer(1), {{simple("a"), simple("b")}}), RespValue::integer(2)}));
  add("push_empty", ">0\r\n", push(PushKindTag::Other, "", {}));
  // A negative push count gives an empty push, whereas -1 on a bulk string, array or set gives
  // Nil.
  add("push_negative", ">-1\r\n", push(PushKindTag::Other, "", {}));
  // The first item names the kind and is taken out of the data, so a count of 3 leaves two data
  // items.
  add("push_message", ">3\r\n$7\r\nmessage\r\n$3\r\nch1\r\n$5\r\nhello\r\n",
      push(PushKindTag::Message, "", {bulk("ch1"), bulk("hello")}));
  add("push_name_simple", ">2\r\n+invalidate\r\n*1\r\n$1\r\nk\r\n",
      push(PushKindTag::Invalidate, "", {arr({bulk("k")})}));
  // Names are matched by exact case. "Message" is not "message", so it falls to Other, which keeps
  // the name as it was sent.
  add("push_other_name", ">2\r\n$7\r\nMessage\r\n:1\r\n", push(PushKindTag::Other, "Message", {RespValue::integer(1)}));
  add("push_name_only", ">1\r\n$9\r\nsubscribe\r\n", push(PushKindTag::Subscribe, "", {}));
  const std::pair<const char*, PushKindTag> kinds[] = {
      {"pmessage", PushKindTag::PMessage},         {"smessage", PushKindTag::SMessage},
      {"unsubscribe", PushKindTag::Unsubscribe},   {"punsubscribe", PushKindTag::PUnsubscribe},
      {"sunsubscribe", PushKindTag::SUnsubscribe}, {"psubscribe", PushKindTag::PSubscribe},
      {"ssubscribe", PushKindTag::SSubscribe},
  };
  for (auto [name, tag] : kinds) {
    std::string n(name);
    // The length is computed from the name, for example $8 for pmessage. The count of 2 covers the
    // name and :1.
    add("push_" + n, ">2\r\n$" + std::to_string(n.size()) + "\r\n" + n + "\r\n:1\r\n",
        push(tag, "", {RespValue::integer(1)}));
  }
  // Every kind of aggregate inside every other, errors and nulls among the leaves.
  add("deep_mix",
      "*2\r\n%1\r\n~1\r\n>2\r\n+message\r\n|1\r\n+a\r\n_\r\n!3\r\nERR\r\n"
      "=5\r\ntxt:x\r\n*3\r\n#t\r\n,-0.5\r\n(7\r\n",
      arr({map({{set({push(PushKindTag::Message, "",
                           {attr(known(ServerErrorCode::ResponseError, std::nullopt), {{simple("a"), Nil{}}})})}),
                 verbatim(VerbatimFormatKind::Text, "", "x")}}),
           arr({RespValue::boolean(true), RespValue::dbl(-0.5), big(false, {7})})}));
  return t;
}

void expect_all(const std::vector<RespValue>& got, const RespValue& want, const std::string& how) {
  // The assertion returns from this helper alone, which protects got[0] when nothing was decoded.
  // The calling test goes on with its next split.
  ASSERT_EQ(got.size(), 1u) << how;
  EXPECT_TRUE(values_equal(got[0], want)) << how << ": got " << fmt_value(got[0]) << ", want " << fmt_value(want);
}

TEST(ReplyParser, TableGivesTheSameValuesHoweverTheBytesAreSplit) {
  // A fixed seed repeats the same splits on each run of one build, so a failure can be reproduced
  // from its case name and round number.
  std::mt19937 rng(20240611);
  for (const auto& c : reply_table()) {
    SCOPED_TRACE(c.name);
    expect_all(feed(c.bytes, {c.bytes.size()}), c.expected, "whole");
    // One byte per call stops the parser between every two bytes of the reply, including between
    // CR and LF and inside a length.
    std::vector<size_t> ones(c.bytes.size(), 1);
    expect_all(feed(c.bytes, ones), c.expected, "one byte per call");
    for (int round = 0; round < 20; ++round) {
      std::vector<size_t> chunks;
      size_t left = c.bytes.size();
      while (left > 0) {
        // The upper bound keeps n within what is left and the lower bound keeps it above zero, so
        // the loop ends and the chunks add up to the whole input.
        size_t n = std::uniform_int_distribution<size_t>(1, std::min<size_t>(left, 7))(rng);
        chunks.push_back(n);
        left -= n;
      }
      expect_all(feed(c.bytes, chunks), c.expected, "random split " + std::to_string(round));
    }
  }
}

// Near the shapes a whole buffer may be read in one step (bulk strings, integers, +OK at top
// level), the bytes split anywhere, or fed one at a time, must give what the whole buffer gives,
// and the reply after them must stay in place.
TEST(ReplyParser, CommonShapesGiveTheSameValuesWholeOrSplitAnywhere) {
  // No expected values are listed: the result of the whole buffer is the reference. Unusual
  // lengths such as $010 or $-01 are therefore checked only for agreement between the ways of
  // feeding.
  const std::string replies[] = {
      "$100\r\n" + std::string(100, 'v') + "\r\n",
      "$0\r\n\r\n",
      "$15\r\n0123456789abcde\r\n",
      "$16\r\n0123456789abcdef\r\n",
      "$31\r\n" + std::string(31, 'x') + "\r\n",
      "$010\r\n0123456789\r\n",
      "$000000000000000003\r\nabc\r\n",   // 18 digits
      "$0000000000000000003\r\nabc\r\n",  // 19 digits
      "$3 \r\nabc\r\n",
      "$3\r\na\r\n\r\n",
      "$-1\r\n",
      "$-2\r\n",
      "$-01\r\n",
      ":0\r\n",
      ":123456789012345678\r\n",
      ":1234567890123456789\r\n",
      ":9223372036854775807\r\n",
      ":-1\r\n",
      ": 12\r\n",
      "+OK\r\n",
      "+OKAY\r\n",
      "+OK\r\r\n",
      "+O\r\n",
      "*2\r\n:1\r\n$1\r\na\r\n",
      "%1\r\n+OK\r\n$-1\r\n",
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply);
    // The second reply shows that the first one took exactly its own bytes. One byte too many or
    // too few would spoil the 7.
    const std::string bytes = reply + ":7\r\n";
    const auto whole = feed(bytes, {bytes.size()});
    ASSERT_EQ(whole.size(), 2u);
    EXPECT_TRUE(values_equal(whole[1], RespValue::integer(7)));
    auto same = [&](const std::vector<RespValue>& got, const std::string& how) {
      ASSERT_EQ(got.size(), 2u) << how;
      for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(values_equal(got[i], whole[i]))
            << how << ": " << fmt_value(got[i]) << " vs " << fmt_value(whole[i]);
      }
    };
    same(feed(bytes, std::vector<size_t>(bytes.size(), 1)), "one byte per call");
    // Both parts are non-empty for each value of `at`. The 8 bytes of ":0\r\n:7\r\n" give seven
    // splits.
    for (size_t at = 1; at < bytes.size(); ++at)
      same(feed(bytes, {at, bytes.size() - at}), "split at " + std::to_string(at));
  }
}

// Bytes that look like the common shapes but are not quite: the report is the one the state
// machine gives, positions counted from the failing call's buffer, which is left as it was.
TEST(ReplyParser, NearlyCommonShapesFailWithTheirReport) {
  // max_payload bounds the header line as well as the payload. With a limit of 1, "$2" passes as a
  // one-character line and fails as a payload length, while "$-1" already fails as a two-character
  // line. With a limit of 0 even "$0" is too long.
  ParserLimits one;
  one.max_payload = 1;
  ParserLimits none;
  none.max_payload = 0;
  // In "$3\r\nabcX" the header takes offsets 0 to 3 and the payload 4 to 6, so X is at 7. The case
  // that reads :1 first reports 7 as well, because that reply has left the view before the failing
  // call.
  const struct {
    std::string bytes;
    ParserLimits limits;
    size_t replies_before;  // taken whole before the failing call
    std::string report;
  } cases[] = {
      {"$3\r\nabcX\r\n", {}, 0, "Parse error at 7\nUnexpected `88`\nExpected crlf newline\n"},
      {"$3\r\nabc\rX", {}, 0, "Parse error at 8\nUnexpected `88`\nExpected lf newline\n"},
      {":1\r\n$3\r\nabcX", {}, 1, "Parse error at 7\nUnexpected `88`\nExpected crlf newline\n"},
      {"+OK\r\n:2\r\n:1x\r\n", {}, 2, "Parse error at 1\nExpected integer, got garbage\n"},
      {":12345678901234567890\r\n", {}, 0, "Parse error at 1\nExpected integer, got garbage\n"},
      {"$-1x\r\n", {}, 0, "Parse error at 1\nExpected integer, got garbage\n"},
      {"$2\r\nab\r\n", one, 0, "Parse error at 1\nMaximum payload length exceeded\n"},
      {"+OK\r\n", one, 0, "Parse error at 1\nMaximum line length exceeded\n"},
      {"$-1\r\n", one, 0, "Parse error at 1\nMaximum line length exceeded\n"},
      {":10\r\n", one, 0, "Parse error at 1\nMaximum line length exceeded\n"},
      {"$0\r\n\r\n", none, 0, "Parse error at 1\nMaximum line length exceeded\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    ReplyParserState st(c.limits);
    std::string_view in = c.bytes;
    for (size_t i = 0; i < c.replies_before; ++i) {
      auto r = decode_reply(in, st, false);
      ASSERT_TRUE(r.has_value() && r->has_value());
    }
    // This saves the view itself. After the failure `in` must still cover the same text, so no
    // part of the bad reply may have been taken.
    const std::string_view left = in;
    auto r = decode_reply(in, st, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().detail(), c.report);
    EXPECT_EQ(in, left);
  }
}

TEST(ReplyParser, AllRepliesOfOneBufferComeOutInOrder) {
  std::string all;
  std::vector<RespValue> want;
  for (const auto& c : reply_table()) {
    all += c.bytes;
    // The row is const here, so its value is cloned to build a separate list that outlives the
    // loop.
    want.push_back(clone_value(c.expected));
  }
  for (auto chunk : {all.size(), size_t{1}, size_t{13}}) {
    // Round brackets make this a count and a value. 30 bytes with a chunk of 13 give two chunks of
    // 13, and the next line adds the remaining 4.
    std::vector<size_t> chunks(all.size() / chunk, chunk);
    if (all.size() % chunk) chunks.push_back(all.size() % chunk);
    auto got = feed(all, chunks);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(values_equal(got[i], want[i])) << i;
  }
}

TEST(ReplyParser, FirstCallReturnsFirstReplyAndLeavesTheRest) {
  ReplyParserState st;
  std::string_view in = ":1\r\n+second\r\n";
  auto r = decode_reply(in, st, false);
  // There are two layers to check before the value may be read: the expected tells whether parsing
  // failed, and the optional inside it whether a complete reply was there.
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_TRUE(values_equal(**r, RespValue::integer(1)));
  EXPECT_EQ(in, "+second\r\n");
}

struct FailureCase {
  std::string name;
  std::string bytes;
  bool end_of_stream;
  std::string report;
};

TEST(ReplyParser, FailureReportsAreExact) {
  // Each header is 4 bytes long, so the 101st type byte is at offset 400. The error is raised on
  // the byte after it, the digit 1 (code 49), which gives position 401.
  std::string deep;
  for (int i = 0; i < 101; ++i) deep += "*1\r\n";
  deep += ":1\r\n";
  // A bad line is reported at the start of its content, not at the offending character: ":12a"
  // gives 1, and the x in "*2\r\n:1\r\n*x" gives 4 + 4 + 1 = 9. The index in a UTF-8 message
  // counts within the line instead. An unknown type byte is reported together with the byte after
  // it, or with the end of input.
  const FailureCase cases[] = {
      {"push_named_by_ok", ">2\r\n+OK\r\n:1\r\n", false, "Parse error at 4\nparse error when decoding push\n"},
      {"push_named_by_int", "*1\r\n>1\r\n:1\r\n", false, "Parse error at 8\nparse error when decoding push\n"},
      {"push_name_bad_utf8", ">1\r\n$1\r\n\xff\r\n", false,
       "Parse error at 4\ninvalid utf-8 sequence of 1 bytes from index 0\n"},
      {"array_too_deep", deep, false,
       "Parse error at 401\nUnexpected `49`\nUnexpected Maximum recursion depth exceeded\n"},
      {"unknown_type", "?x", false, "Parse error at 1\nUnexpected `120`\nUnexpected `63`\n"},
      {"unknown_type_nested", "*1\r\n;\r\n", false, "Parse error at 5\nUnexpected `13`\nUnexpected `59`\n"},
      {"streamed_type", ".\r\n", false, "Parse error at 1\nUnexpected `13`\nUnexpected `46`\n"},
      {"unknown_type_at_end", "?", true, "Parse error at 1\nUnexpected end of input\nUnexpected `63`\n"},
      {"bad_integer", ":12a\r\n", false, "Parse error at 1\nExpected integer, got garbage\n"},
      {"integer_overflow", ":9223372036854775808\r\n", false, "Parse error at 1\nExpected integer, got garbage\n"},
      {"bad_count_nested", "*2\r\n:1\r\n*x\r\n", false, "Parse error at 9\nExpected integer, got garbage\n"},
      {"streamed_bulk", "$?\r\n", false, "Parse error at 1\nExpected integer, got garbage\n"},
      {"integer_not_utf8", ":1\xff\r\n", false, "Parse error at 1\ninvalid utf-8 sequence of 1 bytes from index 1\n"},
      {"bad_boolean", "#T\r\n", false, "Parse error at 1\nExpected boolean, got garbage\n"},
      {"bad_big_number", "(-+5\r\n", false, "Parse error at 1\nExpected bigint, got garbage\n"},
      {"empty_double", ",\r\n", false, "Parse error at 1\ncannot parse float from empty string\n"},
      {"bad_double", ",1e\r\n", false, "Parse error at 1\ninvalid float literal\n"},
      {"simple_not_utf8", "+\xff\r\n", false, "Parse error at 1\ninvalid utf-8 sequence of 1 bytes from index 0\n"},
      {"simple_incomplete_utf8", "+ab\xe2\x82\r\n", false,
       "Parse error at 1\nincomplete utf-8 byte sequence from index 2\n"},
      {"error_not_utf8", "-ERR \xc3\x28\r\n", false,
       "Parse error at 1\ninvalid utf-8 sequence of 1 bytes from index 4\n"},
      {"null_not_utf8", "_\xed\xa0\x80\r\n", false,
       "Parse error at 1\ninvalid utf-8 sequence of 1 bytes from index 0\n"},
      {"verbatim_without_colon", "*1\r\n=3\r\nxyz\r\n", false,
       "Parse error at 5\nparse error when decoding verbatim string\n"},
      {"payload_without_cr", "$3\r\nabcX", false, "Parse error at 7\nUnexpected `88`\nExpected crlf newline\n"},
      {"cr_without_lf", "$3\r\nabc\r\r", false, "Parse error at 8\nUnexpected `13`\nExpected lf newline\n"},
      {"blob_without_cr", "!1\r\nEE", false, "Parse error at 5\nUnexpected `69`\nExpected crlf newline\n"},
      {"ends_inside_payload", "$5\r\nab", true, "Parse error at 6\nUnexpected end of input\n"},
      {"ends_inside_line", "*2\r\n:1\r\n+ab\r", true, "Parse error at 12\nUnexpected end of input\n"},
      {"ends_after_type_byte", "*1\r\n:", true, "Parse error at 5\nUnexpected end of input\n"},
      {"negative_map", "%-1\r\n", false, "Parse error at 1\nNegative length not allowed for this type\n"},
      {"negative_attribute", "|-2\r\n", false, "Parse error at 1\nNegative length not allowed for this type\n"},
      {"negative_blob_error", "!-1\r\n", false, "Parse error at 1\nNegative length not allowed for this type\n"},
      {"negative_verbatim", "=-1\r\n", false, "Parse error at 1\nNegative length not allowed for this type\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyParserState st;
    std::string_view in = c.bytes;
    auto r = decode_reply(in, st, c.end_of_stream);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), RespErrorKind::ParseError);
    EXPECT_EQ(r.error().description(), "parse error");
    EXPECT_EQ(r.error().detail(), c.report);
    EXPECT_EQ(in.size(), c.bytes.size()) << "a failing call leaves the buffer as it was";
  }
}

TEST(ReplyParser, PositionsCountFromTheBufferOfTheFailingCall) {
  struct Split {
    std::string first, second, report;
  };
  // What the first call has taken no longer counts. In the last case the complete payload "a" is
  // already gone although its line end is missing, so b is at 0 and not at 1.
  const Split cases[] = {
      // The type byte ends the first buffer: only the next byte tells, and the type byte is gone.
      {"?", "x", "Parse error at 0\nUnexpected `120`\nUnexpected `63`\n"},
      {"*1\r\n>1\r\n", ":1\r\n", "Parse error at 0\nparse error when decoding push\n"},
      {"*1\r\n:1", "x\r\n", "Parse error at 0\nExpected integer, got garbage\n"},
      {"=3\r\nxyz", "\r\n", "Parse error at 0\nparse error when decoding verbatim string\n"},
      {"$1\r\na", "b", "Parse error at 0\nUnexpected `98`\nExpected crlf newline\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    ReplyParserState st;
    std::string buf = c.first;
    std::string_view in = buf;
    auto r = decode_reply(in, st, false);
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    // The untaken bytes are copied into a new string before buf is replaced, because `in` points
    // into buf. The view then has to be set again on the new contents.
    buf = std::string(in) + c.second;
    in = buf;
    r = decode_reply(in, st, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().detail(), c.report);
  }
  std::string deep;
  // 100 nested arrays are accepted. The type byte of the 101st is taken without complaint, and the
  // depth error comes only with the next byte, here the first one of the second buffer.
  for (int i = 0; i < 100; ++i) deep += "*1\r\n";
  ReplyParserState st;
  std::string buf = deep + "*";
  std::string_view in = buf;
  auto r = decode_reply(in, st, false);
  ASSERT_TRUE(r.has_value() && !r->has_value());
  EXPECT_TRUE(in.empty());
  std::string_view rest = "1\r\n:1\r\n";
  r = decode_reply(rest, st, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().detail(), "Parse error at 0\nUnexpected `49`\nUnexpected Maximum recursion depth exceeded\n");
}

TEST(ReplyParser, EndOfStreamAndNeedMore) {
  ReplyParserState st;
  std::string_view empty;
  // An empty buffer without the end flag is not an error: the call succeeds and holds no reply.
  auto r = decode_reply(empty, st, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());

  // The length line is taken, the incomplete payload is not.
  std::string_view in = "$5\r\nab";
  r = decode_reply(in, st, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(in, "ab");

  // The stream ends with nothing left: nothing, and the partial reply is dropped.
  std::string_view none;
  // The state still remembers a length of 5 from the call before. If that were kept, the bytes of
  // the next reply would be read as payload.
  r = decode_reply(none, st, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  std::string_view next = ":7\r\n";
  r = decode_reply(next, st, true);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_TRUE(values_equal(**r, RespValue::integer(7)));

  // A complete reply is returned even when the flag is set.
  ReplyParserState st2;
  std::string_view whole = "*1\r\n+x\r\n";
  r = decode_reply(whole, st2, true);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_TRUE(whole.empty());
}

TEST(ReplyParser, StateIsNotUsableAfterAFailure) {
  ReplyParserState st;
  std::string_view bad = "#x\r\n";
  ASSERT_FALSE(decode_reply(bad, st, false).has_value());
  std::string_view good = ":1\r\n";
  // Valid input is refused as well once a call has failed, so the caller has to start again with a
  // new state.
  auto r = decode_reply(good, st, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), RespErrorKind::ParseError);
}

}  // namespace
}  // namespace redis
