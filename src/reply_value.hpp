// Reply values on their way to JavaScript: the heap record behind a value address, and its
// conversion into JavaScript values.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "address_registry.hpp"
#include "napi_util.hpp"
#include "types.hpp"

namespace pelgo::addon {

// Converts (and consumes) one value; every part of it is released before this returns.
NResult<napi_value> value_to_js(napi_env env, redis::RespValue value, bool decode_utf8);

// valueFromSplitPointer(high, low, decodeUtf8).
napi_value value_from_split_pointer(napi_env env, napi_callback_info info);

}  // namespace pelgo::addon
