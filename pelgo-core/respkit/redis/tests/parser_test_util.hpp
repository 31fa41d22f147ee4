// Value builders and a chunked feeder shared by the parser tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "parser.hpp"
#include "types.hpp"

namespace redis::parser_test {

inline RespValue bulk(std::string s) { return RespValue::bulk(std::move(s)); }
inline RespValue simple(std::string s) { return RespValue::simple(std::move(s)); }
inline RespValue arr(ValueList items) { return RespValue::array(std::move(items)); }
inline RespValue set(ValueList items) { return RespValue(Set{std::move(items)}); }
inline RespValue map(PairList pairs) { return RespValue(Map{std::move(pairs)}); }
inline RespValue attr(RespValue data, PairList pairs) {
  return RespValue(Attribute{Box<RespValue>(std::move(data)), std::move(pairs)});
}
// `other` carries the name for PushKindTag::Other; the tests pass an empty string with the
// remaining tags.
inline RespValue push(PushKindTag tag, std::string other, ValueList data) {
  return RespValue(Push{PushKind{tag, std::move(other)}, std::move(data)});
}
inline RespValue verbatim(VerbatimFormatKind kind, std::string unknown, std::string text) {
  return RespValue(VerbatimString{VerbatimTextFormat{kind, std::move(unknown)}, std::move(text)});
}
// The words go from least to most significant, and zero is an empty list.
inline RespValue big(bool negative, std::vector<uint64_t> magnitude) {
  return RespValue(BigNumber{negative, std::move(magnitude)});
}
inline RespValue known(ServerErrorCode code, std::optional<std::string> detail) {
  return RespValue(ServerError{KnownError{code, std::move(detail)}});
}
inline RespValue extension(std::string code, std::optional<std::string> detail) {
  return RespValue(ServerError{ExtensionError{std::move(code), std::move(detail)}});
}

// Feeds `bytes` in chunks of the given sizes the way a connection reader does: one growable
// buffer, the untaken bytes kept at its front. Fails the test on a parse error.
inline std::vector<RespValue> feed(const std::string& bytes, const std::vector<size_t>& chunks,
                                   ParserLimits limits = {}) {
  std::vector<RespValue> out;
  ReplyParserState st(limits);
  std::string buf;
  size_t at = 0;
  // The sizes should add up to bytes.size(), since any bytes beyond their sum are not fed.
  for (size_t n : chunks) {
    buf.append(bytes, at, n);
    at += n;
    // A call returns at most one reply, so it is repeated until the buffer holds no further
    // complete one.
    for (;;) {
      // The view is made anew each time because append and erase change the buffer under it.
      std::string_view in = buf;
      auto r = decode_reply(in, st, false);
      if (!r) {
        ADD_FAILURE() << "parse error: " << r.error().detail();
        return out;
      }
      // Taken bytes go even when no reply came out: for "$5\r\nab" the state has read the length,
      // and only "ab" stays.
      buf.erase(0, buf.size() - in.size());
      if (!r->has_value()) break;
      out.push_back(std::move(**r));
    }
  }
  // A partial reply whose bytes were all taken passes this check; callers notice it by the number
  // of values.
  EXPECT_TRUE(buf.empty()) << "bytes left over";
  return out;
}

}  // namespace redis::parser_test
