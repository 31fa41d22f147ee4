// The line and scalar rules, and server error lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "counting_counter.hpp"
#include "error_lines.hpp"
#include "parser.hpp"
#include "resp_grammar.hpp"
#include "telemetry_counters.hpp"

namespace redis {
namespace {

using namespace grammar;

// Pins the rules by which a line or blob becomes a value, then what a server error line turns into
// and what it reports to telemetry. The grammar tests walk tables of good and bad text and compare
// the value or the exact error message. The telemetry tests parse whole replies in a child
// process, because the counters, the one-time setup and the log sink are process-wide and would
// carry over into other tests; there the exit code is the result.
TEST(RespGrammar, IntegerLines) {
  const std::pair<std::string, int64_t> good[] = {{" 42 ", 42},
                                                  {"+7", 7},
                                                  {"-0", 0},
                                                  {"007", 7},
                                                  {"\t3\r", 3},
                                                  {"\xc2\xa0"
                                                   "5\xe3\x80\x80",
                                                   5},
                                                  {"9223372036854775807", INT64_MAX},
                                                  {"-9223372036854775808", INT64_MIN}};
  // Blanks at both ends are trimmed, Unicode ones included: U+00A0 and U+3000 surround the 5. That
  // literal is split because \xa0 followed directly by 5 would be read as one longer hex escape. A
  // sign and leading zeros are accepted, and the range reaches both ends of int64_t.
  for (const auto& [text, want] : good) {
    int64_t v = 0;
    auto r = parse_integer_line(text, v);
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(v, want) << text;
  }
  // The two long numbers lie one past each end of int64_t and fail rather than wrap. U+200B before
  // the 1 is not counted as a blank. Hex, fractions and a second sign share the same message.
  for (std::string text : {"", "+", "-", "1.0", "9223372036854775808", "-9223372036854775809", "1 2", "0x10", "++1",
                           "\xe2\x80\x8b"
                           "1"}) {
    int64_t v;
    auto r = parse_integer_line(text, v);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), "Expected integer, got garbage") << text;
  }
}

TEST(RespGrammar, Doubles) {
  const std::pair<std::string, double> good[] = {
      {" 1.5 ", 1.5},          {".5", 0.5},           {"5.", 5.0},     {"+2e2", 200.0},   {"-1E-2", -0.01},
      {"1e400", HUGE_VAL},     {"-1e400", -HUGE_VAL}, {"1e-400", 0.0}, {"inf", HUGE_VAL}, {"-INF", -HUGE_VAL},
      {"+Infinity", HUGE_VAL}, {"0.1", 0.1}};
  // Magnitudes out of range are not errors: 1e400 becomes infinity and 1e-400 zero. Digits on one
  // side of the point are enough, and the infinity names ignore case.
  for (const auto& [text, want] : good) {
    double v = 0;
    auto r = parse_double_line(text, v);
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(v, want) << text;
  }
  // NaN compares unequal to itself, so it cannot be a row of the table above.
  double n;
  ASSERT_TRUE(parse_double_line("nan", n));
  EXPECT_TRUE(std::isnan(n));
  ASSERT_TRUE(parse_double_line("-NaN", n));
  EXPECT_TRUE(std::isnan(n));
  // An exponent needs digits before and after its e. Forms that strtod would take, such as 0x1p3
  // and nan(1), are refused, as is a blank inside the number.
  for (std::string text : {"1e", "e5", ".", "+", "1.2.3", "nan(1)", "infin", "0x1p3", "1 e5", "1e+"}) {
    double v;
    auto r = parse_double_line(text, v);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), "invalid float literal") << text;
  }
  // Trimming comes first, so blanks alone give the message for empty text and not the one for a
  // bad literal.
  for (std::string text : {"", "  "}) {
    double v;
    auto r = parse_double_line(text, v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot parse float from empty string");
  }
}

TEST(RespGrammar, BooleansAndBigNumbers) {
  bool b;
  ASSERT_TRUE(parse_boolean_line("t", b));
  EXPECT_TRUE(b);
  ASSERT_TRUE(parse_boolean_line("f", b));
  EXPECT_FALSE(b);
  // Just the single lower-case letter counts; unlike in the number lines above, blanks are not
  // trimmed.
  for (std::string text : {"T", " t", "true", "", "1"}) {
    auto r = parse_boolean_line(text, b);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), "Expected boolean, got garbage");
  }

  // magnitude holds 64-bit limbs, lowest first: 2^128 is {0, 0, 1}. Zero has no limbs and no sign,
  // so -000 gives the same value as 0.
  struct Big {
    std::string text;
    bool negative;
    std::vector<uint64_t> magnitude;
  };
  const Big good[] = {
      {"-12_345", true, {12345}},
      {"+5", false, {5}},
      {"0", false, {}},
      {"-000", false, {}},
      {"5__", false, {5}},
      {"18446744073709551615", false, {UINT64_MAX}},
      {"-340282366920938463463374607431768211456", true, {0, 0, 1}},  // 2^128
      {"12345678901234567890123456789", false, {0x46bec9b16e398115ULL, 0x27e41b32ULL}},
  };
  for (const auto& c : good) {
    BigNumber v;
    auto r = parse_big_number_line(c.text, v);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(v.negative, c.negative) << c.text;
    EXPECT_EQ(v.magnitude, c.magnitude) << c.text;
  }
  // After at most one sign a digit must come; underscores are skipped from then on, which is why
  // 5__ passes and _5 does not. Blanks are refused on either side.
  for (std::string text : {"-+5", "_5", " 5", "5 ", "", "-", "1.5", "+-1"}) {
    BigNumber v;
    auto r = parse_big_number_line(text, v);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), "Expected bigint, got garbage") << text;
  }
}

TEST(RespGrammar, Utf8Messages) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xc3", "incomplete utf-8 byte sequence from index 2"},
      {"a\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"a\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"abcdefgh\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 8"},
  };
  // Text that ends inside a sequence still valid so far is incomplete. A byte that breaks a
  // sequence makes it invalid, with the count of bytes that were good up to there: in a E2 82 x it
  // starts at index 1 and x breaks it after 2 bytes. E0 cannot be followed by 80, so there the
  // count is 1.
  for (const auto& [text, message] : cases) {
    auto r = line_text(text);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error(), message);
  }
  // CR and LF inside the text pass, since the check looks at the encoding alone.
  EXPECT_TRUE(line_text("a\nb\r\xf0\x9f\x98\x80\xc3\xa9"));
}

TEST(RespGrammar, BlobTextAndVerbatim) {
  EXPECT_EQ(blob_text("ok"), "ok");
  EXPECT_EQ(blob_text("a\xff"
                      "b"),
            "a\xef\xbf\xbd"
            "b");
  // Each malformed stretch becomes one U+FFFD, whatever its length: E2 82 gives one, FF another,
  // and the x between them stays.
  EXPECT_EQ(blob_text("a\xe2\x82x\xff"), "a\xef\xbf\xbdx\xef\xbf\xbd");
  EXPECT_EQ(blob_text("a\xf0\x9f\x98"), "a\xef\xbf\xbd");

  struct V {
    std::string text;
    VerbatimFormatKind kind;
    std::string unknown, body;
  };
  // The split is at the first colon, so ab:c:de has the format ab and the body c:de. The format's
  // length is not checked, and a name other than txt or mkd is kept in unknown.
  const V good[] = {{"txt:Some string", VerbatimFormatKind::Text, "", "Some string"},
                    {"mkd:", VerbatimFormatKind::Markdown, "", ""},
                    {"ab:c:de", VerbatimFormatKind::Unknown, "ab", "c:de"},
                    {":x", VerbatimFormatKind::Unknown, "", "x"},
                    {"txtx:y", VerbatimFormatKind::Unknown, "txtx", "y"}};
  for (const auto& c : good) {
    VerbatimString v;
    ASSERT_TRUE(parse_verbatim(c.text, v)) << c.text;
    EXPECT_EQ(v.format.kind, c.kind) << c.text;
    EXPECT_EQ(v.format.unknown, c.unknown) << c.text;
    EXPECT_EQ(v.text, c.body) << c.text;
  }
  VerbatimString v;
  // Without a colon there is no format to split off, and the text is refused.
  auto r = parse_verbatim("xyz", v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "parse error when decoding verbatim string");
}

TEST(RespGrammar, PushKindNames) {
  EXPECT_EQ(push_kind_from_name("message").tag, PushKindTag::Message);
  EXPECT_EQ(push_kind_from_name("ssubscribe").tag, PushKindTag::SSubscribe);
  // Names match by exact case. An unmatched one is kept in other, so the caller can still tell
  // what came.
  auto other = push_kind_from_name("Message");
  EXPECT_EQ(other.tag, PushKindTag::Other);
  EXPECT_EQ(other.other, "Message");
  EXPECT_EQ(push_kind_from_name("disconnection").tag, PushKindTag::Other);
}

// known selects what is compared: code for a KnownError, ext_code for an ExtensionError. detail
// applies to both.
struct ErrorLineCase {
  std::string text;
  bool known;
  ServerErrorCode code;
  std::string ext_code;
  std::optional<std::string> detail;
};

TEST(ServerErrorLines, SplitAndLookUp) {
  using C = ServerErrorCode;
  // The first space ends the code and the rest is the detail, unaltered: two spaces after ERR
  // leave one in front of x. No space means no detail, while a trailing one means an empty detail.
  // Codes match by exact case, a tab does not separate, and a leading space gives an empty code.
  const ErrorLineCase cases[] = {
      {"ERR no such thing", true, C::ResponseError, "", "no such thing"},
      {"ERR", true, C::ResponseError, "", std::nullopt},
      {"ERR ", true, C::ResponseError, "", ""},
      {"ERR  x", true, C::ResponseError, "", " x"},
      {"EXECABORT a", true, C::ExecAbortError, "", "a"},
      {"LOADING x", true, C::BusyLoadingError, "", "x"},
      {"NOSCRIPT x", true, C::NoScriptError, "", "x"},
      {"MOVED 1 h:1", true, C::Moved, "", "1 h:1"},
      {"ASK 1 h:1", true, C::Ask, "", "1 h:1"},
      {"TRYAGAIN", true, C::TryAgain, "", std::nullopt},
      {"CLUSTERDOWN x", true, C::ClusterDown, "", "x"},
      {"CROSSSLOT x", true, C::CrossSlot, "", "x"},
      {"MASTERDOWN x", true, C::MasterDown, "", "x"},
      {"READONLY x", true, C::ReadOnly, "", "x"},
      {"NOTBUSY x", true, C::NotBusy, "", "x"},
      {"err x", false, {}, "err", "x"},
      {"XYZ some text", false, {}, "XYZ", "some text"},
      {"", false, {}, "", std::nullopt},
      {" ERR x", false, {}, "", "ERR x"},
      {"ERR\tx", false, {}, "ERR\tx", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ServerError e = parse_error_line(c.text);
    if (c.known) {
      auto* k = std::get_if<KnownError>(&e.v);
      ASSERT_NE(k, nullptr);
      EXPECT_EQ(k->kind, c.code);
      EXPECT_EQ(k->detail, c.detail);
    } else {
      auto* x = std::get_if<ExtensionError>(&e.v);
      ASSERT_NE(x, nullptr);
      EXPECT_EQ(x->code, c.ext_code);
      EXPECT_EQ(x->detail, c.detail);
    }
  }
}

// Used in the child process, whose exit code is what the parent checks, so an error or an
// incomplete reply leaves with code 100.
void parse_all(std::string_view bytes) {
  ReplyParserState st;
  while (!bytes.empty()) {
    auto r = decode_reply(bytes, st, false);
    if (!r || !r->has_value()) std::_Exit(100);
  }
}

// Three of these count as MOVED: the plain error, the blob error and the one nested in an array.
// Lower or mixed case and ASK do not.
constexpr std::string_view MOVED_REPLIES =
    "-MOVED 1 h:1\r\n!11\r\nMOVED 2 h:2\r\n*2\r\n:1\r\n-MOVED 3 h:3\r\n-moved 4 h:4\r\n-Moved\r\n-ASK 5 h:5\r\n";

[[noreturn]] void count_moved_in_child() {
  // The counters write through pointers to these locals. Leaving by _Exit skips destructors, so
  // the locals stay valid to the end of the process.
  uint64_t moved = 0, timeouts = 0, retries = 0;
  auto& counters = telemetry::telemetry_counters();
  (void)counters.fill(telemetry::CounterSlot::Moved, std::make_unique<CountingCounter>(&moved));
  (void)counters.fill(telemetry::CounterSlot::Timeout, std::make_unique<CountingCounter>(&timeouts));
  (void)counters.fill(telemetry::CounterSlot::Retries, std::make_unique<CountingCounter>(&retries));
  parse_all(MOVED_REPLIES);
  if (moved != 0) std::_Exit(101);  // not set up yet: nothing counted
  (void)telemetry::telemetry_once().run([] { return telemetry::TelemetryResult{}; });
  parse_all(MOVED_REPLIES);
  // The pass after the setup adds 3 and must leave the other two counters alone. Code 101 means
  // counted too early, 102 a wrong total.
  std::_Exit(moved == 3 && timeouts == 0 && retries == 0 ? 0 : 102);
}

TEST(ServerErrorLinesDeathTest, MovedIsCountedOncePerReply) {
  EXPECT_EXIT(count_moved_in_child(), ::testing::ExitedWithCode(0), "");
}

// The sink is a plain function without a context argument, so it reaches the target vector through
// this pointer, which must be set before a message is logged.
std::vector<std::string>* g_logged = nullptr;
void capture(std::string_view id, std::string_view message) {
  g_logged->push_back(std::string(id) + "|" + std::string(message));
}

[[noreturn]] void log_moved_in_child() {
  std::vector<std::string> logged;
  g_logged = &logged;
  // No counter is filled in this child, so each MOVED finds none and logs instead.
  telemetry::set_error_log_sink(capture);
  (void)telemetry::telemetry_once().run([] { return telemetry::TelemetryResult{}; });
  // A line parsed on its own is reported too: this one and the three in MOVED_REPLIES give the 4
  // entries checked below.
  ServerError e = parse_error_line("MOVED 3999 127.0.0.1:6381");
  auto* k = std::get_if<KnownError>(&e.v);
  if (k == nullptr || k->kind != ServerErrorCode::Moved) std::_Exit(101);
  parse_all(MOVED_REPLIES);
  const std::string want =
      "OpenTelemetry:moved_error|Failed to record moved error: Other error: OpenTelemetry error: Moved counter "
      "not initialized";
  if (logged.size() != 4) std::_Exit(102);
  for (const auto& l : logged) {
    if (l != want) std::_Exit(103);
  }
  std::_Exit(0);
}

// The exit code names the step that failed: 100 parsing, 101 the kind of the single line, 102 the
// number of entries, 103 their text.
TEST(ServerErrorLinesDeathTest, MovedWithoutMetricsLogsAndStillParses) {
  EXPECT_EXIT(log_moved_in_child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace redis
