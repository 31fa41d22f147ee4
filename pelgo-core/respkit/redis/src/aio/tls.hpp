// TLS client configuration and connect, on asio::ssl over OpenSSL.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "aio/stream.hpp"
#include "connection_info.hpp"
#include "types.hpp"

namespace redis::aio {

// A DNS name (sent as SNI, checked against the certificate) or an IP address (checked only).
using TlsServerName = std::variant<std::string, asio::ip::address>;

RespResult<TlsServerName> tls_server_name(std::string_view host);

// A fresh context for one connect attempt; insecure mode accepts any server certificate.
RespResult<std::shared_ptr<asio::ssl::context>> build_tls_client_config(bool insecure,
                                                                        const std::optional<TlsParams>& params);

// TCP connect to `endpoint` and the client handshake for `host`.
asio::awaitable<RespResult<StreamPtr>> tls_connect(std::string host, asio::ip::tcp::endpoint endpoint, bool insecure,
                                                   std::optional<TlsParams> params);

}  // namespace redis::aio
