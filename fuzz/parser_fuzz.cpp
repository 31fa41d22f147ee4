// Feeds arbitrary bytes to decode_reply whole and in pieces; both must agree and neither may
// crash, leak or touch memory it does not own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "parser.hpp"

namespace {

struct Outcome {
  std::vector<std::string> values;  // text forms, so NaN compares equal to NaN
  bool failed = false;
};

redis::ParserLimits limits() {
  redis::ParserLimits l;
  l.max_payload = 1 << 20;
  return l;
}

// Chunk sizes come from a small generator seeded by the first input byte.
Outcome run(std::string_view data, uint32_t seed, bool whole) {
  Outcome out;
  redis::ReplyParserState st(limits());
  std::string buf;
  size_t at = 0;
  while (at < data.size()) {
    size_t n = data.size() - at;
    if (!whole) {
      seed = seed * 1103515245u + 12345u;
      n = std::min<size_t>(n, 1 + (seed >> 16) % 9);
    }
    buf.append(data.substr(at, n));
    at += n;
    for (;;) {
      std::string_view in = buf;
      auto r = redis::decode_reply(in, st, false);
      if (!r) {
        if (in.size() != buf.size()) std::abort();  // a failure takes nothing
        out.failed = true;
        return out;
      }
      if (in.size() > buf.size()) std::abort();
      buf.erase(0, buf.size() - in.size());
      if (!r->has_value()) break;
      out.values.push_back(redis::fmt_value(**r));
    }
  }
  std::string_view rest = buf;
  auto r = redis::decode_reply(rest, st, true);
  if (!r) {
    out.failed = true;
  } else if (r->has_value()) {
    out.values.push_back(redis::fmt_value(**r));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t seed = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome a = run(bytes, seed, true);
  Outcome b = run(bytes, seed, false);
  if (a.failed != b.failed || a.values != b.values) std::abort();
  return 0;
}
