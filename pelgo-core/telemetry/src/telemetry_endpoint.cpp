/*
 * Decides from an endpoint text where telemetry goes, and from names or environment variables
 * which OTLP protocol is used. parse_endpoint first has absolute_url_scheme check the text as a
 * web URL, passing the authority down through the host and port checks, and then picks a target by
 * scheme. File endpoints go further: the path may be completed with a default file name, and its
 * parent directory must exist at that moment. The host, port and authority checks return no value
 * on success and a constant error text on failure.
 */
#include "telemetry_endpoint.hpp"

#include <sys/stat.h>

#include <boost/url/grammar/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/ipv6_address_rule.hpp>
#include <cerrno>
#include <cstdint>

#include "file_append.hpp"
#include "sdk/common.hpp"

namespace telemetry {

namespace {

constexpr std::string_view RELATIVE_WITHOUT_BASE = "relative URL without a base";
constexpr std::string_view EMPTY_HOST = "empty host";
constexpr std::string_view INVALID_PORT = "invalid port number";
constexpr std::string_view INVALID_IPV4 = "invalid IPv4 address";
constexpr std::string_view INVALID_IPV6 = "invalid IPv6 address";
constexpr std::string_view INVALID_DOMAIN_CHAR = "invalid domain character";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// '%' is refused because special hosts are percent-decoded before this test, so one that is left
// is malformed or was itself encoded.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F; }

// One part of a web IPv4 address: decimal, 0x-hexadecimal or 0-octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  // An empty part, as in "1..2", is no number, while "0x" alone counts as 0. "010" is read as
  // octal 8 and "08" fails on its digit.
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (is_digit(c))
      digit = c - '0';
    else if (base == 16 && lower(c) >= 'a' && lower(c) <= 'f')
      digit = lower(c) - 'a' + 10;
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * base + digit;
    // Stopping here keeps the multiplication from wrapping on long digit strings, while the limit
    // stays above the largest last part valid_ipv4 accepts.
    if (value > 0xFFFFFFFFull * 256) return std::nullopt;
  }
  return value;
}

bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  auto last = host.substr(host.rfind('.') == std::string_view::npos ? 0 : host.rfind('.') + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x';
}

bool valid_ipv4(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::vector<uint64_t> numbers;
  while (true) {
    auto dot = host.find('.');
    auto n = ipv4_number(host.substr(0, dot));
    if (!n) return false;
    numbers.push_back(*n);
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  // Checked before the shift below, whose amount would otherwise reach zero or wrap.
  if (numbers.size() > 4) return false;
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return false;
  return numbers.back() < (1ull << (8 * (5 - numbers.size())));
}

// A host of a special scheme; `allow_empty` for file URLs.
std::optional<std::string_view> check_host(std::string_view host, bool special, bool allow_empty) {
  if (host.empty()) return allow_empty ? std::nullopt : std::optional(EMPTY_HOST);
  if (host.front() == '[') {
    // A lone "[" is caught here, because its last character is not "]"; the substr below then has
    // at least two characters to work with.
    if (host.back() != ']') return INVALID_IPV6;
    if (!boost::urls::grammar::parse(host.substr(1, host.size() - 2), boost::urls::ipv6_address_rule))
      return INVALID_IPV6;
    return std::nullopt;
  }
  if (!special) {
    // An opaque host: percent signs stay as written.
    for (char c : host)
      if (forbidden_host_char(static_cast<unsigned char>(c))) return INVALID_DOMAIN_CHAR;
    return std::nullopt;
  }
  std::string decoded(host);
  // If the percent signs are malformed the text stays undecoded, and the '%' in it is refused
  // below. "%41.com" is checked as "A.com".
  if (auto pct = boost::urls::make_pct_string_view(host)) decoded = pct->decode();
  // Non-ASCII names would go through IDNA; they are taken as they are.
  for (char c : decoded)
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return INVALID_DOMAIN_CHAR;
  if (decoded.empty()) return EMPTY_HOST;
  if (ends_in_number(decoded) && !valid_ipv4(decoded)) return INVALID_IPV4;
  return std::nullopt;
}

std::optional<std::string_view> check_port(std::string_view port) {
  if (port.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : port) {
    if (!is_digit(c)) return INVALID_PORT;
    value = value * 10 + (c - '0');
    if (value > 65535) return INVALID_PORT;
  }
  return std::nullopt;
}

// Checks the authority (userinfo, host and port) that follows "//".
std::optional<std::string_view> check_authority(std::string_view authority, bool special, bool allow_empty_host) {
  // The last '@' ends the userinfo, so "u:p@q@host:80" leaves "host:80".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return INVALID_IPV6;
    host = authority.substr(0, close + 1);
    auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return INVALID_IPV6;
      port = rest.substr(1);
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // ":80" gets this error for a special scheme; a non-special one may have an empty host.
    if (host.empty() && !allow_empty_host) return EMPTY_HOST;
  }
  if (auto e = check_host(host, special, allow_empty_host)) return e;
  return check_port(port);
}

}  // namespace

std::expected<std::string, std::string> absolute_url_scheme(std::string_view input) {
  // Leading and trailing C0 controls and spaces are trimmed; tabs and newlines vanish.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);

  if (text.empty() || !is_alpha(text[0])) return std::unexpected(std::string(RELATIVE_WITHOUT_BASE));
  size_t i = 1;
  while (i < text.size() &&
         (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
    ++i;
  // "localhost:4317" gets past this with the scheme "localhost"; parse_endpoint is what turns it
  // down.
  if (i == text.size() || text[i] != ':') return std::unexpected(std::string(RELATIVE_WITHOUT_BASE));
  std::string scheme;
  for (size_t k = 0; k < i; ++k) scheme.push_back(lower(text[k]));
  std::string_view rest = std::string_view(text).substr(i + 1);

  const bool special = is_special(scheme);
  auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  std::optional<std::string_view> error;
  if (scheme == "file") {
    if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) {
      rest.remove_prefix(2);
      auto end = rest.find_first_of(special ? "/\\?#" : "/?#");
      error = check_host(rest.substr(0, end), true, true);
    }
  } else if (special) {
    // Any run of slashes may precede the authority of a special scheme.
    while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
    error = check_authority(rest.substr(0, rest.find_first_of("/\\?#")), true, false);
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    error = check_authority(rest.substr(0, rest.find_first_of("/?#")), false, true);
  }
  if (error) return std::unexpected(std::string(*error));
  return scheme;
}

namespace {

// The last component, ignoring trailing "/" and "." components; empty for none.
std::string_view final_name(std::string_view path) {
  // Peels the end off until a real name is left: "/a/b/./" becomes "/a/b/.", then "/a/b/", then
  // "b". A ".." is returned as it is.
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." && !path.empty() && name.size() < path.size()) {
      path.remove_suffix(1);
      continue;
    }
    return name == "." ? std::string_view{} : name;
  }
}

bool has_extension(std::string_view name) {
  if (name.empty() || name == "..") return false;
  // Searching from index 1 means ".hidden" has no extension, while ".a.b" and "a." have one.
  return name.find('.', 1) != std::string_view::npos;
}

std::string parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  // A bare name gives an empty parent, which stat reports as ENOENT, so parse_endpoint refuses it;
  // "/x.json" gives "/".
  if (slash == std::string_view::npos) return {};
  auto parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return "/";
  return std::string(parent);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<TelemetryEndpoint, InvalidInput> parse_endpoint(std::string_view text) {
  auto scheme = absolute_url_scheme(text);
  if (!scheme) return std::unexpected(InvalidInput{"Parse error. " + scheme.error()});
  // The endpoint is built from the caller's text, not from the trimmed copy that was checked.
  if (*scheme == "http" || *scheme == "https") return TelemetryEndpoint::http(std::string(text));
  if (*scheme == "grpc") return TelemetryEndpoint::grpc(std::string(text));
  if (*scheme != "file") return std::unexpected(InvalidInput{std::string(text)});

  if (!text.starts_with("file://")) return std::unexpected(InvalidInput{"File path must start with 'file://'"});
  std::string path(text.substr(7));
  if (is_directory(path) || !has_extension(final_name(path))) {
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path += "signals.json";
  }
  const std::string parent = parent_of(path);
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) {
    // errno has to be read before another call can change it. ENOENT, and a parent that exists but
    // is no directory, share the error at the end.
    if (errno != ENOENT) {
      return std::unexpected(
          InvalidInput{"Error checking if parent directory exists: " + file_append::os_error_text(errno)});
    }
  } else if (S_ISDIR(st.st_mode)) {
    return TelemetryEndpoint::file(std::move(path));
  }
  return std::unexpected(InvalidInput{"The directory does not exist or is not a directory: " + parent});
}

// Only "Grpc" can be read back by parse_protocol; the other two names are not among its spellings.
std::string_view protocol_name(OtlpProtocol protocol) {
  switch (protocol) {
    case OtlpProtocol::Grpc:
      return "Grpc";
    case OtlpProtocol::HttpBinary:
      return "HttpBinary";
    case OtlpProtocol::HttpJson:
      break;
  }
  return "HttpJson";
}

std::optional<OtlpProtocol> parse_protocol(std::string_view text) {
  std::string lowered;
  for (char c : text) lowered.push_back(lower(c));
  if (lowered == "grpc") return OtlpProtocol::Grpc;
  if (lowered == "http" || lowered == "http_proto" || lowered == "http/binary" || lowered == "http/protobuf")
    return OtlpProtocol::HttpBinary;
  if (lowered == "http/json") return OtlpProtocol::HttpJson;
  return std::nullopt;
}

std::optional<OtlpProtocol> protocol_from_env(Signal signal) {
  const char* specific =
      signal == Signal::Traces ? "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL" : "OTEL_EXPORTER_OTLP_METRICS_PROTOCOL";
  // Once a value is found for the signal's own variable, the general one is not consulted, even if
  // the text names no known protocol.
  if (auto value = sdk::env_text(specific)) return parse_protocol(*value);
  if (auto value = sdk::env_text("OTEL_EXPORTER_OTLP_PROTOCOL")) return parse_protocol(*value);
  return std::nullopt;
}

}  // namespace telemetry
