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
inline constexpr int kReplyShapeKindCount = 31;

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

inline constexpr ExpectedReplyShape kBulkString = of(ReplyShapeKind::BulkString);
inline constexpr ExpectedReplyShape kSimpleString = of(ReplyShapeKind::SimpleString);
inline constexpr ExpectedReplyShape kDouble = of(ReplyShapeKind::Double);
inline constexpr ExpectedReplyShape kDoubleOrNull = of(ReplyShapeKind::DoubleOrNull);
inline constexpr ExpectedReplyShape kBoolean = of(ReplyShapeKind::Boolean);
inline constexpr ExpectedReplyShape kSet = of(ReplyShapeKind::Set);
inline constexpr ExpectedReplyShape kStringOrSet = of(ReplyShapeKind::StringOrSet);
inline constexpr ExpectedReplyShape kArrayOfPairs = of(ReplyShapeKind::ArrayOfPairs);
inline constexpr ExpectedReplyShape kArrayOfStrings = of(ReplyShapeKind::ArrayOfStrings);
inline constexpr ExpectedReplyShape kLolwut = of(ReplyShapeKind::Lolwut);
inline constexpr ExpectedReplyShape kFunctionStats = of(ReplyShapeKind::FunctionStatsReturnType);
inline constexpr ExpectedReplyShape kFTSearch = of(ReplyShapeKind::FTSearchReturnType);
inline constexpr ExpectedReplyShape kFTAggregate = of(ReplyShapeKind::FTAggregateReturnType);

inline constexpr ExpectedReplyShape kMapKeepKeep = map(nullptr, nullptr);
inline constexpr ExpectedReplyShape kMapSimpleKeep = map(&kSimpleString, nullptr);
inline constexpr ExpectedReplyShape kMapBulkKeep = map(&kBulkString, nullptr);
inline constexpr ExpectedReplyShape kMapBulkBulk = map(&kBulkString, &kBulkString);
inline constexpr ExpectedReplyShape kMapBulkMapBulkBulk = map(&kBulkString, &kMapBulkBulk);
inline constexpr ExpectedReplyShape kMapSimpleDouble = map(&kSimpleString, &kDouble);
inline constexpr ExpectedReplyShape kMapBulkDouble = map(&kBulkString, &kDouble);
inline constexpr ExpectedReplyShape kMapSimplePairs = map(&kSimpleString, &kArrayOfPairs);
inline constexpr ExpectedReplyShape kMapBulkPairs = map(&kBulkString, &kArrayOfPairs);
inline constexpr ExpectedReplyShape kMapBulkMapBulkPairs = map(&kBulkString, &kMapBulkPairs);
inline constexpr ExpectedReplyShape kMapBulkMapKeepKeep = map(&kBulkString, &kMapKeepKeep);
inline constexpr ExpectedReplyShape kArrayOfMapsKeep = with_inner(ReplyShapeKind::ArrayOfMaps, nullptr);
inline constexpr ExpectedReplyShape kArrayOfMapsStringOrSet = with_inner(ReplyShapeKind::ArrayOfMaps, &kStringOrSet);

}  // namespace shapes

// The shape of the reply to `cmd`, or none when the reply is to be passed on as received.
// Option words count only where the command's syntax puts its options, so a key or member
// spelled like an option does not change the shape.
std::optional<ExpectedReplyShape> expected_reply_shape(const redis::Cmd& cmd);
// The same for a command whose routing name is already known.
std::optional<ExpectedReplyShape> expected_reply_shape(const redis::Cmd& cmd, std::optional<std::string_view> name);

}  // namespace pelgo::client
