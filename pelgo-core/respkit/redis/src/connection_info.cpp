#include "connection_info.hpp"

#include <fmt/format.h>

#include "client_config.hpp"

namespace redis {

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      i++;
      continue;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      i++;
      continue;
    }
    // Replace the longest valid prefix of a broken sequence by one U+FFFD, then go on at the
    // byte that broke it.
    size_t j = 1;
    bool ok = true;
    for (; j <= need; j++) {
      if (i + j >= n) {
        ok = false;
        break;
      }
      auto b = static_cast<unsigned char>(s[i + j]);
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, need + 1));
      i += need + 1;
    } else {
      out += kReplacement;
      i += j;
    }
  }
  return out;
}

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
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() && hex_digit(in[i + 1]) >= 0 && hex_digit(in[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_digit(in[i + 1]) * 16 + hex_digit(in[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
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
    pos = amp + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string key = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace redis
