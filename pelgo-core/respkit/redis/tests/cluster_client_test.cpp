// The checks and completion of a cluster connection's settings, and its random waits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "cluster_client.hpp"

namespace {

using namespace redis;
using namespace std::chrono_literals;

// The defaults let a case name only the fields it is about. Designated initializers must follow
// the order of declaration: address, password, username, client name.
struct Node {
  ServerAddress address = TcpAddress{"127.0.0.1", 7000};
  std::optional<std::string> password = std::nullopt;
  std::optional<std::string> username = std::nullopt;
  std::optional<std::string> client_name = std::nullopt;
};

// RESP2 is set on every node so that a later test can see it replaced by the protocol of the
// settings.
ServerConnectionInfo info(const Node& n) {
  ServerConnectionInfo i{n.address, {}};
  i.settings.password = n.password;
  i.settings.username = n.username;
  i.settings.client_name = n.client_name;
  i.settings.protocol = RespProtocol::RESP2;
  return i;
}

// The list of nodes can also hold an error in place of a value. Here it is always a value, even
// when it is empty.
ClusterClientSettings with_nodes(std::vector<Node> nodes) {
  ClusterClientSettings s;
  std::vector<ServerConnectionInfo> infos;
  for (const Node& n : nodes) infos.push_back(info(n));
  s.initial_nodes = std::move(infos);
  return s;
}

const ServerAddress UNIX = UnixAddress{"/tmp/x.sock"};
// The two TLS addresses differ only in the third field: true is expected to give the insecure
// mode, false the secure one.
const ServerAddress TLS_INSECURE = TcpTlsAddress{"h", 1, true, std::nullopt};
const ServerAddress TLS_SECURE = TcpTlsAddress{"h", 1, false, std::nullopt};

TEST(ClusterClient, SettingsChecksInTheirOrder) {
  const std::string UNIX_TEXT =
      "This library cannot use unix socket because Redis's cluster command returns only cluster's IP and port.";
  const std::string PASSWORD = "Cannot use different password among initial nodes.";
  const std::string USERNAME = "Cannot use different username among initial nodes.";
  const std::string CLIENT_NAME = "Cannot use different client_name among initial nodes.";
  struct Case {
    std::string what;
    // A function and not a value, so that a case can change the settings after the nodes are in
    // place.
    std::function<ClusterClientSettings()> settings;
    std::string error;  // empty: accepted
  };
  // The cases pin an uneven rule: a first node with a password makes a later node without one an
  // error, but a first node without a password lets later ones differ. A password in the settings
  // ends the comparison. Client names are compared with the name in the settings, not with the
  // first node, so "n" on a single node fails when the settings have none.
  const std::vector<Case> cases = {
      {"empty", [] { return with_nodes({}); }, "Initial nodes can't be empty."},
      {"passwords differ",
       [] {
         return with_nodes({{.password = "x"}, {.password = "y"}});
       },
       PASSWORD},
      {"second without password",
       [] {
         return with_nodes({{.password = "x"}, {}});
       },
       PASSWORD},
      {"first without password",
       [] {
         return with_nodes({{}, {.password = "y"}});
       },
       ""},
      {"own password",
       [] {
         auto s = with_nodes({{.password = "x"}, {.password = "y"}});
         s.password = "z";
         return s;
       },
       ""},
      {"user names differ",
       [] {
         return with_nodes({{.username = "u"}, {.username = "v"}});
       },
       USERNAME},
      {"own user name",
       [] {
         auto s = with_nodes({{.username = "u"}, {}});
         s.username = "w";
         return s;
       },
       ""},
      {"password before user name",
       [] {
         return with_nodes({{.password = "x", .username = "u"}, {.password = "y", .username = "v"}});
       },
       PASSWORD},
      {"unix after good nodes",
       [] {
         return with_nodes({{}, {}, {.address = UNIX}});
       },
       UNIX_TEXT},
      {"unix before its password",
       [] {
         return with_nodes({{.password = "x"}, {.address = UNIX, .password = "y"}});
       },
       UNIX_TEXT},
      {"unix first", [] { return with_nodes({{.address = UNIX}}); }, UNIX_TEXT},
      {"client name without the caller's", [] { return with_nodes({{.client_name = "n"}}); }, CLIENT_NAME},
      {"client names differ",
       [] {
         auto s = with_nodes({{.client_name = "n"}, {.client_name = "m"}});
         s.client_name = "n";
         return s;
       },
       CLIENT_NAME},
      {"nodes without client names",
       [] {
         auto s = with_nodes({{}, {}});
         s.client_name = "n";
         return s;
       },
       ""},
      {"password before client name",
       [] {
         return with_nodes({{.password = "x"}, {.password = "y", .client_name = "n"}});
       },
       PASSWORD},
  };
  // Where a case breaks two rules, the expected text shows which check comes first: a unix address
  // before the password of the same node, and the password before the user name and the client
  // name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = build_cluster_params(c.settings());
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a good result.
      EXPECT_TRUE(r) << fmt_error(r.error());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RespErrorKind::InvalidClientConfig);
    EXPECT_EQ(r.error().form(), RespError::Form::Described);
    EXPECT_EQ(r.error().description(), c.error);
  }

  // The error met while the list was made comes back as it is, before any other check.
  ClusterClientSettings failed;
  // The list holds an error here, and its kind and detail must come through unchanged instead of
  // becoming InvalidClientConfig.
  failed.initial_nodes = fail(RespError::io(std::make_error_code(std::errc::host_unreachable), "no route"));
  auto r = build_cluster_params(std::move(failed));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RespErrorKind::IoError);
  EXPECT_EQ(r.error().detail(), "no route");
}

TEST(ClusterClient, SettingsCompletedFromTheFirstNode) {
  struct Case {
    std::string what;
    ClusterClientSettings settings;
    std::optional<std::string> password;
    std::optional<std::string> username;
    std::optional<ClusterTlsMode> tls;
  };
  // Filled step by step because some settings must be changed after they are built and are then
  // moved in.
  std::vector<Case> cases;
  cases.push_back({"credentials of the first node",
                   with_nodes({{.password = "x", .username = "u"}, {.password = "x", .username = "u"}}), "x", "u",
                   std::nullopt});
  cases.push_back(
      {"first without password", with_nodes({{}, {.password = "y"}}), std::nullopt, std::nullopt, std::nullopt});
  auto own = with_nodes({{.password = "x"}, {.password = "y"}});
  own.password = "z";
  cases.push_back({"own password", std::move(own), "z", std::nullopt, std::nullopt});
  cases.push_back(
      {"insecure TLS", with_nodes({{.address = TLS_INSECURE}}), std::nullopt, std::nullopt, ClusterTlsMode::Insecure});
  cases.push_back(
      {"secure TLS", with_nodes({{.address = TLS_SECURE}, {}}), std::nullopt, std::nullopt, ClusterTlsMode::Secure});
  // Only the first node decides the TLS mode, so an insecure address in second place leaves it
  // unset.
  cases.push_back({"TLS only on a later node", with_nodes({{}, {.address = TLS_INSECURE}}), std::nullopt, std::nullopt,
                   std::nullopt});
  auto forced = with_nodes({{.address = TLS_INSECURE}});
  // A mode given in the settings wins over the address: the node says insecure, the result must be
  // secure.
  forced.tls = ClusterTlsMode::Secure;
  cases.push_back({"own TLS mode", std::move(forced), std::nullopt, std::nullopt, ClusterTlsMode::Secure});

  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Read before the settings are moved away below.
    const size_t n = c.settings.initial_nodes->size();
    // The nodes were built with RESP2, so finding RESP3 on each of them afterwards shows that the
    // settings overwrite it.
    c.settings.protocol = RespProtocol::RESP3;
    auto r = build_cluster_params(std::move(c.settings));
    ASSERT_TRUE(r) << fmt_error(r.error());
    EXPECT_EQ(r->params.password, c.password);
    EXPECT_EQ(r->params.username, c.username);
    EXPECT_EQ(r->params.tls, c.tls);
    EXPECT_FALSE(r->params.tls_params);
    ASSERT_EQ(r->initial_nodes.size(), n);
    for (const auto& node : r->initial_nodes) EXPECT_EQ(node.settings.protocol, RespProtocol::RESP3);
  }

  // Timeouts left unset become the largest duration, in effect no limit, and not zero.
  auto defaults = build_cluster_params(with_nodes({{}}));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->params.connection_timeout, std::chrono::nanoseconds::max());
  EXPECT_EQ(defaults->params.response_timeout, std::chrono::nanoseconds::max());

  auto given = with_nodes({{.address = TcpAddress{"a", 1}}, {.address = TcpAddress{"b", 2}}});
  given.connection_timeout = 250ms;
  given.response_timeout = 2s;
  given.periodic_check_interval = 60s;
  given.read_from = ReadFrom{ReadFromKind::PreferReplicaInClientZone, "az1"};
  given.database_id = 3;
  given.client_name = "n";
  auto kept = build_cluster_params(std::move(given));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->params.connection_timeout, 250ms);
  EXPECT_EQ(kept->params.response_timeout, 2s);
  EXPECT_EQ(kept->params.periodic_check_interval, std::optional<std::chrono::nanoseconds>(60s));
  EXPECT_EQ(kept->params.read_from.kind, ReadFromKind::PreferReplicaInClientZone);
  EXPECT_EQ(kept->params.read_from.client_az, "az1");
  EXPECT_EQ(kept->params.database_id, 3);
  EXPECT_EQ(kept->params.client_name, "n");
  // The nodes must keep the order in which they were given.
  EXPECT_EQ(fmt_server_address(kept->initial_nodes[0].address), "a:1");
  EXPECT_EQ(fmt_server_address(kept->initial_nodes[1].address), "b:2");
}

TEST(ClusterClient, RetryWaits) {
  const ClusterRetryParams in_use;
  // The wait is drawn at random, so each retry is tried 20 times to show that it does not vary.
  // Retries 63 and 64 give the minimum again, although 62 below still has a wide range.
  for (uint32_t retry : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 63u, 64u}) {
    for (int i = 0; i < 20; ++i) ASSERT_EQ(retry_wait_time(in_use, retry), 1280ms) << "retry " << retry;
  }
  struct Range {
    uint32_t retry;
    std::chrono::milliseconds low, high;  // high excluded
  };
  // The upper bounds fit 10 ms times 2 to the power of the retry: 1280 at 7, which is just the
  // minimum, 2560 at 8 and 655360 at 16. Retry 62 has the same bound as 16, so the growth has
  // stopped by then.
  for (const Range& r : {Range{8, 1280ms, 2560ms}, Range{16, 1280ms, 655360ms}, Range{62, 1280ms, 655360ms}}) {
    std::set<int64_t> seen;
    for (int i = 0; i < 200; ++i) {
      const auto w = retry_wait_time(in_use, r.retry);
      ASSERT_GE(w, r.low) << r.retry;
      ASSERT_LT(w, r.high) << r.retry;
      ASSERT_EQ(w % 1ms, 0ns) << "whole milliseconds";
      seen.insert(w.count());
    }
    // Over a thousand whole milliseconds are possible even in the narrowest range, so 200 draws
    // with ten or fewer different values would mean a broken draw.
    EXPECT_GT(seen.size(), 10u) << "retry " << r.retry << " should draw, not return a constant";
  }

  // Bounds not above the minimum give the minimum; nothing overflows.
  ClusterRetryParams odd;
  // The minimum is above the maximum and wins: the wait is 5000 ms, not 100.
  odd.min_wait_ms = 5000;
  odd.max_wait_ms = 100;
  EXPECT_EQ(retry_wait_time(odd, 20), 5000ms);
  // This many milliseconds cannot be held in nanoseconds, so the wait must stop at the largest
  // duration instead of wrapping round.
  odd.min_wait_ms = std::numeric_limits<uint64_t>::max();
  odd.max_wait_ms = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(retry_wait_time(odd, 3), std::chrono::nanoseconds::max());
  // With no minimum and a factor of zero there is no range to draw from, so the wait is zero even
  // though the maximum is still huge.
  odd.min_wait_ms = 0;
  odd.factor = 0;
  EXPECT_EQ(retry_wait_time(odd, 3), 0ns);
}

TEST(ClusterClient, RefreshSpacing) {
  // A jitter bound of zero must return the interval unchanged, with no draw from an empty range.
  SlotRefreshRateLimit none{0, 15s};
  EXPECT_EQ(jittered_duration(none), 15s);

  // The default settings give 15 s plus a random part below another 15 s. In whole milliseconds
  // that is 15000 possible values, so 500 draws easily give more than 100 different ones.
  const SlotRefreshRateLimit in_use;
  std::set<int64_t> seen;
  for (int i = 0; i < 500; ++i) {
    const auto d = jittered_duration(in_use);
    ASSERT_GE(d, 15s);
    ASSERT_LT(d, 30s);
    ASSERT_EQ(d % 1ms, 0ns);
    seen.insert(d.count());
  }
  EXPECT_GT(seen.size(), 100u);

  // The interval is 1 ms short of the largest duration, so nearly any jitter would overflow the
  // sum. The result must stay at the maximum.
  SlotRefreshRateLimit huge{std::numeric_limits<uint64_t>::max(), std::chrono::nanoseconds::max() - 1ms};
  EXPECT_EQ(jittered_duration(huge), std::chrono::nanoseconds::max());
  // The upper bound is excluded, so a bound of 1 leaves only a jitter of 0 and the result is
  // exactly 2 s.
  SlotRefreshRateLimit one{1, 2s};
  EXPECT_EQ(jittered_duration(one), 2s);
}

}  // namespace
