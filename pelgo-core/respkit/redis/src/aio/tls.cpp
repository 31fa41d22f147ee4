/*
 * Opens TLS connections with OpenSSL under Asio. The settings are first turned into a context that
 * holds the trusted roots, an optional client certificate and the verify mode, and the host is
 * classed as a DNS name or an IP address. Only then is the TCP connection made, the expected peer
 * identity set on the TLS handle and the handshake run. The helpers report failure as null or
 * false and leave the reason in OpenSSL's per-thread error queue, which config_error turns into
 * text, so nothing may clear that queue in between.
 */
#include "aio/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "aio/connection.hpp"
#include "aio/socket_stream.hpp"

namespace redis::aio {

namespace {

namespace ssl = asio::ssl;

// Drains OpenSSL's error queue into one text.
std::string openssl_error_text() {
  // Reading an entry also removes it, so the queue is empty afterwards. Entries are joined oldest
  // first, as in "first; second".
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown TLS library error") : out;
}

// Must run on the same thread, straight after the failed step, because it takes its detail from
// that thread's error queue.
RespError config_error(std::string_view description) {
  return RespError::with_detail(RespErrorKind::InvalidClientConfig, description, openssl_error_text());
}

// The free function is a template argument, so the deleter has no state and is never null.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

// d2i_X509 advances the pointer it is given, hence the local p. Bytes that do not parse give a
// null pointer.
X509Ptr cert_from_der(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// PKCS#1 and SEC1 encodings imply their key type, RSA and EC, so it is passed in. PKCS#8 names the
// algorithm inside the data and is unpacked in two steps. Null means the key could not be read.
PkeyPtr key_from_der(const PrivateKeyDer& key) {
  const auto* p = reinterpret_cast<const unsigned char*>(key.der.data());
  auto len = static_cast<long>(key.der.size());
  switch (key.format) {
    case PrivateKeyFormat::Pkcs1:
      return PkeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    case PrivateKeyFormat::Sec1:
      return PkeyPtr(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
    case PrivateKeyFormat::Pkcs8: {
      PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
      if (!info) return nullptr;
      PkeyPtr k(EVP_PKCS82PKEY(info));
      // The converted key does not depend on the unpacked structure, so that is freed whether or
      // not the conversion worked.
      PKCS8_PRIV_KEY_INFO_free(info);
      return k;
    }
  }
  return nullptr;
}

// OpenSSL trusts certificates, not bare anchors: each anchor becomes a CA certificate with its
// subject, key and name constraints. Its own signature is never checked (partial chains are
// accepted), so a throwaway key signs it.
X509Ptr anchor_certificate(const TrustAnchor& a, EVP_PKEY* signer) {
  const auto* sp = reinterpret_cast<const unsigned char*>(a.subject.data());
  X509_NAME* name = d2i_X509_NAME(nullptr, &sp, static_cast<long>(a.subject.size()));
  const auto* kp = reinterpret_cast<const unsigned char*>(a.subject_public_key_info.data());
  PkeyPtr pub(d2i_PUBKEY(nullptr, &kp, static_cast<long>(a.subject_public_key_info.size())));
  X509Ptr x(X509_new());
  // The chain stops at the first failure, so a null name, key or certificate never reaches a
  // setter. Subject and issuer are the same name, and the dates run from 1970 to 9999 so that the
  // anchor does not expire in practice.
  bool ok = name && pub && x && X509_set_version(x.get(), X509_VERSION_3) && X509_set_subject_name(x.get(), name) &&
            X509_set_issuer_name(x.get(), name) && X509_set_pubkey(x.get(), pub.get()) &&
            ASN1_TIME_set_string(X509_getm_notBefore(x.get()), "19700101000000Z") &&
            ASN1_TIME_set_string(X509_getm_notAfter(x.get()), "99991231235959Z");
  // The certificate holds its own copy of the name, so this one is freed on success and failure
  // alike.
  if (name) X509_NAME_free(name);
  if (!ok) return nullptr;
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  // Without CA:TRUE OpenSSL would not accept the anchor as an issuer of other certificates.
  // X509_add_ext stores a copy, so the extension is freed here in either case.
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
  if (!bc || !X509_add_ext(x.get(), bc, -1)) ok = false;
  if (bc) X509_EXTENSION_free(bc);
  // The constraint bytes become the extension's value unchanged, so they must already be in DER
  // form. The extension is marked critical by the argument 1.
  if (ok && a.name_constraints) {
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ok = os && ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(a.name_constraints->data()),
                                     static_cast<int>(a.name_constraints->size()));
    X509_EXTENSION* nc = ok ? X509_EXTENSION_create_by_NID(nullptr, NID_name_constraints, 1, os) : nullptr;
    if (!nc || !X509_add_ext(x.get(), nc, -1)) ok = false;
    if (nc) X509_EXTENSION_free(nc);
    if (os) ASN1_OCTET_STRING_free(os);
  }
  // Signing comes last because the signature covers the subject, key and extensions set above.
  if (!ok || !X509_sign(x.get(), signer, EVP_sha256())) return nullptr;
  return x;
}

// Returns false (with OpenSSL's error queue filled) when an anchor cannot be used.
bool install_root_store(SSL_CTX* ctx, const std::vector<TrustAnchor>& anchors) {
  // One temporary key signs all anchors of this call and is discarded on return.
  PkeyPtr signer(EVP_EC_gen("P-256"));
  if (!signer) return false;
  X509_STORE* store = X509_STORE_new();
  if (!store) return false;
  SSL_CTX_set_cert_store(ctx, store);  // owned by the context from here
  for (const auto& a : anchors) {
    X509Ptr cert = anchor_certificate(a, signer.get());
    // The store takes its own reference, so the local certificate may be released at the end of
    // each round.
    if (!cert || !X509_STORE_add_cert(store, cert.get())) return false;
  }
  // Lets a chain end at any certificate in the store. The anchors need this, since their
  // signatures do not come from their own keys.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  return true;
}

// The chain must be ordered with the client's own certificate first and its issuers after it, and
// the key must belong to that first certificate.
bool install_client_auth(SSL_CTX* ctx, const ClientTlsParams& c) {
  if (c.client_cert_chain.empty()) {
    // No OpenSSL call has failed here, so an entry is queued by hand to give config_error a reason
    // to report.
    ERR_raise_data(ERR_LIB_SSL, SSL_R_NO_CERTIFICATE_ASSIGNED, "empty client certificate chain");
    return false;
  }
  X509Ptr leaf = cert_from_der(c.client_cert_chain.front());
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return false;
  for (size_t i = 1; i < c.client_cert_chain.size(); i++) {
    X509Ptr extra = cert_from_der(c.client_cert_chain[i]);
    // The add1 form takes its own reference, so extra can be freed after each round.
    if (!extra || SSL_CTX_add1_chain_cert(ctx, extra.get()) != 1) return false;
  }
  PkeyPtr key = key_from_der(c.client_key);
  if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return false;
  return SSL_CTX_check_private_key(ctx) == 1;
}

// Loads the error strings, so that queued errors later read as text rather than bare numbers.
// call_once makes concurrent first connections wait for it.
void init_tls_library_once() {
  static std::once_flag once;
  std::call_once(once,
                 [] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); });
}

bool is_valid_dns_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::string_view last;
  size_t pos = 0;
  // The bound includes the end of the text so that an empty last label is seen: "a.." loses one
  // dot, and the remaining "a." then fails at position 2.
  while (pos <= host.size()) {
    size_t dot = host.find('.', pos);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view label = host.substr(pos, dot - pos);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label) {
      bool ok =
          (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
      if (!ok) return false;
    }
    last = label;
    pos = dot + 1;
  }
  bool all_digits = true;
  for (char ch : last) all_digits = all_digits && ch >= '0' && ch <= '9';
  return !all_digits;
}

}  // namespace

// The DNS test goes first, then IPv4, then IPv6. "::1" fails the first because of its colons and
// the second as no IPv4 form, and ends as an IPv6 address.
RespResult<TlsServerName> tls_server_name(std::string_view host) {
  if (is_valid_dns_name(host)) return TlsServerName(std::string(host));
  boost::system::error_code ec;
  auto v4 = asio::ip::make_address_v4(host, ec);
  if (!ec) return TlsServerName(asio::ip::address(v4));
  auto v6 = asio::ip::make_address_v6(host, ec);
  if (!ec) return TlsServerName(asio::ip::address(v6));
  return fail(RespError::with_detail(RespErrorKind::IoError, "TLS Error", "invalid dns name"));
}

RespResult<std::shared_ptr<asio::ssl::context>> build_tls_client_config(bool insecure,
                                                                        const std::optional<TlsParams>& params) {
  init_tls_library_once();
  // Drops errors left by earlier OpenSSL work on this thread, which would otherwise show up in
  // this call's error text.
  ERR_clear_error();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  const ClientTlsParams* client = params && params->client_tls ? &*params->client_tls : nullptr;

  // Without parameters the platform's certificates are trusted. A given root store replaces them
  // entirely, and parameters without one keep the platform's. Client authentication is possible
  // only in the last two cases.
  if (!params) {
    if (SSL_CTX_set_default_verify_paths(native) != 1)
      return fail(config_error(
          "Failed to configure default TLS settings with platform verifier. This may indicate missing system "
          "certificate store"));
  } else if (params->root_cert_store) {
    if (!install_root_store(native, *params->root_cert_store)) {
      // The root store itself has no failure text of its own; only the client row names one.
      return fail(config_error("Failed to configure client certificate authentication with custom root store"));
    }
    if (client && !install_client_auth(native, *client))
      return fail(config_error("Failed to configure client certificate authentication with custom root store"));
  } else {
    if (SSL_CTX_set_default_verify_paths(native) != 1)
      return fail(config_error(
          "Failed to configure platform certificate verifier. This may indicate missing system certificate store or "
          "unsupported platform"));
    if (client && !install_client_auth(native, *client))
      return fail(config_error("Failed to configure client certificate authentication with platform verifier"));
  }
  // In insecure mode the handshake goes on whatever certificate the server shows.
  SSL_CTX_set_verify(native, insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// Host and parameters are taken by value because the coroutine still needs them after it suspends.
// Settings and name are checked first, so a mistake in them fails before any connection is opened.
asio::awaitable<RespResult<StreamPtr>> tls_connect(std::string host, asio::ip::tcp::endpoint endpoint, bool insecure,
                                                   std::optional<TlsParams> params) {
  auto ctx = build_tls_client_config(insecure, params);
  if (!ctx) co_return fail(std::move(ctx.error()));
  auto name = tls_server_name(host);
  if (!name) co_return fail(std::move(name.error()));

  auto [ec, tcp] = co_await tcp_connect(endpoint);
  if (ec) co_return fail(RespError::io(ec));

  // The TLS handle takes over the context's settings when it is created, so the context has to be
  // complete by now.
  auto stream = std::make_unique<TlsSocket>(std::move(tcp), **ctx);
  SSL* ssl_handle = stream->native_handle();
  if (const auto* dns = std::get_if<std::string>(&*name)) {
    // The server name is sent even in insecure mode, because a server may choose its certificate
    // by it; only the check of the name is left out. IP addresses are not sent this way and are
    // matched against the certificate's address entries instead.
    SSL_set_tlsext_host_name(ssl_handle, dns->c_str());
    if (!insecure) SSL_set1_host(ssl_handle, dns->c_str());
  } else if (!insecure) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), std::get<asio::ip::address>(*name).to_string().c_str());
  }

  auto [hec] = co_await stream->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) {
    // Both ways a peer can hang up during the handshake are reported as one end-of-file error.
    if (hec == asio::error::eof || hec == ssl::error::stream_truncated)
      co_return fail(RespError::io(boost::system::error_code(asio::error::eof), "tls handshake eof"));
    std::string text = hec.message();
    // The handshake error alone does not say why a certificate was refused, so the verify result,
    // for example an expired certificate, is added after a colon.
    long verify = SSL_get_verify_result(ssl_handle);
    if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
    co_return fail(RespError::io(hec, std::move(text)));
  }
  co_return make_tls_stream(std::move(stream), std::move(*ctx));
}

}  // namespace redis::aio
