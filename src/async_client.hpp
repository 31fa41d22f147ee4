// AsyncClient: a small direct client of one server, with a runtime thread and one connection of
// its own, outside the socket listener and the client core.
#pragma once

#include "napi_util.hpp"

namespace pelgo::addon {

NResult<napi_value> define_async_client_class(napi_env env);

}  // namespace pelgo::addon
