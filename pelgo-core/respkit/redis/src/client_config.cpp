/*
 * Fills gaps in client settings with defaults and shapes them into the timeout, retry strategy and
 * node address that connecting needs; no state is kept between calls.
 */
#include "client_config.hpp"

#include <utility>

namespace redis {

std::chrono::nanoseconds connection_timeout_from_config(const ClientConfig& config) {
  if (config.connection_timeout) return std::chrono::milliseconds(*config.connection_timeout);
  return DEFAULT_CONNECTION_TIMEOUT;
}

RetryStrategy strategy_from_config(const std::optional<ReconnectBackoff>& b) {
  if (!b) return new_retry_strategy(2, 100, 5, 20);
  // Only base and factor treat 0 as unset: 3 retries with factor 0, base 0 and no jitter give (2,
  // 100, 3, 20), while 0 retries or an explicit jitter of 0 pass through unchanged.
  return new_retry_strategy(b->exponent_base == 0 ? 2 : b->exponent_base, b->factor == 0 ? 100 : b->factor,
                            b->number_of_retries, b->jitter_percent.value_or(20));
}

ServerConnectionInfo node_connection_info(const NodeAddress& address, TlsMode tls, ConnectionSettings settings) {
  const uint16_t port = address.port == 0 ? DEFAULT_PORT : address.port;
  ServerConnectionInfo info;
  if (tls == TlsMode::NoTls)
    info.address = TcpAddress{address.host, port};
  else
    info.address = TcpTlsAddress{address.host, port, tls == TlsMode::InsecureTls, std::nullopt};
  info.settings = std::move(settings);
  return info;
}

}  // namespace redis
