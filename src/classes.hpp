// The classes of the module: Script, and the ClusterScanCursor shell whose operations arrive
// with the cluster layer.
#pragma once

#include "napi_util.hpp"

namespace pelgo::addon {

NResult<napi_value> define_script_class(napi_env env);
NResult<napi_value> define_cluster_scan_cursor_class(napi_env env);

}  // namespace pelgo::addon
