/*
 * Turns a connected stream into a ready multiplexed connection. The stream goes into a handle and
 * a driver; the driver is spawned as its own task, and the handshake then runs beside it, because
 * the handshake's commands travel over that same connection. The handshake steps go strictly one
 * after another through the HandshakeConnection interface, which MuxHandshake maps onto the real
 * handle. The first failing step ends the attempt, apart from the library info, whose outcome is
 * ignored. A guard ties the driver's life to success, so the driver keeps running only when the
 * finished handle is returned.
 */
#include "aio/setup.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "aio/connection_driver.hpp"
#include "aio/task.hpp"
#include "reply_conversions.hpp"

namespace redis::aio {

namespace {

// Tested before detail() is read, since only these two forms count as carrying a detail text.
bool has_detail(const RespError& e) {
  return e.form() == RespError::Form::DescribedWithDetail || e.form() == RespError::Form::Extension;
}

// An error and a successful reply of another type both count as a refusal.
bool is_ok(const RespResult<RespValue>& r) { return r && r->is<Okay>(); }

// What restoring one kind of subscription needs: the command to send, the push kind that must
// answer it, and the error text when the answer does not match.
struct RestoreKind {
  const char* word;
  PushKindTag confirmation;
  const char* mismatch;
};

// Sharded leaves the switch and takes the final return, so the function returns a value on every
// path.
RestoreKind restore_kind(SubscriptionKind k) {
  switch (k) {
    case SubscriptionKind::Exact:
      return {"SUBSCRIBE", PushKindTag::Subscribe, "Failed to restore Exact subscription channels"};
    case SubscriptionKind::Pattern:
      return {"PSUBSCRIBE", PushKindTag::PSubscribe, "Failed to restore Pattern subscription channels"};
    case SubscriptionKind::Sharded:
      break;
  }
  return {"SSUBSCRIBE", PushKindTag::SSubscribe, "Failed to restore Sharded subscription channels"};
}

// Variadic rather than an initializer list: g++ 12 miscompiles those inside coroutines.
template <class... Args>
Cmd command(std::string_view word, const Args&... args) {
  // The fold pushes the arguments from left to right: ("CLIENT", "SETNAME", name) becomes a
  // command of exactly three parts in that order.
  Cmd c = new_command(word);
  (cmd_push_arg(c, std::string_view(args)), ...);
  return c;
}

// One fixed error for every failed login, so the server's own reply text does not reach the
// caller.
RespError auth_failed() {
  return RespError::described(RespErrorKind::AuthenticationFailed, "Password authentication failed");
}

// Needs s.password to be set, which run_handshake checks before calling. The user name is optional
// and is sent first when present.
asio::awaitable<RespResult<void>> authenticate_resp2(const ConnectionSettings& s, HandshakeConnection& conn) {
  Cmd auth = new_command("AUTH");
  if (s.username) cmd_push_arg(auth, *s.username);
  cmd_push_arg(auth, *s.password);
  auto r = co_await conn.send_command(auth);
  if (is_ok(r)) co_return RespResult<void>{};
  // Servers that only know AUTH <password> refuse the user name with an arity error.
  if (!r && has_detail(r.error()) &&
      r.error().detail().find("wrong number of arguments for 'auth' command") != std::string::npos) {
    // The retry sends the password alone. Any other refusal, such as a wrong password, skips this
    // and fails at once.
    auto second = co_await conn.send_command(command("AUTH", *s.password));
    if (is_ok(second)) co_return RespResult<void>{};
  }
  co_return fail(auth_failed());
}

// Fails only when INFO fails or its reply cannot be parsed. A server that reports no zone still
// passes, and the connection's zone is then left untouched.
asio::awaitable<RespResult<void>> discover_zone(HandshakeConnection& conn) {
  auto r = co_await conn.send_command(new_command("INFO"));
  if (!r)
    co_return fail(
        RespError::with_detail(RespErrorKind::ResponseError, "Failed to execute INFO command. ", fmt_error(r.error())));
  auto info = parse_info_map(*r);
  if (!info) co_return fail(std::move(info.error()));
  auto it = info->find("availability_zone");
  if (it != info->end()) {
    if (auto zone = value_ref_to_string(it->second)) conn.set_availability_zone(std::move(*zone));
  }
  co_return RespResult<void>{};
}

// Sends one command per name and waits for its confirmation before the next, so each reply can be
// matched to the name just sent. The first mismatch ends the restore.
asio::awaitable<RespResult<void>> restore_subscriptions(const SubscriptionMap& subs, HandshakeConnection& conn) {
  for (const auto& [kind, names] : subs) {
    RestoreKind k = restore_kind(kind);
    for (const auto& name : names) {
      auto r = co_await conn.send_command(command(k.word, name));
      // An error reply and a reply that is not a push both give null here and share one error.
      const Push* push = r ? r->get_if<Push>() : nullptr;
      if (!push)
        co_return fail(
            RespError::described(RespErrorKind::ResponseError,
                                 "Failed to receive subscription notification while restoring subscription channels"));
      // The empty test must come before front(). For the exact channel "news", the push has to be
      // of kind Subscribe with "news" as its first element.
      if (push->kind.tag != k.confirmation || push->data.empty() ||
          !values_equal(push->data.front(), RespValue::bulk(name)))
        co_return fail(RespError::described(RespErrorKind::ResponseError, k.mismatch));
    }
  }
  co_return RespResult<void>{};
}

}  // namespace

// The user name counts only together with a password. With password "pw" and no user name the
// command is HELLO 3 AUTH default pw.
Cmd build_hello_command(const ConnectionSettings& s) {
  Cmd c = command("HELLO", "3");
  if (s.password) {
    cmd_push_arg(c, "AUTH");
    cmd_push_arg(c, s.username ? std::string_view(*s.username) : std::string_view("default"));
    cmd_push_arg(c, *s.password);
  }
  return c;
}

// Only the start of the detail is compared, so text the server adds after the command name does
// not matter. Every other error passes through unchanged.
RespError map_hello_error(RespError e) {
  static constexpr std::string_view UNKNOWN_HELLO = "unknown command `HELLO`";
  if (has_detail(e) && e.detail().starts_with(UNKNOWN_HELLO))
    return RespError::described(RespErrorKind::RESP3NotSupported,
                                "Redis Server doesn't support HELLO command therefore resp3 cannot be used");
  return e;
}

// Authentication comes first, because a server that requires it refuses the later commands until
// then. Under RESP2 without a password nothing is sent for this step.
asio::awaitable<RespResult<void>> run_handshake(const ConnectionSettings& s, HandshakeConnection& conn,
                                                bool discover_az) {
  if (s.protocol == RespProtocol::RESP3) {
    auto r = co_await conn.send_command(build_hello_command(s));
    if (!r) co_return fail(map_hello_error(std::move(r.error())));
  } else if (s.password) {
    auto r = co_await authenticate_resp2(s, conn);
    if (!r) co_return r;
  }

  // A new connection already starts in database 0, so SELECT is needed only for other numbers.
  if (s.db != 0) {
    Cmd select = command("SELECT", fmt::format("{}", s.db));
    auto r = co_await conn.send_command(select);
    if (!is_ok(r))
      co_return fail(RespError::described(RespErrorKind::ResponseError, "Redis server refused to switch database"));
  }

  if (s.client_name) {
    auto r = co_await conn.send_command(command("CLIENT", "SETNAME", *s.client_name));
    if (!is_ok(r))
      co_return fail(RespError::described(RespErrorKind::ResponseError, "Redis server refused to set client name"));
  }

  if (discover_az) {
    auto r = co_await discover_zone(conn);
    if (!r) co_return r;
  }

  {
    // Older servers do not know CLIENT SETINFO; whatever comes back is dropped.
    CommandPipeline lib = build_lib_info_pipeline();
    auto replies = co_await conn.send_pipeline(lib, 0, lib.commands.size());
    if (replies) (void)collect_pipeline_replies(lib, std::move(*replies));
  }

  // Confirmations are checked as push values, which exist only in RESP3, so a RESP2 connection
  // skips its stored subscriptions.
  if (s.protocol == RespProtocol::RESP3 && s.subscriptions) {
    auto r = co_await restore_subscriptions(*s.subscriptions, conn);
    if (!r) co_return r;
  }
  co_return RespResult<void>{};
}

namespace {

// Holds only a reference, so the connection must outlive this adapter and must not be moved away
// while the handshake runs.
class MuxHandshake final : public HandshakeConnection {
 public:
  explicit MuxHandshake(MultiplexedConnection& c) : conn_(c) {}
  asio::awaitable<RespResult<RespValue>> send_command(const Cmd& cmd) override {
    co_return co_await send_packed_command(conn_, cmd);
  }
  asio::awaitable<RespResult<ValueList>> send_pipeline(const CommandPipeline& p, size_t offset, size_t count) override {
    co_return co_await send_packed_commands(conn_, p, offset, count);
  }
  void set_availability_zone(std::string zone) override { conn_.availability_zone = std::move(zone); }

 private:
  MultiplexedConnection& conn_;
};

// Stops the driver unless the set-up got through, also when the set-up itself is abandoned
// (a connection timeout), so that no task and no socket outlive a failed attempt.
struct DriverGuard {
  TaskHandle task;
  // Set only after a successful handshake; every other way out of the scope, including an
  // exception, aborts the driver.
  bool keep = false;
  ~DriverGuard() {
    if (!keep) task.abort();
  }
};

}  // namespace

asio::awaitable<RespResult<MultiplexedConnection>> set_up_connection(
    StreamPtr stream, std::optional<std::chrono::nanoseconds> response_timeout, const ServerConnectionInfo& info,
    ConnectionOptions options) {
  using namespace asio::experimental::awaitable_operators;
  // A reference into the caller's object, so info must stay alive until this coroutine has ended.
  const ConnectionSettings& s = info.settings;
  MultiplexedConnectionParams params;
  params.response_timeout = response_timeout;
  params.protocol = s.protocol;
  params.db = s.db;
  params.password = s.password;
  params.push_sender = std::move(options.push_sender);
  params.disconnect_notifier = std::move(options.disconnect_notifier);
  auto parts = new_multiplexed_connection(std::move(stream), std::move(params));
  use_connection_push_manager(parts.connection);

  auto ex = co_await asio::this_coro::executor;
  DriverGuard guard{spawn(ex, run_connection_driver(std::move(parts.driver)))};
  MultiplexedConnection conn = std::move(parts.connection);
  MuxHandshake hs(conn);
  // Whichever side ends first cancels the other. Index 0 means the handshake finished, with or
  // without an error; index 1 means the driver ended while the handshake was still waiting.
  auto r = co_await (run_handshake(s, hs, options.discover_az) || guard.task.join());
  if (r.index() == 1)
    co_return fail(
        RespError::described(RespErrorKind::IoError, "Multiplexed connection driver unexpectedly terminated"));
  if (auto& done = std::get<0>(r); !done) {
    // abort only posts the request, so join waits until the driver has really unwound before the
    // error is returned. The guard's second abort then finds the task finished and does nothing.
    guard.task.abort();
    co_await guard.task.join();
    co_return fail(std::move(done.error()));
  }
  // From here the guard merely drops its task handle, which detaches the driver and lets it run
  // on.
  guard.keep = true;
  co_return conn;
}

}  // namespace redis::aio
