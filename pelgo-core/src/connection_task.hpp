// One accepted socket connection from its first byte to its end: the connection request, the
// client, then the reader, the writer watch and the push loop until one of them ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "command_request.hpp"
#include "command_request.pb.h"
#include "response_writer.hpp"
#include "rotating_buffer.hpp"

namespace pelgo {

namespace asio = boost::asio;

inline constexpr uint32_t CLOSING_CALLBACK_INDEX = 4294967295u;

struct SocketReader {
  explicit SocketReader(std::shared_ptr<ResponseWriter::Socket> s) : socket(std::move(s)) {}
  std::shared_ptr<ResponseWriter::Socket> socket;
  RotatingBuffer buffer;
};

// A length prefix that can never become valid, however many bytes follow: ten bytes that all
// continue, or a complete varint outside 32 bits. Such a stream would otherwise stall.
bool length_prefix_never_valid(std::string_view bytes);

template <class M>
using ReadOutcome = std::variant<std::vector<M>, ClosingReason>;

// The next non-empty batch of messages: those already buffered first, else after reading.
// `first_only` takes a single message and leaves what follows it buffered.
template <class M>
asio::awaitable<ReadOutcome<M>> next_messages(SocketReader& reader, bool first_only = false);

// A command request as the reader hands it on: in its usual form read straight from the bytes
// (viewing them), or decoded by protobuf.
using IncomingRequest = std::variant<PlainCommandRequest, command_request::CommandRequest>;

// The next non-empty batch of command requests. Their bytes stay buffered until the caller
// consumes the count returned, once it has handed the batch on.
asio::awaitable<std::variant<size_t, ClosingReason>> next_requests(SocketReader& reader,
                                                                   std::vector<IncomingRequest>& batch);

asio::awaitable<void> handle_listener_connection(asio::local::stream_protocol::socket socket);

}  // namespace pelgo
