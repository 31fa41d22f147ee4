// The classes of the module: Script, a reference to a registered script, and ClusterScanCursor,
// the id of a cluster scan's state, which goes when the object is collected.
#pragma once

#include "napi_util.hpp"

namespace pelgo::addon {

NResult<napi_value> define_script_class(napi_env env);
NResult<napi_value> define_cluster_scan_cursor_class(napi_env env);

}  // namespace pelgo::addon
