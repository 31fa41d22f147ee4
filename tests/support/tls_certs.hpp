// Certificates for TLS tests, made with the openssl command-line tool in a private
// temporary directory: a CA, a server certificate for localhost and 127.0.0.1 signed by it, one
// for the name localhost only (no address), a client certificate signed by it, and an
// unrelated CA that trusts nothing of ours.
#pragma once

#include <string>
#include <vector>

namespace test_support {

class TlsCerts {
 public:
  TlsCerts();  // throws std::runtime_error when openssl fails
  ~TlsCerts();
  TlsCerts(const TlsCerts&) = delete;
  TlsCerts& operator=(const TlsCerts&) = delete;

  const std::string& dir() const { return dir_; }
  // Paths of the files (PEM unless the name says DER).
  std::string ca_cert() const { return dir_ + "/ca.pem"; }
  std::string ca_cert_der() const { return dir_ + "/ca.der"; }
  std::string other_ca_cert() const { return dir_ + "/other-ca.pem"; }
  std::string server_cert() const { return dir_ + "/server.pem"; }
  std::string server_key() const { return dir_ + "/server.key"; }
  std::string server_dns_only_cert() const { return dir_ + "/server-dns.pem"; }
  std::string server_dns_only_key() const { return dir_ + "/server-dns.key"; }
  std::string client_cert() const { return dir_ + "/client.pem"; }
  std::string client_key() const { return dir_ + "/client.key"; }
  std::string client_cert_der() const { return dir_ + "/client.der"; }
  std::string client_key_sec1_der() const { return dir_ + "/client.key.sec1.der"; }
  std::string client_key_pkcs8_der() const { return dir_ + "/client.key.pk8.der"; }

 private:
  std::string dir_;
};

// redis-server arguments for a TLS port (beside the plain one, unless `--port 0` turns that off).
// `dns_only_cert` presents the certificate that names localhost only.
std::vector<std::string> tls_server_args(const TlsCerts& certs, int tls_port, bool auth_clients,
                                         bool dns_only_cert = false);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& contents);

// Writes an ACL file with the given user lines (e.g. "user alice on >apw ~* +@all") into
// `dir` and returns the redis-server arguments that load it.
std::vector<std::string> acl_file_args(const std::string& dir, const std::vector<std::string>& user_lines);

}  // namespace test_support
