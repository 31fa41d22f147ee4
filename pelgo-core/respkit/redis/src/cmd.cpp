#include "cmd.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "types.hpp"

namespace redis {

namespace {

size_t decimal_digits(uint64_t v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

char* put_decimal(char* p, uint64_t v, size_t n) {
  char* end = p + n;
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return p + n;
}

// A `*` or `$` line with its number.
[[gnu::always_inline]] inline char* put_header(char* p, char kind, uint64_t v) {
  if (v < 10) {  // most counts and lengths
    p[0] = kind;
    p[1] = static_cast<char>('0' + v);
    p[2] = '\r';
    p[3] = '\n';
    return p + 4;
  }
  if (v < 1000) {  // keys and values of a few hundred bytes: no digit counting
    p[0] = kind;
    char* q = p + 1;
    if (v >= 100) *q++ = static_cast<char>('0' + v / 100);
    q[0] = static_cast<char>('0' + v / 10 % 10);
    q[1] = static_cast<char>('0' + v % 10);
    q[2] = '\r';
    q[3] = '\n';
    return q + 4;
  }
  *p++ = kind;
  p = put_decimal(p, v, decimal_digits(v));
  *p++ = '\r';
  *p++ = '\n';
  return p;
}

size_t command_len(const Cmd& cmd, size_t cursor_digits) {
  size_t len = 1 + decimal_digits(cmd.args.size()) + 2;
  size_t start = 0;
  for (const CmdArg& a : cmd.args) {
    size_t n = cursor_digits;
    if (a.kind == CmdArg::Kind::Plain) {
      n = a.end - start;
      start = a.end;
    }
    len += 1 + decimal_digits(n) + 2 + n + 2;
  }
  return len;
}

// Which arguments carry a password and must not show in debug text.
std::vector<bool> secret_args(const Cmd& cmd) {
  const size_t n = cmd.args.size();
  std::vector<bool> secret(n, false);
  auto is = [&](size_t i, std::string_view word) {
    if (i >= n) return false;
    auto a = cmd_raw_arg(cmd, i);
    return a && ascii_iequal(*a, word);
  };
  if (is(0, "AUTH")) {
    // AUTH password, or AUTH user password.
    if (n == 2) {
      secret[1] = true;
    } else {
      for (size_t i = 2; i < n; ++i) secret[i] = true;
    }
  } else if (is(0, "HELLO")) {
    for (size_t i = 1; i < n;) {
      if (is(i, "AUTH")) {
        if (i + 2 < n) secret[i + 2] = true;
        i += 3;
      } else if (is(i, "SETNAME")) {
        i += 2;
      } else {
        ++i;
      }
    }
  } else if (is(0, "CONFIG") && is(1, "SET")) {
    for (size_t i = 2; i + 1 < n; i += 2) {
      if (is(i, "requirepass") || is(i, "masterauth")) secret[i + 1] = true;
    }
  }
  return secret;
}

}  // namespace

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Cmd new_command(std::string_view word) {
  Cmd c;
  cmd_push_arg(c, word);
  return c;
}

void cmd_push_arg(Cmd& cmd, std::string_view arg) {
  const size_t old = cmd.data.size();
  if (cmd.data.capacity() - old >= arg.size()) {
    // Room reserved ahead (a request's command is sized before it is filled).
    cmd.data.resize_and_overwrite(old + arg.size(), [&](char* p, size_t) {
      copy_arg_bytes(p + old, arg.data(), arg.size());
      return old + arg.size();
    });
  } else {
    cmd.data.append(arg);
  }
  cmd.args.push_back(CmdArg{CmdArg::Kind::Plain, cmd.data.size()});
}

void cmd_push_cursor(Cmd& cmd) { cmd.args.push_back(CmdArg{CmdArg::Kind::Cursor, cmd.data.size()}); }

bool cmd_has_arg_ignore_case(const Cmd& cmd, std::string_view word) {
  size_t start = 0;
  for (const CmdArg& a : cmd.args) {
    if (a.kind != CmdArg::Kind::Plain) continue;
    std::string_view arg = std::string_view(cmd.data).substr(start, a.end - start);
    start = a.end;
    if (ascii_iequal(arg, word)) return true;
  }
  return false;
}

void fmt_cmd(std::string& out, const Cmd& cmd) {
  const std::vector<bool> secret = secret_args(cmd);
  out.append("Cmd { args: [");
  for (size_t i = 0; i < cmd.args.size(); ++i) {
    if (i > 0) out.append(", ");
    auto a = cmd_raw_arg(cmd, i);
    if (!a) {
      out.append("\"<scan_cursor>\"");
    } else if (secret[i]) {
      out.append("\"<redacted>\"");
    } else if (is_valid_utf8(*a)) {
      quote_text(out, *a);
    } else {
      out.append("\"\"");
    }
  }
  out.append("] }");
}

std::string fmt_cmd(const Cmd& cmd) {
  std::string s;
  fmt_cmd(s, cmd);
  return s;
}

Cmd clone_cmd(const Cmd& cmd) { return cmd; }

size_t encoded_command_len(const Cmd& cmd, uint64_t cursor) { return command_len(cmd, decimal_digits(cursor)); }

namespace {

// The longest count or length line: its kind, 20 digits, CR LF.
constexpr size_t MAX_HEADER = 23;
// The longest argument frame apart from its bytes: a length line and CR LF, or a cursor's
// length line of two digits at most, 20 digits and CR LF.
constexpr size_t MAX_ARG_FRAME = 27;

// The length to make room for when the buffer's room is short of the loose bound: the exact
// length if it fits, so that a buffer sized exactly for it (a pipeline's) does not grow; else a
// tighter bound, so that a buffer that grows anyway, taken from the pool again, has the room.
[[gnu::noinline]] size_t fitted_len(const Cmd& cmd, size_t cursor_digits, size_t room) {
  const size_t len = command_len(cmd, cursor_digits);
  if (room >= len) return len;
  // No argument's length has more digits than all their bytes together, or than the cursor's.
  const size_t per_arg = 5 + decimal_digits(std::max(cmd.data.size(), cursor_digits)) + cursor_digits;
  return 3 + decimal_digits(cmd.args.size()) + cmd.args.size() * per_arg + cmd.data.size();
}

}  // namespace

// This runs for every request. When the buffer has room for a loose bound of the encoding (a
// connection's write buffer and a pooled request buffer mostly have), the bytes are written in
// one pass without counting digits first. The lambda ignores the size it is handed: when the
// string grows, g++ 12's library passes the grown capacity instead.
void encode_command(std::string& out, const Cmd& cmd, uint64_t cursor) {
  const size_t cursor_digits = decimal_digits(cursor);
  const size_t old = out.size();
  const size_t room = out.capacity() - old;
  size_t len = MAX_HEADER + cmd.args.size() * MAX_ARG_FRAME + cmd.data.size();
  if (room < len) len = fitted_len(cmd, cursor_digits, room);
  out.resize_and_overwrite(old + len, [&](char* buf, size_t) {
    char* p = put_header(buf + old, '*', cmd.args.size());
    const char* data = cmd.data.data();
    size_t from = 0;
    for (const CmdArg& a : cmd.args) {
      if (a.kind == CmdArg::Kind::Plain) {
        const size_t n = a.end - from;
        p = put_header(p, '$', n);
        p = copy_arg_bytes(p, data + from, n);
        from = a.end;
      } else {
        p = put_header(p, '$', cursor_digits);
        p = put_decimal(p, cursor, cursor_digits);
      }
      *p++ = '\r';
      *p++ = '\n';
    }
    return static_cast<size_t>(p - buf);
  });
}

}  // namespace redis
