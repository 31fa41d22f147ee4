/*
 * Exercises TLS connection set-up against two live servers that share one set of certificates, the
 * second of which demands a client certificate. The suite set-up creates the certificates and
 * servers once and keeps them in static pointers, which the parameter helpers read, so those
 * helpers work only between set-up and tear-down. Connection tests mostly go through connect_ping,
 * which turns either the reply or the first failure into one string whose prefix names the stage
 * that failed. The remaining tests call the configuration and server-name functions directly, or
 * look at the error of a failed connect.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "aio/tls.hpp"
#include "conn_open_test_util.hpp"
#include "redis_server.hpp"
#include "tls_certs.hpp"

namespace {

using namespace redis;
using namespace redis::aio;
using open_test::run_co;

// A trust anchor holds just the certificate's subject name and its public key info, each encoded
// again as DER. Given a null output pointer, the i2d functions allocate the buffer themselves, so
// each result is copied and then released with OPENSSL_free.
TrustAnchor anchor_from_der(const std::string& der) {
  // d2i_X509 advances the pointer it is given, so it gets a separate one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  TrustAnchor a;
  unsigned char* out = nullptr;
  int n = i2d_X509_NAME(X509_get_subject_name(x), &out);
  a.subject.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  // Must be null again: with a non-null pointer i2d would write into the buffer just freed instead
  // of allocating a new one.
  out = nullptr;
  n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &out);
  a.subject_public_key_info.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  X509_free(x);
  return a;
}

class ConnectionTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new test_support::TlsCerts();
    tls_port_ = test_support::free_port();
    server_ = new test_support::RedisServer(
        {.tcp = true, .unix_socket = false, .extra_args = test_support::tls_server_args(*certs_, tls_port_, false)});
    mtls_port_ = test_support::free_port();
    mtls_server_ = new test_support::RedisServer(
        {.tcp = true, .unix_socket = false, .extra_args = test_support::tls_server_args(*certs_, mtls_port_, true)});
  }
  // Reverse order of set-up: the servers were started with arguments built from certs_, so the
  // certificates go last.
  static void TearDownTestSuite() {
    delete mtls_server_;
    delete server_;
    delete certs_;
  }

  static TlsParams our_roots() {
    TlsParams p;
    p.root_cert_store = std::vector<TrustAnchor>{anchor_from_der(test_support::read_file(certs_->ca_cert_der()))};
    return p;
  }
  // Any format other than Sec1 gets the PKCS#8 bytes, so tag and bytes agree only for Sec1 and
  // Pkcs8. Tests that want a mismatch change the result afterwards.
  static ClientTlsParams client_auth(PrivateKeyFormat format) {
    ClientTlsParams c;
    c.client_cert_chain = {test_support::read_file(certs_->client_cert_der())};
    c.client_key.format = format;
    c.client_key.der = test_support::read_file(format == PrivateKeyFormat::Sec1 ? certs_->client_key_sec1_der()
                                                                                : certs_->client_key_pkcs8_der());
    return c;
  }
  // Every connection dials loopback, whatever host name a test passes. The name therefore matters
  // only to the TLS layer, which lets a test present a wrong one and still reach the server.
  static asio::ip::tcp::endpoint at(int port) {
    return {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)};
  }

  // Connects, then PINGs; "+PONG\r\n" or the first error's text.
  static std::string connect_ping(std::string host, int port, bool insecure, std::optional<TlsParams> params) {
    // The coroutine refers to the lambda's captures, and through them to this function's
    // parameters. Both stay alive because the lambda is a named local and run_co hands back the
    // finished string before this function returns.
    auto run = [&]() -> asio::awaitable<std::string> {
      auto s = co_await tls_connect(host, at(port), insecure, params);
      if (!s) co_return "connect: " + fmt_error(s.error());
      std::string cmd = "*1\r\n$4\r\nPING\r\n";
      if (auto ec = co_await (*s)->write_all(asio::buffer(cmd))) co_return "write: " + ec.message();
      std::array<char, 64> buf{};
      auto [ec, n] = co_await (*s)->read_some(asio::buffer(buf));
      if (ec) co_return "read: " + ec.message();
      co_return std::string(buf.data(), n);
    };
    return run_co(run());
  }

  static inline test_support::TlsCerts* certs_ = nullptr;
  static inline test_support::RedisServer* server_ = nullptr;
  static inline test_support::RedisServer* mtls_server_ = nullptr;
  static inline int tls_port_ = 0;
  static inline int mtls_port_ = 0;
};

// One server certificate has to match both as a DNS name and as an IP address.
TEST_F(ConnectionTls, CustomRootsVerifyByNameAndAddress) {
  EXPECT_EQ(connect_ping("localhost", tls_port_, false, our_roots()), "+PONG\r\n");
  EXPECT_EQ(connect_ping("127.0.0.1", tls_port_, false, our_roots()), "+PONG\r\n");
}

TEST_F(ConnectionTls, UnrelatedRootsAndWrongNamesAreRejected) {
  TlsParams other;
  other.root_cert_store = std::vector<TrustAnchor>{anchor_from_der([&] {
    // The unrelated CA in DER form, converted here from its PEM file.
    std::string pem = test_support::read_file(certs_->other_ca_cert());
    // The memory BIO only reads from pem and does not copy it, so the string must outlive the BIO.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char* out = nullptr;
    int n = i2d_X509(x, &out);
    std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    X509_free(x);
    return der;
  }())};
  auto r = connect_ping("localhost", tls_port_, false, other);
  EXPECT_NE(r.find("connect: certificate verify failed"), std::string::npos) << r;

  // Reached by address, but the certificate is not for this name.
  r = connect_ping("wrong-name.example", tls_port_, false, our_roots());
  EXPECT_NE(r.find("connect: certificate verify failed"), std::string::npos) << r;
  // Chain verification succeeds here because the roots are right, so the failure has to come from
  // the name check alone.
  EXPECT_NE(r.find("hostname mismatch"), std::string::npos) << r;
}

TEST_F(ConnectionTls, PlatformRootsHonourSslCertFile) {
  const char* saved = std::getenv("SSL_CERT_FILE");
  // Copied because changing the environment may invalidate the pointer from getenv. Later the
  // pointer is only tested for null, which tells an unset variable from an empty one when
  // restoring.
  std::string saved_value = saved ? saved : "";
  ::unsetenv("SSL_CERT_FILE");
  auto r = connect_ping("localhost", tls_port_, false, std::nullopt);
  EXPECT_NE(r.find("connect: certificate verify failed"), std::string::npos) << r;
  // Present but without a root store: the platform verifier as well.
  r = connect_ping("localhost", tls_port_, false, TlsParams{});
  EXPECT_NE(r.find("connect: certificate verify failed"), std::string::npos) << r;

  ::setenv("SSL_CERT_FILE", certs_->ca_cert().c_str(), 1);
  // The same process failed with these parameters a moment ago, so this passes only if the
  // variable is looked up again for a new connection rather than remembered from the first one.
  EXPECT_EQ(connect_ping("localhost", tls_port_, false, std::nullopt), "+PONG\r\n");
  EXPECT_EQ(connect_ping("localhost", tls_port_, false, TlsParams{}), "+PONG\r\n");
  if (saved)
    ::setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
}

TEST_F(ConnectionTls, InsecureAcceptsAnUntrustedCertificateForAnyName) {
  // The first call has an untrusted issuer but a matching name; the second adds a name mismatch,
  // so both checks must be off.
  EXPECT_EQ(connect_ping("localhost", tls_port_, true, std::nullopt), "+PONG\r\n");
  EXPECT_EQ(connect_ping("wrong-name.example", tls_port_, true, std::nullopt), "+PONG\r\n");
}

TEST_F(ConnectionTls, ClientCertificates) {
  // Without one, a server that demands it refuses: under TLS 1.3 the refusal may only show at
  // the first write or read after the handshake.
  auto r = connect_ping("localhost", mtls_port_, false, our_roots());
  // rfind with position 0 is a prefix test. A "+PONG" reply matches none of the three prefixes, so
  // a server that let the client in would fail here.
  EXPECT_TRUE(r.rfind("connect: ", 0) == 0 || r.rfind("write: ", 0) == 0 || r.rfind("read: ", 0) == 0) << r;

  // Both key encodings are paired with the same client certificate, so each must decode to the key
  // that belongs to it.
  for (auto format : {PrivateKeyFormat::Sec1, PrivateKeyFormat::Pkcs8}) {
    TlsParams p = our_roots();
    p.client_tls = client_auth(format);
    EXPECT_EQ(connect_ping("localhost", mtls_port_, false, p), "+PONG\r\n");
    // Insecure mode still presents the certificate.
    TlsParams platform;
    platform.client_tls = client_auth(format);
    EXPECT_EQ(connect_ping("localhost", mtls_port_, true, platform), "+PONG\r\n");
  }
}

// A bad client key must be reported while the configuration is built, before any connection. The
// four combinations show that the description depends on whether a root store was given and not on
// the insecure flag.
TEST_F(ConnectionTls, UnusableClientKeysFailTheConfiguration) {
  struct Case {
    bool custom_roots;
    const char* description;
  };
  for (auto c : {Case{true, "Failed to configure client certificate authentication with custom root store"},
                 Case{false, "Failed to configure client certificate authentication with platform verifier"}}) {
    TlsParams p = c.custom_roots ? our_roots() : TlsParams{};
    p.client_tls = client_auth(PrivateKeyFormat::Pkcs8);
    // The Pkcs8 tag and the certificate chain stay valid, so only the key bytes can cause the
    // failure.
    p.client_tls->client_key.der = "not a key";
    for (bool insecure : {false, true}) {
      auto r = build_tls_client_config(insecure, p);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), RespErrorKind::InvalidClientConfig);
      EXPECT_EQ(r.error().form(), RespError::Form::DescribedWithDetail);
      EXPECT_EQ(r.error().description(), c.description);
      EXPECT_FALSE(r.error().detail().empty());
    }
  }
  // An RSA tag on an EC key is a key the library cannot use either.
  TlsParams p = our_roots();
  p.client_tls = client_auth(PrivateKeyFormat::Sec1);
  p.client_tls->client_key.format = PrivateKeyFormat::Pkcs1;
  EXPECT_FALSE(build_tls_client_config(false, p));
}

// The result is a variant: IP literals become addresses and other valid names stay strings, so the
// std::get calls also check which kind was chosen.
TEST_F(ConnectionTls, ServerNames) {
  auto dns = tls_server_name("localhost");
  ASSERT_TRUE(dns);
  EXPECT_EQ(std::get<std::string>(*dns), "localhost");
  auto v4 = tls_server_name("10.0.0.7");
  ASSERT_TRUE(v4);
  EXPECT_EQ(std::get<asio::ip::address>(*v4).to_string(), "10.0.0.7");
  auto v6 = tls_server_name("::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(std::get<asio::ip::address>(*v6).to_string(), "::1");
  EXPECT_TRUE(tls_server_name("node-1.cache.internal"));
  // "1.2.3" is neither a full IPv4 address nor accepted as a name; the last two cases cover an
  // empty name and an empty label.
  for (const char* bad : {"bad name", "1.2.3", "-x.example", "", "a..b"}) {
    auto r = tls_server_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(fmt_error(r.error()), "TLS Error - IoError: invalid dns name");
  }
  // Fails before any socket is opened: nothing listens on this address.
  auto r = run_co(tls_connect("bad name", at(1), false, our_roots()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "invalid dns name");
}

// The client speaks first in TLS, so a close after the first read ends the connection before the
// handshake can complete. That must surface as an I/O error with its own text, not as a
// certificate failure.
TEST_F(ConnectionTls, ServerClosingMidHandshakeIsEof) {
  open_test::SilentListener closer(/*close_after_first_read=*/true);
  auto r = run_co(tls_connect("localhost", at(closer.port()), false, our_roots()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().form(), RespError::Form::Io);
  EXPECT_EQ(fmt_error(r.error()), "tls handshake eof");
}

}  // namespace
