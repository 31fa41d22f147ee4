/*
 * Brings a result produced on any thread back to the JavaScript thread and settles a promise with
 * it. `make_promise` creates the promise together with a thread-safe function that carries the
 * promise's deferred handle as its context. `complete` moves the outcome to the heap, queues it
 * and gives up the function; `settle_on_js_thread` later takes the outcome and resolves or
 * rejects.
 */
#include "promise_completion.hpp"

#include <memory>

namespace pelgo::addon {

namespace {

constexpr std::string_view DROPPED_TEXT = "The request was dropped before it completed";

// Builds an error of the same shape as `throw_failure`, with the status name as code, so awaited
// and synchronous failures look alike to JavaScript.
void reject_with(napi_env env, napi_deferred deferred, const Failure& f) {
  const std::string_view name = status_name(f.status);
  napi_value code, message, error;
  if (napi_create_string_utf8(env, name.data(), name.size(), &code) != napi_ok) return;
  if (napi_create_string_utf8(env, f.text.data(), f.text.size(), &message) != napi_ok) return;
  if (napi_create_error(env, code, message, &error) != napi_ok) return;
  napi_reject_deferred(env, deferred, error);
}

// `made` is the status of creating the value; if either that or the resolve fails, the promise is
// rejected so that it does not stay pending.
void resolve_with(napi_env env, napi_deferred deferred, napi_status made, napi_value value) {
  if (made == napi_ok && napi_resolve_deferred(env, deferred, value) == napi_ok) return;
  reject_with(env, deferred, Failure{UNKNOWN_STATUS, "Resolve deferred value failed"});
}

// Runs on the JavaScript thread; owns `data` from here on.
void settle_on_js_thread(napi_env env, napi_value, void* context, void* data) {
  std::unique_ptr<PromiseOutcome> outcome(static_cast<PromiseOutcome*>(data));
  if (!env || !outcome) return;  // the environment is going away: nobody can observe the promise
  auto deferred = static_cast<napi_deferred>(context);
  napi_value value = nullptr;
  if (const auto* text = std::get_if<std::string>(outcome.get())) {
    napi_status made = napi_create_string_utf8(env, text->data(), text->size(), &value);
    resolve_with(env, deferred, made, value);
  } else if (std::holds_alternative<PromiseNull>(*outcome)) {
    napi_status made = napi_get_null(env, &value);
    resolve_with(env, deferred, made, value);
  } else {
    reject_with(env, deferred, std::get<Failure>(*outcome));
  }
}

}  // namespace

// The promise held so far is rejected before its handle is overwritten. The self check keeps an
// assignment to itself from rejecting its own promise.
PromiseCompletion& PromiseCompletion::operator=(PromiseCompletion&& o) noexcept {
  if (this != &o) {
    if (tsfn_) complete(Failure{UNKNOWN_STATUS, std::string(DROPPED_TEXT)});
    tsfn_ = std::exchange(o.tsfn_, nullptr);
  }
  return *this;
}

PromiseCompletion::~PromiseCompletion() {
  if (tsfn_) complete(Failure{UNKNOWN_STATUS, std::string(DROPPED_TEXT)});
}

void PromiseCompletion::complete(PromiseOutcome outcome) {
  // Emptying the member first makes a second call, or the destructor, find nothing left to do.
  napi_threadsafe_function tsfn = std::exchange(tsfn_, nullptr);
  if (!tsfn) return;
  // The outcome must outlive this call, so it goes on the heap. A successful call passes ownership
  // to the queue; otherwise it is deleted here.
  auto* data = new PromiseOutcome(std::move(outcome));
  // The queue is unbounded, so the blocking mode never waits, not even on the JavaScript thread.
  if (napi_call_threadsafe_function(tsfn, data, napi_tsfn_blocking) != napi_ok) delete data;
  // Gives back the single thread count taken in `make_promise`; an outcome already queued is still
  // delivered.
  napi_release_threadsafe_function(tsfn, napi_tsfn_release);
}

NResult<std::pair<napi_value, PromiseCompletion>> make_promise(napi_env env, std::string_view name) {
  napi_deferred deferred;
  napi_value promise;
  PELGO_NAPI_TRY(napi_create_promise(env, &deferred, &promise));
  napi_value resource_name;
  PELGO_NAPI_TRY(napi_create_string_utf8(env, name.data(), name.size(), &resource_name));
  napi_threadsafe_function tsfn;
  // No JavaScript function is supplied, so the native callback does all the work. The 0 leaves the
  // queue unbounded and the 1 is the initial thread count.
  PELGO_NAPI_TRY(napi_create_threadsafe_function(env, nullptr, nullptr, resource_name, 0, 1, nullptr, nullptr, deferred,
                                                 settle_on_js_thread, &tsfn));
  return std::pair<napi_value, PromiseCompletion>(promise, PromiseCompletion(tsfn));
}

}  // namespace pelgo::addon
