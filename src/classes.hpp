// The classes of the module: Script, and ClusterScanCursor, whose constructor and methods fail
// ("... is not available in this build yet") while no cluster client exists.
#pragma once

#include "napi_util.hpp"

namespace pelgo::addon {

NResult<napi_value> define_script_class(napi_env env);
NResult<napi_value> define_cluster_scan_cursor_class(napi_env env);

}  // namespace pelgo::addon
