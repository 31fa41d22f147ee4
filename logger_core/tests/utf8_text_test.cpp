#include "utf8_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using logger_core::Escaped;
using logger_core::Utf8Fault;

const std::string R(logger_core::REPLACEMENT_CHARACTER);

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x} ", c);
  return out;
}

// One sequence each: what it decodes to, or nothing.
TEST(Utf8Text, DecodesOneSequence) {
  struct Case {
    std::string bytes;
    std::size_t length;  // 0: no well-formed sequence starts here
    char32_t cp;
  };
  const std::vector<Case> cases = {
      {std::string(1, '\0'), 1, 0},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xEE\x80\x80", 3, 0xE000},
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\x80", 0, 0},                  // continuation byte alone
      {"\xC0\x80", 0, 0},              // overlong U+0000
      {"\xC1\xBF", 0, 0},              // overlong U+007F
      {"\xE0\x9F\xBF", 0, 0},          // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", 0, 0},      // overlong U+FFFF
      {"\xED\xA0\x80", 0, 0},          // U+D800
      {"\xED\xBF\xBF", 0, 0},          // U+DFFF
      {"\xF4\x90\x80\x80", 0, 0},      // U+110000
      {"\xF5\x80\x80\x80", 0, 0},      // lead past U+10FFFF
      {"\xF8\x88\x80\x80\x80", 0, 0},  // five-byte form
      {"\xFF", 0, 0},
      {"\xE2\x82", 0, 0},  // truncated
      {"\xF0\x9F\x98", 0, 0},
      {"\xC3(", 0, 0},  // continuation missing
  };
  for (const auto& c : cases) {
    char32_t cp = 0xABCDEF;
    EXPECT_EQ(logger_core::decode_utf8(c.bytes, 0, cp), c.length) << hex(c.bytes);
    if (c.length != 0) {
      EXPECT_EQ(cp, c.cp) << hex(c.bytes);
    }
    EXPECT_EQ(logger_core::is_valid_utf8(c.bytes), c.length == c.bytes.size()) << hex(c.bytes);
  }
  // At an offset, and not reading past the end of the view.
  char32_t cp = 0;
  EXPECT_EQ(logger_core::decode_utf8("ab\xC3\xA9", 2, cp), 2u);
  EXPECT_EQ(cp, 0xE9u);
  EXPECT_EQ(logger_core::decode_utf8(std::string_view("a\xC3\xA9", 2), 1, cp), 0u);
}

TEST(Utf8Text, FindsTheFirstFaultAndNamesIt) {
  struct Case {
    std::string bytes;
    std::optional<Utf8Fault> fault;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, ""},
      {"plain ascii text longer than eight bytes", std::nullopt, ""},
      {"\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", std::nullopt, ""},
      {"\xFF", Utf8Fault{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xC3", Utf8Fault{2, 0}, "incomplete utf-8 byte sequence from index 2"},
      {"a\xE2\x82", Utf8Fault{1, 0}, "incomplete utf-8 byte sequence from index 1"},
      {"\xF0\x9F\x98", Utf8Fault{0, 0}, "incomplete utf-8 byte sequence from index 0"},
      {"a\xE2\x82x", Utf8Fault{1, 2}, "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98x", Utf8Fault{0, 3}, "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF0\x9Fx", Utf8Fault{0, 2}, "invalid utf-8 sequence of 2 bytes from index 0"},
      // An overlong, a surrogate or a value past U+10FFFF shows at its second byte.
      {"\xE0\x80\x80", Utf8Fault{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC0\xAF", Utf8Fault{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xA0\x80", Utf8Fault{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF4\x90\x80\x80", Utf8Fault{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      // Counted in bytes, past the ASCII fast path and after multi-byte sequences.
      {"abcdefgh\xC0\xAF", Utf8Fault{8, 1}, "invalid utf-8 sequence of 1 bytes from index 8"},
      {"abcdefghijklmno\x80", Utf8Fault{15, 1}, "invalid utf-8 sequence of 1 bytes from index 15"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x80", Utf8Fault{9, 1}, "invalid utf-8 sequence of 1 bytes from index 9"},
      {"\xC3\xA9\xE2\x82", Utf8Fault{2, 0}, "incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    auto fault = logger_core::find_utf8_fault(c.bytes);
    EXPECT_EQ(fault, c.fault) << hex(c.bytes);
    EXPECT_EQ(logger_core::is_valid_utf8(c.bytes), !c.fault) << hex(c.bytes);
    if (fault && c.fault) {
      EXPECT_EQ(logger_core::utf8_fault_message(*fault), c.message);
    }
  }
}

// Lossy conversion gives one U+FFFD per ill-formed sequence, quoting one per byte.
TEST(Utf8Text, LossyConversionReplacesEachIllFormedSequence) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"caf\xC3\xA9 \xF4\x8F\xBF\xBF", "caf\xC3\xA9 \xF4\x8F\xBF\xBF"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xE2\x82", R},  // truncated at the end: one
      {"a\xF0\x9F\x98", "a" + R},
      {"\xE2\x82x", R + "x"},
      {"a\xE2\x82x\xFF", "a" + R + "x" + R},
      {"\xC0\xAF", R + R},                  // overlong: each byte
      {"\xE0\x80\x80", R + R + R},          // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {"\x80\x80", R + R},                  // stray continuations
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(logger_core::utf8_lossy(in), out) << hex(in);
}

TEST(Utf8Text, QuotesWithEitherEscapeSet) {
  struct Case {
    std::string text;
    std::string not_graphic;
    std::string invisible;
  };
  const std::vector<Case> cases = {
      {"", R"("")", R"("")"},
      {R"(a"b\c'd)", R"("a\"b\\c'd")", R"("a\"b\\c'd")"},
      {std::string("\0\t\n\r", 4), R"("\0\t\n\r")", R"("\0\t\n\r")"},
      {"\x07\x1B\x7F", R"("\u{7}\u{1b}\u{7f}")", R"("\u{7}\u{1b}\u{7f}")"},
      {"\xC2\x80", R"("\u{80}")", R"("\u{80}")"},                                                // U+0080, a control
      {"\xC2\xA0", R"("\u{a0}")", "\"\xC2\xA0\""},                                               // no-break space
      {"\xC2\xAD", R"("\u{ad}")", R"("\u{ad}")"},                                                // soft hyphen
      {"\xDF\xBF", "\"\xDF\xBF\"", "\"\xDF\xBF\""},                                              // U+07FF, a symbol
      {"\xE0\xA0\x80", "\"\xE0\xA0\x80\"", "\"\xE0\xA0\x80\""},                                  // U+0800, a letter
      {"e\xCC\x81", R"("e\u{301}")", R"("e\u{301}")"},                                           // combining acute
      {"\xE0\xA4\x95\xE0\xA4\x83", "\"\xE0\xA4\x95\\u{903}\"", "\"\xE0\xA4\x95\xE0\xA4\x83\""},  // spacing mark
      {"\xCD\xB8", R"("\u{378}")", "\"\xCD\xB8\""},                                              // unassigned
      {"\xEE\x80\x80", R"("\u{e000}")", "\"\xEE\x80\x80\""},                                     // private use, BMP
      {"\xE2\x80\x8B\xE2\x80\x8C", R"("\u{200b}\u{200c}")", R"("\u{200b}\u{200c}")"},
      {"\xE2\x80\xA8\xEF\xBB\xBF", R"("\u{2028}\u{feff}")", R"("\u{2028}\u{feff}")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\"", "\"\xEF\xBF\xBD\""},  // U+FFFD itself
      {"\xEF\xBF\xBF", R"("\u{ffff}")", R"("\u{ffff}")"},        // non-character
      {"\xF0\x90\x80\x80\xF0\x9F\x98\x80", "\"\xF0\x90\x80\x80\xF0\x9F\x98\x80\"",
       "\"\xF0\x90\x80\x80\xF0\x9F\x98\x80\""},
      {"\xF0\x9F\x8F\xBB", "\"\xF0\x9F\x8F\xBB\"", R"("\u{1f3fb}")"},  // skin tone modifier
      {"\xF3\xB0\x80\x80", R"("\u{f0000}")", R"("\u{f0000}")"},        // private use plane
      {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")", R"("\u{10ffff}")"},
      // Bytes that start no sequence show as U+FFFD, one each.
      {"a\xFF"
       "b",
       "\"a" + R + "b\"", "\"a" + R + "b\""},
      {"\xE2\x82", "\"" + R + R + "\"", "\"" + R + R + "\""},
      {"\xE2\x82x", "\"" + R + R + "x\"", "\"" + R + R + "x\""},
      {"\xC0\xAF", "\"" + R + R + "\"", "\"" + R + R + "\""},
      {"\xED\xA0\x80", "\"" + R + R + R + "\"", "\"" + R + R + R + "\""},
      {"\xF4\x90\x80\x80\"", "\"" + R + R + R + R + "\\\"\"", "\"" + R + R + R + R + "\\\"\""},
  };
  for (const auto& c : cases) {
    std::string out = "<";
    logger_core::quote_text(out, c.text, Escaped::NotGraphic);
    EXPECT_EQ(out, "<" + c.not_graphic) << hex(c.text);
    out.clear();
    logger_core::quote_text(out, c.text, Escaped::Invisible);
    EXPECT_EQ(out, c.invisible) << hex(c.text);
  }
}

TEST(Utf8Text, TrimsUnicodeWhiteSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b \t", "a b"},
      {"\xC2\x85\xC2\xA0x\xE3\x80\x80", "x"},                      // U+0085, U+00A0, U+3000
      {"\xE2\x80\x80x\xE2\x80\x8A\xE2\x80\xAF", "x"},              // U+2000, U+200A, U+202F
      {"\xE2\x80\x8Bx\xE1\xA0\x8E", "\xE2\x80\x8Bx\xE1\xA0\x8E"},  // U+200B and U+180E are not white space
      {"x\xC3\xA9", "x\xC3\xA9"},
      {" \xFF ", "\xFF"},  // stops at an ill-formed byte
      {"a\x80 ", "a\x80"},
      {" \xA0", "\xA0"},  // a lone continuation byte is not U+00A0
      {"\xE3\x80", "\xE3\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(logger_core::trim_white_space(in), out) << hex(in);
}

}  // namespace
