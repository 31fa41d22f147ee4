/*
 * Checks the plain data behind a connection, with no server or coroutine involved: address text,
 * settings taken from a client config, URL query parsing, UTF-8 repair and cloning. The tests
 * share no state; each builds its input, makes the call and compares the result. UTF-8 repair also
 * shows in the address and query tests, where a broken byte comes out as the replacement
 * character, bytes EF BF BD.
 */
#include <gtest/gtest.h>

#include "client_config.hpp"
#include "connection_info.hpp"

namespace {

using namespace redis;

TEST(ConnectionInfo, AddressText) {
  // Host and port are joined by a colon without brackets, even for IPv6, so the text is for
  // display and is ambiguous to parse back.
  EXPECT_EQ(fmt_server_address(TcpAddress{"::1", 6379}), "::1:6379");
  EXPECT_EQ(fmt_server_address(TcpTlsAddress{"cache.local", 6380, true, TlsParams{}}), "cache.local:6380");
  EXPECT_EQ(fmt_server_address(UnixAddress{"/run/server.sock"}), "/run/server.sock");
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xff escape.
  EXPECT_EQ(fmt_server_address(UnixAddress{"/tmp/a\xff"
                                           "b"}),
            "/tmp/a\xEF\xBF\xBD"
            "b");
}

TEST(ConnectionInfo, SettingsFromConfig) {
  ClientConfig c;
  c.client_name = "app";
  c.database_id = 4;
  c.pubsub_subscriptions = SubscriptionMap{{SubscriptionKind::Exact, {"news"}}};
  auto s = connection_settings_from_config(c);
  EXPECT_FALSE(s.username);
  EXPECT_FALSE(s.password);
  EXPECT_EQ(s.client_name, "app");
  EXPECT_EQ(s.db, 4);
  EXPECT_EQ(s.protocol, RespProtocol::RESP3);
  ASSERT_TRUE(s.subscriptions);
  EXPECT_EQ(s.subscriptions->at(SubscriptionKind::Exact).count("news"), 1u);

  // A password without a user name leaves the name unset here; "default" is filled in only when
  // HELLO is built.
  c.authentication = AuthenticationInfo{std::nullopt, "pw"};
  c.protocol = RespProtocol::RESP2;
  s = connection_settings_from_config(c);
  EXPECT_FALSE(s.username);
  EXPECT_EQ(s.password, "pw");
  EXPECT_EQ(s.protocol, RespProtocol::RESP2);

  c.authentication = AuthenticationInfo{"alice", "apw"};
  s = connection_settings_from_config(c);
  EXPECT_EQ(s.username, "alice");
  EXPECT_EQ(s.password, "apw");
}

TEST(ConnectionInfo, UrlQuery) {
  using Map = std::unordered_map<std::string, std::string>;
  struct Case {
    const char* query;
    Map expected;
  };
  // Pairs split at "&" and then at the first "=", so k=a=b keeps "a=b". Empty pieces vanish, a
  // repeated key keeps its last value, and a malformed percent escape stays as written. In a%2Bb+c
  // the escape becomes a plus and the bare plus a space.
  const Case cases[] = {
      {"db=3&resp3", {{"db", "3"}, {"resp3", ""}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"&&x=1&", {{"x", "1"}}},
      {"p=a%2Bb+c", {{"p", "a+b c"}}},
      {"p=%zz", {{"p", "%zz"}}},
      {"p=%4", {{"p", "%4"}}},
      {"=v", {{"", "v"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"n=%FF", {{"n", "\xEF\xBF\xBD"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_url_query(c.query), c.expected) << c.query;
}

TEST(ConnectionInfo, LossyUtf8ReplacesEachBrokenSequence) {
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // truncated: one replacement
  // E2 82 begins a three-byte sequence that "x" cannot continue. The two bytes become one
  // replacement and the "x" survives.
  EXPECT_EQ(utf8_lossy("\xE2\x82x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong: each byte
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

TEST(ConnectionInfo, CloneIsIndependent) {
  TlsParams p;
  p.client_tls = ClientTlsParams{{"cert-a", "cert-b"}, PrivateKeyDer{PrivateKeyFormat::Sec1, "key"}};
  p.root_cert_store = std::vector<TrustAnchor>{{"subj", "spki", std::string("nc")}};
  ServerConnectionInfo info{TcpTlsAddress{"h", 1, false, p}, ConnectionSettings{}};
  info.settings.subscriptions = SubscriptionMap{{SubscriptionKind::Pattern, {"p*"}}};
  auto copy = clone_connection_info(info);
  // A reference into the copy, so the edits below reach its nested vectors, strings and sets.
  // Storage shared with `info` would show up in the checks that follow.
  auto& tls = *std::get<TcpTlsAddress>(copy.address).tls_params;
  tls.client_tls->client_cert_chain[0] = "changed";
  tls.client_tls->client_key.der = "changed";
  (*tls.root_cert_store)[0].subject = "changed";
  copy.settings.subscriptions->at(SubscriptionKind::Pattern).insert("q*");
  const auto& orig = *std::get<TcpTlsAddress>(info.address).tls_params;
  EXPECT_EQ(orig.client_tls->client_cert_chain[0], "cert-a");
  EXPECT_EQ(orig.client_tls->client_key.der, "key");
  EXPECT_EQ((*orig.root_cert_store)[0].subject, "subj");
  EXPECT_EQ(info.settings.subscriptions->at(SubscriptionKind::Pattern).size(), 1u);
}

}  // namespace
