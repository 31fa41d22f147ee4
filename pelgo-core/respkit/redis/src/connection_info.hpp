// Where a server is and what state a connection to it must have once open: plain values, so
// that code without Asio (the cluster's routing and settings) can hold them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "types.hpp"
#include "utf8_text.hpp"

namespace redis {

struct ClientConfig;

enum class PrivateKeyFormat : uint8_t { Pkcs1, Sec1, Pkcs8 };

struct PrivateKeyDer {
  PrivateKeyFormat format = PrivateKeyFormat::Pkcs8;
  std::string der;
};

// A trusted root: DER of its subject name, subject public key info and optional name constraints.
struct TrustAnchor {
  std::string subject;
  std::string subject_public_key_info;
  std::optional<std::string> name_constraints;
};

struct ClientTlsParams {
  std::vector<std::string> client_cert_chain;  // DER, the client's own certificate first
  PrivateKeyDer client_key;
};

struct TlsParams {
  std::optional<ClientTlsParams> client_tls;
  std::optional<std::vector<TrustAnchor>> root_cert_store;
};

struct TcpAddress {
  std::string host;
  uint16_t port = 0;
};

struct TcpTlsAddress {
  std::string host;
  uint16_t port = 0;
  bool insecure = false;
  std::optional<TlsParams> tls_params;
};

struct UnixAddress {
  std::string path;  // bytes; need not be UTF-8
};

using ServerAddress = std::variant<TcpAddress, TcpTlsAddress, UnixAddress>;

using SubscriptionMap = std::unordered_map<SubscriptionKind, std::unordered_set<std::string>>;

struct ConnectionSettings {
  int64_t db = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> client_name;
  RespProtocol protocol = RespProtocol::RESP3;
  std::optional<SubscriptionMap> subscriptions;
};

struct ServerConnectionInfo {
  ServerAddress address;
  ConnectionSettings settings;
};

// "host:port" (no brackets for IPv6) or the socket path with invalid UTF-8 replaced.
void fmt_server_address(std::string& out, const ServerAddress& addr);
std::string fmt_server_address(const ServerAddress& addr);

ServerConnectionInfo clone_connection_info(const ServerConnectionInfo& info);

// Credentials, client name, database, subscriptions and protocol (RESP3 when none is given).
ConnectionSettings connection_settings_from_config(const ClientConfig& config);

// application/x-www-form-urlencoded decoding of a URL's query; the last of repeated keys wins.
std::unordered_map<std::string, std::string> parse_url_query(std::string_view query);

// Bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
using logger_core::utf8_lossy;

}  // namespace redis
