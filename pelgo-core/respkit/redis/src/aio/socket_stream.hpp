// Byte streams over connected sockets: TCP, Unix-domain and TLS over TCP.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "aio/stream.hpp"

namespace redis::aio {

using TcpSocket = asio::ip::tcp::socket;
using UnixSocket = asio::local::stream_protocol::socket;
using TlsSocket = asio::ssl::stream<TcpSocket>;

StreamPtr make_tcp_stream(TcpSocket socket);
StreamPtr make_unix_stream(UnixSocket socket);
// The context stays alive as long as the stream; the handshake must already be done.
StreamPtr make_tls_stream(std::unique_ptr<TlsSocket> socket, std::shared_ptr<asio::ssl::context> context);

}  // namespace redis::aio
