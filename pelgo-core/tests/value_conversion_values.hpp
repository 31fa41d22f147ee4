// Short builders for reply values in the conversion tests.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "types.hpp"

namespace vc_test {

using redis::RespValue;

inline RespValue nil() { return RespValue(redis::Nil{}); }
inline RespValue ok() { return RespValue(redis::Okay{}); }
inline RespValue i(int64_t n) { return RespValue::integer(n); }
inline RespValue d(double x) { return RespValue::dbl(x); }
inline RespValue t(bool b) { return RespValue::boolean(b); }
inline RespValue b(std::string s) { return RespValue::bulk(std::move(s)); }
inline RespValue s(std::string text) { return RespValue::simple(std::move(text)); }
// The format is fixed to Text, with the second member of VerbatimTextFormat left empty; a test of
// another format has to build its value directly.
inline RespValue verb(std::string text) {
  return RespValue(
      redis::VerbatimString{redis::VerbatimTextFormat{redis::VerbatimFormatKind::Text, {}}, std::move(text)});
}
// Called without arguments it gives an empty array. The items are copied, since an initializer
// list hands out const elements.
inline RespValue arr(std::initializer_list<RespValue> items = {}) { return RespValue::array(redis::ValueList(items)); }
inline RespValue set(std::initializer_list<RespValue> items) { return RespValue(redis::Set{redis::ValueList(items)}); }
inline RespValue map(std::initializer_list<std::pair<RespValue, RespValue>> pairs = {}) {
  return RespValue(redis::Map{redis::PairList(pairs)});
}
// The code is fixed to ResponseError, so two errors built here differ only in their detail.
inline RespValue err(std::string detail) {
  return RespValue(redis::ServerError{redis::KnownError{redis::ServerErrorCode::ResponseError, std::move(detail)}});
}

// Returns an AssertionResult, not a bool, so that EXPECT_TRUE(same_value(a, b)) prints both
// formatted values when values_equal says no.
inline ::testing::AssertionResult same_value(const RespValue& got, const RespValue& want) {
  if (redis::values_equal(got, want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got  " << redis::fmt_value(got) << "\nwant " << redis::fmt_value(want);
}

}  // namespace vc_test
