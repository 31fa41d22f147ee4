// The settings of one cluster connection, checked and completed from the initial nodes before
// anything connects, and the two random waits of the cluster code.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client_config.hpp"
#include "connection_info.hpp"
#include "retry_strategies.hpp"
#include "types.hpp"

namespace redis {

// TLS of the node connections; none (std::nullopt) for plain TCP.
enum class ClusterTlsMode : uint8_t { Secure = 0, Insecure = 1 };

// Limits of request retries; the defaults are the values in use.
struct ClusterRetryParams {
  uint64_t max_wait_ms = 655360;
  uint64_t min_wait_ms = 1280;
  uint64_t exponent_base = 2;
  uint64_t factor = 10;
  uint32_t number_of_retries = 3;
};

// Another rate-limited slot refresh waits wait_duration plus up to max_jitter_ms.
struct SlotRefreshRateLimit {
  uint64_t max_jitter_ms = 15000;
  std::chrono::nanoseconds wait_duration = std::chrono::seconds(15);
};

inline constexpr std::chrono::seconds CLUSTER_CONNECTION_CHECK_INTERVAL{3};

// Everything a cluster connection is configured with; copied whole by whoever needs it for
// longer than a look.
struct ClusterParams {
  ReadFrom read_from;
  std::optional<TlsParams> tls_params;
  std::optional<std::string> password;
  std::optional<std::string> username;
  std::optional<std::string> client_name;
  std::chrono::nanoseconds connection_timeout = std::chrono::nanoseconds::max();
  std::chrono::nanoseconds response_timeout = std::chrono::nanoseconds::max();
  SlotRefreshRateLimit slot_refresh_rate_limit;
  std::optional<std::chrono::nanoseconds> periodic_check_interval;    // none: no periodic topology check
  std::optional<std::chrono::nanoseconds> connection_check_interval;  // none: no connection checker
  ClusterRetryParams retry_params;
  std::optional<SubscriptionMap> subscriptions;
  int64_t database_id = 0;
  RespProtocol protocol = RespProtocol::RESP3;
  std::optional<RetryStrategy> reconnect_retry_strategy;
  std::optional<ClusterTlsMode> tls;
};

// What cluster creation gathered, before the checks.
struct ClusterClientSettings {
  ReadFrom read_from;
  std::optional<std::string> password;
  std::optional<std::string> username;
  std::optional<std::string> client_name;
  SlotRefreshRateLimit slot_refresh_rate_limit;
  std::optional<std::chrono::nanoseconds> connection_timeout;
  std::optional<std::chrono::nanoseconds> periodic_check_interval;
  std::optional<std::chrono::nanoseconds> connection_check_interval;
  std::optional<std::chrono::nanoseconds> response_timeout;
  ClusterRetryParams retry_params;
  std::optional<SubscriptionMap> subscriptions;
  int64_t database_id = 0;
  RespProtocol protocol = RespProtocol::RESP3;
  std::optional<RetryStrategy> reconnect_retry_strategy;
  std::optional<ClusterTlsMode> tls;
  // Or the error met while the list was made.
  RespResult<std::vector<ServerConnectionInfo>> initial_nodes = std::vector<ServerConnectionInfo>{};
};

struct ClusterSetup {
  ClusterParams params;
  std::vector<ServerConnectionInfo> initial_nodes;  // in the settings' order, with the cluster's protocol
};

// The settings completed from the first node (credentials, TLS mode) and every node checked
// against them; InvalidClientConfig on the first node that does not fit.
RespResult<ClusterSetup> build_cluster_params(ClusterClientSettings settings);

// The wait before retry number `retry`: a random whole number of milliseconds from min_wait_ms
// up to factor * exponent_base^retry (wrapping in 64 bits, as deployed), capped at max_wait_ms.
std::chrono::nanoseconds retry_wait_time(const ClusterRetryParams& params, uint32_t retry);

// wait_duration plus a random whole number of milliseconds below max_jitter_ms; saturates.
std::chrono::nanoseconds jittered_duration(const SlotRefreshRateLimit& rate_limit);

// A duration in the largest unit (s, ms, µs, ns) in which it is at least 1, with the decimals it
// needs: "15.2s", "750ms", "0ns".
std::string fmt_duration_debug(std::chrono::nanoseconds d);

}  // namespace redis
