// The request types of the socket protocol and the command each one stands for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client/name_traits.hpp"
#include "cmd.hpp"
#include "command_request.hpp"
#include "command_request.pb.h"
#include "handler_error.hpp"

namespace pelgo {

enum class RequestType : int32_t {
#define PELGO_REQUEST_TYPE(name, number, w1, w2) name = number,
#include "request_types.inc"
#undef PELGO_REQUEST_TYPE
};

struct RequestTypeInfo {
  RequestType type;
  std::string_view name;
  std::string_view word1;  // empty: no command
  std::string_view word2;  // empty: one word
};

inline constexpr RequestTypeInfo REQUEST_TYPES[] = {
#define PELGO_REQUEST_TYPE(name, number, w1, w2) {RequestType::name, #name, w1, w2},
#include "request_types.inc"
#undef PELGO_REQUEST_TYPE
};
inline constexpr size_t REQUEST_TYPE_COUNT = std::size(REQUEST_TYPES);

// The type with this wire number; none for a number not in the table.
std::optional<RequestType> request_type_from_i32(int32_t raw);
// The type's name, or the number in signed decimal when it names no type.
std::string fmt_request_type(int32_t raw);
// The command words of the type; InvalidRequest and the types without a command give none,
// CustomCommand an empty command.
std::optional<redis::Cmd> command_for_request_type(RequestType type);

// The routing-name decisions for the commands of the type `raw`, worked out once per type; none
// where the arguments choose the routing name (CustomCommand, a container command without its
// subcommand word) or the type has no command.
const client::NameTraits* request_type_traits(int32_t raw);

// The finished command of one SingleCommand: its type's words followed by its arguments.
// An argument list sent by address is taken out of the address registry (and freed) whether
// the request succeeds or not; an unknown or already used address is refused unread.
std::expected<redis::Cmd, HandlerError> command_from_request(const command_request::SingleCommand& request);
// `reuse` lends its buffers to the command (a command done with, kept to save allocations).
std::expected<redis::Cmd, HandlerError> command_from_plain_request(const PlainCommandRequest& request,
                                                                   redis::Cmd reuse = {});
// The same, built in `into` (emptied first, its buffers kept), with request_type_traits of its
// type; `into` is not to be sent after a failure.
std::expected<const client::NameTraits*, HandlerError> fill_command_from_plain_request(
    const PlainCommandRequest& request, redis::Cmd& into);

}  // namespace pelgo
