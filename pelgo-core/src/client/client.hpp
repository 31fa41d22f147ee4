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
#include "aio/multiplexed_connection.hpp"
#include "aio/task.hpp"
#include "client/client_types.hpp"
#include "client/reply_shape.hpp"
#include "client/standalone_client.hpp"
#include "client_config.hpp"
#include "cluster_async/request_task.hpp"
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

class CoreClient {
 public:
  std::chrono::nanoseconds request_timeout() const { return request_timeout_; }
  // Request slots still free; the request handler takes and returns them.
  std::atomic<int64_t>& inflight_counter() const { return *inflight_; }

 private:
  struct Shared {
    redis::aio::AsyncRwLock lock;
    InnerClient inner;
  };
  friend asio::awaitable<std::expected<CoreClient, ConnectionError>> new_core_client(
      redis::ClientConfig config, std::optional<redis::aio::PushSender> push_sender);
  friend asio::awaitable<redis::RespResult<InnerClient>> get_inner_client(CoreClient client);
  friend asio::awaitable<redis::RespResult<void>> update_remembered_settings(CoreClient client,
                                                                             std::shared_ptr<redis::Cmd> cmd,
                                                                             std::string_view name);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<int64_t>> inflight_;
  std::chrono::nanoseconds request_timeout_{DEFAULT_REQUEST_TIMEOUT};
};

// The refusal of what a cluster client cannot do yet.
redis::RespError cluster_batches_unsupported_error();

// The routing a cluster client sends a command with: the explicit route converted, else the
// command's own, else a random node; a random node for a command that writes is a random primary.
redis::CommandRouting cluster_routing_of(const redis::Cmd& cmd, const std::optional<std::string>& name,
                                         const Routing& routing);

asio::awaitable<std::expected<CoreClient, ConnectionError>> new_core_client(
    redis::ClientConfig config, std::optional<redis::aio::PushSender> push_sender);

// A copy of the created client (never Lazy); a deferred client is created here, once.
asio::awaitable<redis::RespResult<InnerClient>> get_inner_client(CoreClient client);

// The creation of a deferred client.
asio::awaitable<redis::RespResult<InnerClient>> create_core_client(redis::ClientConfig config,
                                                                   std::optional<redis::aio::PushSender> push_sender);

// One command, its reply converted to the command's expected shape.
asio::awaitable<redis::RespResult<redis::RespValue>> core_send_command(CoreClient client,
                                                                       std::shared_ptr<redis::Cmd> cmd,
                                                                       Routing routing = std::nullopt);

// `name` is the command's routing name, computed once by the caller.
asio::awaitable<redis::RespResult<redis::RespValue>> dispatch_command(InnerClient inner,
                                                                      std::shared_ptr<redis::Cmd> cmd, Routing routing,
                                                                      std::optional<ExpectedReplyShape> shape,
                                                                      std::optional<std::string> name);

// After a successful SELECT or CLIENT SETNAME: later connections of every node use the new
// database or name.
asio::awaitable<redis::RespResult<void>> update_remembered_settings(CoreClient client, std::shared_ptr<redis::Cmd> cmd,
                                                                    std::string_view name);

// The operation's result, or "timed out" (counted as a timeout) when the deadline passes
// first. No timeout means no timer.
template <class T>
asio::awaitable<redis::RespResult<T>> run_with_deadline(std::optional<std::chrono::nanoseconds> timeout,
                                                        asio::awaitable<redis::RespResult<T>> op) {
  if (!timeout) co_return co_await std::move(op);
  auto r = co_await redis::aio::with_timeout(std::move(op), *timeout);
  if (r) co_return std::move(*r);
  telemetry::record_or_log(telemetry::CounterSlot::Timeout);
  co_return redis::fail(redis::aio::timed_out_error());
}

// The text handed back for a failed request.
std::string request_error_message(const redis::RespError& e);

}  // namespace pelgo::client
