#include "request_handling.hpp"

#include <utility>

#include <fmt/format.h>

#include "address_registry.hpp"
#include "aio/task.hpp"
#include "client/batch.hpp"
#include "logger_core.hpp"
#include "pipeline.hpp"
#include "request_type.hpp"
#include "scripts_container.hpp"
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
  std::optional<telemetry::TelemetrySpan> span;
  bool live = with_registered_address(AddressKind::Span, address, [&] {
    span.emplace(*reinterpret_cast<const telemetry::TelemetrySpan*>(static_cast<uintptr_t>(address)));
  });
  if (!live) logger_core::log_warn("send_command", fmt::format("No live span at address {:#x}", address));
  return span;
}

std::vector<std::string> take_list(const std::optional<uint64_t>& address) {
  if (!address) return {};
  auto list = take_string_list(*address);
  if (!list) return {};
  return std::move(*list);
}

// Frees every argument list the request carries by address; used when it is not performed.
void free_request_lists(const CommandRequest& r) {
  auto drop_command = [](const command_request::SingleCommand& c) {
    if (c.has_argument_list_address()) take_string_list(c.argument_list_address());
  };
  if (r.has_single_command()) drop_command(r.single_command());
  if (r.has_batch())
    for (const auto& c : r.batch().commands()) drop_command(c);
  if (r.has_script_call_by_pointers()) {
    const auto& s = r.script_call_by_pointers();
    if (s.has_keys_address()) take_string_list(s.keys_address());
    if (s.has_arguments_address()) take_string_list(s.arguments_address());
  }
}

const command_request::RequestRoute* route_of(const CommandRequest& r) { return r.has_route() ? &r.route() : nullptr; }

asio::awaitable<Outcome> run_single_command(CommandRequest& request, const client::CoreClient& client,
                                            const std::optional<telemetry::TelemetrySpan>& span) {
  auto cmd = command_from_request(request.single_command());
  if (!cmd) co_return std::unexpected(std::move(cmd.error()));
  auto route = route_from_request(route_of(request), &*cmd);
  if (!route) co_return std::unexpected(std::move(route.error()));
  cmd->span = span ? std::make_shared<telemetry::TelemetrySpan>(*span) : nullptr;
  auto child = telemetry::create_child_span(span, "send_command");
  auto shared = std::make_shared<redis::Cmd>(std::move(*cmd));
  auto reply = co_await client::core_send_command(client, std::move(shared), std::move(*route));
  if (child) telemetry::end_span(*child);
  if (!reply) co_return std::unexpected(HandlerError::library(std::move(reply.error())));
  co_return std::move(*reply);
}

asio::awaitable<Outcome> run_batch(CommandRequest& request, const client::CoreClient& client,
                                   const std::optional<telemetry::TelemetrySpan>& span) {
  auto& batch = *request.mutable_batch();
  auto route = route_from_request(route_of(request), nullptr);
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
    if (!cmd) {
      // The rest are not built, but what they carry by address is still ours to free.
      for (int j = i + 1; j < batch.commands_size(); ++j)
        if (batch.commands(j).has_argument_list_address()) take_string_list(batch.commands(j).argument_list_address());
      co_return std::unexpected(std::move(cmd.error()));
    }
    pipeline.commands.push_back(std::make_shared<redis::Cmd>(std::move(*cmd)));
  }
  std::optional<uint32_t> timeout_ms;
  if (batch.has_timeout_ms()) timeout_ms = batch.timeout_ms();
  std::shared_ptr<const redis::CommandPipeline> shared = std::make_shared<redis::CommandPipeline>(std::move(pipeline));
  // (Not a conditional expression: g++ 12 mishandles co_await inside one.)
  RespResult<RespValue> reply = redis::fail(RespError::described(RespErrorKind::ClientError, "batch not sent"));
  if (batch.atomic()) {
    reply =
        co_await client::core_send_transaction(client, shared, std::move(*route), timeout_ms, batch.raise_on_error());
  } else {
    reply = co_await client::core_send_pipeline(client, shared, std::move(*route), timeout_ms, batch.raise_on_error(),
                                                batch.first_retry_flag(), batch.second_retry_flag());
  }
  if (child) telemetry::end_span(*child);
  if (!reply) co_return std::unexpected(HandlerError::library(std::move(reply.error())));
  co_return std::move(*reply);
}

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
  auto route = route_from_request(route_of(request), nullptr);
  if (!route) co_return std::unexpected(std::move(route.error()));
  auto reply =
      co_await invoke_script_request(std::move(hash), std::move(keys), std::move(args), std::move(*route), client);
  if (!reply) co_return std::unexpected(HandlerError::library(std::move(reply.error())));
  co_return std::move(*reply);
}

asio::awaitable<Outcome> run_cluster_scan(CommandRequest&, const client::CoreClient& client) {
  auto inner = co_await client::get_inner_client(client);
  if (!inner) co_return std::unexpected(HandlerError::library(std::move(inner.error())));
  co_return std::unexpected(HandlerError::library(
      RespError::described(RespErrorKind::ClientError, "Cluster scan is not supported in standalone mode")));
}

// Stores the new password for later connects of every node.
asio::awaitable<RespResult<RespValue>> apply_password_update(client::CoreClient client,
                                                             std::optional<std::string> password) {
  auto inner = co_await client::get_inner_client(client);
  if (!inner) co_return redis::fail(std::move(inner.error()));
  if (auto* cluster = std::get_if<client::ClusterClient>(&*inner)) {
    redis::cluster_async::ClusterOperation op = redis::cluster_async::UpdatePassword{std::move(password)};
    co_return co_await redis::cluster_async::route_cluster_operation(std::move(cluster->handle), std::move(op));
  }
  auto& standalone = std::get<client::StandaloneClient>(*inner);
  for (const auto& node : standalone.nodes()) node.connection_info().settings.password = password;
  co_return RespValue(redis::Okay{});
}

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
  if (*username) redis::cmd_push_arg(*auth, **username);
  redis::cmd_push_arg(*auth, password);
  // Every node must take it; AUTH has no policy of its own in the tables.
  co_return co_await client::core_send_command(client, std::move(auth),
                                               ExplicitRoute(RouteAllNodes{false, false, true}));
}

asio::awaitable<Outcome> run_password_update(CommandRequest& request, const client::CoreClient& client) {
  const auto& u = request.password_update();
  std::optional<std::string> password;
  if (u.has_password()) password = u.password();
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

asio::awaitable<Outcome> perform(CommandRequest& request, const client::CoreClient& client,
                                 const std::optional<telemetry::TelemetrySpan>& span) {
  switch (request.command_case()) {
    case CommandRequest::kSingleCommand:
      co_return co_await run_single_command(request, client, span);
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
  logger_core::log_debug("received error",
                         fmt::format("Received empty request for callback {}", request.callback_index()));
  co_return std::unexpected(HandlerError::internal("Received empty request"));
}

asio::awaitable<void> write_request_result(Outcome outcome, const CommandRequest& request,
                                           const std::optional<telemetry::TelemetrySpan>& span,
                                           std::shared_ptr<ResponseWriter> writer) {
  Response r;
  r.callback_index = request.callback_index();
  if (request.has_span_address()) r.span_address = request.span_address();
  auto status = [&](std::optional<std::string_view> message) {
    if (span) telemetry::set_span_status(*span, message);
  };
  if (outcome) {
    RespValue& v = *outcome;
    if (v.is<redis::Okay>()) {
      r.value = ConstantResponse::OK;
    } else {
      status(std::nullopt);
      if (!redis::values_equal(v, RespValue{})) r.value = ValueAddress{leak_reply_value(std::move(v))};
    }
  } else if (auto* lib = std::get_if<RespError>(&outcome.error().v)) {
    std::string message = client::request_error_message(*lib);
    logger_core::log_warn("received error", message);
    logger_core::log_debug("received error", fmt::format("for callback {}", request.callback_index()));
    status(message);
    r.value = RequestFailure{request_error_type(*lib), std::move(message)};
  } else if (auto* internal = std::get_if<HandlerError::Internal>(&outcome.error().v)) {
    logger_core::log_error("internal error", internal->text);
    status(internal->text);
    r.value = ClosingError{std::move(internal->text)};
  } else {
    auto& user = std::get<HandlerError::User>(outcome.error().v);
    logger_core::log_error("user error", user.text);
    status(user.text);
    r.value = RequestFailure{0, std::move(user.text)};
  }
  co_await write_response_or_free(std::move(r), std::move(writer));
}

}  // namespace

void free_response_value(uint64_t address) { take_reply_value(address); }

asio::awaitable<void> write_response_or_free(Response response, std::shared_ptr<ResponseWriter> writer) {
  std::optional<uint64_t> carried;
  if (auto* v = std::get_if<ValueAddress>(&response.value)) carried = v->address;
  auto written = co_await write_response(std::move(response), writer);
  // A failed socket write is reported on the closing channel: a reason waiting there, or no
  // receiver left, means this connection is over and nobody will take the value.
  bool lost = !written || writer->closing_sender.len() > 0 || writer->closing_sender.is_closed();
  if (carried && lost) free_response_value(*carried);
}

std::optional<InFlightSlot> InFlightSlot::reserve(Counter& counter) {
  if (counter.load(std::memory_order_acquire) <= 0) return std::nullopt;
  if (counter.fetch_sub(1, std::memory_order_acq_rel) - 1 < 0) {
    counter.fetch_add(1, std::memory_order_acq_rel);
    return std::nullopt;
  }
  return InFlightSlot(&counter);
}

void InFlightSlot::release() {
  if (auto* c = std::exchange(counter_, nullptr)) c->fetch_add(1, std::memory_order_acq_rel);
}

asio::awaitable<RespResult<RespValue>> invoke_script_request(std::string hash, std::vector<std::string> keys,
                                                             std::vector<std::string> args,
                                                             std::optional<ExplicitRoute> route,
                                                             client::CoreClient client) {
  if (auto created = co_await client::get_inner_client(client); !created)
    co_return redis::fail(std::move(created.error()));

  auto evalsha = std::make_shared<redis::Cmd>(redis::new_command("EVALSHA"));
  redis::cmd_push_arg(*evalsha, hash);
  redis::cmd_push_arg(*evalsha, std::to_string(keys.size()));
  for (const auto& k : keys) redis::cmd_push_arg(*evalsha, k);
  for (const auto& a : args) redis::cmd_push_arg(*evalsha, a);

  auto first = co_await client::core_send_command(client, evalsha, route);
  if (first) co_return first;
  const RespError& err = first.error();
  bool no_script = err.kind() == RespErrorKind::NoScriptError &&
                   (err.form() == RespError::Form::Described || err.form() == RespError::Form::DescribedWithDetail);
  if (!no_script) co_return first;
  auto code = get_script(hash);
  if (!code) co_return first;

  auto load = std::make_shared<redis::Cmd>(redis::new_command("SCRIPT"));
  redis::cmd_push_arg(*load, "LOAD");
  redis::cmd_push_arg(*load, *code);
  auto loaded = co_await client::core_send_command(client, load, std::nullopt);
  if (!loaded) co_return redis::fail(std::move(loaded.error()));
  co_return co_await client::core_send_command(client, evalsha, route);
}

asio::awaitable<void> handle_command_request(CommandRequest request, client::CoreClient client,
                                             std::shared_ptr<ResponseWriter> writer) {
  std::optional<telemetry::TelemetrySpan> span;
  if (request.has_span_address()) span = span_from_pointer(request.span_address());

  Outcome outcome = std::unexpected(HandlerError::user("Reached maximum inflight requests"));
  if (auto slot = InFlightSlot::reserve(client.inflight_counter())) {
    outcome = co_await perform(request, client, span);
    slot->release();
  } else {
    free_request_lists(request);
  }
  co_await write_request_result(std::move(outcome), request, span, std::move(writer));
}

}  // namespace pelgo
