// The client one socket connection holds: created at once or on the first request, and the
// front every command and batch passes (request or blocking-command deadline, dispatch,
// database and client-name bookkeeping).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "aio/async_sync.hpp"
#include "aio/deadline.hpp"
#include "aio/multiplexed_connection.hpp"
#include "aio/task.hpp"
#include "client/client_types.hpp"
#include "client/name_traits.hpp"
#include "client/reply_shape.hpp"
#include "client/request_deadline.hpp"
#include "client/standalone_client.hpp"
#include "client_config.hpp"
#include "cluster_async/request_task.hpp"
#include "cluster_routing.hpp"
#include "cmd.hpp"
#include "command_request.hpp"
#include "telemetry_counters.hpp"
#include "types.hpp"

namespace pelgo::client {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds CLIENT_CREATION_TIMEOUT{10};
inline constexpr std::chrono::milliseconds DEFAULT_REQUEST_TIMEOUT{250};
inline constexpr uint32_t DEFAULT_INFLIGHT_REQUESTS_LIMIT = 1000;

// What a deferred client keeps until its first request creates it.
struct LazyClientConfig {
  redis::ClientConfig config;
  std::optional<redis::aio::PushSender> push_sender;
};

// A cluster client: the handle of its connection task.
struct ClusterClient {
  redis::cluster_async::ClusterConnectionHandle handle;
};

using InnerClient = std::variant<StandaloneClient, ClusterClient, LazyClientConfig>;

// The explicit route of a request, if it gave one. A standalone client does not use it.
using Routing = std::optional<ExplicitRoute>;

struct RememberedSetting;

class CoreClient {
 public:
  std::chrono::nanoseconds request_timeout() const { return request_timeout_; }
  // Request slots still free; the request handler takes and returns them.
  std::atomic<int64_t>& inflight_counter() const { return *inflight_; }
  // The created client when it can be used at once: not deferred, and no settings update holds
  // or awaits the lock (get_inner_client would wait). The client never changes once created,
  // so the reference stays good while this handle lives.
  const InnerClient* ready_inner() const {
    if (shared_->lock.read_would_wait() || std::holds_alternative<LazyClientConfig>(shared_->inner)) return nullptr;
    return &shared_->inner;
  }

 private:
  struct Shared {
    redis::aio::AsyncRwLock lock;
    InnerClient inner;
  };
  friend asio::awaitable<std::expected<CoreClient, ConnectionError>> new_core_client(
      redis::ClientConfig config, std::optional<redis::aio::PushSender> push_sender);
  friend asio::awaitable<redis::RespResult<InnerClient>> get_inner_client(CoreClient client);
  friend asio::awaitable<redis::RespResult<void>> remember_settings(CoreClient client, RememberedSetting setting);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<int64_t>> inflight_;
  std::chrono::nanoseconds request_timeout_{DEFAULT_REQUEST_TIMEOUT};
};

// The routing a cluster client sends a command with: the explicit route converted, else the
// command's own (by its routing name `name`, with `known` = name_routing(name) when given), else
// a random node; a random node for a command that writes is a random primary.
redis::CommandRouting cluster_routing_of(const redis::Cmd& cmd, std::optional<std::string_view> name,
                                         const Routing& routing, const redis::NameRouting* known = nullptr);

asio::awaitable<std::expected<CoreClient, ConnectionError>> new_core_client(
    redis::ClientConfig config, std::optional<redis::aio::PushSender> push_sender);

// A copy of the created client (never Lazy); a deferred client is created here, once.
asio::awaitable<redis::RespResult<InnerClient>> get_inner_client(CoreClient client);

// The creation of a deferred client.
asio::awaitable<redis::RespResult<InnerClient>> create_core_client(redis::ClientConfig config,
                                                                   std::optional<redis::aio::PushSender> push_sender);

// Where one command goes. A plain decision over the client and the command, made once per
// command; a client kind that routes otherwise adds its branch here.
struct ToNode {
  size_t index = 0;  // into the standalone client's nodes
};
struct ToAllNodes {
  std::optional<redis::ResponseAggregation> policy;
};
struct ToCluster {
  redis::CommandRouting routing;
};
// A cluster client's command placed by its one key: ToCluster with that slot's node, held
// without building the routing.
struct ToSlot {
  redis::Route route;
};
struct NotSent {
  redis::RespError error;
};
using Dispatch = std::variant<ToNode, ToAllNodes, ToCluster, ToSlot, NotSent>;

// `traits` are those of the command's routing name. A standalone client ignores the explicit routing.
Dispatch dispatch_decision(const InnerClient& inner, const redis::Cmd& cmd, const NameTraits& traits,
                           const Routing& routing);

// What a successful SELECT or CLIENT SETNAME leaves for the client's later connections.
struct RememberedSetting {
  enum class Kind : uint8_t { database, client_name };
  Kind kind = Kind::database;
  int64_t db = 0;                          // SELECT
  std::optional<std::string> client_name;  // CLIENT SETNAME; none clears the name
};
// The setting a successful reply to `cmd` leaves, none for other commands, or the error that
// replaces the reply (a SELECT argument the client cannot keep).
redis::RespResult<std::optional<RememberedSetting>> remembered_setting(const redis::Cmd& cmd,
                                                                       std::optional<std::string_view> name);
// Later connections of every node use the setting; a cluster client's task may refuse it.
asio::awaitable<redis::RespResult<void>> remember_settings(CoreClient client, RememberedSetting setting);

// One command on its way through the client front: the decisions made before sending (shape,
// deadline, node), the exchange with the node and what follows the reply. It lives in the frame
// of the coroutine that waits for the reply, so that a command to a connected node costs no
// coroutine frame of its own:
//   CommandCall call;
//   auto next = call.start(client, cmd, owner, routing);
//   if (next == CommandCall::Next::reply) {
//     while (call.must_wait()) co_await call.wait();
//     call.take_reply();
//   } else if (next == CommandCall::Next::general) { co_await call.run_general(); }
//   if (call.needs_settings_update()) co_await call.update_settings();
//   auto result = call.result();
//   call.clear();  // before the next start
// `client` and `cmd` must outlive the call's command.
class CommandCall {
 public:
  enum class Next : uint8_t { done, reply, general };

  CommandCall() : exchange_() {}
  ~CommandCall();
  CommandCall(const CommandCall&) = delete;
  CommandCall& operator=(const CommandCall&) = delete;

  // `owner`, when given, shares `cmd`; the general path hands the command on shared. `traits`,
  // when given, are those of `cmd`'s routing name and must outlive the call.
  Next start(const CoreClient& client, redis::Cmd& cmd, std::shared_ptr<redis::Cmd> owner, Routing routing,
             const NameTraits* traits = nullptr);
  bool must_wait() { return exchange_.must_wait(); }
  auto wait() { return exchange_.wait(); }
  // Every other way: a deferred client, a node that is reconnecting, a fan-out.
  asio::awaitable<void> run_general();
  // After the wait for the reply.
  void take_reply();
  // What is left after the reply: a cluster command's retry decision, when the attempt its
  // caller made on the node failed; the settings the client keeps for later connections.
  bool needs_settings_update() const { return (rare_ && rare_->setting.has_value()) || cluster_failure_ != nullptr; }
  asio::awaitable<void> update_settings();
  redis::RespResult<redis::RespValue> result();
  // The settled result where it lies, for a caller that hands it on once; null while none is.
  redis::RespResult<redis::RespValue>* settled_result() { return settled_ ? &result_ : nullptr; }
  // Readies the call for its next start: what the last command set goes, so that a caller that
  // keeps one call for many commands touches only what each of them used.
  void clear();

 private:
  // What few commands need, made only for them: an explicit routing, the traits of a command
  // whose caller gave none, a client created for this command, the setting a reply leaves.
  struct Rare {
    Routing routing;
    std::optional<NameTraits> own_traits;
    std::unique_ptr<InnerClient> inner_copy;
    std::optional<RememberedSetting> setting;
    // The routing of a cluster command held as ClusterHeld.
    std::optional<redis::CommandRouting> cluster_routing;
  };
  // The dispatch as the call keeps it: the large forms stay out of it (a refusal is settled at
  // once, a cluster routing goes to rare()), and none while the call is not prepared.
  struct ClusterHeld {};
  using Held = std::variant<std::monostate, ToNode, ToAllNodes, ToSlot, ClusterHeld>;

  // The decisions that need the created client; false when the command fails before sending
  // (its result settled).
  bool prepare(const InnerClient& inner);
  std::shared_ptr<redis::Cmd> shared_cmd();
  void settle(redis::RespResult<redis::RespValue>&& reply);
  void set_result(redis::RespResult<redis::RespValue>&& result);
  // Ends whichever of the exchange and the result is live.
  void destroy_live();
  Rare& rare();
  // A cluster command's routing, taken out of the dispatch.
  redis::CommandRouting take_cluster_routing();

  // Members in the order a command to a connected node touches them, the rare ones behind one
  // pointer: with many commands in flight each call's memory is cold when it is used, and every
  // cache line it touches costs a miss.
  const CoreClient* client_ = nullptr;
  redis::Cmd* cmd_ = nullptr;
  // Those of the command's routing name, set once prepared.
  const NameTraits* traits_ = nullptr;
  const InnerClient* inner_ = nullptr;
  std::unique_ptr<Rare> rare_;
  // How a cluster command's attempt on its node failed: rare, so kept out of the frame.
  std::unique_ptr<redis::cluster_async::AttemptFailure> cluster_failure_;
  std::shared_ptr<redis::Cmd> owner_;
  std::optional<redis::aio::CallerDeadline> deadline_;
  Held dispatch_;
  // The connection the reply is awaited on; for a cluster command sent straight to its node it
  // shares the node's handle, whose address `cluster_address_` is.
  std::shared_ptr<const redis::aio::MultiplexedConnection> conn_;
  const std::string* cluster_address_ = nullptr;
  // The exchange until the command is settled, then its result in the same place: the two are
  // never needed at once, so the call spans fewer cache lines.
  union {
    redis::aio::Exchange exchange_;
    redis::RespResult<redis::RespValue> result_;
  };
  bool settled_ = false;  // result_ is the live one
  // Read only when the traits have a shape rule, so that other commands leave it untouched.
  std::optional<ExpectedReplyShape> shape_;
};

// One command, its reply converted to the command's expected shape.
asio::awaitable<redis::RespResult<redis::RespValue>> core_send_command(CoreClient client,
                                                                       std::shared_ptr<redis::Cmd> cmd,
                                                                       Routing routing = std::nullopt);

// The text handed back for a failed request.
std::string request_error_message(const redis::RespError& e);

}  // namespace pelgo::client
