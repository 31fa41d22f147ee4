// Every setting of one client, as converted from the connection request. Declared here, below
// the client core, because the connection layer reads its connection settings from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "connection_info.hpp"
#include "retry_strategies.hpp"
#include "types.hpp"

namespace redis {

struct NodeAddress {
  std::string host;
  uint16_t port = 0;
};

// "Host: `h`, Port: p"
inline std::string fmt_node_address(const NodeAddress& a) {
  return fmt::format("Host: `{}`, Port: {}", a.host, a.port);
}

enum class TlsMode : uint8_t { NoTls, SecureTls, InsecureTls };

enum class ReadFromKind : uint8_t {
  Primary,
  PreferReplica,
  PreferReplicaInClientZone,
  PreferReplicaAndPrimaryInClientZone
};

struct ReadFrom {
  ReadFromKind kind = ReadFromKind::Primary;
  std::string client_az;  // the two zone strategies only
};

// The strategies that choose by the client's availability zone.
inline bool is_zone_strategy(ReadFromKind kind) {
  return kind == ReadFromKind::PreferReplicaInClientZone || kind == ReadFromKind::PreferReplicaAndPrimaryInClientZone;
}

struct ReconnectBackoff {
  uint32_t number_of_retries = 0;
  uint32_t factor = 0;
  uint32_t exponent_base = 0;
  std::optional<uint32_t> jitter_percent;
};

struct AuthenticationInfo {
  std::optional<std::string> username;
  std::optional<std::string> password;
};

inline constexpr std::chrono::seconds DEFAULT_PERIODIC_CHECK_INTERVAL{60};

struct PeriodicChecks {
  enum class Kind : uint8_t { Default, Disabled, Manual };
  Kind kind = Kind::Default;
  std::chrono::seconds interval = DEFAULT_PERIODIC_CHECK_INTERVAL;  // Manual only
};

struct ClientConfig {
  std::vector<NodeAddress> addresses;
  std::optional<TlsMode> tls_mode;
  bool cluster_mode_enabled = false;
  std::optional<uint32_t> request_timeout;     // ms
  std::optional<uint32_t> connection_timeout;  // ms
  std::optional<uint32_t> inflight_requests_limit;
  std::optional<ReadFrom> read_from;
  std::optional<ReconnectBackoff> reconnect_backoff;
  std::optional<AuthenticationInfo> authentication;
  uint64_t database_id = 0;
  std::optional<RespProtocol> protocol;
  std::optional<std::string> client_name;  // never empty when present
  std::optional<PeriodicChecks> periodic_checks;
  std::optional<SubscriptionMap> pubsub_subscriptions;
  bool lazy_connect = false;
};

// Every member is a value, so a copy is independent.
inline ClientConfig clone_client_config(const ClientConfig& c) { return c; }

inline constexpr uint16_t DEFAULT_PORT = 6379;
// Of a node's connect when the settings give none.
inline constexpr std::chrono::milliseconds DEFAULT_CONNECTION_TIMEOUT{250};

// The settings' connection timeout, or DEFAULT_CONNECTION_TIMEOUT.
std::chrono::nanoseconds connection_timeout_from_config(const ClientConfig& config);

// The reconnect strategy of the settings' backoff (a base or factor of 0 takes the default, no
// jitter 20 percent); the default backoff (2, 100 ms, 5 retries, 20 percent) without one.
RetryStrategy strategy_from_config(const std::optional<ReconnectBackoff>& backoff);

// How to reach `address` (port 0 is DEFAULT_PORT) under the settings' TLS mode.
ServerConnectionInfo node_connection_info(const NodeAddress& address, TlsMode tls, ConnectionSettings settings);

}  // namespace redis
