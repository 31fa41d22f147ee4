/*
 * Completes and checks the settings of a cluster client, and computes its random waits.
 * Credentials and TLS mode come from the caller or else from the first initial node; the loop over
 * the nodes then rejects the first one that conflicts, so no partial setup is returned. The waits
 * are drawn in whole milliseconds from the thread's generator, with explicit handling of empty
 * ranges and overflow.
 */
#include "cluster_client.hpp"

#include <random>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "thread_rng.hpp"

namespace redis {

namespace {

RespError invalid(std::string_view description) {
  return RespError::described(RespErrorKind::InvalidClientConfig, description);
}

std::optional<ClusterTlsMode> tls_of(const ServerAddress& address) {
  const auto* tls = std::get_if<TcpTlsAddress>(&address);
  if (!tls) return std::nullopt;
  return tls->insecure ? ClusterTlsMode::Insecure : ClusterTlsMode::Secure;
}

// Squares the base once per bit of the exponent and multiplies in the squares whose bit is set:
// 2^5 (binary 101) is 2 * 16 = 32. Unsigned arithmetic wraps modulo 2^64, and exponent 0 gives 1.
uint64_t wrapping_pow(uint64_t base, uint32_t exp) {
  uint64_t result = 1;
  while (exp) {
    if (exp & 1) result *= base;
    base *= base;
    exp >>= 1;
  }
  return result;
}

// Uniform in [low, high); low when the range is empty.
uint64_t draw_ms(uint64_t low, uint64_t high) {
  // The distribution requires its lower bound not to exceed its upper one, and high - 1 would wrap
  // for a high of 0.
  if (high <= low) return low;
  return std::uniform_int_distribution<uint64_t>(low, high - 1)(thread_rng());
}

}  // namespace

RespResult<ClusterSetup> build_cluster_params(ClusterClientSettings settings) {
  if (!settings.initial_nodes) return fail(std::move(settings.initial_nodes.error()));
  std::vector<ServerConnectionInfo>& nodes = *settings.initial_nodes;
  if (nodes.empty()) return fail(invalid("Initial nodes can't be empty."));

  const ConnectionSettings& first = nodes.front().settings;
  // Remembered because the completed params no longer tell whose credentials they hold, and the
  // loop compares the nodes only with those of the first node.
  const bool own_password = settings.password.has_value();
  const bool own_username = settings.username.has_value();
  ClusterParams params;
  params.password = own_password ? std::move(settings.password) : first.password;
  params.username = own_username ? std::move(settings.username) : first.username;
  params.tls = settings.tls ? settings.tls : tls_of(nodes.front().address);
  params.connection_timeout = settings.connection_timeout.value_or(std::chrono::nanoseconds::max());
  params.response_timeout = settings.response_timeout.value_or(std::chrono::nanoseconds::max());
  params.read_from = std::move(settings.read_from);
  params.client_name = std::move(settings.client_name);
  params.slot_refresh_rate_limit = settings.slot_refresh_rate_limit;
  params.periodic_check_interval = settings.periodic_check_interval;
  params.connection_check_interval = settings.connection_check_interval;
  params.retry_params = settings.retry_params;
  params.subscriptions = std::move(settings.subscriptions);
  params.database_id = settings.database_id;
  params.protocol = settings.protocol;
  params.reconnect_retry_strategy = settings.reconnect_retry_strategy;

  for (ServerConnectionInfo& node : nodes) {
    if (std::holds_alternative<UnixAddress>(node.address))
      return fail(invalid(
          "This library cannot use unix socket because Redis's cluster command returns only cluster's IP and port."));
    // Credentials taken from the first node must be those of every node; the caller's own apply
    // to all of them.
    if (!own_password && params.password && node.settings.password != params.password)
      return fail(invalid("Cannot use different password among initial nodes."));
    if (!own_username && params.username && node.settings.username != params.username)
      return fail(invalid("Cannot use different username among initial nodes."));
    // A name is not taken over from a node: one without a name passes, but a named node fails
    // unless the caller gave the same name.
    if (node.settings.client_name && node.settings.client_name != params.client_name)
      return fail(invalid("Cannot use different client_name among initial nodes."));
    // The protocol is overwritten, not compared, so nodes that differ in it are no error.
    node.settings.protocol = params.protocol;
  }
  return ClusterSetup{std::move(params), std::move(nodes)};
}

std::chrono::nanoseconds retry_wait_time(const ClusterRetryParams& params, uint32_t retry) {
  // With the defaults retry 1 gives 2 * 10 = 20, below the minimum of 1280, so the wait is exactly
  // 1280 ms; retry 8 gives 2560 and a draw from 1280 to 2559.
  uint64_t bound = wrapping_pow(params.exponent_base, retry) * params.factor;
  bound = std::min(bound, params.max_wait_ms);
  return ms_to_ns_saturating(draw_ms(params.min_wait_ms, bound));
}

std::chrono::nanoseconds jittered_duration(const SlotRefreshRateLimit& rate_limit) {
  const std::chrono::nanoseconds jitter = ms_to_ns_saturating(draw_ms(0, rate_limit.max_jitter_ms));
  // Compared by subtraction because adding first could overflow the signed count, which is
  // undefined.
  if (rate_limit.wait_duration > std::chrono::nanoseconds::max() - jitter) return std::chrono::nanoseconds::max();
  return rate_limit.wait_duration + jitter;
}

std::string fmt_duration_debug(std::chrono::nanoseconds d) {
  const int64_t n = d.count() < 0 ? 0 : d.count();
  struct Unit {
    int64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit UNITS[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}};
  for (const Unit& u : UNITS) {
    if (n < u.size) continue;
    std::string out = std::to_string(n / u.size);
    // The padding keeps leading zeros: 1050000000 ns leaves a remainder of 50000000, written as
    // 050000000 and trimmed to "1.05s" rather than "1.5s".
    std::string fraction = fmt::format("{:0{}}", n % u.size, u.digits);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) out += "." + fraction;
    return out + u.name;
  }
  return std::to_string(n) + "ns";
}

}  // namespace redis
