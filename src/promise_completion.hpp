// A promise whose outcome may come from any thread: it is queued to a thread-safe function and
// settled on a later turn of the JavaScript thread's event loop, even when it is known at once.
#pragma once

#include <node_api.h>

#include <string>
#include <utility>
#include <variant>

#include "napi_util.hpp"

namespace pelgo::addon {

// What a settled promise carries: a string, null, or a rejection.
struct PromiseNull {};
using PromiseOutcome = std::variant<std::string, PromiseNull, Failure>;

class PromiseCompletion {
 public:
  PromiseCompletion() = default;
  PromiseCompletion(PromiseCompletion&& o) noexcept : tsfn_(std::exchange(o.tsfn_, nullptr)) {}
  PromiseCompletion& operator=(PromiseCompletion&& o) noexcept;
  // A completion dropped without an outcome rejects its promise, so no promise hangs and no
  // thread-safe function keeps the event loop alive.
  ~PromiseCompletion();

  // Queues the outcome and releases the function; later calls do nothing. Any thread.
  void complete(PromiseOutcome outcome);

  explicit operator bool() const { return tsfn_ != nullptr; }

 private:
  friend NResult<std::pair<napi_value, PromiseCompletion>> make_promise(napi_env env, std::string_view name);
  explicit PromiseCompletion(napi_threadsafe_function tsfn) : tsfn_(tsfn) {}

  napi_threadsafe_function tsfn_ = nullptr;
};

// The promise to return to JavaScript and the completion that settles it. JavaScript thread.
NResult<std::pair<napi_value, PromiseCompletion>> make_promise(napi_env env, std::string_view name);

}  // namespace pelgo::addon
