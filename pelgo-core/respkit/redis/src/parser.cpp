#include "parser.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "error_lines.hpp"
#include "resp_grammar.hpp"

namespace redis {

namespace {

constexpr std::string_view kEndOfInput = "end of input";
constexpr std::string_view kDepthExceeded = "Maximum recursion depth exceeded";
constexpr std::string_view kPushError = "parse error when decoding push";
constexpr std::string_view kLineTooLong = "Maximum line length exceeded";
constexpr std::string_view kPayloadTooLong = "Maximum payload length exceeded";
constexpr std::string_view kNegativeLength = "Negative length not allowed for this type";
constexpr std::string_view kStateDead = "parser state used after a failure";

// Room for at most this many missing elements is made ahead of their arrival.
constexpr uint64_t kGrowthStep = 4096;

enum class Phase : uint8_t { TypeByte, Line, Payload, PayloadCr, PayloadLf, BadType, TooDeep };

bool is_aggregate(uint8_t t) { return t == '*' || t == '%' || t == '|' || t == '~' || t == '>'; }

bool is_type_byte(uint8_t t) {
  switch (t) {
    case '+':
    case '-':
    case ':':
    case '$':
    case '*':
    case '%':
    case '|':
    case '~':
    case '_':
    case ',':
    case '#':
    case '!':
    case '=':
    case '(':
    case '>':
      return true;
    default:
      return false;
  }
}

std::string byte_item(uint8_t b) { return "`" + std::to_string(b) + "`"; }

struct Report {
  uint64_t position = 0;
  std::vector<std::string> unexpected;
  std::vector<std::string> expected;
  std::vector<std::string> messages;

  RespError into_error() const {
    std::string d = "Parse error at " + std::to_string(position) + "\n";
    for (const auto& u : unexpected) d += "Unexpected " + u + "\n";
    if (!expected.empty()) {
      d += "Expected " + expected[0];
      for (size_t i = 1; i < expected.size(); ++i) d += (i + 1 == expected.size() ? " or " : ", ") + expected[i];
      d += "\n";
    }
    for (const auto& m : messages) d += m + "\n";
    return RespError::with_detail(RespErrorKind::ParseError, "parse error", std::move(d));
  }
};

RespError message_failure(uint64_t position, std::string message) {
  Report r;
  r.position = position;
  r.messages.push_back(std::move(message));
  return r.into_error();
}

// Growth of an aggregate's storage: never from the announced count alone.
template <class V>
inline void make_room(V& v, uint64_t missing) {
  if (v.size() == v.capacity()) {
    size_t want = v.size() + static_cast<size_t>(std::min(missing, kGrowthStep));
    v.reserve(std::max(want, v.size() * 2));
  }
}

}  // namespace

struct Frame {
  uint8_t type = 0;
  uint64_t remaining = 0;   // values still to come, the attribute's data included
  uint64_t header_end = 0;  // stream offset just after the count line
  ValueList items;          // array, set, push
  PairList pairs;           // map, attribute
  RespValue key;
  bool has_key = false;
};

struct ReplyParserState::Impl {
  ParserLimits limits;
  Phase phase = Phase::TypeByte;
  bool dead = false;
  uint8_t type = 0;
  size_t searched = 0;  // bytes of the pending line already searched for CR LF
  uint64_t payload_len = 0;
  uint64_t after_type = 0;    // stream offset just after the current type byte
  uint64_t taken = 0;         // bytes taken by all earlier calls
  std::string payload;        // a payload taken while its CR LF is still missing
  std::vector<Frame> frames;  // open aggregates, outermost first

  void reset() {
    phase = Phase::TypeByte;
    searched = 0;
    payload.clear();
    frames.clear();
  }

  RespResult<std::optional<RespValue>> decode(std::string_view& input, bool end_of_stream);
};

ReplyParserState::ReplyParserState() : ReplyParserState(ParserLimits{}) {}
ReplyParserState::ReplyParserState(ParserLimits limits) : impl_(std::make_unique<Impl>()) { impl_->limits = limits; }
ReplyParserState::~ReplyParserState() = default;
ReplyParserState::ReplyParserState(ReplyParserState&&) noexcept = default;
ReplyParserState& ReplyParserState::operator=(ReplyParserState&&) noexcept = default;

RespResult<std::optional<RespValue>> ReplyParserState::Impl::decode(std::string_view& input, bool end_of_stream) {
  if (dead) return fail(message_failure(0, std::string(kStateDead)));
  if (end_of_stream && input.empty()) {
    reset();
    return std::nullopt;
  }
  const char* const begin = input.data();
  const char* const end = begin + input.size();
  const char* p = begin;
  const uint64_t max_len = limits.max_payload;

  auto stream_pos = [&](const char* q) { return taken + static_cast<uint64_t>(q - begin); };
  // Offsets in the report count from this call's first byte; earlier bytes count as 0.
  auto rel = [&](uint64_t pos) { return pos > taken ? pos - taken : 0; };
  auto failed = [&](RespError e) -> RespResult<std::optional<RespValue>> {
    dead = true;
    return fail(std::move(e));
  };
  auto line_failure = [&](const char* line, std::string message) {
    return failed(message_failure(static_cast<uint64_t>(line - begin), std::move(message)));
  };

  RespValue value;
  for (;;) {
    switch (phase) {
      case Phase::TypeByte: {
        if (p == end) goto need_more;
        type = static_cast<uint8_t>(*p++);
        after_type = stream_pos(p);
        if (!is_type_byte(type)) {
          phase = Phase::BadType;
          goto type_failure;
        }
        if (is_aggregate(type) && frames.size() >= limits.max_depth) {
          phase = Phase::TooDeep;
          goto type_failure;
        }
        phase = Phase::Line;
        searched = 0;
        [[fallthrough]];
      }
      case Phase::Line: {
        const char* line = p;
        size_t from = std::min<size_t>(searched > 0 ? searched - 1 : 0, static_cast<size_t>(end - line));
        const char* cr = line + from;
        for (;;) {
          cr = static_cast<const char*>(std::memchr(cr, '\r', static_cast<size_t>(end - cr)));
          if (cr == nullptr || cr + 1 == end) {
            cr = nullptr;
            break;
          }
          if (cr[1] == '\n') break;
          ++cr;
        }
        if (cr == nullptr) {
          searched = static_cast<size_t>(end - line);
          if (searched > 0 && searched - 1 > max_len) return line_failure(line, std::string(kLineTooLong));
          goto need_more;
        }
        std::string_view text(line, static_cast<size_t>(cr - line));
        if (text.size() > max_len) return line_failure(line, std::string(kLineTooLong));
        p = cr + 2;
        searched = 0;
        phase = Phase::TypeByte;
        switch (type) {
          case '+': {
            if (text.size() == 2 && text[0] == 'O' && text[1] == 'K') {
              value.v.emplace<Okay>();
            } else {
              if (auto r = grammar::line_text(text); !r) return line_failure(line, std::move(r.error()));
              value.v.emplace<SimpleString>(SimpleString{std::string(text)});
            }
            break;
          }
          case '-': {
            if (auto r = grammar::line_text(text); !r) return line_failure(line, std::move(r.error()));
            value.v.emplace<ServerError>(parse_error_line(text));
            break;
          }
          case ':': {
            int64_t n;
            if (auto r = grammar::parse_integer_line(text, n); !r) return line_failure(line, std::move(r.error()));
            value.v.emplace<int64_t>(n);
            break;
          }
          case '_': {
            if (auto r = grammar::line_text(text); !r) return line_failure(line, std::move(r.error()));
            value.v.emplace<Nil>();
            break;
          }
          case ',': {
            double d;
            if (auto r = grammar::parse_double_line(text, d); !r) return line_failure(line, std::move(r.error()));
            value.v.emplace<double>(d);
            break;
          }
          case '#': {
            bool b;
            if (auto r = grammar::parse_boolean_line(text, b); !r) return line_failure(line, std::move(r.error()));
            value.v.emplace<bool>(b);
            break;
          }
          case '(': {
            BigNumber big;
            if (auto r = grammar::parse_big_number_line(text, big); !r) {
              return line_failure(line, std::move(r.error()));
            }
            value.v.emplace<BigNumber>(std::move(big));
            break;
          }
          default: {
            // Every other type byte is followed by a count or a length.
            int64_t n;
            if (auto r = grammar::parse_integer_line(text, n); !r) return line_failure(line, std::move(r.error()));
            if (type == '$' || type == '!' || type == '=') {
              if (n < 0) {
                if (type != '$') return line_failure(line, std::string(kNegativeLength));
                value.v.emplace<Nil>();
                break;
              }
              if (static_cast<uint64_t>(n) > max_len) return line_failure(line, std::string(kPayloadTooLong));
              payload_len = static_cast<uint64_t>(n);
              phase = Phase::Payload;
              goto next;
            }
            if (n <= 0) {
              if (n < 0 && (type == '%' || type == '|')) return line_failure(line, std::string(kNegativeLength));
              if (type == '>') {
                value.v.emplace<Push>(Push{PushKind{PushKindTag::Other, {}}, {}});
                break;
              }
              if (n < 0) {
                value.v.emplace<Nil>();
                break;
              }
              if (type == '*') {
                value.v.emplace<Array>();
                break;
              }
              if (type == '~') {
                value.v.emplace<Set>();
                break;
              }
              if (type == '%') {
                value.v.emplace<Map>();
                break;
              }
              // An attribute of no pairs still wraps one value.
            }
            Frame& f = frames.emplace_back();
            f.type = type;
            const auto count = static_cast<uint64_t>(n);
            f.remaining = type == '%' ? 2 * count : type == '|' ? 2 * count + 1 : count;
            f.header_end = stream_pos(p);
            goto next;
          }
        }
        goto produced;
      }
      case Phase::Payload: {
        const size_t n = static_cast<size_t>(payload_len);
        const size_t avail = static_cast<size_t>(end - p);
        if (avail < n) goto need_more;
        if (avail >= n + 2 && p[n] == '\r' && p[n + 1] == '\n' && type == '$') {
          value.v.emplace<BulkString>(BulkString{std::string(p, n)});
          p += n + 2;
          phase = Phase::TypeByte;
          goto produced;
        }
        payload.assign(p, n);
        p += n;
        phase = Phase::PayloadCr;
        [[fallthrough]];
      }
      case Phase::PayloadCr: {
        if (p == end) goto need_more;
        if (*p != '\r') {
          Report r{static_cast<uint64_t>(p - begin), {byte_item(static_cast<uint8_t>(*p))}, {"crlf newline"}, {}};
          return failed(r.into_error());
        }
        ++p;
        phase = Phase::PayloadLf;
        [[fallthrough]];
      }
      case Phase::PayloadLf: {
        if (p == end) goto need_more;
        if (*p != '\n') {
          Report r{static_cast<uint64_t>(p - begin), {byte_item(static_cast<uint8_t>(*p))}, {"lf newline"}, {}};
          return failed(r.into_error());
        }
        ++p;
        phase = Phase::TypeByte;
        if (type == '$') {
          value.v.emplace<BulkString>(BulkString{std::move(payload)});
        } else if (type == '!') {
          value.v.emplace<ServerError>(parse_error_line(grammar::blob_text(payload)));
        } else {
          VerbatimString vs;
          if (auto r = grammar::parse_verbatim(grammar::blob_text(payload), vs); !r) {
            return failed(message_failure(rel(after_type), std::move(r.error())));
          }
          value.v.emplace<VerbatimString>(std::move(vs));
        }
        payload.clear();
        goto produced;
      }
      case Phase::BadType:
      case Phase::TooDeep:
        goto type_failure;
    }

  produced:
    // Hand the value to the innermost open aggregate; close every aggregate it completes.
    for (;;) {
      if (frames.empty()) {
        const auto used = static_cast<size_t>(p - begin);
        input.remove_prefix(used);
        taken += used;
        return std::optional<RespValue>(std::move(value));
      }
      Frame& f = frames.back();
      switch (f.type) {
        case '*':
        case '~':
        case '>':
          make_room(f.items, f.remaining);
          f.items.push_back(std::move(value));
          break;
        case '%':
          if (!f.has_key) {
            f.key = std::move(value);
            f.has_key = true;
          } else {
            make_room(f.pairs, f.remaining / 2 + 1);
            f.pairs.emplace_back(std::move(f.key), std::move(value));
            f.has_key = false;
          }
          break;
        default:  // '|'
          if (f.remaining == 1) {
            Attribute a{Box<RespValue>(std::move(value)), std::move(f.pairs)};
            value.v.emplace<Attribute>(std::move(a));
          } else if (!f.has_key) {
            f.key = std::move(value);
            f.has_key = true;
          } else {
            make_room(f.pairs, f.remaining / 2 + 1);
            f.pairs.emplace_back(std::move(f.key), std::move(value));
            f.has_key = false;
          }
          break;
      }
      if (--f.remaining > 0) break;
      switch (f.type) {
        case '*':
          value.v.emplace<Array>(Array{std::move(f.items)});
          break;
        case '~':
          value.v.emplace<Set>(Set{std::move(f.items)});
          break;
        case '%':
          value.v.emplace<Map>(Map{std::move(f.pairs)});
          break;
        case '>': {
          std::string name;
          if (auto* bulk = f.items[0].get_if<BulkString>()) {
            if (auto r = grammar::line_text(bulk->bytes); !r) {
              return failed(message_failure(rel(f.header_end), std::move(r.error())));
            }
            name = std::move(bulk->bytes);
          } else if (auto* simple = f.items[0].get_if<SimpleString>()) {
            name = std::move(simple->text);
          } else {
            return failed(message_failure(rel(f.header_end), std::string(kPushError)));
          }
          f.items.erase(f.items.begin());
          value.v.emplace<Push>(Push{grammar::push_kind_from_name(std::move(name)), std::move(f.items)});
          break;
        }
        default:
          break;  // the attribute was built when its data arrived
      }
      frames.pop_back();
    }
  next:
    continue;
  }

type_failure : {
  // Reported with the byte that follows the type byte, so a type byte ending the buffer waits.
  if (p == end && !end_of_stream) goto need_more;
  Report r;
  r.position = rel(after_type);
  r.unexpected.push_back(p == end ? std::string(kEndOfInput) : byte_item(static_cast<uint8_t>(*p)));
  r.unexpected.push_back(phase == Phase::TooDeep ? std::string(kDepthExceeded) : byte_item(type));
  return failed(r.into_error());
}

need_more : {
  if (end_of_stream) {
    Report r;
    r.position = static_cast<uint64_t>(end - begin);
    r.unexpected.emplace_back(kEndOfInput);
    return failed(r.into_error());
  }
  const auto used = static_cast<size_t>(p - begin);
  input.remove_prefix(used);
  taken += used;
  return std::optional<RespValue>();
}
}

RespResult<std::optional<RespValue>> decode_reply(std::string_view& input, ReplyParserState& state,
                                                  bool end_of_stream) {
  return state.impl().decode(input, end_of_stream);
}

}  // namespace redis
