#include "client/client.hpp"

#include <charconv>

#include <fmt/format.h>

#include "client/blocking_timeout.hpp"
#include "client/value_conversion.hpp"
#include "cluster_routing.hpp"
#include "logger_core.hpp"
#include "utf8_text.hpp"

namespace pelgo::client {

namespace aio = redis::aio;
using redis::RespError;
using redis::RespErrorKind;
using redis::RespResult;
using redis::RespValue;

namespace {

RespError select_error(std::string_view text) { return RespError::described(RespErrorKind::ResponseError, text); }

RespResult<int64_t> parse_database(const redis::Cmd& cmd) {
  auto arg = cmd.args.size() < 2 ? std::nullopt : redis::cmd_arg_at(cmd, 1);
  if (!arg) return redis::fail(select_error("SELECT command missing database argument"));
  if (!redis::is_valid_utf8(*arg)) return redis::fail(select_error("Invalid database ID format"));
  std::string_view text = *arg;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const auto invalid = select_error("Database ID must be a valid integer");
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return redis::fail(invalid);
  // Parsed with its sign so that the most negative value is in range.
  std::string signed_text = negative ? "-" + std::string(text) : std::string(text);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return redis::fail(invalid);
  return v;
}

}  // namespace

RespError cluster_batches_unsupported_error() {
  return RespError::described(RespErrorKind::ClientError, "Batches are not supported by cluster clients yet");
}

redis::CommandRouting cluster_routing_of(const redis::Cmd& cmd, const std::optional<std::string>& name,
                                         const Routing& routing) {
  using redis::SlotRole;
  if (!routing)
    return redis::routing_for_command(cmd).value_or(redis::CommandRouting{redis::SingleNodeRouting{redis::Random{}}});
  if (const auto* all = std::get_if<RouteAllNodes>(&*routing)) {
    redis::MultiNode multi;
    if (all->primaries_only)
      multi.routing = redis::AllPrimaries{};
    else
      multi.routing = redis::AllNodes{};
    if (all->with_command_policy) multi.aggregation = redis::command_response_policy(cmd);
    if (all->all_succeeded) multi.aggregation = redis::ResponseAggregation::AllSucceeded;
    return multi;
  }
  if (std::holds_alternative<RouteRandom>(*routing)) {
    const std::string shown = name ? logger_core::utf8_lossy(*name) : std::string();
    if (redis::is_read_only_name(shown)) return redis::SingleNodeRouting{redis::Random{}};
    logger_core::log_message(logger_core::Level::Warn, "send_command",
                             fmt::format("User provided 'Random' routing which is not suitable for the writeable "
                                         "command '{}'. Changing it to 'RandomPrimary'",
                                         shown));
    return redis::SingleNodeRouting{redis::RandomPrimary{}};
  }
  if (const auto* key = std::get_if<RouteKeySlot>(&*routing)) {
    const SlotRole role = key->replica ? SlotRole::ReplicaRequired : SlotRole::Master;
    return redis::SingleNodeRouting{redis::SpecificNode{redis::Route{redis::key_hash_slot(key->key), role}}};
  }
  if (const auto* slot = std::get_if<RouteSlot>(&*routing)) {
    const SlotRole role = slot->replica ? SlotRole::ReplicaRequired : SlotRole::Master;
    return redis::SingleNodeRouting{redis::SpecificNode{redis::Route{slot->slot, role}}};
  }
  const auto& address = std::get<RouteAddress>(*routing);
  return redis::SingleNodeRouting{redis::ByAddress{address.host, address.port}};
}

asio::awaitable<std::expected<CoreClient, ConnectionError>> new_core_client(
    redis::ClientConfig config, std::optional<aio::PushSender> push_sender) {
  CoreClient client;
  client.request_timeout_ = config.request_timeout
                                ? std::chrono::nanoseconds(std::chrono::milliseconds(*config.request_timeout))
                                : std::chrono::nanoseconds(DEFAULT_REQUEST_TIMEOUT);
  client.inflight_ =
      std::make_shared<std::atomic<int64_t>>(config.inflight_requests_limit.value_or(DEFAULT_INFLIGHT_REQUESTS_LIMIT));
  client.shared_ = std::make_shared<CoreClient::Shared>();
  if (config.lazy_connect) {
    client.shared_->inner = LazyClientConfig{std::move(config), std::move(push_sender)};
    co_return client;
  }
  if (config.cluster_mode_enabled) {
    auto created = co_await aio::with_timeout(
        redis::cluster_async::start_cluster_client(std::move(config), std::move(push_sender)), CLIENT_CREATION_TIMEOUT);
    if (!created) co_return std::unexpected(ConnectionError::timeout());
    if (!*created) co_return std::unexpected(ConnectionError::from_cluster(std::move(created->error())));
    client.shared_->inner = ClusterClient{std::move(**created)};
    co_return client;
  }
  // Abandoning the creation at the deadline drops (and releases) everything it had opened.
  auto created = co_await aio::with_timeout(create_standalone_client(std::move(config), std::move(push_sender)),
                                            CLIENT_CREATION_TIMEOUT);
  if (!created) co_return std::unexpected(ConnectionError::timeout());
  if (!*created) co_return std::unexpected(ConnectionError::from_standalone(std::move(created->error())));
  client.shared_->inner = std::move(**created);
  co_return client;
}

asio::awaitable<RespResult<InnerClient>> create_core_client(redis::ClientConfig config,
                                                            std::optional<aio::PushSender> push_sender) {
  config.lazy_connect = false;
  if (config.cluster_mode_enabled) {
    auto created = co_await redis::cluster_async::start_cluster_client(std::move(config), std::move(push_sender));
    if (!created) co_return redis::fail(std::move(created.error()));
    co_return InnerClient(ClusterClient{std::move(*created)});
  }
  auto created = co_await create_standalone_client(std::move(config), std::move(push_sender));
  if (!created)
    co_return redis::fail(RespError::with_detail(RespErrorKind::IoError, "Standalone connect failed",
                                                 fmt_standalone_connection_error(created.error())));
  co_return InnerClient(std::move(*created));
}

asio::awaitable<RespResult<InnerClient>> get_inner_client(CoreClient client) {
  auto& shared = *client.shared_;
  {
    auto read = co_await shared.lock.read();
    if (!read) aio::throw_cancelled();
    if (!std::holds_alternative<LazyClientConfig>(shared.inner)) co_return shared.inner;
  }
  auto write = co_await shared.lock.write();
  if (!write) aio::throw_cancelled();
  // Another request may have created the client while this one waited.
  if (!std::holds_alternative<LazyClientConfig>(shared.inner)) co_return shared.inner;
  const auto& lazy = std::get<LazyClientConfig>(shared.inner);
  // Every request of the client waits behind this lock, so the creation is bounded.
  auto created = co_await aio::with_timeout(
      create_core_client(redis::clone_client_config(lazy.config), lazy.push_sender), CLIENT_CREATION_TIMEOUT);
  if (!created && lazy.config.cluster_mode_enabled)
    co_return redis::fail(RespError::described(RespErrorKind::IoError, "connection attempt timed out"));
  if (!created)
    co_return redis::fail(
        RespError::with_detail(RespErrorKind::IoError, "Standalone connect failed", "connection attempt timed out"));
  if (!*created) co_return redis::fail(std::move(created->error()));
  shared.inner = std::move(**created);
  co_return shared.inner;
}

asio::awaitable<RespResult<RespValue>> dispatch_command(InnerClient inner, std::shared_ptr<redis::Cmd> cmd,
                                                        Routing routing, std::optional<ExpectedReplyShape> shape,
                                                        std::optional<std::string> name) {
  RespResult<RespValue> reply;
  if (auto* standalone = std::get_if<StandaloneClient>(&inner)) {
    // A standalone client chooses its node itself.
    reply = co_await standalone_dispatch(std::move(*standalone), std::move(cmd), std::move(name));
  } else if (auto* cluster = std::get_if<ClusterClient>(&inner)) {
    redis::CommandRouting chosen = cluster_routing_of(*cmd, name, routing);
    reply = co_await redis::cluster_async::route_command(std::move(cluster->handle), *cmd, std::move(chosen));
  } else {
    reply = redis::fail(RespError::described(RespErrorKind::ClientError, "Lazy client should have been initialized"));
  }
  inner = LazyClientConfig{};  // the copy is released before the conversion
  if (!reply) co_return reply;
  co_return convert_reply(std::move(*reply), shape);
}

asio::awaitable<RespResult<void>> update_remembered_settings(CoreClient client, std::shared_ptr<redis::Cmd> cmd,
                                                             std::string_view name) {
  std::optional<std::string> new_name;
  int64_t db = 0;
  const bool setname = name == "CLIENT SETNAME";
  if (setname) {
    auto arg = redis::cmd_arg_at(*cmd, 2);
    if (arg && redis::is_valid_utf8(*arg)) new_name = std::string(*arg);
  } else {
    auto parsed = parse_database(*cmd);
    if (!parsed) co_return redis::fail(std::move(parsed.error()));
    db = *parsed;
  }
  auto write = co_await client.shared_->lock.write();
  if (!write) aio::throw_cancelled();
  if (const auto* cluster = std::get_if<ClusterClient>(&client.shared_->inner)) {
    redis::cluster_async::ClusterOperation op = redis::cluster_async::UpdateDatabase{db};
    if (setname) op = redis::cluster_async::UpdateClientName{new_name};
    auto updated = co_await redis::cluster_async::route_cluster_operation(cluster->handle, std::move(op));
    if (!updated) co_return redis::fail(std::move(updated.error()));
  }
  if (const auto* standalone = std::get_if<StandaloneClient>(&client.shared_->inner)) {
    for (const auto& node : standalone->nodes()) {
      auto& settings = node.connection_info().settings;
      if (setname)
        settings.client_name = new_name;
      else
        settings.db = db;
    }
  }
  co_return RespResult<void>{};
}

asio::awaitable<RespResult<RespValue>> core_send_command(CoreClient client, std::shared_ptr<redis::Cmd> cmd,
                                                         Routing routing) {
  auto inner = co_await get_inner_client(client);
  if (!inner) co_return redis::fail(std::move(inner.error()));
  const auto name = routing_command_name(*cmd);
  auto shape = expected_reply_shape(*cmd, name);
  std::optional<std::chrono::nanoseconds> timeout = client.request_timeout();
  if (name) {
    if (auto arg = blocking_timeout_arg(*cmd, *name)) {
      auto blocking = blocking_command_timeout(*cmd, arg->index, arg->divisor);
      if (!blocking) co_return redis::fail(std::move(blocking.error()));
      timeout = *blocking;
    }
  }
  auto reply =
      co_await run_with_deadline(timeout, dispatch_command(std::move(*inner), cmd, std::move(routing), shape, name));
  if (!reply || !name) co_return reply;
  if (*name == "CLIENT SETNAME" || *name == "SELECT") {
    auto kept = co_await update_remembered_settings(client, cmd, *name);
    if (!kept) co_return redis::fail(std::move(kept.error()));
  }
  co_return reply;
}

std::string request_error_message(const RespError& e) {
  std::string text = redis::fmt_error(e);
  if (requires_reconnect(e)) return fmt::format("Received connection error `{}`. Will attempt to reconnect", text);
  return text;
}

}  // namespace pelgo::client
