// The module's exports, built in their fixed order when Node loads the addon.
#pragma once

#include <node_api.h>

namespace pelgo::addon {

// Sets every export on `exports`; on a failure throws it and returns null.
napi_value init_exports(napi_env env, napi_value exports);

}  // namespace pelgo::addon
