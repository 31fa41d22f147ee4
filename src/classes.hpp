// The classes of the module: Script, and the AsyncClient and ClusterScanCursor shells whose
// operations arrive with the socket and cluster layers.
#pragma once

#include "napi_util.hpp"

namespace pelgo::addon {

NResult<napi_value> define_script_class(napi_env env);
NResult<napi_value> define_async_client_class(napi_env env);
NResult<napi_value> define_cluster_scan_cursor_class(napi_env env);

// An export whose native side is not part of this build yet; throws when called.
napi_value start_socket_listener_external(napi_env env, napi_callback_info info);

}  // namespace pelgo::addon
