/*
 * Turns a URL into the address and settings of one server connection. The entry function parses
 * the text, checks the port's range and picks a reader by scheme: one for TCP with or without TLS,
 * one for Unix sockets. The TCP reader takes database and credentials from the path and user part,
 * the socket reader from the query, as its path names the socket. Both take the protocol version
 * from the query.
 */
#include "async_client_url.hpp"

#include <charconv>
#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace pelgo::addon {

namespace urls = boost::urls;
using redis::fail;
using redis::RespError;
using redis::RespErrorKind;

namespace {

std::unexpected<RespError> invalid(std::string_view description) {
  return fail(RespError::described(RespErrorKind::InvalidClientConfig, description));
}

// Changes ASCII letters only and so does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A signed 64-bit decimal: an optional sign, at least one digit, nothing else, no overflow.
std::optional<int64_t> parse_db(std::string_view text) {
  // from_chars accepts a minus but no plus, so the plus is removed by hand. "+7" gives 7 and "-1"
  // gives -1, while "+-1" is refused here instead of being read as -1.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The end check refuses trailing text such as "12x"; the error code covers text without digits
  // and values beyond 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Only the exact value "true" selects RESP3. "resp3=1" or "resp3=TRUE" stays with RESP2.
redis::RespProtocol protocol_of(const std::unordered_map<std::string, std::string>& query) {
  auto it = query.find("resp3");
  return it != query.end() && it->second == "true" ? redis::RespProtocol::RESP3 : redis::RespProtocol::RESP2;
}

redis::RespResult<redis::ServerConnectionInfo> tcp_info(const urls::url_view& url, bool tls) {
  if (!url.has_authority() || url.encoded_host().empty()) return invalid("Missing hostname");
  // Gives an IPv6 host without its brackets: "[::1]" becomes "::1".
  std::string host = url.host_address();
  uint16_t port = 6379;
  if (url.has_port() && !url.port().empty()) port = url.port_number();

  redis::ServerAddress address;
  if (tls) {
    bool insecure = false;
    // Read only for TLS; a plain redis URL's fragment is ignored. An empty fragment, a bare
    // trailing "#", is refused as well.
    if (url.has_fragment()) {
      if (url.encoded_fragment() != "insecure") return invalid("only #insecure is supported as URL fragment");
      insecure = true;
    }
    address = redis::TcpTlsAddress{std::move(host), port, insecure, std::nullopt};
  } else {
    address = redis::TcpAddress{std::move(host), port};
  }

  const auto query = redis::parse_url_query(url.encoded_query());
  redis::ConnectionSettings settings;
  std::string_view path = url.encoded_path();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // With the outer slashes gone, "/5/" selects database 5 and "/" keeps the default. "/1/2" still
  // has a slash inside and fails as a number.
  if (!path.empty()) {
    auto db = parse_db(path);
    if (!db) return invalid("Invalid database number");
    settings.db = *db;
  }
  if (url.has_userinfo() && !url.encoded_user().empty()) {
    std::string user = url.user();
    // Tested after percent-decoding, since an escape such as "%FF" is plain ASCII in the URL but
    // decodes to an invalid byte.
    if (!redis::is_valid_utf8(user)) return invalid("Username is not valid UTF-8 string");
    settings.username = std::move(user);
  }
  // An empty password is no password, as the URL's normal form drops it.
  if (url.has_password() && !url.encoded_password().empty()) {
    std::string password = url.password();
    if (!redis::is_valid_utf8(password)) return invalid("Password is not valid UTF-8 string");
    settings.password = std::move(password);
  }
  settings.protocol = protocol_of(query);
  return redis::ServerConnectionInfo{std::move(address), std::move(settings)};
}

redis::RespResult<redis::ServerConnectionInfo> unix_info(const urls::url_view& url) {
  const auto query = redis::parse_url_query(url.encoded_query());
  if (url.has_authority()) {
    auto host = lower(url.encoded_host());
    if (!host.empty() && host != "localhost") return invalid("Missing path");
  }
  std::string path = url.path();
  if (path.empty() || path.front() != '/') return invalid("Missing path");

  redis::ConnectionSettings settings;
  if (auto it = query.find("db"); it != query.end()) {
    // The key being present is enough to require a number, so an empty value is an error, not the
    // default database.
    auto db = parse_db(it->second);
    if (!db) return invalid("Invalid database number");
    settings.db = *db;
  }
  if (auto it = query.find("user"); it != query.end()) settings.username = it->second;
  if (auto it = query.find("pass"); it != query.end()) settings.password = it->second;
  settings.protocol = protocol_of(query);
  return redis::ServerConnectionInfo{redis::UnixAddress{std::move(path)}, std::move(settings)};
}

}  // namespace

redis::RespResult<redis::ServerConnectionInfo> parse_async_client_url(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return invalid("Redis URL did not parse");
  // A view into the caller's text, which must stay alive during this call. The result owns its
  // strings and does not depend on it.
  const urls::url_view& url = *parsed;
  // A port beyond 16 bits is no URL at all.
  if (url.has_port() && !url.port().empty()) {
    // Parsed into a wider type so that 65536 can be seen and refused; the URL library's own port
    // number has only 16 bits.
    unsigned port = 0;
    std::string_view p = url.port();
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || end != p.data() + p.size() || port > 65535) return invalid("Redis URL did not parse");
  }
  const std::string scheme = lower(url.scheme());
  if (scheme == "redis") return tcp_info(url, false);
  if (scheme == "rediss") return tcp_info(url, true);
  if (scheme == "unix" || scheme == "redis+unix") return unix_info(url);
  return invalid("Redis URL did not parse");
}

}  // namespace pelgo::addon
