/*
 * Turns the command requests of one connection into server calls and queues their answers on the
 * connection's writer. A submitted request must first win an in-flight slot in admit. It is then
 * placed in a parked runner, or in a fresh one that launch spawns. A runner is a coroutine that
 * loops over start, the wait its step asks for, finish and park, so its frame and command buffers
 * serve many requests. The runners share the client, the writer and the busy and idle counts. Once
 * close has been called, the last job to end releases the client and the writer.
 */
#include "request_handling.hpp"

#include <algorithm>
#include <utility>
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include <fmt/format.h>

#include "address_registry.hpp"
#include "aio/task.hpp"
#include "client/batch.hpp"
#include "cluster_scan_request.hpp"
#include "logger_core.hpp"
#include "pipeline.hpp"
#include "request_type.hpp"
#include "scripts_container.hpp"
#include "telemetry_counters.hpp"
#include "telemetry_span.hpp"

namespace pelgo {

namespace {

using command_request::CommandRequest;
using redis::RespError;
using redis::RespErrorKind;
using redis::RespResult;
using redis::RespValue;
using Outcome = std::expected<RespValue, HandlerError>;

// A new reference to the span JavaScript holds at `address`; JavaScript keeps its own. An
// address that is not a live span handle is ignored rather than dereferenced.
std::optional<telemetry::TelemetrySpan> span_from_pointer(uint64_t address) {
  // Stays empty unless the callback runs, so a request with a dead span address is still served,
  // just without a span.
  std::optional<telemetry::TelemetrySpan> span;
  bool live = with_registered_address(AddressKind::Span, address, [&] {
    span.emplace(*reinterpret_cast<const telemetry::TelemetrySpan*>(static_cast<uintptr_t>(address)));
  });
  if (!live) logger_core::log_warn("send_command", fmt::format("No live span at address {:#x}", address));
  return span;
}

// A missing address and one for which no list is found both give an empty list. The caller cannot
// tell them apart: for keys, run_script then sends a key count of 0.
std::vector<std::string> take_list(const std::optional<uint64_t>& address) {
  if (!address) return {};
  auto list = take_string_list(*address);
  if (!list) return {};
  return std::move(*list);
}

// Frees every argument list the request carries by address; used when it is not performed.
void free_request_lists(const CommandRequest& r) {
  // Taking a list makes the caller its owner, so dropping the returned value is what frees it.
  auto drop_command = [](const command_request::SingleCommand& c) {
    if (c.has_argument_list_address()) take_string_list(c.argument_list_address());
  };
  if (r.has_single_command()) drop_command(r.single_command());
  if (r.has_batch())
    for (const auto& c : r.batch().commands()) drop_command(c);
  // Only the by-pointers form needs this. A plain script call has its keys and arguments inside
  // the message and they go with it.
  if (r.has_script_call_by_pointers()) {
    const auto& s = r.script_call_by_pointers();
    if (s.has_keys_address()) take_string_list(s.keys_address());
    if (s.has_arguments_address()) take_string_list(s.arguments_address());
  }
}

// The memory the allocator keeps free in its arenas goes back to the system (glibc keeps what a
// burst freed, so the resident size would stay at the burst's peak).
void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// Null tells an absent route from an empty one, which protobuf's accessor alone would not. The
// pointer looks into the request and is good only as long as the request lives.
const command_request::RequestRoute* route_of(const CommandRequest& r) { return r.has_route() ? &r.route() : nullptr; }

// Resolves the route, builds all commands, then sends them in one go. Nothing is sent unless every
// command could be built. Each early return has to deal with argument lists still held by address,
// because no destructor of the request frees them.
asio::awaitable<Outcome> run_batch(CommandRequest& request, const client::CoreClient& client,
                                   const std::optional<telemetry::TelemetrySpan>& span) {
  auto& batch = *request.mutable_batch();
  auto route = route_from_request(route_of(request), nullptr);
  // No command has been built at this point, so the lists of the whole batch are still outstanding
  // and are all taken here.
  if (!route) {
    for (const auto& c : batch.commands())
      if (c.has_argument_list_address()) take_string_list(c.argument_list_address());
    co_return std::unexpected(std::move(route.error()));
  }
  auto child = telemetry::create_child_span(span, "send_batch");
  redis::CommandPipeline pipeline;
  pipeline.is_transaction = batch.atomic();
  for (int i = 0; i < batch.commands_size(); ++i) {
    auto cmd = command_from_request(batch.commands(i));
    // With five commands and a failure at index 2, the lists of 3 and 4 are taken below. Those of
    // 0 and 1 already went into the pipeline, and the loop counts on command_from_request having
    // dealt with the list of 2 itself.
    if (!cmd) {
      // The rest are not built, but what they carry by address is still ours to free.
      for (int j = i + 1; j < batch.commands_size(); ++j)
        if (batch.commands(j).has_argument_list_address()) take_string_list(batch.commands(j).argument_list_address());
      co_return std::unexpected(std::move(cmd.error()));
    }
    pipeline.commands.push_back(std::make_shared<redis::Cmd>(std::move(*cmd)));
  }
  std::optional<uint32_t> timeout_ms;
  // An unset timeout stays absent instead of turning into protobuf's default of 0, which would
  // read as a chosen value.
  if (batch.has_timeout_ms()) timeout_ms = batch.timeout_ms();
  std::shared_ptr<const redis::CommandPipeline> shared = std::make_shared<redis::CommandPipeline>(std::move(pipeline));
  // (Not a conditional expression: g++ 12 mishandles co_await inside one.)
  RespResult<RespValue> reply = redis::fail(RespError::described(RespErrorKind::ClientError, "batch not sent"));
  // Both branches replace the placeholder error above. The two retry flags go along only with a
  // batch that is not atomic.
  if (batch.atomic()) {
    reply =
        co_await client::core_send_transaction(client, shared, std::move(*route), timeout_ms, batch.raise_on_error());
  } else {
    reply = co_await client::core_send_pipeline(client, shared, std::move(*route), timeout_ms, batch.raise_on_error(),
                                                batch.first_retry_flag(), batch.second_retry_flag());
  }
  // Ended before the reply is looked at, so that a failed batch closes its child span as well.
  if (child) telemetry::end_span(*child);
  if (!reply) co_return std::unexpected(HandlerError::library(std::move(reply.error())));
  co_return std::move(*reply);
}

// Accepts both forms of a script call and brings them to the same hash, keys and arguments. The
// strings of the inline form are moved out of the request, which must not be read for them
// afterwards.
asio::awaitable<Outcome> run_script(CommandRequest& request, const client::CoreClient& client) {
  std::string hash;
  std::vector<std::string> keys;
  std::vector<std::string> args;
  if (request.has_script_call()) {
    auto& s = *request.mutable_script_call();
    hash = s.hash();
    keys.assign(std::make_move_iterator(s.mutable_keys()->begin()), std::make_move_iterator(s.mutable_keys()->end()));
    args.assign(std::make_move_iterator(s.mutable_arguments()->begin()),
                std::make_move_iterator(s.mutable_arguments()->end()));
  } else {
    const auto& s = request.script_call_by_pointers();
    hash = s.hash();
    keys = take_list(s.has_keys_address() ? std::optional<uint64_t>(s.keys_address()) : std::nullopt);
    args = take_list(s.has_arguments_address() ? std::optional<uint64_t>(s.arguments_address()) : std::nullopt);
  }
  // Resolved after both lists were taken: if the route is bad, the lists are freed with the local
  // vectors. Returning before that point would leave lists passed by address without an owner.
  auto route = route_from_request(route_of(request), nullptr);
  if (!route) co_return std::unexpected(std::move(route.error()));
  auto reply =
      co_await invoke_script_request(std::move(hash), std::move(keys), std::move(args), std::move(*route), client);
  if (!reply) co_return std::unexpected(HandlerError::library(std::move(reply.error())));
  co_return std::move(*reply);
}

// One step under the request timeout: a step's recoveries wait on nodes that may not answer.
asio::awaitable<RespResult<redis::cluster_async::ScanResponse>> scan_within_timeout(
    redis::cluster_async::ClusterConnectionHandle handle, redis::ClusterScanArgs args,
    std::chrono::nanoseconds timeout) {
  auto scanning = redis::cluster_async::route_cluster_scan(std::move(handle), std::move(args));
  auto timed = redis::aio::with_timeout(std::move(scanning), timeout);
  auto step = co_await std::move(timed);
  // There are two layers of result. The outer one fails when time ran out, and only that is
  // counted as a timeout; the inner one is the scan's own reply or error and is passed on as it
  // is.
  if (!step) {
    telemetry::record_or_log(telemetry::CounterSlot::Timeout);
    co_return redis::fail(redis::aio::timed_out_error());
  }
  co_return std::move(*step);
}

// Performs one step of a scan: the reply carries the keys found and what the next step continues
// from. The arguments are checked before the client is asked for, so a bad request costs no wait.
asio::awaitable<Outcome> run_cluster_scan(CommandRequest& request, const client::CoreClient& client) {
  auto args = cluster_scan_args_from_request(request.cluster_scan());
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto inner = co_await client::get_inner_client(client);
  if (!inner) co_return std::unexpected(HandlerError::library(std::move(inner.error())));
  auto* cluster = std::get_if<client::ClusterClient>(&*inner);
  if (!cluster)
    co_return std::unexpected(HandlerError::library(
        RespError::described(RespErrorKind::ClientError, "Cluster scan is not supported in standalone mode")));
  auto step = co_await scan_within_timeout(cluster->handle, std::move(*args), client.request_timeout());
  if (!step) co_return std::unexpected(HandlerError::library(std::move(step.error())));
  co_return cluster_scan_reply(std::move(step->next), std::move(step->keys));
}

// Stores the new password for later connects of every node.
asio::awaitable<RespResult<RespValue>> apply_password_update(client::CoreClient client,
                                                             std::optional<std::string> password) {
  // The client and the password are parameters by value, so the coroutine's frame owns them while
  // it runs under the caller's timeout.
  auto inner = co_await client::get_inner_client(client);
  if (!inner) co_return redis::fail(std::move(inner.error()));
  if (auto* cluster = std::get_if<client::ClusterClient>(&*inner)) {
    redis::cluster_async::ClusterOperation op = redis::cluster_async::UpdatePassword{std::move(password)};
    co_return co_await redis::cluster_async::route_cluster_operation(std::move(cluster->handle), std::move(op));
  }
  auto& standalone = std::get<client::StandaloneClient>(*inner);
  // Changes only the stored setting and sends nothing to the servers. An absent password replaces
  // the stored one too.
  for (const auto& node : standalone.nodes()) node.connection_info().settings.password = password;
  co_return RespValue(redis::Okay{});
}

// An empty optional is a success that means no username is set. For a cluster, a reply other than
// a simple string is read that way; an error stays an error.
asio::awaitable<RespResult<std::optional<std::string>>> client_username(client::InnerClient inner) {
  if (auto* cluster = std::get_if<client::ClusterClient>(&inner)) {
    redis::cluster_async::ClusterOperation op = redis::cluster_async::GetUsername{};
    auto name = co_await redis::cluster_async::route_cluster_operation(std::move(cluster->handle), std::move(op));
    if (!name) co_return redis::fail(std::move(name.error()));
    if (const auto* text = name->get_if<redis::SimpleString>()) co_return std::optional<std::string>(text->text);
    co_return std::optional<std::string>();
  }
  co_return client::standalone_username(std::get<client::StandaloneClient>(inner));
}

asio::awaitable<RespResult<RespValue>> authenticate_with_new_password(client::CoreClient client, std::string password) {
  auto inner = co_await client::get_inner_client(client);
  if (!inner) co_return redis::fail(std::move(inner.error()));
  auto username = co_await client_username(std::move(*inner));
  if (!username) co_return redis::fail(std::move(username.error()));
  auto auth = std::make_shared<redis::Cmd>(redis::new_command("AUTH"));
  // With a username the command is AUTH username password, without one it is AUTH password, so the
  // order of these two pushes matters.
  if (*username) redis::cmd_push_arg(*auth, **username);
  redis::cmd_push_arg(*auth, password);
  // Every node must take it; AUTH has no policy of its own in the tables.
  co_return co_await client::core_send_command(client, std::move(auth),
                                               ExplicitRoute(RouteAllNodes{false, false, true}));
}

// Works in two steps: the password is stored under the request timeout, then, if asked for, the
// servers are sent an AUTH with it. The checks for a missing or empty password belong to the
// second step, so such a password can still be stored when no authentication is wanted.
asio::awaitable<Outcome> run_password_update(CommandRequest& request, const client::CoreClient& client) {
  const auto& u = request.password_update();
  std::optional<std::string> password;
  if (u.has_password()) password = u.password();
  // The password is handed over as a copy because the authentication below still needs it.
  auto stored = co_await redis::aio::with_timeout(apply_password_update(client, password), client.request_timeout());
  if (!stored)
    co_return std::unexpected(HandlerError::library(RespError::described(
        RespErrorKind::IoError, "Password update operation timed out, please check the connection")));
  RespResult<RespValue> result = std::move(*stored);
  if (u.authenticate_now()) {
    if (!password)
      result = redis::fail(
          RespError::described(RespErrorKind::UserOperationError, "No password provided for authentication"));
    else if (password->empty())
      result = redis::fail(
          RespError::described(RespErrorKind::UserOperationError, "Empty password provided for authentication"));
    else
      result = co_await authenticate_with_new_password(client, std::move(*password));
  }
  if (!result) co_return std::unexpected(HandlerError::library(std::move(result.error())));
  co_return std::move(*result);
}

// Runs the kinds of request that are not single commands. The request and the span are held by
// reference across the waits; both live in the job's extra part, which finish drops only after
// this has returned.
asio::awaitable<Outcome> perform(CommandRequest& request, const client::CoreClient& client,
                                 const std::optional<telemetry::TelemetrySpan>& span) {
  switch (request.command_case()) {
    case CommandRequest::kSingleCommand:
      break;  // never here: a runner runs single commands in its own frame
    case CommandRequest::kBatch:
      co_return co_await run_batch(request, client, span);
    case CommandRequest::kScriptCall:
    case CommandRequest::kScriptCallByPointers:
      co_return co_await run_script(request, client);
    case CommandRequest::kClusterScan:
      co_return co_await run_cluster_scan(request, client);
    case CommandRequest::kPasswordUpdate:
      co_return co_await run_password_update(request, client);
    case CommandRequest::COMMAND_NOT_SET:
      break;
  }
  // Reached by the two cases that break. Being an internal error, it is answered as a closing
  // error and not as an ordinary request failure.
  logger_core::log_debug("received error",
                         fmt::format("Received empty request for callback {}", request.callback_index()));
  co_return std::unexpected(HandlerError::internal("Received empty request"));
}

// The Response of one request, queued on the connection's writer.
struct Answer {
  // The span and the writer are references, so an Answer is made where it is used and must not
  // outlive the job or the runners it was made from.
  uint32_t callback_index = 0;
  std::optional<uint64_t> span_address;
  const std::optional<telemetry::TelemetrySpan>& span;
  const std::shared_ptr<ResponseWriter>& writer;

  // Without a message the request went well; failures pass their text. A request without a span
  // skips this.
  void status(std::optional<std::string_view> message) const {
    if (span) telemetry::set_span_status(*span, message);
  }
  Response response() const {
    Response r;
    r.callback_index = callback_index;
    r.span_address = span_address;
    return r;
  }

  // Okay travels as a constant and needs no allocation. Nil leaves the response's value unset.
  // Anything else is leaked and sent as an address, and from then on nothing here frees it:
  // ownership goes with the response.
  void value(RespValue&& v) const {
    Response r = response();
    if (v.is<redis::Okay>()) {
      r.value = ConstantResponse::OK;
    } else {
      status(std::nullopt);
      if (!v.is<redis::Nil>()) r.value = ValueAddress{leak_reply_value(std::move(v))};
    }
    send_response(std::move(r), writer);
  }

  // A library error becomes a request failure with its own error type, an internal error a closing
  // error, and a user error a request failure of type 0. The text is moved into the response last,
  // since the log and the span read it first.
  void failure(HandlerError&& error) const {
    Response r = response();
    if (auto* lib = std::get_if<RespError>(&error.v)) {
      std::string message = client::request_error_message(*lib);
      logger_core::log_warn("received error", message);
      logger_core::log_debug("received error", fmt::format("for callback {}", callback_index));
      status(message);
      r.value = RequestFailure{request_error_type(*lib), std::move(message)};
    } else if (auto* internal = std::get_if<HandlerError::Internal>(&error.v)) {
      logger_core::log_error("internal error", internal->text);
      status(internal->text);
      r.value = ClosingError{std::move(internal->text)};
    } else {
      auto& user = std::get<HandlerError::User>(error.v);
      logger_core::log_error("user error", user.text);
      status(user.text);
      r.value = RequestFailure{0, std::move(user.text)};
    }
    send_response(std::move(r), writer);
  }

  void outcome(Outcome&& o) const {
    if (o)
      value(std::move(*o));
    else
      failure(std::move(o.error()));
  }
  void reply(RespResult<RespValue>&& r) const {
    if (r)
      value(std::move(*r));
    else
      failure(HandlerError::library(std::move(r.error())));
  }
};

}  // namespace

std::optional<InFlightSlot> InFlightSlot::reserve(Counter& counter) {
  // A cheap early exit when no slot is left. It decides nothing in the other case, since another
  // thread may take the slot before the subtraction below.
  if (counter.load(std::memory_order_acquire) <= 0) return std::nullopt;
  // Suppose the counter is 1 and two threads both passed the check above. The first brings it to 0
  // and has the slot; the second brings it to -1, adds its 1 back and is refused, leaving the
  // counter at 0.
  if (counter.fetch_sub(1, std::memory_order_acq_rel) - 1 < 0) {
    counter.fetch_add(1, std::memory_order_acq_rel);
    return std::nullopt;
  }
  return InFlightSlot(&counter);
}

void InFlightSlot::release() {
  // The exchange clears the pointer, so a second release finds null and the slot is given back
  // once at most.
  if (auto* c = std::exchange(counter_, nullptr)) c->fetch_add(1, std::memory_order_acq_rel);
}

// Tries the script by its hash first and sends its code only if the server does not know it. That
// takes one command in the usual case and three when the script must be loaded: EVALSHA, SCRIPT
// LOAD, EVALSHA.
asio::awaitable<RespResult<RespValue>> invoke_script_request(std::string hash, std::vector<std::string> keys,
                                                             std::vector<std::string> args,
                                                             std::optional<ExplicitRoute> route,
                                                             client::CoreClient client) {
  // The inner client itself is not used here; asking for it reports a client that cannot be had
  // before any command is built.
  if (auto created = co_await client::get_inner_client(client); !created)
    co_return redis::fail(std::move(created.error()));

  auto evalsha = std::make_shared<redis::Cmd>(redis::new_command("EVALSHA"));
  redis::cmd_push_arg(*evalsha, hash);
  // The count tells the server where the keys end. Keys k1 and k2 with argument a1 give EVALSHA
  // hash 2 k1 k2 a1.
  redis::cmd_push_arg(*evalsha, std::to_string(keys.size()));
  for (const auto& k : keys) redis::cmd_push_arg(*evalsha, k);
  for (const auto& a : args) redis::cmd_push_arg(*evalsha, a);

  // The command is passed as a shared pointer and kept, because the same command is sent again
  // after a load.
  auto first = co_await client::core_send_command(client, evalsha, route);
  if (first) co_return first;
  const RespError& err = first.error();
  bool no_script = err.kind() == RespErrorKind::NoScriptError &&
                   (err.form() == RespError::Form::Described || err.form() == RespError::Form::DescribedWithDetail);
  if (!no_script) co_return first;
  // If the code is not in the container either, there is nothing to load and the caller gets the
  // server's first error.
  auto code = get_script(hash);
  if (!code) co_return first;

  auto load = std::make_shared<redis::Cmd>(redis::new_command("SCRIPT"));
  redis::cmd_push_arg(*load, "LOAD");
  redis::cmd_push_arg(*load, *code);
  // Sent without the caller's route, so the client picks where the load goes.
  auto loaded = co_await client::core_send_command(client, load, std::nullopt);
  // A failed load hides the first error: the caller sees why loading failed.
  if (!loaded) co_return redis::fail(std::move(loaded.error()));
  // The second try is final. Whatever it returns goes to the caller, even if the script is unknown
  // again, so this cannot loop.
  co_return co_await client::core_send_command(client, evalsha, route);
}

// The timer is built from the member ex_, as the parameter has been moved from by then. Members
// are initialized in the order of their declaration, so ex_ must stay declared before trim_timer_.
RequestRunners::RequestRunners(asio::any_io_executor ex, client::CoreClient client,
                               std::shared_ptr<ResponseWriter> writer)
    : ex_(std::move(ex)),
      client_(std::move(client)),
      writer_(std::move(writer)),
      thread_load_(logger_core::request_load),
      trim_timer_(ex_) {}

// Made on first use, so a plain command without a span or an error needs no such allocation. Code
// that reads extra must therefore expect null unless the job's kind implies it.
RequestRunners::Job::Extra& RequestRunners::Job::more() {
  if (!extra) extra = std::make_unique<Extra>();
  return *extra;
}

// The static empty value lets this return a reference even when there is no extra part. Otherwise
// the reference points into extra and ends with it.
const std::optional<telemetry::TelemetrySpan>& RequestRunners::Job::span() const {
  static const std::optional<telemetry::TelemetrySpan> none;
  return extra ? extra->span : none;
}

// Reserves a slot and picks the job to fill. Null means the request was refused and has been
// answered already, so the caller only frees its lists. After a job is returned, the caller must
// fill it and call launch before the next admit, because placed_ and fresh_ hold one pending job.
RequestRunners::Job* RequestRunners::admit(uint32_t callback_index, std::optional<uint64_t> span_address) {
  std::optional<telemetry::TelemetrySpan> span;
  if (span_address) span = span_from_pointer(*span_address);
  // The span is looked up before this, so that even a refusal sets its status.
  auto slot = InFlightSlot::reserve(client_->inflight_counter());
  if (!slot) {
    Answer{callback_index, span_address, span, writer_}.failure(
        HandlerError::user("Reached maximum inflight requests"));
    return nullptr;
  }
  // Counts connections, not requests: it goes up when this one turns busy and down in job_done
  // when its last request ends. Three overlapping requests add 1 in all.
  if (busy_ == 0) busy_connections_.fetch_add(1, std::memory_order_relaxed);
  busy_peak_ = std::max(busy_peak_, ++busy_);
  thread_load_.started();
  // The runner that waited last has the warmest frame.
  Job* job = &fresh_;
  if ((placed_ = static_cast<Idle*>(idle_.pop_back()))) {
    --idle_count_;
    // Set before the runner is woken. After its park the runner reads this to tell a new job from
    // a wake by close.
    placed_->has_job = true;
    job = &placed_->job;
  }
  // A reused job still holds the values of the request before it, so each of these is set anew.
  // The command's buffers are left alone so that their memory can be used again.
  job->callback_index = callback_index;
  job->kind = Job::Kind::command;
  job->span_address = span_address;
  job->slot = std::move(*slot);
  job->traits = nullptr;
  if (span) job->more().span = std::move(span);
  return job;
}

void RequestRunners::launch() {
  // A parked runner goes on from its park with the job already in place. The exchange empties
  // placed_ first, so the next launch cannot wake the same runner again.
  if (Idle* idle = std::exchange(placed_, nullptr)) {
    redis::aio::detail::resume(*idle, redis::aio::detail::Wake::woken);
    return;
  }
  // Counted here and not in the coroutine; the destructor of Running takes it back when the runner
  // ends.
  ++runners_;
  // The runner holds a shared pointer to this object, which keeps it alive after the connection
  // has let go. An exception leaving the runner ends up in the log.
  asio::co_spawn(ex_, run(shared_from_this(), std::move(fresh_)), [](std::exception_ptr e) {
    if (e) logger_core::log_task_failure("request", "A request task failed", e);
  });
}

void RequestRunners::submit(CommandRequest request) {
  std::optional<uint64_t> span_address;
  if (request.has_span_address()) span_address = request.span_address();
  Job* job = admit(request.callback_index(), span_address);
  if (!job) {
    // A refused request is never built into a command, so what it carries by address has to be
    // freed here.
    free_request_lists(request);
    return;
  }
  job->kind = Job::Kind::request;
  job->more().request.emplace(std::move(request));
  launch();
}

void RequestRunners::submit(const PlainCommandRequest& request) {
  Job* job = admit(request.callback_index, request.span_address);
  if (!job) {
    if (request.argument_list_address) take_string_list(*request.argument_list_address);
    return;
  }
  // Built now and not in the runner, because the request views the reader's buffer, whose bytes
  // are consumed once the batch has been handed out.
  if (auto built = fill_command_from_plain_request(request, job->command)) {
    job->traits = *built;
  } else {
    // A failed build still goes through a runner: the slot and the busy count are already taken,
    // and finish and job_done give them back.
    job->kind = Job::Kind::failed;
    job->more().error.emplace(std::move(built.error()));
  }
  launch();
}

// Lets running requests finish. Parked runners wake without a job and end; busy ones see closed_
// after their answer and do not park again. With nothing running the client is released here,
// otherwise the last job_done does it.
void RequestRunners::close() {
  closed_ = true;
  trim_timer_.cancel();
  idle_count_ = 0;
  redis::aio::detail::complete_all(idle_, redis::aio::detail::Wake::closed);
  if (busy_ == 0) {
    client_.reset();
    writer_.reset();
  }
}

void RequestRunners::job_done() {
  thread_load_.finished();
  // What follows is for the request that leaves the connection idle; the others stop here.
  if (--busy_ != 0) return;
  busy_connections_.fetch_sub(1, std::memory_order_relaxed);
  if (closed_) {
    client_.reset();
    writer_.reset();
    return;
  }
  // The peak covers the time since the last trim, so a small request after a large burst still
  // leads to a trim.
  if (busy_peak_ >= TRIM_AFTER_BURST) trim_when_idle();
}

void RequestRunners::trim_when_idle() {
  // One timer at a time: bursts that end while it is pending are covered by it.
  if (trim_armed_) return;
  trim_armed_ = true;
  trim_timer_.expires_after(TRIM_DELAY);
  // The weak pointer keeps a pending timer from holding the runners and their client alive.
  trim_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->trim_armed_ = false;
    if (ec || self->closed_) return;
    if (self->busy_ != 0) return;  // busy again: the request that ends the new burst trims
    self->busy_peak_ = 0;
    release_free_memory();
  });
}

// Turns the protobuf form into the same job a plain request would give. The command is moved into
// the job before the route is resolved, since the route may depend on it. The kind becomes command
// last, once nothing can fail any more.
void RequestRunners::take_single_command(Job& job) {
  auto& extra = *job.extra;
  const auto& single = extra.request->single_command();
  auto built = command_from_request(single);
  job.traits = request_type_traits(single.request_type());
  if (!built) {
    job.kind = Job::Kind::failed;
    extra.error.emplace(std::move(built.error()));
    return;
  }
  job.command = std::move(*built);
  auto route = route_from_request(route_of(*extra.request), &job.command);
  if (!route) {
    job.kind = Job::Kind::failed;
    extra.error.emplace(std::move(route.error()));
    return;
  }
  extra.routing = std::move(*route);
  job.kind = Job::Kind::command;
}

// Does all that needs no waiting and tells the runner what to wait for. Done means that finish can
// answer at once, either with a failure or with a call that already has its result.
RequestRunners::Step RequestRunners::start(Idle& idle) {
  Job& job = idle.job;
  if (job.kind == Job::Kind::request && job.extra->request->command_case() == CommandRequest::kSingleCommand)
    take_single_command(job);
  if (job.kind == Job::Kind::failed) return Step::done;
  if (job.kind == Job::Kind::request) return Step::request;
  // A single command runs in the runner's frame: its wait for the reply is the runner's wait.
  client::Routing routing;
  // Only a job with an extra part can have a span or a route of its own; for the rest the routing
  // stays at its default. The command gets its own copy of the span, apart from the one the answer
  // uses.
  if (job.extra) {
    if (const auto& span = job.extra->span) {
      job.command.span = std::make_shared<telemetry::TelemetrySpan>(*span);
      job.extra->child = telemetry::create_child_span(span, "send_command");
    }
    routing = std::move(job.extra->routing);
  }
  switch (idle.call.start(*client_, job.command, nullptr, std::move(routing), job.traits)) {
    case client::CommandCall::Next::reply:
      return Step::reply;
    case client::CommandCall::Next::general:
      return Step::general;
    case client::CommandCall::Next::done:
      break;
  }
  return Step::done;
}

void RequestRunners::finish(Idle& idle) {
  Job& job = idle.job;
  const Answer answer{job.callback_index, job.span_address, job.span(), writer_};
  if (job.kind == Job::Kind::command) {
    if (job.extra && job.extra->child) telemetry::end_span(*job.extra->child);
    // Given back before the answer is queued. With a limit of one, a user who sends the next
    // request on seeing this answer would otherwise risk being refused.
    job.slot.release();
    if (auto* settled = idle.call.settled_result())
      answer.reply(std::move(*settled));
    else
      answer.reply(idle.call.result());
    // The result has been moved into the answer by now, so the call can be emptied for the next
    // command.
    idle.call.clear();
    // The buffers stay for the next command unless they grew large; what it referred to goes.
    auto& cmd = job.command;
    cmd.span.reset();
    // Capacity is measured and not size, because a cleared buffer keeps its memory. Without this,
    // one huge command would hold that memory for as long as its runner is parked.
    if (cmd.data.capacity() + cmd.args.capacity() * sizeof(redis::CmdArg) > SPARE_BYTES) cmd = redis::Cmd{};
  } else if (job.kind == Job::Kind::failed) {
    job.slot.release();
    answer.failure(std::move(*job.extra->error));
  }
  // Comes last because the answer refers to the span in here. A job of kind request passes both
  // branches above, as run_request has answered it.
  job.extra.reset();
}

asio::awaitable<void> RequestRunners::run_request(RequestRunners& self, Job& job) {
  auto outcome = co_await perform(*job.extra->request, *self.client_, job.extra->span);
  // As in finish, the slot is free before the answer goes out.
  job.slot.release();
  const Answer answer{job.callback_index, job.span_address, job.extra->span, self.writer_};
  answer.outcome(std::move(outcome));
}

asio::awaitable<void> RequestRunners::run(std::shared_ptr<RequestRunners> self, Job first) {
  // Counts the runner and its request out however it ends.
  struct Running {
    // The flag makes done count a job once. The loop calls it after each answer, and the
    // destructor covers a job cut short by an exception without counting a finished one twice.
    RequestRunners& runners;
    bool busy = true;
    void done() {
      if (std::exchange(busy, false)) runners.job_done();
    }
    ~Running() {
      done();
      --runners.runners_;
    }
  } running{*self};
  // The runner's Job stays in its slot: requests handed to it later are made right there. The
  // work between the waits is in plain functions, so that little of it lives in this frame.
  Idle idle;
  idle.job = std::move(first);
  idle.has_job = true;
  for (;;) {
    // The step decides which wait follows; for done there is none and the job goes straight to its
    // answer.
    idle.step = self->start(idle);
    if (idle.step == Step::reply) {
      auto& call = idle.call;
      while (call.must_wait()) co_await call.wait();
      call.take_reply();
    } else if (idle.step == Step::general) {
      co_await idle.call.run_general();
    } else if (idle.step == Step::request) {
      co_await run_request(*self, idle.job);
    }
    // Awaited before finish, which clears the call, so the answer is sent after the settings have
    // been updated.
    if (idle.call.needs_settings_update()) co_await idle.call.update_settings();
    self->finish(idle);
    idle.has_job = false;
    // Must follow finish: after a close, the last job to end drops the writer and the client, and
    // the answer still needs the writer.
    running.done();
    // After a close nothing would wake a parked runner, as close has already completed the idle
    // list. The limit lets surplus runners of a burst end and free their frames.
    if (self->closed_ || self->idle_count_ >= MAX_IDLE) break;
    ++self->idle_count_;
    // Waits here until admit and launch hand over a job or close wakes it. The matching decrement
    // of the idle count is in admit, and close sets the count to zero.
    co_await redis::aio::detail::park(idle, self->idle_);
    if (!idle.has_job) break;
    // The new job was counted in by admit, so Running must count it out again.
    running.busy = true;
  }
}

}  // namespace pelgo
