// RESP reply values, the library's errors and the small enumerations that travel with them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "utf8_text.hpp"

namespace redis {

struct RespValue;

// Owns one heap value and copies it deeply, so recursive variants stay value types.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT(google-explicit-constructor)
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&& o) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&& o) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;  // never null except after a move
};

enum class VerbatimFormatKind : uint8_t { Unknown, Markdown, Text };

struct VerbatimTextFormat {
  VerbatimFormatKind kind = VerbatimFormatKind::Text;
  std::string unknown;  // the format text as received, for Unknown only
};

enum class PushKindTag : uint8_t {
  Disconnection,
  Other,
  Invalidate,
  Message,
  PMessage,
  SMessage,
  Unsubscribe,
  PUnsubscribe,
  SUnsubscribe,
  Subscribe,
  PSubscribe,
  SSubscribe,
};

struct PushKind {
  PushKindTag tag = PushKindTag::Other;
  std::string other;  // the push message's name, for Other only
};

enum class RespProtocol : uint8_t { RESP2 = 0, RESP3 = 1 };
enum class SubscriptionKind : uint8_t { Exact = 0, Pattern = 1, Sharded = 2 };
// The key types a SCAN can be limited to.
enum class ScanObjectType : uint8_t { String = 0, List = 1, Set = 2, ZSet = 3, Hash = 4, Stream = 5 };

// ---- server errors ----

enum class ServerErrorCode : uint8_t {
  ResponseError,
  ExecAbortError,
  BusyLoadingError,
  NoScriptError,
  Moved,
  Ask,
  TryAgain,
  ClusterDown,
  CrossSlot,
  MasterDown,
  ReadOnly,
  NotBusy,
};
inline constexpr int SERVER_ERROR_CODE_COUNT = 12;

struct KnownError {
  ServerErrorCode kind;
  std::optional<std::string> detail;
};

struct ExtensionError {
  std::string code;
  std::optional<std::string> detail;
};

struct ServerError {
  std::variant<KnownError, ExtensionError> v;
};

// ---- values ----

using ValueList = std::vector<RespValue>;
using PairList = std::vector<std::pair<RespValue, RespValue>>;

struct Nil {};
struct Okay {};
struct BulkString {
  std::string bytes;
};
struct Array {
  ValueList items;
};
struct SimpleString {
  std::string text;
};
struct Map {
  PairList pairs;
};
struct Attribute {
  Box<RespValue> data;
  PairList attributes;
};
struct Set {
  ValueList items;
};
struct VerbatimString {
  VerbatimTextFormat format;
  std::string text;
};
// Sign and magnitude; the magnitude is little-endian 64-bit words without high zero words,
// and zero is never negative.
struct BigNumber {
  bool negative = false;
  std::vector<uint64_t> magnitude;
};
struct Push {
  PushKind kind;
  ValueList data;
};

// The variant index is the value's tag; other code dispatches and indexes tables by it.
enum class ValueTag : uint8_t {
  Nil = 0,
  Int = 1,
  BulkString = 2,
  Array = 3,
  SimpleString = 4,
  Okay = 5,
  Map = 6,
  Attribute = 7,
  Set = 8,
  Double = 9,
  Boolean = 10,
  VerbatimString = 11,
  BigNumber = 12,
  Push = 13,
  ServerError = 14,
};

struct RespValue {
  using Variant = std::variant<Nil, int64_t, BulkString, Array, SimpleString, Okay, Map, Attribute, Set, double, bool,
                               VerbatimString, BigNumber, Push, ServerError>;
  // A variant of this many alternatives moves and destroys through a table of functions: one
  // indirect call each time, and a reply is moved through many layers. The common alternatives
  // are moved and destroyed inline here; the union lets the destructor skip the table.
  union {
    Variant v;
  };

  RespValue() : v() {}
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, RespValue> &&
           !std::is_same_v<std::remove_cvref_t<T>, Box<RespValue>> && std::is_constructible_v<Variant, T&&>)
      RespValue(T&& x)
      : v(std::forward<T>(x)) {}  // NOLINT(google-explicit-constructor)
  RespValue(const RespValue& o) : v(o.v) {}
  [[gnu::always_inline]] RespValue(RespValue&& o) noexcept {
    switch (o.v.index()) {
      case 0:
        ::new (&v) Variant(std::in_place_index<0>);
        break;
      case 1:
        ::new (&v) Variant(std::in_place_index<1>, *std::get_if<1>(&o.v));
        break;
      case 2:
        ::new (&v) Variant(std::in_place_index<2>, std::move(*std::get_if<2>(&o.v)));
        break;
      case 4:
        ::new (&v) Variant(std::in_place_index<4>, std::move(*std::get_if<4>(&o.v)));
        break;
      case 5:
        ::new (&v) Variant(std::in_place_index<5>);
        break;
      default:
        ::new (&v) Variant(std::move(o.v));
        break;
    }
  }
  RespValue& operator=(const RespValue& o) {
    v = o.v;
    return *this;
  }
  RespValue& operator=(RespValue&& o) noexcept {
    v = std::move(o.v);
    return *this;
  }
  ~RespValue() { end_variant(); }

  // Replaces the value; unlike v.emplace, the common alternatives go without a visit.
  template <class T, class... A>
  T& emplace(A&&... a) {
    if constexpr (std::is_nothrow_constructible_v<T, A&&...>) {
      end_variant();
      ::new (&v) Variant(std::in_place_type<T>, std::forward<A>(a)...);
      return *std::get_if<T>(&v);
    } else {
      return v.emplace<T>(std::forward<A>(a)...);
    }
  }

  ValueTag tag() const { return static_cast<ValueTag>(v.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&v);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }

  static RespValue integer(int64_t i) { return RespValue(Variant(std::in_place_index<1>, i)); }
  static RespValue dbl(double d) { return RespValue(Variant(std::in_place_index<9>, d)); }
  static RespValue boolean(bool b) { return RespValue(Variant(std::in_place_index<10>, b)); }
  static RespValue bulk(std::string bytes) { return RespValue(BulkString{std::move(bytes)}); }
  static RespValue simple(std::string text) { return RespValue(SimpleString{std::move(text)}); }
  static RespValue array(ValueList items) { return RespValue(Array{std::move(items)}); }

 private:
  explicit RespValue(Variant&& x) : v(std::move(x)) {}
  // Ending the variant's lifetime without its destructor is sound once its live alternative is
  // gone: nothing else in it needs undoing.
  [[gnu::always_inline]] void end_variant() noexcept {
    switch (v.index()) {
      case 0:
      case 1:
      case 5:
      case 9:
      case 10:
        break;
      case 2:
        std::get_if<2>(&v)->~BulkString();
        break;
      case 4:
        std::get_if<4>(&v)->~SimpleString();
        break;
      default:
        v.~Variant();
        break;
    }
  }
};

// The inline moves and destroys of RespValue name these alternatives by index.
static_assert(std::is_same_v<std::variant_alternative_t<0, RespValue::Variant>, Nil> &&
              std::is_same_v<std::variant_alternative_t<1, RespValue::Variant>, int64_t> &&
              std::is_same_v<std::variant_alternative_t<2, RespValue::Variant>, BulkString> &&
              std::is_same_v<std::variant_alternative_t<4, RespValue::Variant>, SimpleString> &&
              std::is_same_v<std::variant_alternative_t<5, RespValue::Variant>, Okay> &&
              std::is_same_v<std::variant_alternative_t<9, RespValue::Variant>, double> &&
              std::is_same_v<std::variant_alternative_t<10, RespValue::Variant>, bool>);
static_assert(std::is_trivially_destructible_v<Nil> && std::is_trivially_destructible_v<Okay>);

struct PushInfo {
  PushKind kind;
  ValueList data;
};

// ---- library errors ----

enum class RespErrorKind : uint8_t {
  ResponseError,
  ParseError,
  AuthenticationFailed,
  TypeError,
  ExecAbortError,
  BusyLoadingError,
  NoScriptError,
  InvalidClientConfig,
  Moved,
  Ask,
  TryAgain,
  ClusterDown,
  CrossSlot,
  MasterDown,
  IoError,
  FatalSendError,
  FatalReceiveError,
  ClientError,
  ExtensionError,
  ReadOnly,
  MasterNameNotFoundBySentinel,
  NoValidReplicasFoundBySentinel,
  EmptySentinelList,
  NotBusy,
  AllConnectionsUnavailable,
  ConnectionNotFoundForRoute,
  RESP3NotSupported,
  NotAllSlotsCovered,
  UserOperationError,
};
inline constexpr int RESP_ERROR_KIND_COUNT = 29;

class RespError {
 public:
  enum class Form : uint8_t { Described, DescribedWithDetail, Extension, Io };

  // `description` must be a constant text of the program (static storage).
  static RespError described(RespErrorKind kind, std::string_view description) {
    return RespError(Form::Described, kind, description, {}, {}, {});
  }
  static RespError with_detail(RespErrorKind kind, std::string_view description, std::string detail) {
    return RespError(Form::DescribedWithDetail, kind, description, std::move(detail), {}, {});
  }
  static RespError extension(std::string code, std::string detail) {
    return RespError(Form::Extension, RespErrorKind::ExtensionError, {}, std::move(detail), std::move(code), {});
  }
  // An I/O failure of the platform; `message` is its text (defaults to the error code's message).
  static RespError io(std::error_code ec, std::string message = {}) {
    if (message.empty()) message = ec.message();
    return RespError(Form::Io, RespErrorKind::IoError, {}, std::move(message), {}, ec);
  }

  Form form() const { return form_; }
  RespErrorKind kind() const { return kind_; }
  std::string_view description() const { return description_; }
  // The detail of DescribedWithDetail and Extension; the message of Io.
  const std::string& detail() const { return detail_; }
  const std::string& code() const { return code_; }  // Extension only
  std::error_code io_error() const { return io_; }   // Io only
  bool is_timeout() const;

 private:
  RespError(Form f, RespErrorKind k, std::string_view d, std::string detail, std::string code, std::error_code io)
      : form_(f), kind_(k), description_(d), detail_(std::move(detail)), code_(std::move(code)), io_(io) {}

  Form form_;
  RespErrorKind kind_;
  std::string_view description_;
  std::string detail_;
  std::string code_;
  std::error_code io_;
};

// The platform I/O failures that callers tell apart (by error number, or the stream's end).
enum class IoErrorKind : uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  BrokenPipe,
  TimedOut,
  Unsupported,
  UnexpectedEof,  // the peer closed the stream (also a TLS stream cut without close_notify)
  Other,
};
IoErrorKind io_error_kind(std::error_code ec);

template <class T>
using RespResult = std::expected<T, RespError>;

inline std::unexpected<RespError> fail(RespError e) { return std::unexpected<RespError>(std::move(e)); }

// ---- operations on values (types.cpp) ----

RespValue clone_value(const RespValue& v);
bool values_equal(const RespValue& a, const RespValue& b);
bool value_slices_equal(const PairList& a, const PairList& b);

void fmt_value(std::string& out, const RespValue& v);
std::string fmt_value(const RespValue& v);
void fmt_value_list(std::string& out, const ValueList& items);
void fmt_push_kind(std::string& out, const PushKind& k);
void fmt_verbatim_format(std::string& out, const VerbatimTextFormat& f);
void fmt_push_info(std::string& out, const PushInfo& p);
std::string_view protocol_name(RespProtocol p);
std::string_view subscription_kind_name(SubscriptionKind k);
// Double quotes, with escapes for quotes, backslashes, controls, unprintables and combining marks.
inline void quote_text(std::string& out, std::string_view utf8) {
  logger_core::quote_text(out, utf8, logger_core::Escaped::NotGraphic);
}
// Shortest round-trip float text with the exponent rules of the value text form.
void fmt_double(std::string& out, double d);
// Shortest round-trip float text in plain decimal, never in exponent form and without a
// fraction part for integral values (3, 0.5, -0, NaN, inf).
void fmt_double_plain(std::string& out, double d);
using logger_core::is_valid_utf8;
std::string big_number_to_decimal(const BigNumber& n);
// Parses an optionally signed decimal digit string; false on anything else.
bool big_number_from_decimal(std::string_view text, BigNumber& out);

// ---- operations on errors (types.cpp) ----

std::string_view error_kind_name(RespErrorKind k);
std::string_view server_error_code_word(ServerErrorCode c);  // "ERR", "MOVED", ...
std::string_view server_error_code_name(ServerErrorCode c);  // "ResponseError", "Moved", ...
RespErrorKind server_error_code_kind(ServerErrorCode c);
RespError server_error_into_error(ServerError e);
RespResult<RespValue> find_server_error(RespValue v);
// The first error reply inside `v` (depth first, element order), or null.
ServerError* first_server_error(RespValue& v);
void fmt_error(std::string& out, const RespError& e);
std::string fmt_error(const RespError& e);
void fmt_server_error(std::string& out, const ServerError& e);
void fmt_server_error_structured(std::string& out, const ServerError& e);
void append_error_detail(ServerError& target, const ServerError& other);

}  // namespace redis
