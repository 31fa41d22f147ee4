/*
 * Checks the RESP bytes of single commands and whole pipelines, the argument storage behind them,
 * the debug text and the collection of pipeline replies. A command keeps its plain arguments back
 * to back in one string with an end offset for each, while a cursor argument is a placeholder that
 * gets its digits at encoding time. The encoder is therefore compared with literal bytes first and
 * then with an independent, slower spelling of the same command. The last tests send the bytes to
 * a real server, which shows that it reads them as meant.
 */
#include "cmd.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "pipeline.hpp"
#include "redis_server.hpp"
#include "types.hpp"

namespace redis {
namespace {

// The first word is read before the loop checks for the end, so the list must hold at least one
// word.
Cmd make(std::initializer_list<std::string_view> words) {
  auto it = words.begin();
  Cmd c = new_command(*it++);
  for (; it != words.end(); ++it) cmd_push_arg(c, *it);
  return c;
}

// The cursor comes from the parameter and not from the command's own cursor field, so a test that
// sets the field must still pass the value here.
std::string encoded(const Cmd& c, uint64_t cursor = 0) {
  std::string out;
  encode_command(out, c, cursor);
  return out;
}

TEST(EncodeCommand, ByteExact) {
  // DEL plus nine keys makes ten arguments, the smallest count whose header needs two digits.
  const std::string ten_args = [] {
    Cmd c = new_command("DEL");
    for (int i = 0; i < 9; ++i) cmd_push_arg(c, "k");
    return encoded(c);
  }();
  // The cursor sits between plain arguments here, so its digits have to be written in the middle
  // of the command and not at its end.
  Cmd scan = make({"SCAN"});
  cmd_push_cursor(scan);
  cmd_push_arg(scan, "COUNT");
  cmd_push_arg(scan, "10");

  EXPECT_EQ(encoded(make({"GET", "key"})), "*2\r\n$3\r\nGET\r\n$3\r\nkey\r\n");
  // The count line takes 4 bytes and each three-letter argument 9 (4 for its length line, 3 of
  // data, 2 for the line end), so 4 + 9 + 9 = 22.
  EXPECT_EQ(encoded(make({"GET", "key"})).size(), 22u);
  EXPECT_EQ(encoded(make({"SET", "k", ""})), "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$0\r\n\r\n");
  EXPECT_EQ(ten_args.substr(0, 5), "*10\r\n");
  EXPECT_EQ(encoded(scan, 1234), "*4\r\n$4\r\nSCAN\r\n$4\r\n1234\r\n$5\r\nCOUNT\r\n$2\r\n10\r\n");
  EXPECT_EQ(encoded(scan, 0), "*4\r\n$4\r\nSCAN\r\n$1\r\n0\r\n$5\r\nCOUNT\r\n$2\r\n10\r\n");
  // Offset 14 skips the 4-byte count line and the 10 bytes of SCAN. The slice is 5 bytes of length
  // line, 20 digits and 2 bytes of line end, 27 in all, for the longest decimal a 64-bit cursor
  // can have.
  EXPECT_EQ(encoded(scan, UINT64_MAX).substr(14, 27), "$20\r\n18446744073709551615\r\n");
  // Both lengths are given by hand because the zero byte would otherwise end the literal early: 5
  // bytes of argument, and 4 + 4 + 5 + 2 = 15 bytes encoded.
  EXPECT_EQ(encoded(make({std::string_view("a\r\n\0b", 5)})), std::string("*1\r\n$5\r\na\r\n\0b\r\n", 15));

  // Encoding must add to the string and keep what it held, since a caller may collect several
  // commands in one buffer.
  std::string appended = "prefix";
  encode_command(appended, make({"PING"}), 0);
  EXPECT_EQ(appended, "prefix*1\r\n$4\r\nPING\r\n");
}

TEST(EncodeCommand, LengthMatchesOnRandomCommands) {
  // The fixed seed gives the same commands on each run, so a failing round number can be
  // reproduced.
  std::mt19937_64 rng(20240601);
  // The lengths lie around 10, 100 and 1000, where the decimal length of an argument gains a digit
  // and a miscounted header would show.
  const size_t lengths[] = {0, 1, 9, 10, 11, 99, 100, 101, 999, 1000, 12345};
  for (int round = 0; round < 500; ++round) {
    Cmd c = new_command("CMD");
    std::vector<std::optional<std::string>> expected_args{std::string("CMD")};
    // One round in fifty pushes up to 119 arguments, which with the name can bring the count to
    // three digits; the others push at most 13 and stay quick.
    const size_t n = rng() % (round % 50 == 0 ? 120 : 14);
    // A plain random 64-bit number nearly always has 19 or 20 digits. Shifting it right by 0 to 63
    // bits spreads the cursor over the shorter lengths too, and about a third of the rounds use
    // zero.
    const uint64_t cursor = (rng() % 3 == 0) ? 0 : rng() >> (rng() % 64);
    for (size_t i = 0; i < n; ++i) {
      if (rng() % 7 == 0) {
        cmd_push_cursor(c);
        // An empty optional marks the place of a cursor, so it stays distinct from an empty plain
        // argument.
        expected_args.push_back(std::nullopt);
        continue;
      }
      std::string arg(lengths[rng() % std::size(lengths)], '\0');
      for (auto& ch : arg) ch = static_cast<char>(rng());
      cmd_push_arg(c, arg);
      expected_args.push_back(arg);
    }
    const std::string out = encoded(c, cursor);
    ASSERT_EQ(out.size(), encoded_command_len(c, cursor)) << "round " << round;

    // Read it back and compare argument by argument.
    std::string expect = "*" + std::to_string(expected_args.size()) + "\r\n";
    for (const auto& a : expected_args) {
      // A command may hold several placeholders; each one expands to the same cursor value.
      const std::string bytes = a ? *a : std::to_string(cursor);
      expect += "$" + std::to_string(bytes.size()) + "\r\n" + bytes + "\r\n";
    }
    ASSERT_EQ(out, expect) << "round " << round;
  }
}

// The bytes of `c` spelled out argument by argument, the cursor as its decimal text.
std::string spelled_out(const Cmd& c, uint64_t cursor) {
  std::string s = "*" + std::to_string(c.args.size()) + "\r\n";
  // End offsets are exclusive and count from the start of the data, so a plain argument begins
  // where the previous plain one ended. For SCAN, cursor, COUNT, 10 the plain ends are 4, 9 and
  // 11; the cursor owns no bytes and leaves the start where it was.
  size_t start = 0;
  for (const CmdArg& a : c.args) {
    std::string arg = std::to_string(cursor);
    if (a.kind == CmdArg::Kind::Plain) {
      arg = c.data.substr(start, a.end - start);
      start = a.end;
    }
    s += "$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
  }
  return s;
}

TEST(EncodeCommand, AppendsTheSpelledOutBytes) {
  Cmd with_cursor = make({"SCAN"});
  cmd_push_cursor(with_cursor);
  cmd_push_arg(with_cursor, "COUNT");
  cmd_push_arg(with_cursor, "10");
  // Built without new_command, so even the first word arrives through a push. Twelve arguments
  // need a two-digit count, and their own lengths run from one digit of text to five.
  Cmd many;
  for (int i = 0; i < 12; ++i) cmd_push_arg(many, std::to_string(i * 1000));
  const struct {
    Cmd cmd;
    uint64_t cursor;
  } cases[] = {
      {make({"PING"}), 0},
      {make({"SET", "key", std::string(100, 'v')}), 0},
      {make({"SET", "", std::string_view("a\0\r\nb", 5)}), 0},
      {make({"SET", "k", std::string(70000, 'x')}), 0},
      {with_cursor, 0},
      {with_cursor, 18446744073709551615ull},
      {Cmd{}, 0},
      {many, 7},
  };
  for (const auto& c : cases) {
    std::string got = "prefix";
    encode_command(got, c.cmd, c.cursor);
    // For the command without arguments both sides reduce to the prefix and a bare count line of
    // zero.
    EXPECT_EQ(got, "prefix" + spelled_out(c.cmd, c.cursor)) << fmt_cmd(c.cmd);
    // The 6 takes off the bytes of the prefix, which are not part of the command.
    EXPECT_EQ(encoded_command_len(c.cmd, c.cursor), got.size() - 6) << fmt_cmd(c.cmd);
  }
}

// A buffer with room to spare is written in one pass against a bound of the length: whatever the
// room, the bytes are the same and nothing is written past them.
TEST(EncodeCommand, SameBytesWhateverTheBufferRoom) {
  // A command of nothing but a cursor has no stored bytes at all, and its encoded size hangs on
  // the value: 11 bytes for 7, but 31 for the largest cursor. A bound that allows for the longest
  // cursor is thus far from the real length of the short one.
  Cmd only_cursor;
  cmd_push_cursor(only_cursor);
  Cmd cursors;
  cmd_push_arg(cursors, "S");
  for (int i = 0; i < 5; ++i) cmd_push_cursor(cursors);
  Cmd many;
  // Every third argument is empty, so headers follow each other with no data between them, under a
  // three-digit count.
  for (int i = 0; i < 120; ++i) cmd_push_arg(many, i % 3 == 0 ? "" : "ab");
  const struct {
    Cmd cmd;
    uint64_t cursor;
  } cases[] = {
      {make({"GET", "key:000123"}), 0},
      {make({"SET", "k", std::string(9, 'v')}), 0},
      {make({"SET", "k", std::string(1000, 'v')}), 0},
      {make({"A", "bc", "def", "ghij", "klmnopq", "rstuvwxy", "0123456789abcdef", "0123456789abcdefg"}), 0},
      {only_cursor, UINT64_MAX},
      {only_cursor, 7},
      {cursors, 1234567890},
      {many, 0},
      {Cmd{}, 0},
  };
  for (const auto& c : cases) {
    const std::string expect = "prefix" + spelled_out(c.cmd, c.cursor);
    for (size_t spare = 0; spare <= 200; ++spare) {
      std::string got;
      // The room is reserved before the prefix goes in, so the encoder meets a short string with
      // spare capacity. With no spare bytes the reservation covers just the final text, and each
      // further step adds one byte, so the sweep crosses the point where a looser bound of the
      // length starts to fit.
      got.reserve(expect.size() + spare);
      got = "prefix";
      encode_command(got, c.cmd, c.cursor);
      ASSERT_EQ(got, expect) << fmt_cmd(c.cmd) << " with " << spare << " bytes to spare";
    }
  }
}

TEST(CmdArgs, ArgAtAndPlaceholder) {
  Cmd c = new_command("SCAN");
  cmd_push_cursor(c);
  cmd_push_arg(c, "MATCH");
  cmd_push_arg(c, "");
  EXPECT_EQ(cmd_arg_at(c, 0), "SCAN");
  // A placeholder has no bytes to show, so it reads the same as an index past the end, as with
  // index 4 below.
  EXPECT_EQ(cmd_arg_at(c, 1), std::nullopt);
  EXPECT_EQ(cmd_arg_at(c, 2), "MATCH");  // only its own bytes
  EXPECT_EQ(cmd_arg_at(c, 3), "");
  EXPECT_EQ(cmd_arg_at(c, 4), std::nullopt);
  // The cursor leaves no trace in the stored bytes; its place is known from the argument list
  // alone.
  EXPECT_EQ(c.data, "SCANMATCH");

  // An empty argument with only empty arguments before it reads as absent.
  Cmd empty = new_command("");
  cmd_push_arg(empty, "");
  cmd_push_arg(empty, "x");
  // The ends here are 0, 0 and 1, so the first two arguments end at offset zero. The empty
  // argument in the SCAN command above ends at 9, behind other bytes, and therefore reads as an
  // empty string.
  EXPECT_EQ(cmd_arg_at(empty, 0), std::nullopt);
  EXPECT_EQ(cmd_arg_at(empty, 1), std::nullopt);
  EXPECT_EQ(cmd_arg_at(empty, 2), "x");
}

// Appending all at once must give what one push per argument gives: every short-copy width,
// behind arguments and a cursor already there, into buffers with and without the room.
TEST(CmdArgs, AppendedAllAtOnceAsIfPushedOneByOne) {
  const size_t lengths[] = {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 100, 5000};
  std::vector<std::string> args;
  for (size_t n : lengths) {
    std::string a(n, '\0');
    // Steps of 7 through 26 letters repeat no letter within 26 places, and the length shifts the
    // start, so bytes copied to a wrong offset or from a wrong argument are likely to differ.
    for (size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + (i * 7 + n) % 26);
    args.push_back(std::move(a));
  }
  for (bool roomy : {false, true}) {
    // Moving the start lets each length in turn be the first one written behind SCAN. The last
    // step appends nothing, with zero arguments and zero bytes announced.
    for (size_t from = 0; from <= args.size(); ++from) {
      SCOPED_TRACE(testing::Message() << "from " << from << (roomy ? ", roomy" : ""));
      Cmd want = new_command("SCAN");
      cmd_push_cursor(want);
      Cmd got = want;
      // The full list adds 5216 bytes and 14 arguments to the 4 bytes and 2 arguments already
      // there, so these reservations cover the largest append.
      if (roomy) {
        got.data.reserve(10000);
        got.args.reserve(40);
      }
      size_t bytes = 0;
      for (size_t i = from; i < args.size(); ++i) {
        cmd_push_arg(want, args[i]);
        bytes += args[i].size();
      }
      // The count and the byte total are announced before the callback runs, and they match what
      // it pushes, so the result has to be true.
      EXPECT_TRUE(cmd_append_args(got, args.size() - from, bytes, [&](auto&& push) {
        for (size_t i = from; i < args.size(); ++i) push(args[i]);
      }));
      EXPECT_EQ(got.data, want.data);
      ASSERT_EQ(got.args.size(), want.args.size());
      // Equal data does not prove equal boundaries, so the kind and end of each argument are
      // compared as well.
      for (size_t i = 0; i < want.args.size(); ++i) {
        EXPECT_EQ(got.args[i].kind, want.args[i].kind) << i;
        EXPECT_EQ(got.args[i].end, want.args[i].end) << i;
      }
      EXPECT_EQ(encoded(got, 42), encoded(want, 42));
    }
  }
}

// Handed more bytes than announced, the append keeps what fitted, in order, and writes nothing
// past what it sized.
TEST(CmdArgs, AppendingMoreThanAnnouncedStopsAtTheBuffer) {
  for (size_t announced : {0, 2, 3, 4, 7}) {
    SCOPED_TRACE(announced);
    Cmd got = new_command("X");
    const bool fits = cmd_append_args(got, 2, announced, [&](auto&& push) {
      push(std::string_view("abc"));
      push(std::string_view("defg"));
      push(std::string_view("h"));
    });
    EXPECT_FALSE(fits);
    Cmd want = new_command("X");
    // With 4 bytes announced, "abc" fits and "defg" does not. The one byte left could hold "h",
    // yet it is not kept: after the first argument that does not fit, later ones are dropped too,
    // so what remains is an unbroken front part of the list.
    if (announced >= 3) cmd_push_arg(want, "abc");
    if (announced >= 7) cmd_push_arg(want, "defg");
    EXPECT_EQ(got.data, want.data);
    EXPECT_EQ(got.args.size(), want.args.size());
  }
}

TEST(CmdArgs, HasArgIgnoreCase) {
  EXPECT_TRUE(cmd_has_arg_ignore_case(make({"ZRANGE", "k", "0", "-1", "WITHSCORES"}), "withscores"));
  // The whole argument has to match; one that is a letter short does not count.
  EXPECT_FALSE(cmd_has_arg_ignore_case(make({"ZRANGE", "k", "WITHSCORE"}), "withscores"));
  EXPECT_TRUE(cmd_has_arg_ignore_case(make({"SET", "k", "v", "gEt"}), "GET"));
  // Only the 26 ASCII letters fold; other bytes compare exactly.
  EXPECT_FALSE(cmd_has_arg_ignore_case(make({"X", "\xC3\x89"}), "\xC3\xA9"));
  // These two characters differ by the same single bit as an upper and lower case letter, so
  // folding by that bit without a check for letters would wrongly match them.
  EXPECT_FALSE(cmd_has_arg_ignore_case(make({"X", "["}), "{"));
  Cmd scan = new_command("SCAN");
  cmd_push_cursor(scan);
  // A placeholder matches neither the digits it might later expand to nor the empty string.
  EXPECT_FALSE(cmd_has_arg_ignore_case(scan, "0"));
  EXPECT_FALSE(cmd_has_arg_ignore_case(scan, ""));
}

// What gets hidden depends on the command and the position: the last argument of AUTH, the
// password after the user name in the AUTH part of HELLO, and the value after a password setting
// in CONFIG SET. The word AUTH as a key or as a client name hides nothing.
TEST(FmtCmd, DebugTextAndRedaction) {
  Cmd scan = make({"SCAN"});
  cmd_push_cursor(scan);
  const struct {
    Cmd cmd;
    std::string expected;
  } cases[] = {
      {make({"GET", "key"}), R"(Cmd { args: ["GET", "key"] })"},
      {scan, R"(Cmd { args: ["SCAN", "<scan_cursor>"] })"},
      {make({"SET", "a\"b", "\xFF"}), R"(Cmd { args: ["SET", "a\"b", ""] })"},
      {make({"SET", "k", "line\n"}), R"(Cmd { args: ["SET", "k", "line\n"] })"},
      {make({"AUTH", "secret"}), R"(Cmd { args: ["AUTH", "<redacted>"] })"},
      {make({"auth", "user", "secret"}), R"(Cmd { args: ["auth", "user", "<redacted>"] })"},
      {make({"HELLO", "3", "AUTH", "default", "secret", "SETNAME", "name"}),
       R"(Cmd { args: ["HELLO", "3", "AUTH", "default", "<redacted>", "SETNAME", "name"] })"},
      {make({"HELLO", "3", "SETNAME", "AUTH"}), R"(Cmd { args: ["HELLO", "3", "SETNAME", "AUTH"] })"},
      {make({"HELLO", "3"}), R"(Cmd { args: ["HELLO", "3"] })"},
      {make({"CONFIG", "SET", "requirepass", "secret"}),
       R"(Cmd { args: ["CONFIG", "SET", "requirepass", "<redacted>"] })"},
      {make({"config", "set", "maxmemory", "10mb", "MASTERAUTH", "secret"}),
       R"(Cmd { args: ["config", "set", "maxmemory", "10mb", "MASTERAUTH", "<redacted>"] })"},
      {make({"CONFIG", "GET", "requirepass"}), R"(Cmd { args: ["CONFIG", "GET", "requirepass"] })"},
      {make({"SET", "AUTH", "visible"}), R"(Cmd { args: ["SET", "AUTH", "visible"] })"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_cmd(c.cmd), c.expected);
}

TEST(CloneCmd, CopiesArgumentsAndCursor) {
  Cmd c = make({"SCAN"});
  cmd_push_cursor(c);
  c.cursor = 42;
  Cmd copy = clone_cmd(c);
  // The copy grows after cloning; the original must still encode as two arguments, which fails if
  // the two share storage.
  cmd_push_arg(copy, "COUNT");
  EXPECT_EQ(encoded(c, 42), "*2\r\n$4\r\nSCAN\r\n$2\r\n42\r\n");
  EXPECT_EQ(copy.cursor, 42u);
  EXPECT_EQ(copy.args.size(), 3u);
}

// ---- pipelines ----

TEST(EncodePipeline, PlainTransactionAndLibInfo) {
  std::vector<std::shared_ptr<Cmd>> cmds{std::make_shared<Cmd>(make({"SET", "a", "b"}))};
  std::string out;
  encode_pipeline(out, cmds, true);
  EXPECT_EQ(out, "*1\r\n$5\r\nMULTI\r\n*3\r\n$3\r\nSET\r\n$1\r\na\r\n$1\r\nb\r\n*1\r\n$4\r\nEXEC\r\n");

  auto scan = std::make_shared<Cmd>(make({"SCAN"}));
  cmd_push_cursor(*scan);
  // No cursor is passed when a pipeline is encoded, so each command supplies the value from its
  // own field, here 77.
  scan->cursor = 77;
  cmds.push_back(scan);
  out.clear();
  encode_pipeline(out, cmds, false);
  EXPECT_EQ(out, "*3\r\n$3\r\nSET\r\n$1\r\na\r\n$1\r\nb\r\n*2\r\n$4\r\nSCAN\r\n$2\r\n77\r\n");

  CommandPipeline lib = build_lib_info_pipeline();
  EXPECT_FALSE(lib.is_transaction);
  // Both replies are marked as ignored, so whatever the server answers to these two commands adds
  // no value to the collected result.
  EXPECT_EQ(lib.ignored_replies, (std::unordered_set<size_t>{0, 1}));
  out.clear();
  encode_pipeline(out, lib.commands, lib.is_transaction);
  EXPECT_EQ(out,
            "*4\r\n$6\r\nCLIENT\r\n$7\r\nSETINFO\r\n$8\r\nLIB-NAME\r\n$7\r\nPelgoJS\r\n"
            "*4\r\n$6\r\nCLIENT\r\n$7\r\nSETINFO\r\n$7\r\nLIB-VER\r\n$7\r\nunknown\r\n");

  out.clear();
  // An empty transaction still gets its opening and closing commands.
  encode_pipeline(out, {}, true);
  EXPECT_EQ(out, "*1\r\n$5\r\nMULTI\r\n*1\r\n$4\r\nEXEC\r\n");
}

TEST(Pipeline, PushArgNeverChangesASharedCommand) {
  CommandPipeline p;
  pipeline_add_command(p, "GET");
  // The extra reference makes the command shared. The push then has to put a changed copy into the
  // pipeline, because whoever holds the old pointer must keep seeing the command as it was.
  std::shared_ptr<Cmd> held = p.commands.back();
  pipeline_push_arg(p, "k");
  EXPECT_EQ(fmt_cmd(*held), R"(Cmd { args: ["GET"] })");
  EXPECT_EQ(fmt_cmd(*p.commands.back()), R"(Cmd { args: ["GET", "k"] })");
}

TEST(CollectPipelineReplies, IgnoredPositionsAndFirstError) {
  CommandPipeline p;
  pipeline_add_command(p, "SET");
  pipeline_ignore_last(p);
  pipeline_add_command(p, "INCR");
  {
    ValueList replies;
    replies.emplace_back(Okay{});
    replies.push_back(RespValue::integer(5));
    auto r = collect_pipeline_replies(p, std::move(replies));
    ASSERT_TRUE(r.has_value());
    // The reply to SET is at an ignored position and is left out, so one value remains from two
    // replies.
    EXPECT_EQ(fmt_value(*r), "array([int(5)])");
  }
  // Now both commands are ignored, which shows below that an error reply is reported even from an
  // ignored position.
  pipeline_ignore_last(p);
  {
    ValueList replies;
    replies.emplace_back(Okay{});
    replies.emplace_back(ServerError{KnownError{ServerErrorCode::ResponseError, "boom"}});
    auto r = collect_pipeline_replies(p, std::move(replies));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fmt_error(r.error()), "An error was signalled by the server: - ResponseError: boom");
  }
  {
    // Only top-level error replies stop the collection.
    ValueList replies;
    replies.push_back(RespValue::array({RespValue(ServerError{ExtensionError{"X", "y"}})}));
    replies.emplace_back(Okay{});
    CommandPipeline plain;
    pipeline_add_command(plain, "A");
    pipeline_add_command(plain, "B");
    auto r = collect_pipeline_replies(plain, std::move(replies));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(fmt_value(*r), R"(array([array([server-error(ExtensionError { code: "X", detail: Some("y") })]), ok]))");
  }
}

// ---- against a real server ----

bool one_reply(const std::string& b) { return test_support::has_complete_reply(b); }

TEST(EncodeCommandOnTheWire, BinaryArgumentsRoundTrip) {
  test_support::RedisServer server;
  auto conn = test_support::RawConnection::tcp(server.host(), server.port());
  // Explicit lengths keep the zero bytes inside the literals, and the loop below adds each of the
  // 256 byte values once, so line ends and zeros occur within the data.
  std::string value = std::string("\r\n\0\xFF", 4) + "mid\r\nline" + std::string("\0\0\xFF\xFE\r", 5);
  for (int i = 0; i < 256; ++i) value.push_back(static_cast<char>(i));
  const std::string key = std::string("k\0\r\n\xFF", 5);

  Cmd set = new_command("SET");
  cmd_push_arg(set, key);
  cmd_push_arg(set, value);
  std::string out;
  encode_command(out, set, 0);
  conn.write_all(out);
  EXPECT_EQ(conn.read_until(one_reply, std::chrono::seconds(5)), "+OK\r\n");

  Cmd get = new_command("GET");
  cmd_push_arg(get, key);
  out.clear();
  encode_command(out, get, 0);
  conn.write_all(out);
  const std::string reply = conn.read_until(one_reply, std::chrono::seconds(5));
  // The value has 4 + 9 + 5 + 256 = 274 bytes, and they must come back unchanged behind that
  // length.
  EXPECT_EQ(reply, "$" + std::to_string(value.size()) + "\r\n" + value + "\r\n");
}

// MULTI, three QUEUED and the EXEC array.
constexpr std::string_view TRANSACTION_REPLY =
    "+OK\r\n+QUEUED\r\n+QUEUED\r\n+QUEUED\r\n*3\r\n+OK\r\n:0\r\n*2\r\n$1\r\n0\r\n*1\r\n$1\r\na\r\n";

TEST(EncodeCommandOnTheWire, TransactionAndCursorAreUnderstood) {
  test_support::RedisServer server;
  auto conn = test_support::RawConnection::tcp(server.host(), server.port());
  CommandPipeline p;
  p.is_transaction = true;
  pipeline_add_command(p, "SET");
  pipeline_push_arg(p, "a");
  pipeline_push_arg(p, "");
  pipeline_add_command(p, "STRLEN");
  pipeline_push_arg(p, "a");
  pipeline_add_command(p, "SCAN");
  cmd_push_cursor(*p.commands.back());
  std::string out;
  encode_pipeline(out, p.commands, p.is_transaction);
  conn.write_all(out);
  // Five separate replies arrive, so waiting for one complete reply would stop too early; the
  // expected byte count is used as the end. On the fresh server the length of the empty value is 0
  // and the scan finds the one key.
  const std::string got = conn.read_until([](const std::string& b) { return b.size() >= TRANSACTION_REPLY.size(); },
                                          std::chrono::seconds(5));
  EXPECT_EQ(got, TRANSACTION_REPLY);
}

}  // namespace
}  // namespace redis
