/*
 * Gives JavaScript a client class whose objects each own a runtime thread and one server
 * connection. CreateConnection starts the runtime, parses the URL, blocks the calling thread until
 * the connection is up and wraps the state in a new object. The get and set methods convert their
 * arguments on the JavaScript thread, spawn a coroutine on the runtime and return a promise that
 * the coroutine settles. When the object is collected, its finalizer destroys the state, which
 * stops and joins the thread.
 */
#include "async_client.hpp"

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "aio/connection.hpp"
#include "aio/multiplexed_connection.hpp"
#include "aio/task.hpp"
#include "async_client_url.hpp"
#include "client/client.hpp"
#include "cmd.hpp"
#include "promise_completion.hpp"
#include "reply_conversions.hpp"
#include "single_thread_runtime.hpp"
#include "types.hpp"

namespace pelgo::addon {

namespace asio = boost::asio;
using redis::RespError;
using redis::RespResult;
using redis::RespValue;

namespace {

constexpr std::string_view THREAD_NAME = "PELGO node thread";
constexpr std::string_view CLASS_NAME = "AsyncClient";
// Written to each instance by new_instance and compared by unwrap_client before the wrapped
// pointer is cast.
constexpr napi_type_tag ASYNC_CLIENT_TAG = {0x3d5e9a7c1f2b4e68ULL, 0xb04c6d2e8a1f3957ULL};

// Only CreateConnection holds this address, so only it can construct the class.
const int NATIVE_CONSTRUCT = 0;

// The runtime (one io_context on one thread) and the connection of one AsyncClient. The
// connection handle is touched only on the runtime's thread.
class AsyncClientState {
 public:
  // Returns the state already owned, so a later failure in CreateConnection, such as a bad URL,
  // stops and joins the thread through the destructor. The constructor is private, which is why
  // make_unique is not used.
  static NResult<std::unique_ptr<AsyncClientState>> start() {
    auto rt = logger_core::SingleThreadRuntime::start(std::string(THREAD_NAME));
    if (!rt) return failure(napi_generic_failure, rt.error().text);
    return std::unique_ptr<AsyncClientState>(new AsyncClientState(std::move(*rt)));
  }

  // Requests still in flight are abandoned: their promises are rejected as the runtime goes.
  ~AsyncClientState() {
    // The handle belongs to the runtime's thread, so it is reset there and not here. The stop
    // comes in the same handler, after the reset; stopping from outside could end the loop before
    // the handler ran.
    asio::post(rt_.context(), [this] {
      connection_.reset();
      rt_.stop();
    });
    // The posted handler uses this, so the members must stay alive until the thread has ended.
    rt_.join();
  }

  // Declaring these also suppresses the moves. The finalizer and running coroutines hold the
  // object's raw address, which must not change.
  AsyncClientState(const AsyncClientState&) = delete;
  AsyncClientState& operator=(const AsyncClientState&) = delete;

  asio::io_context& io() { return rt_.context(); }

  // Blocks the caller until the connection is made, failed, or CLIENT_CREATION_TIMEOUT passed.
  RespResult<void> connect(redis::ServerConnectionInfo info) {
    // Lives on this stack frame and is captured by reference, which works because get() below does
    // not return before the handler has set it. Calling connect from the runtime's own thread
    // would deadlock, as that thread has to run the task.
    std::promise<RespResult<void>> done;
    auto outcome = done.get_future();
    asio::co_spawn(rt_.context(), connect_task(std::move(info)), [&done](std::exception_ptr e, RespResult<void> r) {
      // An exception from the task becomes an ordinary error result, so the waiting caller gets a
      // value in either case.
      if (e)
        r = redis::fail(
            RespError::with_detail(redis::RespErrorKind::ClientError, "Failed to connect", "unexpected failure"));
      done.set_value(std::move(r));
    });
    return outcome.get();
  }

  // A copy of the handle for one request; runtime thread only.
  std::optional<redis::aio::MultiplexedConnection> connection() const { return connection_; }

 private:
  explicit AsyncClientState(logger_core::SingleThreadRuntime rt) : rt_(std::move(rt)) {}

  asio::awaitable<RespResult<void>> connect_task(redis::ServerConnectionInfo info) {
    const auto limit = client::CLIENT_CREATION_TIMEOUT;
    // Two results are nested here: the outer one is missing when the time limit passed, the inner
    // one tells whether the connection and handshake worked.
    auto r =
        co_await redis::aio::with_timeout(redis::aio::connect_server(info, redis::aio::ConnectionOptions{}), limit);
    if (!r) {
      co_return redis::fail(RespError::io(std::make_error_code(std::errc::timed_out),
                                          fmt::format("Failed to connect to {} within {} seconds: the connection "
                                                      "and handshake timed out",
                                                      redis::fmt_server_address(info.address), limit.count())));
    }
    if (!*r) co_return redis::fail(std::move(r->error()));
    // Set only after full success, and on the runtime's thread, since connect spawned this task on
    // its context.
    connection_ = std::move(**r);
    co_return RespResult<void>{};
  }

  logger_core::SingleThreadRuntime rt_;
  std::optional<redis::aio::MultiplexedConnection> connection_;
};

// Carries a server or connection error to JavaScript as the reason of a rejected promise.
Failure request_failure(const RespError& e) { return Failure{UNKNOWN_STATUS, redis::fmt_error(e)}; }

// Reported when a request finds connection_ empty, as it is before a successful connect and after
// the destructor's reset.
RespError closed_error() {
  return RespError::described(redis::RespErrorKind::FatalSendError, "The client has been closed");
}

// The key is taken by value because the coroutine runs on after the JavaScript callback has
// returned. Every error is returned as a Failure outcome rather than thrown.
asio::awaitable<PromiseOutcome> get_command_future(const AsyncClientState* state, std::string key) {
  // The copy lives in the coroutine frame, so the request keeps its own handle across the
  // suspension below.
  auto conn = state->connection();
  if (!conn) co_return request_failure(closed_error());
  redis::Cmd cmd = redis::new_command("GET");
  redis::cmd_push_arg(cmd, key);
  auto reply = co_await redis::aio::send_packed_command(*conn, cmd);
  if (!reply) co_return request_failure(reply.error());
  RespValue value = std::move(*reply);
  // A reply may come wrapped in an attribute, with the real value inside; one such layer is
  // removed. The inner value is moved to a local first, because assigning to value destroys the
  // attribute that holds it.
  if (auto* attr = value.get_if<redis::Attribute>()) {
    RespValue inner = std::move(*attr->data);
    value = std::move(inner);
  }
  // A missing key is no error: the promise resolves with null. This must come before the
  // conversion to text.
  if (value.is<redis::Nil>()) co_return PromiseNull{};
  auto text = redis::value_to_string(std::move(value));
  if (!text) co_return request_failure(text.error());
  co_return std::move(*text);
}

// Resolves with a fixed "OK" and does not pass on the server's reply. Key and value are owned
// copies for the same reason as in get_command_future.
asio::awaitable<PromiseOutcome> set_command_future(const AsyncClientState* state, std::string key, std::string value) {
  auto conn = state->connection();
  if (!conn) co_return request_failure(closed_error());
  redis::Cmd cmd = redis::new_command("SET");
  redis::cmd_push_arg(cmd, key);
  redis::cmd_push_arg(cmd, value);
  // Any reply that is not an error counts, a nil one too.
  auto done = co_await redis::aio::query_command(*conn, cmd);
  if (!done) co_return request_failure(done.error());
  co_return std::string("OK");
}

// Owns the completion while the request runs, so the promise's fate is tied to this coroutine's
// frame.
asio::awaitable<void> async_client_get_task(const AsyncClientState* state, std::string key, PromiseCompletion done) {
  done.complete(co_await get_command_future(state, std::move(key)));
}

asio::awaitable<void> async_client_set_task(const AsyncClientState* state, std::string key, std::string value,
                                            PromiseCompletion done) {
  done.complete(co_await set_command_future(state, std::move(key), std::move(value)));
}

// The class's constructor, kept for CreateConnection. Lives as long as the environment.
struct ClassRef {
  napi_ref constructor = nullptr;
};

// Run by the garbage collector or at environment teardown. The delete joins the runtime's thread,
// so it blocks until that thread has stopped.
void state_finalize(napi_env, void* data, void*) { delete static_cast<AsyncClientState*>(data); }

// The tag is checked before the unwrap, since napi_unwrap returns whatever pointer an object
// carries and says nothing of its type. The result is borrowed; the JavaScript object stays the
// owner.
NResult<AsyncClientState*> unwrap_client(napi_env env, napi_value self) {
  static constexpr std::string_view TEXT = "Failed to unwrap exclusive reference of `AsyncClient` type from napi value";
  bool tagged = false;
  napi_status s = napi_check_object_type_tag(env, self, &ASYNC_CLIENT_TAG, &tagged);
  if (s != napi_ok) return failure(s, std::string(TEXT));
  if (!tagged) return failure(napi_invalid_arg, std::string(TEXT));
  void* record = nullptr;
  s = napi_unwrap(env, self, &record);
  if (s != napi_ok) return failure(s, std::string(TEXT));
  return static_cast<AsyncClientState*>(record);
}

// Ownership changes hands at one point. Until napi_wrap succeeds the unique_ptr frees the state on
// failure; afterwards the finalizer does, so a failed tag must not delete it again.
NResult<napi_value> new_instance(napi_env env, const ClassRef& ref, std::unique_ptr<AsyncClientState> state) {
  napi_value cls;
  napi_status s = napi_get_reference_value(env, ref.constructor, &cls);
  // A reference whose object is gone gives napi_ok with a null value, so both are tested and a
  // status is made up for that case.
  if (s != napi_ok || !cls)
    return failure(s == napi_ok ? napi_generic_failure : s, "Failed to get constructor of class `AsyncClient`");
  napi_value token;
  // Only the address matters as a token, so the external needs no finalizer. The const_cast serves
  // the API's void* parameter; nothing writes through it.
  s = napi_create_external(env, const_cast<int*>(&NATIVE_CONSTRUCT), nullptr, nullptr, &token);
  if (s != napi_ok) return failure(s, "Failed to construct class `AsyncClient`");
  napi_value instance;
  // This runs async_client_constructor, which looks for the token in its first argument.
  s = napi_new_instance(env, cls, 1, &token, &instance);
  if (s != napi_ok) return failure(s, "Failed to construct class `AsyncClient`");
  s = napi_wrap(env, instance, state.get(), state_finalize, nullptr, nullptr);
  if (s != napi_ok) return failure(s, "Failed to wrap native object of class `AsyncClient`");
  state.release();  // the object owns it now
  s = napi_type_tag_object(env, instance, &ASYNC_CLIENT_TAG);
  if (s != napi_ok) return failure(s, "Failed to wrap native object of class `AsyncClient`");
  return instance;
}

// Accepts only a call that carries the external made in new_instance. A plain `new AsyncClient()`
// from JavaScript has undefined there and fails.
napi_value async_client_constructor(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> NResult<napi_value> {
    auto ci = call_info(env, info, 1);
    if (!ci) return std::unexpected(ci.error());
    napi_valuetype t;
    void* token = nullptr;
    // The order of the tests matters: the external's value is read only once the type is known to
    // be external.
    if (napi_typeof(env, ci->args[0], &t) == napi_ok && t == napi_external &&
        napi_get_value_external(env, ci->args[0], &token) == napi_ok && token == &NATIVE_CONSTRUCT)
      return ci->self;
    return failure(napi_generic_failure, "Class contains no `constructor`, can not new it!");
  });
}

// Synchronous: it returns the finished object, not a promise, and holds up the JavaScript thread
// while connecting.
napi_value async_client_create_connection(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> NResult<napi_value> {
    // The callback info is read directly because the data pointer is needed too: it is the
    // ClassRef attached to this property in define_async_client_class.
    size_t argc = 1;
    napi_value arg = nullptr;
    void* data = nullptr;
    napi_status s = napi_get_cb_info(env, info, &argc, &arg, nullptr, &data);
    if (s != napi_ok) return failure(s, "Failed to initialize the function call");
    if (!arg) PELGO_NAPI_TRY(napi_get_undefined(env, &arg));
    auto address = to_string(env, arg);
    if (!address) return std::unexpected(address.error());

    auto state = AsyncClientState::start();
    if (!state) return std::unexpected(state.error());
    auto parsed = parse_async_client_url(*address);
    if (!parsed) return failure(UNKNOWN_STATUS, redis::fmt_error(parsed.error()));
    auto connected = (*state)->connect(std::move(*parsed));
    if (!connected) return failure(UNKNOWN_STATUS, redis::fmt_error(connected.error()));
    return new_instance(env, *static_cast<const ClassRef*>(data), std::move(*state));
  });
}

// All Node-API reads happen here, on the JavaScript thread; the coroutine gets only plain strings,
// the state and the completion. The state pointer is not owned, but the destructor joins the
// thread before the state is freed.
napi_value async_client_get(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> NResult<napi_value> {
    auto ci = call_info(env, info, 1);
    if (!ci) return std::unexpected(ci.error());
    auto state = unwrap_client(env, ci->self);
    if (!state) return std::unexpected(state.error());
    auto key = to_string(env, ci->args[0]);
    if (!key) return std::unexpected(key.error());
    // Created after every argument has been converted, so an early failure leaves no promise that
    // nobody settles.
    auto promise = make_promise(env, "AsyncClient.get");
    if (!promise) return std::unexpected(promise.error());
    // Returns at once; the work continues on the runtime's thread.
    asio::co_spawn((*state)->io(), async_client_get_task(*state, std::move(*key), std::move(promise->second)),
                   asio::detached);
    return promise->first;
  });
}

// Follows the same steps as async_client_get, with a second string. Either argument failing to
// convert fails the call before anything is sent.
napi_value async_client_set(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> NResult<napi_value> {
    auto ci = call_info(env, info, 2);
    if (!ci) return std::unexpected(ci.error());
    auto state = unwrap_client(env, ci->self);
    if (!state) return std::unexpected(state.error());
    auto key = to_string(env, ci->args[0]);
    if (!key) return std::unexpected(key.error());
    auto value = to_string(env, ci->args[1]);
    if (!value) return std::unexpected(value.error());
    auto promise = make_promise(env, "AsyncClient.set");
    if (!promise) return std::unexpected(promise.error());
    asio::co_spawn((*state)->io(),
                   async_client_set_task(*state, std::move(*key), std::move(*value), std::move(promise->second)),
                   asio::detached);
    return promise->first;
  });
}

void delete_class_ref(void* data) { delete static_cast<ClassRef*>(data); }

}  // namespace

NResult<napi_value> define_async_client_class(napi_env env) {
  // CreateConnection gets napi_static alone, so unlike get and set it is neither writable,
  // enumerable nor configurable.
  constexpr auto METHOD = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  auto ref = std::make_unique<ClassRef>();
  const napi_property_descriptor props[] = {
      {"CreateConnection", nullptr, async_client_create_connection, nullptr, nullptr, nullptr, napi_static, ref.get()},
      {"get", nullptr, async_client_get, nullptr, nullptr, nullptr, METHOD, nullptr},
      {"set", nullptr, async_client_set, nullptr, nullptr, nullptr, METHOD, nullptr},
  };
  napi_value cls;
  napi_status s = napi_define_class(env, CLASS_NAME.data(), CLASS_NAME.size(), async_client_constructor, nullptr,
                                    std::size(props), props, &cls);
  if (s != napi_ok) return failure(s, "Failed to register class `AsyncClient`");
  // An initial count of 1 makes the reference strong, so the class is not collected while
  // CreateConnection may still need it.
  s = napi_create_reference(env, cls, 1, &ref->constructor);
  if (s != napi_ok) return failure(s, "Failed to register class `AsyncClient`");
  s = napi_add_env_cleanup_hook(env, delete_class_ref, ref.get());
  if (s != napi_ok) return failure(s, "Failed to register class `AsyncClient`");
  // Given up only after the cleanup hook is in place, which from then on deletes the record.
  ref.release();
  return cls;
}

}  // namespace pelgo::addon
