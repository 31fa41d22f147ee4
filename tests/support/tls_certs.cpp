/*
 * Creates throwaway certificates with the openssl command line tool in a temporary directory, and
 * builds the server arguments that use them. The constructor makes the CAs first, since signing a
 * leaf reads the CA's files, and then converts the CA certificate and the client's certificate and
 * key to DER. Small file helpers serve this and the ACL file arguments.
 */
#include "tls_certs.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fmt/core.h>

#include "redis_server.hpp"

namespace test_support {

namespace {

// The command goes through a shell, which is why subjects with spaces are quoted. Output is
// discarded, so the exception carries the command itself.
void run(const std::string& cmd) {
  std::string full = cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

// -nodes leaves the private keys unencrypted, so no step stops to ask for a passphrase.
constexpr const char* EC_KEY = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

void make_ca(const std::string& dir, const std::string& name, const std::string& cn) {
  run(
      fmt::format("openssl req -x509 {} -keyout {}/{}.key -out {}/{}.pem -days 3650 -subj '/CN={}' "
                  "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
                  EC_KEY, dir, name, dir, name, cn));
}

// Needs ca.pem and ca.key in `dir`. The extensions are written to a file because they are applied
// when the CA signs, not when the request is made.
void make_leaf(const std::string& dir, const std::string& name, const std::string& cn, const std::string& ext) {
  write_file(dir + "/" + name + ".ext", ext);
  run(fmt::format("openssl req -new {} -keyout {}/{}.key -out {}/{}.csr -subj '/CN={}'", EC_KEY, dir, name, dir, name,
                  cn));
  // Setting the lowest bit keeps the serial from being 0: a random 0 becomes 1, and 6 becomes 7.
  std::random_device rd;
  run(
      fmt::format("openssl x509 -req -in {0}/{1}.csr -CA {0}/ca.pem -CAkey {0}/ca.key -set_serial {2} -days 365 "
                  "-extfile {0}/{1}.ext -out {0}/{1}.pem",
                  dir, name, rd() | 1u));
}

}  // namespace

TlsCerts::TlsCerts() {
  dir_ = make_temp_dir("pelgo-tls");
  try {
    make_ca(dir_, "ca", "Pelgo Test CA");
    // Signs none of the leaves, so a chain check against it alone must fail.
    make_ca(dir_, "other-ca", "Unrelated Test CA");
    make_leaf(dir_, "server", "localhost",
              "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
              "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    make_leaf(dir_, "server-dns", "localhost",
              "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
              "subjectAltName=DNS:localhost\n");
    make_leaf(dir_, "client", "pelgo-client",
              "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n");
    run(fmt::format("openssl x509 -in {0}/ca.pem -outform DER -out {0}/ca.der", dir_));
    run(fmt::format("openssl x509 -in {0}/client.pem -outform DER -out {0}/client.der", dir_));
    // This writes the SEC1 form of the client key; the next command writes the same key as PKCS#8.
    run(fmt::format("openssl ec -in {0}/client.key -outform DER -out {0}/client.key.sec1.der", dir_));
    run(fmt::format("openssl pkcs8 -topk8 -nocrypt -in {0}/client.key -outform DER -out {0}/client.key.pk8.der", dir_));
  } catch (...) {
    // The destructor does not run when a constructor throws, so the directory is removed here.
    remove_tree(dir_);
    throw;
  }
}

TlsCerts::~TlsCerts() { remove_tree(dir_); }

// Certificate and key switch together, since the server needs a matching pair.
std::vector<std::string> tls_server_args(const TlsCerts& certs, int tls_port, bool auth_clients, bool dns_only_cert) {
  return {"--tls-port",         std::to_string(tls_port),
          "--tls-cert-file",    dns_only_cert ? certs.server_dns_only_cert() : certs.server_cert(),
          "--tls-key-file",     dns_only_cert ? certs.server_dns_only_key() : certs.server_key(),
          "--tls-ca-cert-file", certs.ca_cert(),
          "--tls-auth-clients", auth_clients ? "yes" : "no"};
}

std::string read_file(const std::string& path) {
  // Binary mode keeps DER bytes unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << contents;
}

std::vector<std::string> acl_file_args(const std::string& dir, const std::vector<std::string>& user_lines) {
  std::string text;
  for (const auto& l : user_lines) text += l + "\n";
  std::string path = dir + "/users.acl";
  // Replaces any users.acl already in `dir`, so two sets of users need two directories.
  write_file(path, text);
  return {"--aclfile", path};
}

}  // namespace test_support
