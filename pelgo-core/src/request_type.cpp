#include "request_type.hpp"

#include <algorithm>
#include <array>

#include "address_registry.hpp"

namespace pelgo {

namespace {

constexpr bool table_is_sorted() {
  for (size_t i = 1; i < REQUEST_TYPE_COUNT; ++i)
    if (static_cast<int32_t>(REQUEST_TYPES[i - 1].type) >= static_cast<int32_t>(REQUEST_TYPES[i].type)) return false;
  return true;
}
static_assert(table_is_sorted(), "request_types.inc must list each number once, in ascending order");
static_assert(REQUEST_TYPE_COUNT == 388);

const RequestTypeInfo* find(int32_t raw) {
  auto it = std::lower_bound(std::begin(REQUEST_TYPES), std::end(REQUEST_TYPES), raw,
                             [](const RequestTypeInfo& e, int32_t v) { return static_cast<int32_t>(e.type) < v; });
  if (it == std::end(REQUEST_TYPES) || static_cast<int32_t>(it->type) != raw) return nullptr;
  return it;
}

constexpr std::string_view NO_ARGUMENTS = "Failed to get request arguments, no arguments are set";
constexpr std::string_view UNKNOWN_ADDRESS = "Received an unknown or already used argument list address";

HandlerError invalid_type(int32_t raw) {
  return HandlerError::internal("Received invalid request type: " + fmt_request_type(raw));
}

// An argument list that came by address belongs to this request even when it is not read.
void release_unread(const command_request::SingleCommand& request) {
  if (request.has_argument_list_address()) take_string_list(request.argument_list_address());
}

}  // namespace

std::optional<RequestType> request_type_from_i32(int32_t raw) {
  const auto* e = find(raw);
  if (!e) return std::nullopt;
  return e->type;
}

std::string fmt_request_type(int32_t raw) {
  if (const auto* e = find(raw)) return std::string(e->name);
  return std::to_string(raw);
}

redis::Cmd two_word_command(std::string_view first, std::string_view second) {
  auto cmd = redis::new_command(first);
  redis::cmd_push_arg(cmd, second);
  return cmd;
}

std::optional<redis::Cmd> command_for_request_type(RequestType type) {
  if (type == RequestType::CustomCommand) return redis::Cmd{};
  const auto* e = find(static_cast<int32_t>(type));
  if (!e || e->word1.empty()) return std::nullopt;
  if (e->word2.empty()) return redis::new_command(e->word1);
  return two_word_command(e->word1, e->word2);
}

std::expected<redis::Cmd, HandlerError> command_from_request(const command_request::SingleCommand& request) {
  int32_t raw = request.request_type();
  auto type = request_type_from_i32(raw).value_or(RequestType::InvalidRequest);
  auto cmd = command_for_request_type(type);
  if (!cmd) {
    release_unread(request);
    return std::unexpected(invalid_type(raw));
  }
  switch (request.args_case()) {
    case command_request::SingleCommand::kArgumentList:
      for (const auto& arg : request.argument_list().arguments()) redis::cmd_push_arg(*cmd, arg);
      break;
    case command_request::SingleCommand::kArgumentListAddress: {
      auto list = take_string_list(request.argument_list_address());
      if (!list) return std::unexpected(HandlerError::user(std::string(UNKNOWN_ADDRESS)));
      for (const auto& arg : *list) redis::cmd_push_arg(*cmd, arg);
      break;
    }
    default:
      return std::unexpected(HandlerError::internal(std::string(NO_ARGUMENTS)));
  }
  if (cmd->args.empty())
    return std::unexpected(HandlerError::user("Received command without a command name or arguments"));
  return std::move(*cmd);
}

}  // namespace pelgo
