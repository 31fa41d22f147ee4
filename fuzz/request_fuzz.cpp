// Feeds arbitrary bytes as one command request. The reader of the usual form may take only what
// the general decoding takes, and must read the same fields from it; neither may crash or touch
// memory past the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_request.hpp"
#include "command_request.pb.h"
#include "rotating_buffer.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of its own, so that a read past the message is a read past the allocation.
  const std::string wire(reinterpret_cast<const char*>(data), size);
  pelgo::command_request::CommandRequest general;
  const bool decoded = pelgo::decode_message(wire, general).has_value();
  const auto plain = pelgo::read_plain_command_request(wire);
  if (!plain) return 0;
  check(decoded);
  check(general.has_single_command());
  check(plain->callback_index == general.callback_index());
  check(plain->span_address == (general.has_span_address() ? std::optional(general.span_address()) : std::nullopt));
  const auto& single = general.single_command();
  check(plain->request_type == single.request_type());
  check(!general.has_route());
  if (single.has_argument_list_address()) {
    check(plain->argument_list_address == single.argument_list_address());
    return 0;
  }
  check(!plain->argument_list_address);
  std::vector<std::string> args;
  size_t total = 0;
  pelgo::for_each_plain_argument(plain->arguments, [&](std::string_view a) {
    args.emplace_back(a);
    total += a.size();
  });
  const auto& expected = single.argument_list().arguments();
  check(args == std::vector<std::string>(expected.begin(), expected.end()));
  check(plain->argument_count == args.size());
  check(plain->argument_bytes == total);
  return 0;
}
