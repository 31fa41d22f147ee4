// Incremental RESP2/RESP3 reply parser: bytes in, one reply at a time out.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "types.hpp"

namespace redis {

struct ParserLimits {
  size_t max_depth = 100;                  // nesting levels of any aggregate kind
  size_t max_payload = 512 * 1024 * 1024;  // bulk, verbatim, big number and line length
};

// Progress of the reply being parsed on one connection; opaque to its owner.
class ReplyParserState {
 public:
  ReplyParserState();
  explicit ReplyParserState(ParserLimits limits);
  ~ReplyParserState();
  ReplyParserState(ReplyParserState&&) noexcept;
  ReplyParserState& operator=(ReplyParserState&&) noexcept;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Takes bytes from the front of `input` (advancing it) and returns one complete reply,
// nothing when more bytes are needed, or a ParseError. Bytes not taken must be presented
// again, at the front, to the next call with the same state.
RespResult<std::optional<RespValue>> decode_reply(std::string_view& input, ReplyParserState& state, bool end_of_stream);

}  // namespace redis
