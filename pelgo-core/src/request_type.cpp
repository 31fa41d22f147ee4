#include "request_type.hpp"

#include <array>
#include <vector>

#include "address_registry.hpp"
#include "cluster_routing.hpp"

namespace pelgo {

namespace {

constexpr bool table_is_sorted() {
  for (size_t i = 1; i < REQUEST_TYPE_COUNT; ++i)
    if (static_cast<int32_t>(REQUEST_TYPES[i - 1].type) >= static_cast<int32_t>(REQUEST_TYPES[i].type)) return false;
  return true;
}
static_assert(table_is_sorted(), "request_types.inc must list each number once, in ascending order");
static_assert(REQUEST_TYPE_COUNT == 388);

constexpr int32_t LOWEST_TYPE_NUMBER = static_cast<int32_t>(REQUEST_TYPES[0].type);
constexpr int32_t HIGHEST_TYPE_NUMBER = static_cast<int32_t>(REQUEST_TYPES[REQUEST_TYPE_COUNT - 1].type);
static_assert(LOWEST_TYPE_NUMBER >= 0 && HIGHEST_TYPE_NUMBER < 65536);

// Where each wire number's type sits in REQUEST_TYPES (REQUEST_TYPE_COUNT: no type): every
// request looks its type up, and a search over the table costs it a dozen cache lines.
constexpr auto TYPE_INDEX = [] {
  std::array<uint16_t, HIGHEST_TYPE_NUMBER + 1> index{};
  index.fill(static_cast<uint16_t>(REQUEST_TYPE_COUNT));
  for (size_t i = 0; i < REQUEST_TYPE_COUNT; ++i)
    index[static_cast<size_t>(REQUEST_TYPES[i].type)] = static_cast<uint16_t>(i);
  return index;
}();

const RequestTypeInfo* find(int32_t raw) {
  if (raw < 0 || raw > HIGHEST_TYPE_NUMBER) return nullptr;
  const uint16_t i = TYPE_INDEX[static_cast<size_t>(raw)];
  return i < REQUEST_TYPE_COUNT ? &REQUEST_TYPES[i] : nullptr;
}

constexpr std::string_view NO_ARGUMENTS = "Failed to get request arguments, no arguments are set";
constexpr std::string_view UNKNOWN_ADDRESS = "Received an unknown or already used argument list address";

HandlerError invalid_type(int32_t raw) {
  return HandlerError::internal("Received invalid request type: " + fmt_request_type(raw));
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

namespace {

// The number of words the type's command starts with (none of a custom command's own); none
// for a type without a command.
std::optional<size_t> word_count(const RequestTypeInfo& e) {
  if (e.type == RequestType::CustomCommand) return 0;
  if (e.word1.empty()) return std::nullopt;
  return e.word2.empty() ? 1 : 2;
}

// Empties `cmd` for a new command, keeping its buffers.
void clear_command(redis::Cmd& cmd) {
  cmd.data.clear();
  cmd.args.clear();
  cmd.cursor.reset();
  cmd.span.reset();
}

// Fills `cmd` (emptied first, its buffers kept) with the words of the type `raw`, with room for
// `more` arguments of `bytes` bytes in all; false for a type without a command.
bool fill_command_words(redis::Cmd& cmd, int32_t raw, size_t more, size_t bytes) {
  const auto* e = find(raw);
  if (!e) return false;
  const auto words = word_count(*e);
  if (!words) return false;
  clear_command(cmd);
  cmd.data.reserve(bytes + e->word1.size() + e->word2.size());
  cmd.args.reserve(more + *words);
  if (*words > 0) redis::cmd_push_arg(cmd, e->word1);
  if (*words > 1) redis::cmd_push_arg(cmd, e->word2);
  return true;
}

std::optional<redis::Cmd> command_words(int32_t raw, size_t more, size_t bytes) {
  redis::Cmd cmd;
  if (!fill_command_words(cmd, raw, more, bytes)) return std::nullopt;
  return cmd;
}

HandlerError empty_command() { return HandlerError::user("Received command without a command name or arguments"); }

std::expected<redis::Cmd, HandlerError> finished(redis::Cmd cmd) {
  if (cmd.args.empty()) return std::unexpected(empty_command());
  return cmd;
}

// Arguments sent by address: the list leaves the registry here, used or not.
std::expected<redis::Cmd, HandlerError> command_from_list(int32_t raw, uint64_t address) {
  auto list = take_string_list(address);
  auto cmd = command_words(raw, list ? list->size() : 0, 0);
  if (!cmd) return std::unexpected(invalid_type(raw));
  if (!list) return std::unexpected(HandlerError::user(std::string(UNKNOWN_ADDRESS)));
  for (const auto& arg : *list) redis::cmd_push_arg(*cmd, arg);
  return finished(std::move(*cmd));
}

}  // namespace

std::optional<redis::Cmd> command_for_request_type(RequestType type) {
  return command_words(static_cast<int32_t>(type), 0, 0);
}

namespace {

// The routing-name decisions of each type, by its place in REQUEST_TYPES.
const std::vector<std::optional<client::NameTraits>>& traits_table() {
  static const std::vector<std::optional<client::NameTraits>> table = [] {
    std::vector<std::optional<client::NameTraits>> t(REQUEST_TYPE_COUNT);
    for (size_t i = 0; i < REQUEST_TYPE_COUNT; ++i) {
      auto words = command_words(static_cast<int32_t>(REQUEST_TYPES[i].type), 1, 0);
      if (!words || words->args.empty()) continue;
      auto name = redis::routing_command_name(*words);
      // A name that changes with one more argument is a container's, chosen by its subcommand.
      redis::Cmd longer = *words;
      redis::cmd_push_arg(longer, "x");
      if (redis::routing_command_name(longer) != name) continue;
      t[i] = client::name_traits(std::move(name));
    }
    return t;
  }();
  return table;
}

const client::NameTraits* traits_of(const RequestTypeInfo& e) {
  const auto& traits = traits_table()[static_cast<size_t>(&e - REQUEST_TYPES)];
  return traits ? &*traits : nullptr;
}

}  // namespace

const client::NameTraits* request_type_traits(int32_t raw) {
  const auto* e = find(raw);
  return e ? traits_of(*e) : nullptr;
}

std::expected<redis::Cmd, HandlerError> command_from_request(const command_request::SingleCommand& request) {
  const int32_t raw = request.request_type();
  switch (request.args_case()) {
    case command_request::SingleCommand::kArgumentList: {
      const auto& args = request.argument_list().arguments();
      size_t bytes = 0;
      for (const auto& arg : args) bytes += arg.size();
      auto cmd = command_words(raw, static_cast<size_t>(args.size()), bytes);
      if (!cmd) return std::unexpected(invalid_type(raw));
      for (const auto& arg : args) redis::cmd_push_arg(*cmd, arg);
      return finished(std::move(*cmd));
    }
    case command_request::SingleCommand::kArgumentListAddress:
      return command_from_list(raw, request.argument_list_address());
    default:
      if (!command_words(raw, 0, 0)) return std::unexpected(invalid_type(raw));
      return std::unexpected(HandlerError::internal(std::string(NO_ARGUMENTS)));
  }
}

std::expected<const client::NameTraits*, HandlerError> fill_command_from_plain_request(
    const PlainCommandRequest& request, redis::Cmd& into) {
  const int32_t raw = request.request_type;
  if (request.argument_list_address) {
    auto cmd = command_from_list(raw, *request.argument_list_address);
    if (!cmd) return std::unexpected(std::move(cmd.error()));
    into = std::move(*cmd);
    return request_type_traits(raw);
  }
  const auto* e = find(raw);
  const auto counted_words = e ? word_count(*e) : std::nullopt;
  if (!counted_words) return std::unexpected(invalid_type(raw));
  const size_t words = *counted_words;
  clear_command(into);
  // The request was read with its arguments counted: one pass copies them behind the words.
  const size_t bytes = e->word1.size() + e->word2.size() + request.argument_bytes;
  const bool counted = redis::cmd_append_args(into, words + request.argument_count, bytes, [&](auto&& push) {
    if (words > 0) push(e->word1);
    if (words > 1) push(e->word2);
    for_each_plain_argument(request.arguments, push);
  });
  if (!counted) [[unlikely]]
    return std::unexpected(HandlerError::internal("The request's arguments do not match their count"));
  if (into.args.empty()) return std::unexpected(empty_command());
  return traits_of(*e);
}

std::expected<redis::Cmd, HandlerError> command_from_plain_request(const PlainCommandRequest& request,
                                                                   redis::Cmd reuse) {
  auto filled = fill_command_from_plain_request(request, reuse);
  if (!filled) return std::unexpected(std::move(filled.error()));
  return reuse;
}

}  // namespace pelgo
