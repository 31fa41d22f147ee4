// InitInternalLogger, log, InitOpenTelemetry and getStatistics.
#pragma once

#include "napi_util.hpp"

namespace pelgo::addon {

// All four run their bodies through `guarded`: a failure is thrown as a JavaScript error and the
// return value is null.
napi_value init_internal_logger(napi_env env, napi_callback_info info);
napi_value log(napi_env env, napi_callback_info info);
napi_value init_open_telemetry(napi_env env, napi_callback_info info);
napi_value get_statistics(napi_env env, napi_callback_info info);

}  // namespace pelgo::addon
