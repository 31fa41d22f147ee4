/*
 * Keeps one node's connection in a record shared by all copies of the object, and replaces the
 * connection in the background when it is lost. The state says whether a connection exists, and an
 * event wakes the requests that wait for one; on success the state is written before the event is
 * set. A reconnect resets the event, starts a detached task that connects and pings until it
 * succeeds or the client is dropped, and then publishes the new connection. Two atomic flags keep
 * the node's share of the global connection count balanced when the client goes away in the
 * meantime.
 */
#include "client/reconnecting_connection.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "aio/connection.hpp"
#include "aio/deadline.hpp"
#include "aio/task.hpp"
#include "client_statistics.hpp"
#include "logger_core.hpp"
#include "telemetry_counters.hpp"

namespace pelgo::client {

namespace aio = redis::aio;
using redis::RespResult;

namespace {

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, aio::deadline_after(d));
  // as_tuple returns the timer's error as a value, which is ignored here, instead of throwing it.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

redis::Cmd ping_command() { return redis::new_command("PING"); }

}  // namespace

ReconnectingConnection::ReconnectingConnection(asio::any_io_executor ex, redis::ServerConnectionInfo info,
                                               NodeConnectionOptions options)
    : inner_(std::make_shared<Inner>()), options_(std::move(options)) {
  inner_->ex = std::move(ex);
  inner_->info = std::move(info);
}

void ReconnectingConnection::count_in() const {
  // The mark is set before client_dropped is read, while release() sets client_dropped before it
  // takes the mark. With these sequentially consistent operations at least one side sees the
  // other, and the exchange lets only one of them subtract. Swapping either order could leave the
  // node counted forever.
  inner_->counted.store(true);
  logger_core::add_total_connections(1);
  // A client that went away meanwhile has already counted its nodes out.
  if (inner_->client_dropped.load() && inner_->counted.exchange(false)) logger_core::sub_total_connections(1);
}

void ReconnectingConnection::set_connected(aio::MultiplexedConnection conn) {
  inner_->state = Connected{std::make_shared<const aio::MultiplexedConnection>(std::move(conn))};
  inner_->connection_available.set();
  count_in();
}

void ReconnectingConnection::start_reconnect(bool creation_failure) const {
  if (std::holds_alternative<Reconnecting>(inner_->state)) {
    logger_core::log_debug("reconnect", "already started");
    return;
  }
  // The event must not stay set without a connection: wait_for_connection() would return from its
  // wait at once, find no connection and loop without pausing.
  inner_->connection_available.reset();
  inner_->state = Reconnecting{};
  logger_core::log_debug("reconnect", "starting");
  // Only a node that was counted is counted out, so a node is never subtracted twice.
  if (!creation_failure && inner_->counted.exchange(false)) logger_core::sub_total_connections(1);
  // The task gets its own copy, which shares the record and keeps it alive even if the other
  // copies are destroyed first.
  asio::co_spawn(inner_->ex, reconnect_task(*this), asio::detached);
}

std::optional<aio::MultiplexedConnection> ReconnectingConnection::try_get_connection() const {
  if (const auto* c = std::get_if<Connected>(&inner_->state)) return *c->connection;
  return std::nullopt;
}

std::shared_ptr<const aio::MultiplexedConnection> ReconnectingConnection::connection() const {
  if (const auto* c = std::get_if<Connected>(&inner_->state)) return c->connection;
  return nullptr;
}

asio::awaitable<std::shared_ptr<const aio::MultiplexedConnection>> ReconnectingConnection::wait_for_connection() const {
  auto inner = inner_;
  for (;;) {
    const bool available = co_await inner->connection_available.wait();
    // A wait that ends without the event being set is turned into a cancellation, so the caller
    // never gets a null connection.
    if (!available) aio::throw_cancelled();
    // The state is read again after waking, since the connection may have been lost between the
    // event and this coroutine's turn; in that case it waits again.
    if (const auto* c = std::get_if<Connected>(&inner->state)) co_return c->connection;
  }
}

bool ReconnectingConnection::is_not_reconnecting() const {
  return !std::holds_alternative<Reconnecting>(inner_->state);
}

std::string ReconnectingConnection::node_address() const { return redis::fmt_server_address(inner_->info.address); }

void ReconnectingConnection::release() const {
  inner_->client_dropped.store(true);
  if (inner_->counted.exchange(false)) logger_core::sub_total_connections(1);
  // Wakes the node's checker so that it sees the drop now rather than at its next interval.
  if (options_.disconnect_notifier) options_.disconnect_notifier->notify_disconnect();
}

asio::awaitable<RespResult<aio::MultiplexedConnection>> connect_attempt(const redis::ServerConnectionInfo& info,
                                                                        const NodeConnectionOptions& options) {
  const auto limit = options.connection_timeout.value_or(DEFAULT_CONNECTION_TIMEOUT);
  auto r = co_await aio::with_timeout(aio::connect_server(info, options), aio::clamp_duration(limit));
  // An empty result means the deadline passed. A connect that failed in time is returned with its
  // own error and is not recorded as a timeout here.
  if (r) co_return std::move(*r);
  telemetry::record_or_log(telemetry::CounterSlot::Timeout);
  co_return redis::fail(aio::timed_out_error());
}

asio::awaitable<RespResult<aio::MultiplexedConnection>> connect_with_retries(const redis::ServerConnectionInfo& info,
                                                                             const NodeConnectionOptions& options) {
  const redis::RetryStrategy strategy = options.retry_strategy.value_or(redis::RetryStrategy{});
  redis::RetryDelays delays = redis::retry_delays(strategy);
  for (uint32_t attempt = 0;; ++attempt) {
    auto r = co_await connect_attempt(info, options);
    // The first try is attempt 0, so 3 retries allow attempts 0 to 3: four tries with three waits.
    // The last failure is returned without another wait.
    if (r || attempt >= strategy.number_of_retries) co_return r;
    co_await sleep_for(redis::next_delay(delays));
  }
}

asio::awaitable<void> reconnect_task(ReconnectingConnection conn) {
  // Settings changed while this runs take effect at the next reconnect.
  const redis::ServerConnectionInfo info = redis::clone_connection_info(conn.inner_->info);
  if (!conn.options_.retry_strategy) {
    logger_core::log_error("reconnect", "node without a retry strategy cannot reconnect");
    co_return;
  }
  redis::RetryDelays delays = redis::retry_delays(*conn.options_.retry_strategy);
  // No attempt limit applies here: the loop ends on success or once the client is seen to be
  // dropped. A failed connect and a failed ping cost the same delay, drawn once per round.
  for (;;) {
    const auto delay = redis::next_delay(delays);
    if (conn.client_dropped()) {
      logger_core::log_debug("ReconnectingConnection", "reconnect stopped after client was dropped");
      co_return;
    }
    auto attempt = co_await connect_attempt(info, conn.options_);
    if (!attempt) {
      co_await sleep_for(delay);
      continue;
    }
    // The connection must answer a command before any request can get it.
    auto ping = co_await aio::send_packed_command(*attempt, ping_command());
    if (!ping) {
      co_await sleep_for(delay);
      continue;
    }
    // Checked again because the client may have gone away while the connect and the ping were
    // suspended.
    if (conn.client_dropped()) {
      logger_core::log_debug("ReconnectingConnection", "reconnect stopped after client was dropped");
      co_return;
    }
    logger_core::log_debug("reconnect", "completed successfully");
    conn.inner_->state =
        ReconnectingConnection::Connected{std::make_shared<const aio::MultiplexedConnection>(std::move(*attempt))};
    conn.inner_->connection_available.set();
    conn.count_in();
    co_return;
  }
}

std::string fmt_reconnecting_connection_option(const ReconnectingConnection* conn, bool alternate) {
  if (!conn) return "None";
  if (alternate) return fmt::format("Some(\n    {},\n)", conn->node_address());
  return fmt::format("Some({})", conn->node_address());
}

void release_standalone_nodes(const std::vector<ReconnectingConnection>& nodes) {
  for (const auto& n : nodes) n.release();
}

}  // namespace pelgo::client
