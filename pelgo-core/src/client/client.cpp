/*
 * Creates the client and carries single commands through it. The handles of one client share an
 * inner client behind a read-write lock; it is made up front or by the first request that needs
 * it. A command is prepared (shape, deadline, destination), then either written straight to a
 * ready connection, whose reply the caller awaits, or run through the slower general path. Both
 * paths settle into one result, after which a successful SELECT or CLIENT SETNAME is recorded for
 * later connections. core_send_command shows the order in which the steps of a call must run.
 */
#include "client/client.hpp"

#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "client/blocking_timeout.hpp"
#include "client/value_conversion.hpp"
#include "cluster_routing.hpp"
#include "logger_core.hpp"
#include "telemetry_counters.hpp"
#include "utf8_text.hpp"

namespace pelgo::client {

namespace aio = redis::aio;
using redis::RespError;
using redis::RespErrorKind;
using redis::RespResult;
using redis::RespValue;

namespace {

RespError select_error(std::string_view text) { return RespError::described(RespErrorKind::ResponseError, text); }

// Accepts an optional sign followed by decimal digits and nothing else, so an empty argument, a
// lone sign or surrounding spaces are refused. The sign is taken off and only a minus is put back,
// because from_chars does not accept a leading plus: "+5" is parsed as "5".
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
  // Digits alone do not guarantee a fit: 9223372036854775808 is one past the int64_t maximum and
  // is refused here.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return redis::fail(invalid);
  return v;
}

}  // namespace

redis::CommandRouting cluster_routing_of(const redis::Cmd& cmd, std::optional<std::string_view> name,
                                         const Routing& routing, const redis::NameRouting* known) {
  using redis::SlotRole;
  const redis::CommandRouting random{redis::SingleNodeRouting{redis::Random{}}};
  if (!routing) {
    if (!name) return random;
    // The caller's routing facts for the name are used when given; otherwise they are worked out
    // from the name.
    auto own = known ? redis::routing_for_command(cmd, *name, *known) : redis::routing_for_command(cmd, *name);
    if (!own) return random;
    return std::move(*own);
  }
  if (const auto* all = std::get_if<RouteAllNodes>(&*routing)) {
    redis::MultiNode multi;
    if (all->primaries_only)
      multi.routing = redis::AllPrimaries{};
    else
      multi.routing = redis::AllNodes{};
    if (all->with_command_policy && name) multi.aggregation = redis::response_policy_for_name(*name);
    // Comes after the command's own policy and replaces it when both flags are set.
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
    // A key route and a slot route differ only in where the slot comes from: here it is hashed
    // from the key, below it is given. In both, asking for a replica means ReplicaRequired.
    const SlotRole role = key->replica ? SlotRole::ReplicaRequired : SlotRole::Master;
    return redis::SingleNodeRouting{redis::SpecificNode{redis::Route{redis::key_hash_slot(key->key), role}}};
  }
  if (const auto* slot = std::get_if<RouteSlot>(&*routing)) {
    const SlotRole role = slot->replica ? SlotRole::ReplicaRequired : SlotRole::Master;
    return redis::SingleNodeRouting{redis::SpecificNode{redis::Route{slot->slot, role}}};
  }
  // The one alternative left. A new kind of explicit route needs its own branch above, or std::get
  // throws here.
  const auto& address = std::get<RouteAddress>(*routing);
  return redis::SingleNodeRouting{redis::ByAddress{address.host, address.port}};
}

// With lazy_connect nothing is opened and the config is only stored, so connection errors then
// reach the first request instead of the caller of this function. Otherwise the cluster or
// standalone client is created within CLIENT_CREATION_TIMEOUT.
asio::awaitable<std::expected<CoreClient, ConnectionError>> new_core_client(
    redis::ClientConfig config, std::optional<aio::PushSender> push_sender) {
  CoreClient client;
  // The timeout and the limit are read before the config is moved into the client below.
  client.request_timeout_ = config.request_timeout
                                ? std::chrono::nanoseconds(std::chrono::milliseconds(*config.request_timeout))
                                : std::chrono::nanoseconds(DEFAULT_REQUEST_TIMEOUT);
  // Starts at the full limit, because the counter holds the free slots and not the used ones.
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
    // Two layers of result: the outer one is empty when the deadline passed, the inner one holds
    // the error of a creation that finished in failure.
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

// Connects at once, whatever the config says about being lazy. It sets no time limit of its own;
// get_inner_client puts one around it.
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

// Looks first under the read lock, which many requests can hold together, and takes the write lock
// only when the client is still deferred. The handle is taken by value so that the shared state
// outlives each suspension here.
asio::awaitable<RespResult<InnerClient>> get_inner_client(CoreClient client) {
  auto& shared = *client.shared_;
  {
    auto read = co_await shared.lock.read();
    if (!read) aio::throw_cancelled();
    // The read guard ends with this block. Keeping it while waiting for the write lock below would
    // make the request wait for itself.
    if (!std::holds_alternative<LazyClientConfig>(shared.inner)) co_return shared.inner;
  }
  auto write = co_await shared.lock.write();
  if (!write) aio::throw_cancelled();
  // Another request may have created the client while this one waited.
  if (!std::holds_alternative<LazyClientConfig>(shared.inner)) co_return shared.inner;
  // Refers into shared.inner, so it is not to be used once the new client is assigned below. The
  // config is cloned rather than moved, so a failed or timed-out creation leaves the deferred
  // client intact and the next request tries again.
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
  // Replaces the deferred config; requests queued behind the lock find the created client when
  // they check again.
  shared.inner = std::move(**created);
  co_return shared.inner;
}

// Decides without sending or waiting. Standalone commands get a node index or a fan-out, cluster
// commands a slot or a full routing, and a client that is still deferred is refused.
Dispatch dispatch_decision(const InnerClient& inner, const redis::Cmd& cmd, const NameTraits& traits,
                           const Routing& routing) {
  if (const auto* standalone = std::get_if<StandaloneClient>(&inner)) {
    // A standalone client chooses its node itself.
    if (!traits.name) return ToNode{choose_node(*standalone, false)};
    // The fan-out test comes before the choice of a node, so a command meant for all nodes goes to
    // them even when it is read-only.
    if (traits.to_all_nodes) return ToAllNodes{traits.policy};
    return ToNode{choose_node(*standalone, traits.read_only)};
  }
  if (std::holds_alternative<ClusterClient>(inner)) {
    // The short form for a command with one key applies only when the request gave no route; an
    // explicit route must win over the command's own.
    if (!routing && traits.name) {
      if (auto route = redis::single_key_route(cmd, traits.routing)) return ToSlot{*route};
    }
    return ToCluster{cluster_routing_of(cmd, traits.name, routing, &traits.routing)};
  }
  return NotSent{RespError::described(RespErrorKind::ClientError, "Lazy client should have been initialized")};
}

namespace {

// The only names whose successful reply leaves a setting.
bool leaves_setting(std::string_view name) { return name == "SELECT" || name == "CLIENT SETNAME"; }

}  // namespace

RespResult<std::optional<RememberedSetting>> remembered_setting(const redis::Cmd& cmd,
                                                                std::optional<std::string_view> name) {
  if (!name || !leaves_setting(*name)) return std::nullopt;
  if (*name == "CLIENT SETNAME") {
    RememberedSetting setting;
    setting.kind = RememberedSetting::Kind::client_name;
    auto arg = redis::cmd_arg_at(cmd, 2);
    // A missing name or one that is not valid UTF-8 leaves client_name empty, which clears the
    // remembered name.
    if (arg && redis::is_valid_utf8(*arg)) setting.client_name = std::string(*arg);
    return setting;
  }
  // The argument is checked only after the server has accepted the command, so a failure here
  // turns a successful reply into an error.
  auto db = parse_database(cmd);
  if (!db) return redis::fail(std::move(db.error()));
  RememberedSetting setting;
  setting.db = *db;
  return setting;
}

// The write lock is held until the setting is stored, also across the wait for the cluster task.
// Meanwhile ready_inner gives null, so new commands take the general path and queue for the lock.
asio::awaitable<RespResult<void>> remember_settings(CoreClient client, RememberedSetting setting) {
  auto write = co_await client.shared_->lock.write();
  if (!write) aio::throw_cancelled();
  const bool setname = setting.kind == RememberedSetting::Kind::client_name;
  if (const auto* cluster = std::get_if<ClusterClient>(&client.shared_->inner)) {
    // The cluster task keeps them for its nodes' later connections.
    redis::cluster_async::ClusterOperation op = redis::cluster_async::UpdateDatabase{setting.db};
    if (setname) op = redis::cluster_async::UpdateClientName{setting.client_name};
    auto updated = co_await redis::cluster_async::route_cluster_operation(cluster->handle, std::move(op));
    if (!updated) co_return redis::fail(std::move(updated.error()));
  }
  if (const auto* standalone = std::get_if<StandaloneClient>(&client.shared_->inner)) {
    // The settings belong to each node's connection info, so every node has to be updated.
    for (const auto& node : standalone->nodes()) {
      auto& settings = node.connection_info().settings;
      if (setname)
        settings.client_name = setting.client_name;
      else
        settings.db = setting.db;
    }
  }
  co_return RespResult<void>{};
}

// Returns done when the result is already settled, reply when the command was handed to a
// connection and the caller must wait and then call take_reply, and general when nothing was sent
// and run_general must do the work.
CommandCall::Next CommandCall::start(const CoreClient& client, redis::Cmd& cmd, std::shared_ptr<redis::Cmd> owner,
                                     Routing routing, const NameTraits* traits) {
  client_ = &client;
  cmd_ = &cmd;
  traits_ = traits;
  owner_ = std::move(owner);
  if (routing) rare().routing = std::move(routing);
  inner_ = client.ready_inner();
  // Leaves before prepare, so dispatch_ stays monostate; run_general takes that as the sign that
  // it still has to get the client and prepare.
  if (!inner_) return Next::general;
  // The command failed before sending and its error is already the result.
  if (!prepare(*inner_)) return Next::done;
  if (const auto* cluster = std::get_if<ClusterClient>(inner_)) {
    // A keyed command goes straight to its node's connection when the cluster task has nothing
    // to do with it: no channel, task or timer of its own on the way.
    std::shared_ptr<const redis::cluster_async::FoundConnection> found;
    if (const auto* to_slot = std::get_if<ToSlot>(&dispatch_))
      found = redis::cluster_async::direct_connection(cluster->handle, to_slot->route);
    else if (std::holds_alternative<ClusterHeld>(dispatch_))
      found = redis::cluster_async::direct_connection(cluster->handle, *rare_->cluster_routing);
    if (!found) return Next::general;
    // Points into the found connection. It stays valid because conn_ below shares ownership of
    // that whole object while pointing only at its connection member.
    cluster_address_ = &found->address;
    const aio::MultiplexedConnection* node_conn = &found->conn;
    conn_ = std::shared_ptr<const aio::MultiplexedConnection>(std::move(found), node_conn);
    exchange_.start_command(*node_conn, cmd, deadline_);
    return Next::reply;
  }
  const auto* to = std::get_if<ToNode>(&dispatch_);
  // A fan-out needs several replies, which the single exchange here cannot hold.
  if (!to) return Next::general;
  conn_ = std::get<StandaloneClient>(*inner_).nodes()[to->index].connection();
  if (!conn_) return Next::general;
  exchange_.start_command(*conn_, cmd, deadline_);
  return Next::reply;
}

// Allocates on first use. Code that only reads tests rare_ itself, so that a plain command causes
// no allocation.
CommandCall::Rare& CommandCall::rare() {
  if (!rare_) rare_ = std::make_unique<Rare>();
  return *rare_;
}

// Fills in traits, shape, deadline and destination, in that order. dispatch_ is set last and only
// on success; on false the result is settled and nothing may be sent.
bool CommandCall::prepare(const InnerClient& inner) {
  // Rare lives on the heap, so the pointer to the traits stored in it stays good until clear() or
  // the end of the call.
  if (!traits_) traits_ = &rare().own_traits.emplace(name_traits(redis::routing_command_name(*cmd_)));
  const NameTraits& traits = *traits_;
  if (traits.shape) shape_ = apply_shape_rule(*traits.shape, *cmd_);
  std::optional<std::chrono::nanoseconds> timeout = client_->request_timeout();
  if (traits.name && traits.may_block) {
    if (auto arg = blocking_timeout_arg(*cmd_, *traits.name)) {
      auto blocking = blocking_command_timeout(*cmd_, arg->index, arg->divisor);
      if (!blocking) {
        settle(redis::fail(std::move(blocking.error())));
        return false;
      }
      // Replaces the client's request timeout rather than adding to it: WAIT 1 500 gets 0.5 + 0.5
      // = 1 second, even under a 250 ms request timeout. An empty value means no deadline.
      timeout = *blocking;
    }
  }
  deadline_ = deadline_from_now(timeout);
  // Stands in for an absent route, so that Rare need not be made just to pass one.
  static const Routing none;
  auto decided = dispatch_decision(inner, *cmd_, traits, rare_ ? rare_->routing : none);
  if (auto* refused = std::get_if<NotSent>(&decided)) {
    settle(redis::fail(std::move(refused->error)));
    return false;
  }
  if (auto* to_cluster = std::get_if<ToCluster>(&decided)) {
    rare().cluster_routing = std::move(to_cluster->routing);
    dispatch_ = ClusterHeld{};
  } else if (const auto* to_node = std::get_if<ToNode>(&decided)) {
    dispatch_ = *to_node;
  } else if (const auto* to_slot = std::get_if<ToSlot>(&decided)) {
    dispatch_ = *to_slot;
  } else {
    dispatch_ = std::get<ToAllNodes>(decided);
  }
  return true;
}

// Ends the exchange and sorts its outcome: a reply or a timeout is settled at once, while another
// failure of a cluster attempt is kept aside for update_settings to retry.
void CommandCall::take_reply() {
  auto reply = exchange_.finish(true);
  // Read now because settling destroys the exchange.
  const bool timed_out = exchange_.caller_timed_out();
  if (timed_out) telemetry::record_or_log(telemetry::CounterSlot::Timeout);
  if (cluster_address_) {
    if (!reply && !timed_out) {
      // Redirects, retries and reconnects are the cluster task's to decide.
      cluster_failure_ = std::make_unique<redis::cluster_async::AttemptFailure>(redis::cluster_async::AttemptFailure{
          redis::RequestTarget::node(*cluster_address_), std::move(reply.error())});
      cluster_address_ = nullptr;
      conn_.reset();
      return;
    }
    cluster_address_ = nullptr;
  } else if (!reply && !timed_out) {
    // Only a ToNode dispatch starts an exchange on a standalone client, so this std::get cannot
    // fail.
    const auto& node = std::get<StandaloneClient>(*inner_).nodes()[std::get<ToNode>(dispatch_).index];
    reconnect_if_disconnected(node, reply.error(), "send request");
  }
  conn_.reset();
  settle(std::move(reply));
}

// A held routing is moved out and can be taken once. The direct attempt in start only reads it, so
// it is still there for the retry.
redis::CommandRouting CommandCall::take_cluster_routing() {
  if (auto* to_slot = std::get_if<ToSlot>(&dispatch_))
    return redis::SingleNodeRouting{redis::SpecificNode{to_slot->route}};
  return std::move(*rare_->cluster_routing);
}

// Copies the command only when the caller gave no owner, and keeps the copy so that a later call
// hands out the same object.
std::shared_ptr<redis::Cmd> CommandCall::shared_cmd() {
  if (!owner_) owner_ = std::make_shared<redis::Cmd>(*cmd_);
  return owner_;
}

asio::awaitable<void> CommandCall::run_general() {
  if (std::holds_alternative<std::monostate>(dispatch_)) {
    // A deferred client is created first, under no deadline of the command's.
    auto created = co_await get_inner_client(*client_);
    if (!created) {
      settle(redis::fail(std::move(created.error())));
      co_return;
    }
    auto& copy = rare().inner_copy;
    copy = std::make_unique<InnerClient>(std::move(*created));
    // inner_ now points at a copy owned by Rare, which must live as long as the command does.
    inner_ = copy.get();
    // The command's deadline starts here, after the client exists, so time spent connecting does
    // not count against it.
    if (!prepare(*inner_)) co_return;
  }
  // Stays the result only if the dispatch and the kind of client match none of the branches below.
  RespResult<RespValue> reply = redis::fail(RespError::described(RespErrorKind::ClientError, "not dispatched"));
  const auto* standalone = std::get_if<StandaloneClient>(inner_);
  const auto* cluster = std::get_if<ClusterClient>(inner_);
  if (cluster && (std::holds_alternative<ClusterHeld>(dispatch_) || std::holds_alternative<ToSlot>(dispatch_))) {
    auto routing = take_cluster_routing();
    auto r = co_await run_until_deadline(
        deadline_, redis::cluster_async::route_command(cluster->handle, shared_cmd(), std::move(routing)));
    reply = std::move(r);
  } else if (const auto* to = std::get_if<ToNode>(&dispatch_); to && standalone) {
    auto r = co_await run_until_deadline(deadline_, send_request_to_node(standalone->nodes()[to->index], shared_cmd()));
    reply = std::move(r);
  } else if (const auto* all = std::get_if<ToAllNodes>(&dispatch_); all && standalone) {
    auto r = co_await run_until_deadline(deadline_, standalone_fan_out(*standalone, shared_cmd(), all->policy));
    reply = std::move(r);
  }
  settle(std::move(reply));
}

CommandCall::~CommandCall() { destroy_live(); }

// The exchange and the result share a union, which destroys neither by itself; settled_ tells
// which one exists.
void CommandCall::destroy_live() {
  if (settled_)
    std::destroy_at(&result_);
  else
    std::destroy_at(&exchange_);
}

// The first result ends the exchange and is built in its place; later ones are assigned over it.
// The argument must not refer into the exchange, which is gone before the move.
void CommandCall::set_result(RespResult<RespValue>&& result) {
  if (settled_) {
    result_ = std::move(result);
    return;
  }
  std::destroy_at(&exchange_);
  std::construct_at(&result_, std::move(result));
  settled_ = true;
}

void CommandCall::settle(RespResult<RespValue>&& reply) {
  // Stored before traits_ is read: when the creation of a deferred client fails, prepare has not
  // run and traits_ may still be null.
  if (!reply) {
    set_result(std::move(reply));
    return;
  }
  // Without a shape the reply stands as received, and is not moved through the conversion.
  if (traits_->shape && shape_) reply = convert_reply(std::move(*reply), shape_);
  // Tested again because the conversion can itself turn the reply into an error.
  if (reply && traits_->name && leaves_setting(*traits_->name)) {
    // The reply stands only if the client can keep what it changed.
    auto setting = remembered_setting(*cmd_, traits_->name);
    if (!setting) {
      set_result(redis::fail(std::move(setting.error())));
      return;
    }
    if (*setting)
      rare().setting = std::move(*setting);
    else if (rare_)
      rare_->setting.reset();
  } else if (reply && rare_) {
    rare_->setting.reset();
  }
  set_result(std::move(reply));
}

// Call it only when needs_settings_update() is true, since without a failure it reads the setting
// unchecked. A failed cluster attempt is retried first, and its new reply may in turn leave a
// setting to record.
asio::awaitable<void> CommandCall::update_settings() {
  if (cluster_failure_) {
    auto failure = std::move(*cluster_failure_);
    cluster_failure_.reset();
    const auto& cluster = std::get<ClusterClient>(*inner_);
    auto routing = take_cluster_routing();
    // Runs under the deadline set in prepare, so the direct attempt and the retry share one time
    // limit.
    auto r = co_await run_until_deadline(
        deadline_,
        redis::cluster_async::route_command(cluster.handle, shared_cmd(), std::move(routing), std::move(failure)));
    settle(std::move(r));
    if (!rare_ || !rare_->setting) co_return;
  }
  RememberedSetting setting = std::move(*rare_->setting);
  rare_->setting.reset();
  auto kept = co_await remember_settings(*client_, std::move(setting));
  // A setting that could not be kept replaces the successful reply with the error.
  if (!kept) set_result(redis::fail(std::move(kept.error())));
}

// Moves the result out, so it is good for one call per command.
RespResult<RespValue> CommandCall::result() {
  if (!settled_) return redis::fail(RespError::described(RespErrorKind::ClientError, "command not sent"));
  return std::move(result_);
}

// Needed before the next start: a dispatch or Rare left behind would send the next command by the
// last one's route or skip its preparation.
void CommandCall::clear() {
  owner_.reset();
  conn_.reset();
  cluster_address_ = nullptr;
  rare_.reset();
  cluster_failure_.reset();
  dispatch_ = std::monostate{};
  // An exchange's state is its own; a new one is the only clean start.
  destroy_live();
  // The flag and the new exchange go together; destroy_live relies on the flag to match what the
  // union holds.
  settled_ = false;
  std::construct_at(&exchange_);
}

asio::awaitable<RespResult<RespValue>> core_send_command(CoreClient client, std::shared_ptr<redis::Cmd> cmd,
                                                         Routing routing) {
  CommandCall call;
  // Taken before cmd is moved into the call, which then keeps the command alive through its owner.
  redis::Cmd& command = *cmd;
  const auto next = call.start(client, command, std::move(cmd), std::move(routing));
  // For done neither branch runs, because the result is already settled.
  if (next == CommandCall::Next::reply) {
    while (call.must_wait()) co_await call.wait();
    call.take_reply();
  } else if (next == CommandCall::Next::general) {
    co_await call.run_general();
  }
  if (call.needs_settings_update()) co_await call.update_settings();
  co_return call.result();
}

// Only errors that call for a reconnect get the longer wording; others are passed on as formatted.
std::string request_error_message(const RespError& e) {
  std::string text = redis::fmt_error(e);
  if (requires_reconnect(e)) return fmt::format("Received connection error `{}`. Will attempt to reconnect", text);
  return text;
}

}  // namespace pelgo::client
