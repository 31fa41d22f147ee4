// One command as sent to a server: every argument's bytes in one buffer plus end offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telemetry {
class TelemetrySpan;
}

namespace redis {

struct CmdArg {
  enum class Kind : uint8_t { Plain, Cursor };
  Kind kind = Kind::Plain;
  size_t end = 0;  // end offset into Cmd::data; for Cursor the offset where it stands (no bytes)
};

struct Cmd {
  std::string data;
  std::vector<CmdArg> args;
  std::optional<uint64_t> cursor;
  std::shared_ptr<telemetry::TelemetrySpan> span;
};

Cmd new_command(std::string_view word);
void cmd_push_arg(Cmd& cmd, std::string_view arg);
// Appends the cursor placeholder, which encodes as the cursor value.
void cmd_push_cursor(Cmd& cmd);
// The bytes of the entry at `index` (in range), whatever its offsets; none for the placeholder.
inline std::optional<std::string_view> cmd_raw_arg(const Cmd& cmd, size_t index) {
  const CmdArg* args = cmd.args.data();
  if (args[index].kind != CmdArg::Kind::Plain) return std::nullopt;
  size_t start = 0;
  for (size_t i = index; i-- > 0;) {
    if (args[i].kind == CmdArg::Kind::Plain) {
      start = args[i].end;
      break;
    }
  }
  return std::string_view(cmd.data).substr(start, args[index].end - start);
}

// The bytes of a plain argument; none for the cursor placeholder, past the end, and for an empty
// argument with only empty ones before it. Inline: every keyed request finds its key here.
inline std::optional<std::string_view> cmd_arg_at(const Cmd& cmd, size_t index) {
  if (index >= cmd.args.size() || cmd.args[index].end == 0) return std::nullopt;
  return cmd_raw_arg(cmd, index);
}
bool cmd_has_arg_ignore_case(const Cmd& cmd, std::string_view word);
// Equal in any ASCII letter case; other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b);
void fmt_cmd(std::string& out, const Cmd& cmd);
std::string fmt_cmd(const Cmd& cmd);
Cmd clone_cmd(const Cmd& cmd);

void encode_command(std::string& out, const Cmd& cmd, uint64_t cursor);
size_t encoded_command_len(const Cmd& cmd, uint64_t cursor);

}  // namespace redis
