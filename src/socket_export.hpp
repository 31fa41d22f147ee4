// StartSocketConnection: starts the process's socket listener once and answers with its path.
#pragma once

#include "napi_util.hpp"

namespace pelgo::addon {

napi_value start_socket_listener_external(napi_env env, napi_callback_info info);

}  // namespace pelgo::addon
