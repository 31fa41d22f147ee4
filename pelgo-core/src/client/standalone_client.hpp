// The client of a standalone deployment: one reconnecting connection per configured address,
// the primary found by INFO REPLICATION, and replica reads by the configured strategy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "aio/multiplexed_connection.hpp"
#include "client/client_types.hpp"
#include "client/reconnecting_connection.hpp"
#include "client_config.hpp"
#include "cluster_routing.hpp"
#include "cmd.hpp"
#include "pipeline.hpp"
#include "types.hpp"

namespace pelgo::client {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds CONNECTION_CHECK_INTERVAL{3};

struct StandaloneReadStrategy {
  redis::ReadFromKind kind = redis::ReadFromKind::Primary;
  // The position in the node list of the node last chosen through it; shared by all copies.
  std::shared_ptr<std::atomic<size_t>> counter;
  std::string zone;
};

StandaloneReadStrategy build_read_from(std::optional<redis::ReadFrom> read_from);

// A shared handle: copies reach one record, whose nodes are released when the last copy goes.
class StandaloneClient {
 public:
  const std::vector<ReconnectingConnection>& nodes() const { return s_->nodes; }
  size_t primary_index() const { return s_->primary_index; }
  const ReconnectingConnection& primary() const { return s_->nodes[s_->primary_index]; }
  const StandaloneReadStrategy& read_strategy() const { return s_->strategy; }

 private:
  struct State {
    std::vector<ReconnectingConnection> nodes;
    size_t primary_index = 0;
    StandaloneReadStrategy strategy;
    ~State();
  };
  friend asio::awaitable<std::expected<StandaloneClient, StandaloneConnectionError>> create_standalone_client(
      redis::ClientConfig config, std::optional<redis::aio::PushSender> push_sender);
  std::shared_ptr<State> s_;
};

// Connects every address at once and finds the primary; raises total_clients on success.
asio::awaitable<std::expected<StandaloneClient, StandaloneConnectionError>> create_standalone_client(
    redis::ClientConfig config, std::optional<redis::aio::PushSender> push_sender);

// Wakes on every disconnect report of the node's connections and at least every 3 s, and
// starts a reconnect when the connection reports itself closed.
asio::awaitable<void> connection_checker_task(ReconnectingConnection node);

// The node for one command (its position in nodes()): the primary, or a node chosen by the
// read strategy.
size_t choose_node(const StandaloneClient& client, bool read_only);

// After a failed send: an error that means the connection is broken starts the node's
// reconnect (logged under `log_id`).
void reconnect_if_disconnected(const ReconnectingConnection& node, const redis::RespError& e, std::string_view log_id);

asio::awaitable<redis::RespResult<redis::RespValue>> standalone_send_command(StandaloneClient client,
                                                                             std::shared_ptr<redis::Cmd> cmd,
                                                                             bool read_only);

// Sends on one node; a connection failure starts the node's reconnect (the command is not
// resent).
asio::awaitable<redis::RespResult<redis::RespValue>> send_request_to_node(ReconnectingConnection node,
                                                                          std::shared_ptr<redis::Cmd> cmd);

asio::awaitable<redis::RespResult<redis::RespValue>> standalone_fan_out(
    StandaloneClient client, std::shared_ptr<redis::Cmd> cmd, std::optional<redis::ResponseAggregation> policy);

// Batches always go to the primary; the replies kept are the `count` after the first `offset`.
// The deadline bounds the wait for the primary's connection and for the replies.
asio::awaitable<redis::RespResult<redis::ValueList>> standalone_send_pipeline(
    StandaloneClient client, std::shared_ptr<const redis::CommandPipeline> pipeline, size_t offset, size_t count,
    std::optional<redis::aio::CallerDeadline> deadline = std::nullopt);

std::optional<std::string> standalone_username(const StandaloneClient& client);

}  // namespace pelgo::client
