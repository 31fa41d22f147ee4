// The shape a command's reply is brought into, chosen from the command before it is sent,
// so that RESP2 and RESP3 connections hand the same value to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "cmd.hpp"
#include "types.hpp"

namespace pelgo::client {

// The codes are part of the interface (0 to 30, in this order).
enum class ReplyShapeKind : uint8_t {
  Map = 0,
  SingleOrMultiNode = 1,
  MapOfStringToDouble = 2,
  Double = 3,
  Boolean = 4,
  BulkString = 5,
  Set = 6,
  DoubleOrNull = 7,
  ZRankResponseType = 8,
  JsonToggleReturnType = 9,
  ArrayOfStrings = 10,
  ArrayOfBools = 11,
  ArrayOfDoubleOrNull = 12,
  FTAggregateReturnType = 13,
  FTSearchReturnType = 14,
  FTProfileReturnType = 15,
  FTInfoReturnType = 16,
  Lolwut = 17,
  ArrayOfStringAndArrays = 18,
  ArrayOfArraysOfDoubleOrNull = 19,
  ArrayOfMaps = 20,
  StringOrSet = 21,
  ArrayOfPairs = 22,
  ArrayOfMemberScorePairs = 23,
  ZMPopReturnType = 24,
  KeyWithMemberAndScore = 25,
  FunctionStatsReturnType = 26,
  GeoSearchReturnType = 27,
  SimpleString = 28,
  XAutoClaimReturnType = 29,
  XInfoStreamFullReturnType = 30,
};
inline constexpr int REPLY_SHAPE_KIND_COUNT = 31;

std::string_view reply_shape_kind_name(ReplyShapeKind k);

using ReplyValueCheck = bool (*)(const redis::RespValue&);

// A shape value is a small copyable record; nested shapes are pointers to the constants
// below, and a null pointer means "keep that part as received".
struct ExpectedReplyShape {
  ReplyShapeKind kind = ReplyShapeKind::Map;
  const ExpectedReplyShape* key = nullptr;    // Map
  const ExpectedReplyShape* value = nullptr;  // Map
  // SingleOrMultiNode, FTProfileReturnType, ArrayOfMaps
  const ExpectedReplyShape* inner = nullptr;
  ReplyValueCheck check = nullptr;  // SingleOrMultiNode only
};

// Deep comparison (nested shapes by content, the check by identity).
bool shapes_equal(const ExpectedReplyShape& a, const ExpectedReplyShape& b);
bool shapes_equal(const std::optional<ExpectedReplyShape>& a, const std::optional<ExpectedReplyShape>& b);

// The value check of CONFIG GET and FUNCTION STATS: true for an Array reply.
bool first_value_is_array(const redis::RespValue& v);

namespace shapes {

constexpr ExpectedReplyShape of(ReplyShapeKind k) { return ExpectedReplyShape{k}; }
constexpr ExpectedReplyShape map(const ExpectedReplyShape* key, const ExpectedReplyShape* value) {
  return ExpectedReplyShape{ReplyShapeKind::Map, key, value};
}
constexpr ExpectedReplyShape with_inner(ReplyShapeKind k, const ExpectedReplyShape* inner,
                                        ReplyValueCheck check = nullptr) {
  return ExpectedReplyShape{k, nullptr, nullptr, inner, check};
}

inline constexpr ExpectedReplyShape BULK_STRING = of(ReplyShapeKind::BulkString);
inline constexpr ExpectedReplyShape SIMPLE_STRING = of(ReplyShapeKind::SimpleString);
inline constexpr ExpectedReplyShape DOUBLE = of(ReplyShapeKind::Double);
inline constexpr ExpectedReplyShape DOUBLE_OR_NULL = of(ReplyShapeKind::DoubleOrNull);
inline constexpr ExpectedReplyShape BOOLEAN = of(ReplyShapeKind::Boolean);
inline constexpr ExpectedReplyShape SET = of(ReplyShapeKind::Set);
inline constexpr ExpectedReplyShape STRING_OR_SET = of(ReplyShapeKind::StringOrSet);
inline constexpr ExpectedReplyShape ARRAY_OF_PAIRS = of(ReplyShapeKind::ArrayOfPairs);
inline constexpr ExpectedReplyShape ARRAY_OF_STRINGS = of(ReplyShapeKind::ArrayOfStrings);
inline constexpr ExpectedReplyShape LOLWUT = of(ReplyShapeKind::Lolwut);
inline constexpr ExpectedReplyShape FUNCTION_STATS = of(ReplyShapeKind::FunctionStatsReturnType);
inline constexpr ExpectedReplyShape FT_SEARCH = of(ReplyShapeKind::FTSearchReturnType);
inline constexpr ExpectedReplyShape FT_AGGREGATE = of(ReplyShapeKind::FTAggregateReturnType);

inline constexpr ExpectedReplyShape MAP_KEEP_KEEP = map(nullptr, nullptr);
inline constexpr ExpectedReplyShape MAP_SIMPLE_KEEP = map(&SIMPLE_STRING, nullptr);
inline constexpr ExpectedReplyShape MAP_BULK_KEEP = map(&BULK_STRING, nullptr);
inline constexpr ExpectedReplyShape MAP_BULK_BULK = map(&BULK_STRING, &BULK_STRING);
inline constexpr ExpectedReplyShape MAP_BULK_MAP_BULK_BULK = map(&BULK_STRING, &MAP_BULK_BULK);
inline constexpr ExpectedReplyShape MAP_SIMPLE_DOUBLE = map(&SIMPLE_STRING, &DOUBLE);
inline constexpr ExpectedReplyShape MAP_BULK_DOUBLE = map(&BULK_STRING, &DOUBLE);
inline constexpr ExpectedReplyShape MAP_SIMPLE_PAIRS = map(&SIMPLE_STRING, &ARRAY_OF_PAIRS);
inline constexpr ExpectedReplyShape MAP_BULK_PAIRS = map(&BULK_STRING, &ARRAY_OF_PAIRS);
inline constexpr ExpectedReplyShape MAP_BULK_MAP_BULK_PAIRS = map(&BULK_STRING, &MAP_BULK_PAIRS);
inline constexpr ExpectedReplyShape MAP_BULK_MAP_KEEP_KEEP = map(&BULK_STRING, &MAP_KEEP_KEEP);
inline constexpr ExpectedReplyShape ARRAY_OF_MAPS_KEEP = with_inner(ReplyShapeKind::ArrayOfMaps, nullptr);
inline constexpr ExpectedReplyShape ARRAY_OF_MAPS_STRING_OR_SET =
    with_inner(ReplyShapeKind::ArrayOfMaps, &STRING_OR_SET);

}  // namespace shapes

// The shape of the reply to `cmd`, or none when the reply is to be passed on as received.
// Option words count only where the command's syntax puts its options, so a key or member
// spelled like an option does not change the shape.
std::optional<ExpectedReplyShape> expected_reply_shape(const redis::Cmd& cmd);
// The same for a command whose routing name is already known.
std::optional<ExpectedReplyShape> expected_reply_shape(const redis::Cmd& cmd, std::optional<std::string_view> name);

// The part of the choice that the routing name alone makes, for callers that look a name up
// once and then shape many commands of that name.
struct ShapeRule {
  uint8_t rule = 0;
};
std::optional<ShapeRule> shape_rule_for_name(std::string_view name);
std::optional<ExpectedReplyShape> apply_shape_rule(ShapeRule rule, const redis::Cmd& cmd);

}  // namespace pelgo::client
