// Native objects handed to JavaScript by address: argument lists and spans.
#pragma once

#include <cstdint>
#include <memory>

#include "napi_util.hpp"
#include "telemetry_span.hpp"

namespace pelgo::addon {

// [low, high] of a 64-bit address.
NResult<napi_value> pointer_to_js_pair(napi_env env, uint64_t address);

// A span handle given to JavaScript: `new telemetry::TelemetrySpan` (one reference), registered
// under AddressKind::Span; take_span is its only release.
uint64_t leak_span(telemetry::TelemetrySpan span);
std::unique_ptr<telemetry::TelemetrySpan> take_span(uint64_t address);

napi_value create_leaked_string_vec(napi_env env, napi_callback_info info);
napi_value create_leaked_otel_span(napi_env env, napi_callback_info info);
napi_value drop_otel_span(napi_env env, napi_callback_info info);

}  // namespace pelgo::addon
