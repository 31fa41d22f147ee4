// One command as sent to a server: every argument's bytes in one buffer plus end offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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

namespace cmd_detail {
// Copies n bytes, sizeof(W) <= n <= 2 * sizeof(W), as two words that may overlap.
template <class W>
inline void put_two_words(char* to, const char* from, size_t n) {
  W a, b;
  std::memcpy(&a, from, sizeof a);
  std::memcpy(&b, from + n - sizeof b, sizeof b);
  std::memcpy(to, &a, sizeof a);
  std::memcpy(to + n - sizeof b, &b, sizeof b);
}
}  // namespace cmd_detail

// Copies an argument's bytes; short ones (most keys and words) without a call into the C library.
inline char* copy_arg_bytes(char* to, const char* from, size_t n) {
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    cmd_detail::put_two_words<uint64_t>(to, from, n);
  } else if (n >= 4) {
    cmd_detail::put_two_words<uint32_t>(to, from, n);
  } else if (n > 0) {  // first, middle and last byte: three stores for any of 1 to 3
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
  return to + n;
}

// Appends `count` arguments of `bytes` bytes in all, which `each(push)` hands to `push` one by
// one, in order: both buffers are sized once for all of them. False when `each` hands over more
// bytes than announced: the arguments that fitted are kept, the rest dropped, nothing written
// past the buffer.
template <class Each>
bool cmd_append_args(Cmd& cmd, size_t count, size_t bytes, Each&& each) {
  cmd.args.reserve(cmd.args.size() + count);
  const size_t old = cmd.data.size();
  bool fits = true;
  // The lambda ignores the size it is handed: g++ 12's library passes the grown capacity.
  cmd.data.resize_and_overwrite(old + bytes, [&](char* buf, size_t) {
    char* p = buf + old;
    char* const end = p + bytes;
    each([&](std::string_view arg) {
      if (!fits || arg.size() > static_cast<size_t>(end - p)) [[unlikely]] {
        fits = false;
        return;
      }
      p = copy_arg_bytes(p, arg.data(), arg.size());
      cmd.args.push_back(CmdArg{CmdArg::Kind::Plain, static_cast<size_t>(p - buf)});
    });
    return static_cast<size_t>(p - buf);
  });
  return fits;
}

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
