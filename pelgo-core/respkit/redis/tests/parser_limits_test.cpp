// Input that would exhaust the stack or memory of a naive parser.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>

#include "parser.hpp"
#include "parser_test_util.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Feeds the reply parser input that announces great depth, counts or lengths, and compares the
// exact error text or the heap growth. parse_error_of runs bytes through a fresh parser state
// until an error comes out, with limits the test may lower. heap_in_use is read before and after a
// decode; under AddressSanitizer its figure comes from the function declared here, because the
// sanitizer replaces malloc and mallinfo2 would not see its blocks.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace redis {
namespace {

using namespace parser_test;

size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  // Both parts are needed: large blocks are mapped on their own and show in hblkhd, so uordblks
  // alone would miss a big reservation.
  return m.uordblks + m.hblkhd;
#endif
}

// Whole replies ahead of the bad one are skipped. No value and no input left means the parser is
// waiting for more, which counts as a test failure.
RespError parse_error_of(const std::string& bytes, ParserLimits limits = {}) {
  ReplyParserState st(limits);
  std::string_view in = bytes;
  for (;;) {
    auto r = decode_reply(in, st, false);
    if (!r) return r.error();
    if (!r->has_value() && in.empty()) {
      // Non-fatal, since ASSERT macros cannot be used in a function that returns a value; the
      // error returned next carries a text of its own.
      ADD_FAILURE() << "no parse error";
      return RespError::described(RespErrorKind::ClientError, "none");
    }
  }
}

TEST(ReplyParserLimits, DeepNestingOfEveryKindIsRefusedAtLevel101) {
  // Each header takes 4 bytes, so 100 levels fill 400 and the type byte of level 101 is the 401st,
  // the position reported. The number in the message is the code of the byte after it, 49 for '1'
  // and 48 for '0'. A |0 header nests too, because an attribute is followed by the value it
  // belongs to.
  for (std::string header : {"*1\r\n", "%1\r\n", "|1\r\n", "|0\r\n", "~1\r\n", ">1\r\n"}) {
    SCOPED_TRACE(header);
    std::string bytes;
    bytes.reserve(header.size() * 100000 + 4);
    for (int i = 0; i < 100000; ++i) bytes += header;
    bytes += ":1\r\n";
    RespError e = parse_error_of(bytes);
    EXPECT_EQ(e.detail(), "Parse error at 401\nUnexpected `" + std::to_string(header[1]) +
                              "`\nUnexpected Maximum recursion depth exceeded\n");
  }
  // Kinds mixed: the level counts, not the kind.
  std::string mixed;
  // These headers also have 4 bytes each, so the position stays 401; the one at index 100 is *1
  // again, hence 49.
  const char* kinds[] = {"*1\r\n", "%1\r\n", "~1\r\n", "|0\r\n", ">1\r\n"};
  for (int i = 0; i < 1000; ++i) mixed += kinds[i % 5];
  EXPECT_EQ(parse_error_of(mixed).detail(),
            "Parse error at 401\nUnexpected `49`\nUnexpected Maximum recursion depth exceeded\n");
}

TEST(ReplyParserLimits, OneHundredLevelsAreAccepted) {
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += "*1\r\n";
  bytes += ":1\r\n";
  auto got = feed(bytes, {bytes.size()});
  ASSERT_EQ(got.size(), 1u);
  const RespValue* v = &got[0];
  // Each step strips one array; the integer inside the hundredth needs no further level.
  for (int i = 0; i < 100; ++i) {
    auto* a = v->get_if<Array>();
    ASSERT_TRUE(a != nullptr && a->items.size() == 1) << i;
    v = &a->items[0];
  }
  EXPECT_TRUE(values_equal(*v, RespValue::integer(1)));

  ParserLimits shallow;
  // Two 4-byte headers use up the depth, and the type byte of the third is byte 9.
  shallow.max_depth = 2;
  EXPECT_EQ(parse_error_of("%1\r\n~1\r\n>1\r\n", shallow).detail(),
            "Parse error at 9\nUnexpected `49`\nUnexpected Maximum recursion depth exceeded\n");
}

TEST(ReplyParserLimits, HugeAnnouncedCountCostsNothingUntilElementsArrive) {
  for (char type : {'*', '%', '|', '~', '>'}) {
    SCOPED_TRACE(type);
    ReplyParserState st;
    // INT64_MAX elements are announced and three sent. The first is a string because a push has
    // its kind name there.
    std::string bytes = std::string(1, type) + "9223372036854775807\r\n+message\r\n:1\r\n:2\r\n";
    const size_t before = heap_in_use();
    std::string_view in = bytes;
    auto r = decode_reply(in, st, false);
    const size_t after = heap_in_use();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    // The input is consumed although no value is ready: the partial aggregate lives in st.
    EXPECT_TRUE(in.empty());
    EXPECT_LT(after - before, size_t{1} << 20);
  }
}

TEST(ReplyParserLimits, LengthsAboveTheLimitAreParseErrors) {
  // 536870913 is 2^29 + 1. The header is refused before a body arrives, with the position just
  // past the type byte: 1 here, and 5 behind the 4 bytes of an array header.
  EXPECT_EQ(parse_error_of("$536870913\r\n").detail(), "Parse error at 1\nMaximum payload length exceeded\n");
  EXPECT_EQ(parse_error_of("*1\r\n$9223372036854775807\r\n").detail(),
            "Parse error at 5\nMaximum payload length exceeded\n");

  ParserLimits small;
  small.max_payload = 16;
  // A length equal to the limit passes, for payload and line alike: 5 + 16 + 2 and 1 + 16 + 2
  // bytes make the 42 fed.
  auto got = feed("$16\r\n0123456789abcdef\r\n+0123456789abcdef\r\n", {42}, small);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(parse_error_of("$17\r\n", small).detail(), "Parse error at 1\nMaximum payload length exceeded\n");
  EXPECT_EQ(parse_error_of("=17\r\n", small).detail(), "Parse error at 1\nMaximum payload length exceeded\n");
  EXPECT_EQ(parse_error_of("!17\r\n", small).detail(), "Parse error at 1\nMaximum payload length exceeded\n");
  // A big number is a line, so its 17 digits meet the line limit and its message, not the
  // payload's.
  EXPECT_EQ(parse_error_of("(12345678901234567\r\n", small).detail(),
            "Parse error at 1\nMaximum line length exceeded\n");
  // A line without its CR LF fails once it is longer than the limit, without waiting for more.
  EXPECT_EQ(parse_error_of("+" + std::string(18, 'x'), small).detail(),
            "Parse error at 1\nMaximum line length exceeded\n");
}

}  // namespace
}  // namespace redis
