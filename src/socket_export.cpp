#include "socket_export.hpp"

#include <exception>
#include <string>

#include "promise_completion.hpp"
#include "socket_listener.hpp"

namespace pelgo::addon {

namespace {

PromiseOutcome start_listener() {
  try {
    auto started = start_socket_listener();
    if (!started) return Failure{UNKNOWN_STATUS, std::move(started.error())};
    return std::move(*started);
  } catch (const std::exception& e) {
    return Failure{UNKNOWN_STATUS, e.what()};
  }
}

}  // namespace

napi_value start_socket_listener_external(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> NResult<napi_value> {
    size_t argc = 0;
    PELGO_NAPI_TRY(napi_get_cb_info(env, info, &argc, nullptr, nullptr, nullptr));
    auto promise = make_promise(env, "StartSocketConnection");
    if (!promise) return std::unexpected(promise.error());
    // The first call blocks here until the listener has bound and reported; even then the
    // promise settles on a later turn, like every promise of the module.
    promise->second.complete(start_listener());
    return promise->first;
  });
}

}  // namespace pelgo::addon
