// The one symbol Node looks for (with the API version it asks for); nothing runs before it.
#include <node_api.h>

#include "module.hpp"

NAPI_MODULE_INIT() { return pelgo::addon::init_exports(env, exports); }
