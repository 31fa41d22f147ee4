/*
 * Renders server addresses as text, derives connection settings from the client configuration and
 * decodes URL query strings. The three jobs share no state. Query parsing splits the raw text
 * first and only then decodes each key and value, so an escaped '&' or '=' stays data and
 * separates nothing.
 */
#include "connection_info.hpp"

#include <fmt/format.h>

#include "client_config.hpp"

namespace redis {

void fmt_server_address(std::string& out, const ServerAddress& addr) {
  if (const auto* t = std::get_if<TcpAddress>(&addr)) {
    fmt::format_to(std::back_inserter(out), "{}:{}", t->host, t->port);
  } else if (const auto* t = std::get_if<TcpTlsAddress>(&addr)) {
    fmt::format_to(std::back_inserter(out), "{}:{}", t->host, t->port);
  } else {
    out += utf8_lossy(std::get<UnixAddress>(addr).path);
  }
}

std::string fmt_server_address(const ServerAddress& addr) {
  std::string out;
  fmt_server_address(out, addr);
  return out;
}

// Every member is a value type (strings, vectors, maps), so a copy shares nothing.
ServerConnectionInfo clone_connection_info(const ServerConnectionInfo& info) { return info; }

ConnectionSettings connection_settings_from_config(const ClientConfig& config) {
  ConnectionSettings s;
  if (config.authentication) {
    s.username = config.authentication->username;
    s.password = config.authentication->password;
  }
  s.client_name = config.client_name;
  s.db = static_cast<int64_t>(config.database_id);
  s.subscriptions = config.pubsub_subscriptions;
  s.protocol = config.protocol.value_or(RespProtocol::RESP3);
  return s;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view in) {
  std::string bytes;
  bytes.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    // An escape needs two hex digits: "%41" becomes 'A', while the '%' of "%4" or "%zz" is kept as
    // it stands.
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() && hex_digit(in[i + 1]) >= 0 && hex_digit(in[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_digit(in[i + 1]) * 16 + hex_digit(in[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Runs on the joined bytes, since one character may span several escapes, as in "%C3%A9".
  return utf8_lossy(bytes);
}

}  // namespace

std::unordered_map<std::string, std::string> parse_url_query(std::string_view query) {
  std::unordered_map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(pos, amp - pos);
    // After the last piece this is size + 1, which ends the loop, even for an empty query.
    pos = amp + 1;
    if (piece.empty()) continue;
    // Only the first '=' splits: "a=b=c" gives "a" and "b=c", and a bare "a" gets an empty value.
    size_t eq = piece.find('=');
    std::string key = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace redis
