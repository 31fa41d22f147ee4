/*
 * Checks the translation of a protobuf connection request into the client's configuration, and the
 * text summary made from that configuration. Requests are built field by field, converted, then
 * compared both as values and as the exact summary string, so a change in wording, order or
 * omission of a line fails a test. Unknown enum numbers leave their setting empty and the
 * conversion still succeeds, while a port out of range refuses the request as a whole. No server
 * is involved.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "connection_request.hpp"

namespace pelgo {
namespace {

using connection_request::ConnectionRequest;
using redis::ReadFromKind;

// For requests that should convert. A refusal is recorded as a failure with its message, and the
// caller goes on with a default config instead of reading a missing value. Tests of refusals call
// client_config_from_request directly.
redis::ClientConfig convert(const ConnectionRequest& r) {
  auto c = client_config_from_request(r);
  EXPECT_TRUE(c) << c.error();
  return c ? std::move(*c) : redis::ClientConfig{};
}

// Fields absent from the request fall back in two ways: some get a concrete default, such as
// Primary, RESP3 and database 0, and the others stay unset.
TEST(ClientConfig, EmptyRequest) {
  auto c = convert(ConnectionRequest{});
  EXPECT_TRUE(c.addresses.empty());
  EXPECT_EQ(c.tls_mode, redis::TlsMode::NoTls);
  EXPECT_FALSE(c.cluster_mode_enabled);
  ASSERT_TRUE(c.read_from);
  EXPECT_EQ(c.read_from->kind, ReadFromKind::Primary);
  EXPECT_EQ(c.protocol, redis::RespProtocol::RESP3);
  EXPECT_EQ(c.database_id, 0u);
  // All of these are joined in one condition, so a failure here doesn't tell which field was set.
  EXPECT_FALSE(c.request_timeout || c.connection_timeout || c.inflight_requests_limit || c.reconnect_backoff ||
               c.authentication || c.client_name || c.periodic_checks || c.pubsub_subscriptions || c.lazy_connect);
  // Unset options leave no line in the summary; what remains are the settings with a default.
  EXPECT_EQ(fmt_client_config(c),
            "\nAddresses: \nTLS mode: No TLS\nStandalone mode\nRead from Replica mode: Only primary\ndatabase ID: "
            "0\nProtocol: RESP3");
}

// Fills in the fields that the full summary depends on. The channel "hi" is added twice on
// purpose, to show that duplicates collapse.
ConnectionRequest full_request() {
  ConnectionRequest r;
  auto* a = r.add_addresses();
  a->set_host("a.example");
  a->set_port(6379);
  a = r.add_addresses();
  a->set_host("b");
  a->set_port(1);
  r.set_tls_mode(connection_request::SecureTls);
  r.set_cluster_mode_enabled(true);
  r.set_request_timeout(500);
  r.set_read_from(connection_request::PreferReplicaInClientZone);
  r.set_client_az("zone-1a");
  auto* b = r.mutable_reconnect_backoff();
  b->set_number_of_retries(5);
  b->set_factor(100);
  b->set_exponent_base(2);
  b->set_jitter_percent(15);
  r.mutable_credentials()->set_password("hunter2-secret");
  r.mutable_credentials()->set_username("bob");
  r.set_database_id(4);
  r.set_protocol(connection_request::RESP2);
  r.set_client_name("app");
  r.mutable_periodic_checks_manual_interval()->set_duration_in_sec(30);
  auto& subs = *r.mutable_pubsub_subscriptions()->mutable_channels_or_patterns_by_type();
  subs[0].add_channels_or_patterns("hi");
  subs[0].add_channels_or_patterns("hi");
  r.set_inflight_requests_limit(1000);
  r.set_connection_timeout(2000);
  r.set_lazy_connect(true);
  return r;
}

TEST(ClientConfig, FullRequest) {
  auto c = convert(full_request());
  ASSERT_EQ(c.addresses.size(), 2u);
  EXPECT_EQ(c.addresses[1].port, 1);
  ASSERT_TRUE(c.read_from);
  EXPECT_EQ(c.read_from->kind, ReadFromKind::PreferReplicaInClientZone);
  EXPECT_EQ(c.read_from->client_az, "zone-1a");
  ASSERT_TRUE(c.authentication);
  EXPECT_EQ(c.authentication->password, "hunter2-secret");
  EXPECT_EQ(c.authentication->username, "bob");
  EXPECT_TRUE(c.lazy_connect);
  // Two identical channels went in, and the set keeps one.
  EXPECT_EQ(c.pubsub_subscriptions->at(redis::SubscriptionKind::Exact).size(), 1u);

  // Channels are printed as byte values, so "hi" shows as [104, 105]. The user name and the lazy
  // connect setting are part of the config but have no line in the text.
  std::string summary = fmt_client_config(c);
  EXPECT_EQ(summary,
            "\nAddresses: a.example:6379, b:1"
            "\nTLS mode: Secure"
            "\nCluster mode"
            "\nRequest timeout: 500"
            "\nConnection timeout: 2000"
            "\nRead from Replica mode: Prefer replica in user's availability zone"
            "\nreconnect backoff strategy: number of increasing duration retries: 5, base: 2, factor: 100, jitter: "
            "Some(15)"
            "\ndatabase ID: 4"
            "\nProtocol: RESP2"
            "\nClient name: app"
            "\nPeriodic Checks: Enabled with manual interval of 30s"
            "\nPubsub subscriptions: {Exact: {[104, 105]}}"
            "\nInflight requests limit: 1000");
  // Credentials and the client's zone must stay out of the summary. These two checks still hold
  // that rule if the expected text above is ever edited.
  EXPECT_EQ(summary.find("hunter2"), std::string::npos);
  EXPECT_EQ(summary.find("zone-1a"), std::string::npos);
}

// Maps raw wire numbers, including ones the enum doesn't define, to a read strategy.
TEST(ClientConfig, ReadFromWireNumbers) {
  struct Case {
    int wire;
    const char* az;
    // Empty means the number isn't accepted: the conversion succeeds, but read_from stays unset.
    std::optional<ReadFromKind> kind;
    // The zone expected in the result, which is kept just for the zone-aware kinds: wire 1 with
    // zone "z" gives PreferReplica and an empty zone.
    const char* zone;
  };
  const Case cases[] = {
      {0, "", ReadFromKind::Primary, ""},
      {1, "z", ReadFromKind::PreferReplica, ""},
      {2, "z", std::nullopt, ""},
      {3, "z", ReadFromKind::PreferReplicaInClientZone, "z"},
      {3, "", ReadFromKind::PreferReplica, ""},  // logged, falls back
      {4, "z", ReadFromKind::PreferReplicaAndPrimaryInClientZone, "z"},
      {4, "", ReadFromKind::PreferReplica, ""},
      {9, "z", std::nullopt, ""},
      {-1, "z", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ConnectionRequest r;
    r.set_read_from(static_cast<connection_request::ReadFromStrategy>(c.wire));
    r.set_client_az(c.az);
    auto cfg = convert(r);
    SCOPED_TRACE(c.wire);
    // Has to stop the test on a mismatch, because the code below reads cfg.read_from.
    ASSERT_EQ(cfg.read_from.has_value(), c.kind.has_value());
    // An unset strategy also drops its line from the summary, so no default is shown in its place.
    if (!c.kind) {
      EXPECT_EQ(fmt_client_config(cfg).find("Read from"), std::string::npos);
      continue;
    }
    EXPECT_EQ(cfg.read_from->kind, *c.kind);
    EXPECT_EQ(cfg.read_from->client_az, c.zone);
  }
}

// Combines partial and unknown values in one request: each bad or missing field falls back by
// itself and doesn't disturb its neighbours.
TEST(ClientConfig, FieldFallbacks) {
  ConnectionRequest r;
  r.mutable_credentials()->set_username("only-user");
  // The highest port allowed, with no host set, so the summary shows the address as ":65535".
  r.add_addresses()->set_port(65535);
  // Neither 7 nor the protocol number 2 below is a known value. Both settings end up empty, and
  // the TLS and protocol lines vanish from the summary.
  r.set_tls_mode(static_cast<connection_request::TlsMode>(7));
  r.set_protocol(static_cast<connection_request::WireProtocol>(2));
  r.mutable_reconnect_backoff()->set_number_of_retries(5);
  r.mutable_reconnect_backoff()->set_factor(100);
  r.mutable_reconnect_backoff()->set_exponent_base(2);
  // Calling the mutable accessor is enough to select this option, as the message has no fields to
  // fill in.
  r.mutable_periodic_checks_disabled();
  auto c = convert(r);
  ASSERT_TRUE(c.authentication);
  EXPECT_EQ(c.authentication->username, "only-user");
  EXPECT_FALSE(c.authentication->password);
  EXPECT_EQ(c.addresses[0].port, 65535);
  EXPECT_FALSE(c.tls_mode);
  EXPECT_FALSE(c.protocol);
  ASSERT_TRUE(c.periodic_checks);
  EXPECT_EQ(c.periodic_checks->kind, redis::PeriodicChecks::Kind::Disabled);
  // Periodic checks are disabled in this config, yet the standalone summary has no line for them;
  // the line appears once cluster mode is on, as checked below. Jitter was never set and prints as
  // None.
  EXPECT_EQ(fmt_client_config(c),
            "\nAddresses: :65535\nStandalone mode\nRead from Replica mode: Only primary"
            "\nreconnect backoff strategy: number of increasing duration retries: 5, base: 2, factor: 100, jitter: None"
            "\ndatabase ID: 0");

  r.set_cluster_mode_enabled(true);
  EXPECT_NE(fmt_client_config(convert(r)).find("\nCluster mode\n"), std::string::npos);
  EXPECT_TRUE(fmt_client_config(convert(r)).ends_with("\nPeriodic Checks: Disabled"));

  // Credentials that are present but hold neither name nor password count as no authentication.
  ConnectionRequest empty_credentials;
  empty_credentials.mutable_credentials();
  EXPECT_FALSE(convert(empty_credentials).authentication);
}

// The wire field is 32 bits wide and the config's port is narrower, so the range must be checked
// before narrowing: 70000 cut to 16 bits would be 4464, a plausible port. Zero is refused too.
TEST(ClientConfig, PortOutsideItsRangeIsRefused) {
  for (uint32_t port : {0u, 65536u, 70000u}) {
    ConnectionRequest r;
    r.add_addresses()->set_host("h");
    auto* a = r.add_addresses();
    a->set_host("bad.example");
    a->set_port(port);
    // Makes the first address valid, so the error has to come from the second one and name its
    // host.
    r.mutable_addresses(0)->set_port(6379);
    auto c = client_config_from_request(r);
    ASSERT_FALSE(c) << port;
    EXPECT_EQ(c.error(),
              fmt::format("Invalid port {} for address `bad.example`: a port must be between 1 and 65535", port));
  }
}

// Subscription kinds are map keys on the wire: 0 becomes Exact and 1 becomes Pattern.
TEST(ClientConfig, Subscriptions) {
  ConnectionRequest r;
  auto& subs = *r.mutable_pubsub_subscriptions()->mutable_channels_or_patterns_by_type();
  subs[0].add_channels_or_patterns("news");
  subs[0].add_channels_or_patterns("news");
  subs[1].add_channels_or_patterns("a*");
  subs[2];                                      // an empty list adds nothing
  subs[5].add_channels_or_patterns("dropped");  // unknown kind: logged and skipped
  auto c = convert(r);
  ASSERT_TRUE(c.pubsub_subscriptions);
  const auto& m = *c.pubsub_subscriptions;
  // Four keys went in and two remain, since neither the empty list nor the unknown kind leaves an
  // entry.
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at(redis::SubscriptionKind::Exact), (std::unordered_set<std::string>{"news"}));
  EXPECT_EQ(m.at(redis::SubscriptionKind::Pattern), (std::unordered_set<std::string>{"a*"}));

  // Presence matters here: a subscription message without entries yields an empty map, not an
  // unset option, and the summary prints it as {}.
  ConnectionRequest only_empty;
  only_empty.mutable_pubsub_subscriptions();
  auto e = convert(only_empty);
  ASSERT_TRUE(e.pubsub_subscriptions);  // present, though empty
  EXPECT_TRUE(fmt_client_config(e).ends_with("\nPubsub subscriptions: {}"));
}

}  // namespace
}  // namespace pelgo
