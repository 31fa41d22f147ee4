/*
 * Turns the connection request message into the client configuration and renders such a
 * configuration as text. The conversion treats empty strings and zeros in several fields as unset,
 * leaves the configuration's initial value for unknown TLS and protocol numbers, and fails as a
 * whole on a port out of range. The text side leaves out the lines of optional settings that are
 * absent, so it shows which of them were set.
 */
#include "connection_request.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "logger_core.hpp"

namespace pelgo {

namespace cr = connection_request;
using redis::ClientConfig;

namespace {

// Kinds 3 and 4 need a zone to compare with, so only they reach the check of client_az below; the
// others ignore it. None means that the number names no strategy.
std::optional<redis::ReadFrom> read_from_wire(int32_t v, const std::string& client_az) {
  using redis::ReadFromKind;
  ReadFromKind kind;
  switch (v) {
    case 0:
      return redis::ReadFrom{ReadFromKind::Primary, {}};
    case 1:
      return redis::ReadFrom{ReadFromKind::PreferReplica, {}};
    case 3:
      kind = ReadFromKind::PreferReplicaInClientZone;
      break;
    case 4:
      kind = ReadFromKind::PreferReplicaAndPrimaryInClientZone;
      break;
    default:  // 2 has no strategy on the wire; it is treated like any unknown number
      return std::nullopt;
  }
  if (client_az.empty()) {
    logger_core::log_warn("types", fmt::format("Failed to convert availability zone string: '{}'. Falling back to "
                                               "`ReadFrom::PreferReplica`",
                                               client_az));
    return redis::ReadFrom{ReadFromKind::PreferReplica, {}};
  }
  return redis::ReadFrom{kind, client_az};
}

std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Zero on the wire reads as unset, so a request cannot ask for a timeout or an inflight limit of
// zero.
std::optional<uint32_t> non_zero(uint32_t v) {
  if (v == 0) return std::nullopt;
  return v;
}

}  // namespace

std::expected<ClientConfig, std::string> client_config_from_request(const cr::ConnectionRequest& r) {
  ClientConfig c;
  c.read_from = read_from_wire(r.read_from(), r.client_az());
  c.client_name = non_empty(r.client_name());
  if (r.has_credentials()) {
    redis::AuthenticationInfo auth{non_empty(r.credentials().username()), non_empty(r.credentials().password())};
    // Credentials with both parts empty count as no authentication at all. A password alone is
    // kept, with the username unset.
    if (auth.username || auth.password) c.authentication = std::move(auth);
  }
  switch (static_cast<int>(r.tls_mode())) {
    case 0:
      c.tls_mode = redis::TlsMode::NoTls;
      break;
    case 1:
      c.tls_mode = redis::TlsMode::SecureTls;
      break;
    case 2:
      c.tls_mode = redis::TlsMode::InsecureTls;
      break;
    default:
      break;
  }
  c.request_timeout = non_zero(r.request_timeout());
  c.database_id = r.database_id();
  c.connection_timeout = non_zero(r.connection_timeout());
  c.inflight_requests_limit = non_zero(r.inflight_requests_limit());
  c.addresses.reserve(r.addresses_size());
  for (const auto& a : r.addresses()) {
    // Checked before the cast to uint16_t, which would turn 65536 into 0. One bad port rejects the
    // whole request, not just its address.
    if (a.port() < 1 || a.port() > 65535)
      return std::unexpected(
          fmt::format("Invalid port {} for address `{}`: a port must be between 1 and 65535", a.port(), a.host()));
    c.addresses.push_back({a.host(), static_cast<uint16_t>(a.port())});
  }
  c.cluster_mode_enabled = r.cluster_mode_enabled();
  c.lazy_connect = r.lazy_connect();
  if (r.has_reconnect_backoff()) {
    const auto& b = r.reconnect_backoff();
    // An absent jitter stays unset rather than becoming 0, and the text output keeps the two apart
    // as None and Some(0).
    c.reconnect_backoff =
        redis::ReconnectBackoff{b.number_of_retries(), b.factor(), b.exponent_base(),
                                b.has_jitter_percent() ? std::optional(b.jitter_percent()) : std::nullopt};
  }
  if (r.has_periodic_checks_manual_interval()) {
    c.periodic_checks =
        redis::PeriodicChecks{redis::PeriodicChecks::Kind::Manual,
                              std::chrono::seconds(r.periodic_checks_manual_interval().duration_in_sec())};
  } else if (r.has_periodic_checks_disabled()) {
    c.periodic_checks = redis::PeriodicChecks{redis::PeriodicChecks::Kind::Disabled, {}};
  }
  if (r.has_pubsub_subscriptions()) {
    redis::SubscriptionMap subs;
    // The map's own order is unspecified; take the kinds in ascending order so warnings come out
    // the same way every time.
    std::vector<uint32_t> kinds;
    // Only the kinds are collected here; the at() below cannot miss, since each kind came from
    // this same map.
    for (const auto& [kind, list] : r.pubsub_subscriptions().channels_or_patterns_by_type()) kinds.push_back(kind);
    std::sort(kinds.begin(), kinds.end());
    for (uint32_t kind : kinds) {
      // Guards the cast to SubscriptionKind below, which must only see 0 to 2. An unknown kind is
      // skipped with a warning and does not fail the request.
      if (kind > 2) {
        logger_core::log_warn("client creation",
                              fmt::format("Omitting pubsub subscription on an unknown type: {}", kind));
        continue;
      }
      const auto& list = r.pubsub_subscriptions().channels_or_patterns_by_type().at(kind);
      // Has to precede subs[...], which would otherwise create an empty entry for the kind.
      if (list.channels_or_patterns_size() == 0) continue;
      auto& set = subs[static_cast<redis::SubscriptionKind>(kind)];
      for (const auto& ch : list.channels_or_patterns()) set.insert(ch);
    }
    // Set even when each kind was skipped, so the field can hold an empty map, which is printed as
    // {}.
    c.pubsub_subscriptions = std::move(subs);
  }
  switch (static_cast<int>(r.protocol())) {
    case 0:
      c.protocol = redis::RespProtocol::RESP3;
      break;
    case 1:
      c.protocol = redis::RespProtocol::RESP2;
      break;
    default:
      break;
  }
  return c;
}

namespace {

std::string_view tls_mode_name(redis::TlsMode m) {
  switch (m) {
    case redis::TlsMode::NoTls:
      return "No TLS";
    case redis::TlsMode::SecureTls:
      return "Secure";
    case redis::TlsMode::InsecureTls:
      return "Insecure";
  }
  // Reached only by a value outside the enumerators. Without a default label, compilers that check
  // enum switches can report a newly added mode that has no name here.
  return "";
}

std::string_view read_from_name(redis::ReadFromKind k) {
  switch (k) {
    case redis::ReadFromKind::Primary:
      return "Only primary";
    case redis::ReadFromKind::PreferReplica:
      return "Prefer replica";
    case redis::ReadFromKind::PreferReplicaInClientZone:
      return "Prefer replica in user's availability zone";
    case redis::ReadFromKind::PreferReplicaAndPrimaryInClientZone:
      return "Prefer replica and primary in user's availability zone";
  }
  return "";
}

// Channel names may hold arbitrary bytes, so they are written as decimal numbers: "hi" becomes
// [104, 105].
void fmt_byte_list(std::string& out, std::string_view bytes) {
  out += '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    // The cast through uint8_t matters where char is signed: byte 0xFF prints as 255, not as
    // 4294967295.
    fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned>(static_cast<uint8_t>(bytes[i])));
  }
  out += ']';
}

}  // namespace

// Each setting starts with its own newline, so the text begins with one and ends without. No line
// is written for authentication or lazy_connect; the client name and the channels do appear.
std::string fmt_client_config(const ClientConfig& c) {
  std::string out = "\nAddresses: ";
  // A back inserter refers to the string itself and appends through push_back, so it stays valid
  // when `out +=` between the calls makes the string reallocate.
  auto it = std::back_inserter(out);
  for (size_t i = 0; i < c.addresses.size(); ++i) {
    if (i) out += ", ";
    fmt::format_to(it, "{}:{}", c.addresses[i].host, c.addresses[i].port);
  }
  if (c.tls_mode) fmt::format_to(it, "\nTLS mode: {}", tls_mode_name(*c.tls_mode));
  out += c.cluster_mode_enabled ? "\nCluster mode" : "\nStandalone mode";
  if (c.request_timeout) fmt::format_to(it, "\nRequest timeout: {}", *c.request_timeout);
  if (c.connection_timeout) fmt::format_to(it, "\nConnection timeout: {}", *c.connection_timeout);
  if (c.read_from) fmt::format_to(it, "\nRead from Replica mode: {}", read_from_name(c.read_from->kind));
  if (c.reconnect_backoff) {
    const auto& b = *c.reconnect_backoff;
    fmt::format_to(
        it, "\nreconnect backoff strategy: number of increasing duration retries: {}, base: {}, factor: {}, jitter: ",
        b.number_of_retries, b.exponent_base, b.factor);
    if (b.jitter_percent)
      fmt::format_to(it, "Some({})", *b.jitter_percent);
    else
      out += "None";
  }
  fmt::format_to(it, "\ndatabase ID: {}", c.database_id);
  if (c.protocol) fmt::format_to(it, "\nProtocol: {}", redis::protocol_name(*c.protocol));
  if (c.client_name) fmt::format_to(it, "\nClient name: {}", *c.client_name);
  // Periodic checks are printed for cluster mode only, even if a standalone configuration carries
  // them.
  if (c.cluster_mode_enabled && c.periodic_checks) {
    switch (c.periodic_checks->kind) {
      case redis::PeriodicChecks::Kind::Default:
        fmt::format_to(it, "\nPeriodic Checks: Enabled with default interval of {}s",
                       redis::DEFAULT_PERIODIC_CHECK_INTERVAL.count());
        break;
      case redis::PeriodicChecks::Kind::Disabled:
        out += "\nPeriodic Checks: Disabled";
        break;
      case redis::PeriodicChecks::Kind::Manual:
        fmt::format_to(it, "\nPeriodic Checks: Enabled with manual interval of {}s",
                       c.periodic_checks->interval.count());
        break;
    }
  }
  if (c.pubsub_subscriptions) {
    out += "\nPubsub subscriptions: {";
    bool first_kind = true;
    for (const auto& [kind, set] : *c.pubsub_subscriptions) {
      if (!first_kind) out += ", ";
      first_kind = false;
      // The doubled brace is fmt's escape for a single literal one. The matching '}' is appended
      // directly to the string and needs no escape.
      fmt::format_to(it, "{}: {{", redis::subscription_kind_name(kind));
      bool first = true;
      for (const auto& ch : set) {
        if (!first) out += ", ";
        first = false;
        fmt_byte_list(out, ch);
      }
      out += '}';
    }
    out += '}';
  }
  if (c.inflight_requests_limit) fmt::format_to(it, "\nInflight requests limit: {}", *c.inflight_requests_limit);
  return out;
}

}  // namespace pelgo
