#include "parser.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "error_lines.hpp"
#include "resp_grammar.hpp"

namespace redis {

namespace {

constexpr std::string_view END_OF_INPUT = "end of input";
constexpr std::string_view DEPTH_EXCEEDED = "Maximum recursion depth exceeded";
constexpr std::string_view PUSH_ERROR = "parse error when decoding push";
constexpr std::string_view LINE_TOO_LONG = "Maximum line length exceeded";
constexpr std::string_view PAYLOAD_TOO_LONG = "Maximum payload length exceeded";
constexpr std::string_view NEGATIVE_LENGTH = "Negative length not allowed for this type";
constexpr std::string_view STATE_DEAD = "parser state used after a failure";

// Room for at most this many missing elements is made ahead of their arrival.
constexpr uint64_t GROWTH_STEP = 4096;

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
    size_t want = v.size() + static_cast<size_t>(std::min(missing, GROWTH_STEP));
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

  // Out of line: the whole replies that skip it do not pay for its frame.
  [[gnu::noinline]] RespResult<std::optional<RespValue>> decode(std::string_view& input, bool end_of_stream);
};

ReplyParserState::ReplyParserState() : ReplyParserState(ParserLimits{}) {}
ReplyParserState::ReplyParserState(ParserLimits limits) : impl_(std::make_unique<Impl>()) { impl_->limits = limits; }
ReplyParserState::~ReplyParserState() = default;
ReplyParserState::ReplyParserState(ReplyParserState&&) noexcept = default;
ReplyParserState& ReplyParserState::operator=(ReplyParserState&&) noexcept = default;

namespace {

// One call's view of its input.
struct Input {
  const char* begin;
  const char* end;
  const char* p;   // the next byte to take
  uint64_t taken;  // stream offset of `begin`

  uint64_t stream_pos(const char* q) const { return taken + static_cast<uint64_t>(q - begin); }
  uint64_t offset(const char* q) const { return static_cast<uint64_t>(q - begin); }
  // Offsets in the report count from this call's first byte; earlier bytes count as 0.
  uint64_t rel(uint64_t pos) const { return pos > taken ? pos - taken : 0; }
};

// How a step left the reply in progress. The hot steps are forced inline into `decode`: as
// calls of their own they cost the parser about a tenth of its speed.
enum class Step : uint8_t {
  next,      // go on with the phase it set
  value,     // `value` is complete: it goes into the open aggregate
  reply,     // `value` is a whole reply
  more,      // the input ends inside an item
  failed,    // `failure` says why
  bad_type,  // the type byte is unknown, or opens one level too many
};

// g++ 12 clears the whole of an optional made by its constexpr constructor, and one of these is
// made on every call; this constructor leaves the storage alone.
struct Failure : std::optional<RespError> {
  Failure() {}  // NOLINT(modernize-use-equals-default)
  using std::optional<RespError>::operator=;
};

[[gnu::cold]] Step line_failed(Failure& failure, const Input& in, const char* line, std::string message) {
  failure = message_failure(in.offset(line), std::move(message));
  return Step::failed;
}

[[gnu::always_inline]] inline Step take_type_byte(ReplyParserState::Impl& s, Input& in) {
  if (in.p == in.end) return Step::more;
  s.type = static_cast<uint8_t>(*in.p++);
  s.after_type = in.stream_pos(in.p);
  if (!is_type_byte(s.type)) {
    s.phase = Phase::BadType;
    return Step::bad_type;
  }
  if (is_aggregate(s.type) && s.frames.size() >= s.limits.max_depth) {
    s.phase = Phase::TooDeep;
    return Step::bad_type;
  }
  s.phase = Phase::Line;
  s.searched = 0;
  return Step::next;
}

template <class T, class Parse>
[[gnu::always_inline]] inline grammar::GrammarResult parsed_into(RespValue& value, std::string_view text, Parse parse) {
  T x{};
  if (auto r = parse(text, x); !r) return r;
  value.emplace<T>(std::move(x));
  return {};
}

// A line of at most 18 digits and no sign (most lengths, counts and integers), read here without
// the grammar's checks, which cannot fail on it.
[[gnu::always_inline]] inline bool short_digits(std::string_view text, int64_t& n) {
  if (text.empty() || text.size() > 18) return false;
  uint64_t v = 0;
  for (const char c : text) {
    const unsigned d = static_cast<unsigned char>(c) - unsigned{'0'};
    if (d > 9) return false;
    v = v * 10 + d;
  }
  n = static_cast<int64_t>(v);
  return true;
}

// The value of a line of a scalar type, or the report's message.
[[gnu::always_inline]] inline grammar::GrammarResult scalar_of_line(uint8_t type, std::string_view text,
                                                                    RespValue& value) {
  switch (type) {
    case ':':
      if (int64_t n; short_digits(text, n)) {
        value.emplace<int64_t>(n);
        return {};
      }
      return parsed_into<int64_t>(value, text, grammar::parse_integer_line);
    case ',':
      return parsed_into<double>(value, text, grammar::parse_double_line);
    case '#':
      return parsed_into<bool>(value, text, grammar::parse_boolean_line);
    case '(':
      return parsed_into<BigNumber>(value, text, grammar::parse_big_number_line);
    default:
      break;
  }
  if (type == '+' && text.size() == 2 && text[0] == 'O' && text[1] == 'K') {
    value.emplace<Okay>();
    return {};
  }
  // The others only need to be text.
  if (auto r = grammar::line_text(text); !r) return r;
  if (type == '+') {
    value.emplace<SimpleString>(SimpleString{std::string(text)});
  } else if (type == '-') {
    value.emplace<ServerError>(parse_error_line(text));
  } else {  // '_'
    value.emplace<Nil>();
  }
  return {};
}

[[gnu::always_inline]] inline bool is_scalar_line(uint8_t t) {
  return t == '+' || t == '-' || t == ':' || t == '_' || t == ',' || t == '#' || t == '(';
}

// The length line of a blob, or the count line of an aggregate: the payload or the aggregate
// opens, unless it is null or empty.
[[gnu::always_inline]] inline Step open_from_header(ReplyParserState::Impl& s, Input& in, const char* line,
                                                    std::string_view text, RespValue& value, Failure& failure) {
  const uint8_t type = s.type;
  int64_t n;
  if (!short_digits(text, n)) {
    if (auto r = grammar::parse_integer_line(text, n); !r) return line_failed(failure, in, line, std::move(r.error()));
  }
  if (type == '$' || type == '!' || type == '=') {
    if (n < 0) {
      if (type != '$') return line_failed(failure, in, line, std::string(NEGATIVE_LENGTH));
      value.emplace<Nil>();
      return Step::value;
    }
    if (static_cast<uint64_t>(n) > s.limits.max_payload) {
      return line_failed(failure, in, line, std::string(PAYLOAD_TOO_LONG));
    }
    s.payload_len = static_cast<uint64_t>(n);
    s.phase = Phase::Payload;
    return Step::next;
  }
  if (n <= 0) {
    if (n < 0 && (type == '%' || type == '|')) return line_failed(failure, in, line, std::string(NEGATIVE_LENGTH));
    if (type == '>') {
      value.emplace<Push>(Push{PushKind{PushKindTag::Other, {}}, {}});
      return Step::value;
    }
    if (n < 0) {
      value.emplace<Nil>();
      return Step::value;
    }
    switch (type) {
      case '*':
        value.emplace<Array>();
        return Step::value;
      case '~':
        value.emplace<Set>();
        return Step::value;
      case '%':
        value.emplace<Map>();
        return Step::value;
      default:
        break;  // an attribute of no pairs still wraps one value
    }
  }
  Frame& f = s.frames.emplace_back();
  f.type = type;
  const auto count = static_cast<uint64_t>(n);
  f.remaining = type == '%' ? 2 * count : type == '|' ? 2 * count + 1 : count;
  f.header_end = in.stream_pos(in.p);
  return Step::next;
}

// A line ends at the first CR LF; a search that needs more input resumes where it stopped.
[[gnu::always_inline]] inline Step take_line(ReplyParserState::Impl& s, Input& in, RespValue& value, Failure& failure) {
  const char* line = in.p;
  const uint64_t max_len = s.limits.max_payload;
  size_t from = std::min<size_t>(s.searched > 0 ? s.searched - 1 : 0, static_cast<size_t>(in.end - line));
  const char* cr = line + from;
  for (;;) {
    cr = static_cast<const char*>(std::memchr(cr, '\r', static_cast<size_t>(in.end - cr)));
    if (cr == nullptr || cr + 1 == in.end) {
      s.searched = static_cast<size_t>(in.end - line);
      if (s.searched > 0 && s.searched - 1 > max_len) {
        return line_failed(failure, in, line, std::string(LINE_TOO_LONG));
      }
      return Step::more;
    }
    if (cr[1] == '\n') break;
    ++cr;
  }
  std::string_view text(line, static_cast<size_t>(cr - line));
  if (text.size() > max_len) return line_failed(failure, in, line, std::string(LINE_TOO_LONG));
  in.p = cr + 2;
  s.searched = 0;
  s.phase = Phase::TypeByte;
  if (!is_scalar_line(s.type)) return open_from_header(s, in, line, text, value, failure);
  if (auto r = scalar_of_line(s.type, text, value); !r) return line_failed(failure, in, line, std::move(r.error()));
  return Step::value;
}

Step payload_value(ReplyParserState::Impl& s, Input& in, RespValue& value, Failure& failure) {
  if (s.type == '$') {
    value.emplace<BulkString>(BulkString{std::move(s.payload)});
  } else if (s.type == '!') {
    value.emplace<ServerError>(parse_error_line(grammar::blob_text(s.payload)));
  } else {
    VerbatimString vs;
    if (auto r = grammar::parse_verbatim(grammar::blob_text(s.payload), vs); !r) {
      failure = message_failure(in.rel(s.after_type), std::move(r.error()));
      return Step::failed;
    }
    value.emplace<VerbatimString>(std::move(vs));
  }
  s.payload.clear();
  return Step::value;
}

[[gnu::cold]] Step newline_failed(Failure& failure, const Input& in, std::string_view expected) {
  Report r{in.offset(in.p), {byte_item(static_cast<uint8_t>(*in.p))}, {std::string(expected)}, {}};
  failure = r.into_error();
  return Step::failed;
}

// A blob's bytes and their CR LF. The bytes are taken once all have arrived.
[[gnu::always_inline]] inline Step take_payload(ReplyParserState::Impl& s, Input& in, RespValue& value,
                                                Failure& failure) {
  switch (s.phase) {
    case Phase::Payload: {
      const size_t n = static_cast<size_t>(s.payload_len);
      const size_t avail = static_cast<size_t>(in.end - in.p);
      if (avail < n) return Step::more;
      if (avail >= n + 2 && in.p[n] == '\r' && in.p[n + 1] == '\n' && s.type == '$') {
        // Built in place: a moved temporary costs a call per bulk string. The size handed to
        // the lambda is not used: this library passes the grown capacity instead.
        const char* from = in.p;
        value.emplace<BulkString>().bytes.resize_and_overwrite(n, [from, n](char* to, size_t) {
          std::memcpy(to, from, n);
          return n;
        });
        in.p += n + 2;
        s.phase = Phase::TypeByte;
        return Step::value;
      }
      s.payload.assign(in.p, n);
      in.p += n;
      s.phase = Phase::PayloadCr;
      [[fallthrough]];
    }
    case Phase::PayloadCr:
      if (in.p == in.end) return Step::more;
      if (*in.p != '\r') return newline_failed(failure, in, "crlf newline");
      ++in.p;
      s.phase = Phase::PayloadLf;
      [[fallthrough]];
    default:  // PayloadLf
      if (in.p == in.end) return Step::more;
      if (*in.p != '\n') return newline_failed(failure, in, "lf newline");
      ++in.p;
      s.phase = Phase::TypeByte;
      return payload_value(s, in, value, failure);
  }
}

// Never called. clang 14, which builds the fuzzer, rejects the pair constructors used below
// unless the copy of a value list has been compiled before them.
[[maybe_unused]] void copy_value_list(ValueList& to, const ValueList& from) { to = from; }

// A key and a value of a map or an attribute arrive one after the other.
[[gnu::always_inline]] inline void add_pair_half(Frame& f, RespValue& value) {
  if (!f.has_key) {
    f.key = std::move(value);
    f.has_key = true;
    return;
  }
  make_room(f.pairs, f.remaining / 2 + 1);
  f.pairs.emplace_back(std::move(f.key), std::move(value));
  f.has_key = false;
}

// The value of a complete aggregate, into `value`.
[[gnu::always_inline]] inline Step close_frame(Frame& f, const Input& in, RespValue& value, Failure& failure) {
  switch (f.type) {
    case '*':
      value.emplace<Array>(Array{std::move(f.items)});
      return Step::value;
    case '~':
      value.emplace<Set>(Set{std::move(f.items)});
      return Step::value;
    case '%':
      value.emplace<Map>(Map{std::move(f.pairs)});
      return Step::value;
    case '>': {
      std::string name;
      if (auto* bulk = f.items[0].get_if<BulkString>()) {
        if (auto r = grammar::line_text(bulk->bytes); !r) {
          failure = message_failure(in.rel(f.header_end), std::move(r.error()));
          return Step::failed;
        }
        name = std::move(bulk->bytes);
      } else if (auto* simple = f.items[0].get_if<SimpleString>()) {
        name = std::move(simple->text);
      } else {
        failure = message_failure(in.rel(f.header_end), std::string(PUSH_ERROR));
        return Step::failed;
      }
      f.items.erase(f.items.begin());
      value.emplace<Push>(Push{grammar::push_kind_from_name(std::move(name)), std::move(f.items)});
      return Step::value;
    }
    default:
      return Step::value;  // the attribute was built when its data arrived
  }
}

// Hands the value to the innermost open aggregate and closes every aggregate it completes.
[[gnu::always_inline]] inline Step add_to_open(ReplyParserState::Impl& s, const Input& in, RespValue& value,
                                               Failure& failure) {
  while (!s.frames.empty()) {
    Frame& f = s.frames.back();
    switch (f.type) {
      case '*':
      case '~':
      case '>':
        make_room(f.items, f.remaining);
        f.items.push_back(std::move(value));
        break;
      default:  // '%', '|'
        if (f.type == '|' && f.remaining == 1) {
          Attribute a{Box<RespValue>(std::move(value)), std::move(f.pairs)};
          value.emplace<Attribute>(std::move(a));
        } else {
          add_pair_half(f, value);
        }
        break;
    }
    if (--f.remaining > 0) return Step::next;
    if (close_frame(f, in, value, failure) == Step::failed) return Step::failed;
    s.frames.pop_back();
  }
  return Step::reply;
}

[[gnu::cold]] RespError end_of_input_failure(const Input& in) {
  Report r;
  r.position = in.offset(in.end);
  r.unexpected.emplace_back(END_OF_INPUT);
  return r.into_error();
}

[[gnu::cold]] RespError type_failure(const ReplyParserState::Impl& s, const Input& in) {
  Report r;
  r.position = in.rel(s.after_type);
  r.unexpected.push_back(in.p == in.end ? std::string(END_OF_INPUT) : byte_item(static_cast<uint8_t>(*in.p)));
  r.unexpected.push_back(s.phase == Phase::TooDeep ? std::string(DEPTH_EXCEEDED) : byte_item(s.type));
  return r.into_error();
}

}  // namespace

RespResult<std::optional<RespValue>> ReplyParserState::Impl::decode(std::string_view& input, bool end_of_stream) {
  // The reply is built in the caller's result, so it is not moved on its way out; every
  // return is of `out`.
  // Made from a value, for the reason given at Failure.
  RespResult<std::optional<RespValue>> out{std::in_place, std::in_place, std::in_place_type<Nil>};
  if (dead) {
    out = fail(message_failure(0, std::string(STATE_DEAD)));
    return out;
  }
  if (end_of_stream && input.empty()) {
    reset();
    out->reset();
    return out;
  }
  Input in{input.data(), input.data() + input.size(), input.data(), taken};
  auto consume = [&] {
    const auto used = static_cast<size_t>(in.p - in.begin);
    input.remove_prefix(used);
    taken += used;
  };
  RespValue& value = **out;
  Failure failure;
  for (;;) {
    Step step = Step::next;
    switch (phase) {
      case Phase::TypeByte:
        step = take_type_byte(*this, in);
        if (step != Step::next) break;
        [[fallthrough]];
      case Phase::Line:
        step = take_line(*this, in, value, failure);
        break;
      case Phase::Payload:
      case Phase::PayloadCr:
      case Phase::PayloadLf:
        step = take_payload(*this, in, value, failure);
        break;
      case Phase::BadType:
      case Phase::TooDeep:
        step = Step::bad_type;
        break;
    }
    if (step == Step::value) step = add_to_open(*this, in, value, failure);
    switch (step) {
      case Step::next:
      case Step::value:  // taken by add_to_open already
        continue;
      case Step::reply:
        consume();
        return out;
      case Step::more:
        if (!end_of_stream) {
          consume();
          out->reset();
          return out;
        }
        failure = end_of_input_failure(in);
        break;
      case Step::failed:
        break;
      case Step::bad_type:
        // Reported with the byte that follows the type byte, so a type byte ending the buffer
        // waits.
        if (in.p == in.end && !end_of_stream) {
          consume();
          out->reset();
          return out;
        }
        failure = type_failure(*this, in);
        break;
    }
    dead = true;
    out = fail(std::move(*failure));
    return out;
  }
}

namespace {

// The digits of a length or an integer line up to its CR LF, at most 18 and no sign: what
// `short_digits` reads, from a line whose CR LF has arrived. 0 when the line is anything else.
[[gnu::always_inline]] inline size_t digits_line(const char* p, const char* end, uint64_t& v) {
  const char* q = p;
  const char* stop = end - p > 19 ? p + 19 : end;
  v = 0;
  for (; q != stop; ++q) {
    const unsigned d = static_cast<unsigned char>(*q) - unsigned{'0'};
    if (d > 9) break;
    v = v * 10 + d;
  }
  const auto n = static_cast<size_t>(q - p);
  if (n == 0 || n > 18 || end - q < 2 || q[0] != '\r' || q[1] != '\n') return 0;
  return n;
}

enum class Whole : uint8_t { none, bulk, nil, integer, okay };

// A whole reply of the commonest kinds at the front of the input, outside any aggregate: a
// bulk string with its payload and CR LF, a null bulk string, an unsigned integer, +OK. The
// state machine would give these the same values; anything else, or short of that, is left to
// it, with every error, position and partial result it gives.
struct WholeReply {
  Whole kind = Whole::none;
  size_t used = 0;      // bytes of the reply
  uint64_t number = 0;  // the integer, or the payload's length
  const char* payload = nullptr;
};

[[gnu::always_inline]] inline WholeReply whole_reply(const ReplyParserState::Impl& s, std::string_view input) {
  WholeReply w;
  if (s.phase != Phase::TypeByte || s.dead || !s.frames.empty() || input.size() < 4) return w;
  const char* p = input.data();
  const char* end = p + input.size();
  const uint64_t max_len = s.limits.max_payload;
  switch (p[0]) {
    case '$': {
      if (p[1] == '-') {
        if (p[2] == '1' && p[3] == '\r' && input.size() >= 5 && p[4] == '\n' && max_len >= 2) {
          w.kind = Whole::nil;
          w.used = 5;
        }
        return w;
      }
      const size_t digits = digits_line(p + 1, end, w.number);
      if (digits == 0 || digits > max_len || w.number > max_len) return w;
      const char* from = p + 1 + digits + 2;
      const auto n = static_cast<size_t>(w.number);
      if (static_cast<size_t>(end - from) < n + 2 || from[n] != '\r' || from[n + 1] != '\n') return w;
      w.kind = Whole::bulk;
      w.payload = from;
      w.used = static_cast<size_t>(from - p) + n + 2;
      return w;
    }
    case ':': {
      const size_t digits = digits_line(p + 1, end, w.number);
      if (digits == 0 || digits > max_len) return w;
      w.kind = Whole::integer;
      w.used = 1 + digits + 2;
      return w;
    }
    case '+':
      if (input.size() >= 5 && p[1] == 'O' && p[2] == 'K' && p[3] == '\r' && p[4] == '\n' && max_len >= 2) {
        w.kind = Whole::okay;
        w.used = 5;
      }
      return w;
    default:
      return w;
  }
}

// Built in the caller's result: every return is of `out`.
RespResult<std::optional<RespValue>> take_whole(ReplyParserState::Impl& s, std::string_view& input,
                                                const WholeReply& w) {
  RespResult<std::optional<RespValue>> out{std::in_place, std::in_place, std::in_place_type<Nil>};
  RespValue& value = **out;
  switch (w.kind) {
    case Whole::bulk: {
      const auto n = static_cast<size_t>(w.number);
      const char* from = w.payload;
      // The size handed to the lambda is not used: this library passes the grown capacity.
      value.emplace<BulkString>().bytes.resize_and_overwrite(n, [from, n](char* to, size_t) {
        std::memcpy(to, from, n);
        return n;
      });
      break;
    }
    case Whole::integer:
      value.emplace<int64_t>(static_cast<int64_t>(w.number));
      break;
    case Whole::okay:
      value.emplace<Okay>();
      break;
    default:  // nil
      break;
  }
  input.remove_prefix(w.used);
  s.taken += w.used;
  return out;
}

}  // namespace

RespResult<std::optional<RespValue>> decode_reply(std::string_view& input, ReplyParserState& state,
                                                  bool end_of_stream) {
  ReplyParserState::Impl& s = state.impl();
  if (const WholeReply w = whole_reply(s, input); w.kind != Whole::none) return take_whole(s, input, w);
  return s.decode(input, end_of_stream);
}

}  // namespace redis
