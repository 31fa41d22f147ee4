/*
 * Checks the logger through its public calls: set-up on first use, level and target filtering,
 * console and file output, and the reading of its environment variables. Apart from the
 * filter-parsing test, the scenarios run in a forked child, where set-up has not happened yet. The
 * child checks live state such as open files and enabled levels, then the parent compares the
 * captured output and the files left in the temporary directory. Scenarios that compare timestamps
 * install fake_now and set its time before logging.
 */
#include <thread>

#include "logger_core.hpp"
#include "test_helpers.hpp"

namespace {

using namespace logger_test;
using logger_core::Level;

// T0 and T0_TEXT are the same instant in two forms and must change together.
const TimePoint T0 = utc(2025, 3, 4, 10, 11, 12, 345678);
constexpr std::string_view T0_TEXT = "2025-03-04T10:11:12.345678Z";

// Expected file line when NO_COLOR is set to a non-empty value. Callers pass the level already
// padded to five characters, so " WARN" and " INFO" start with a space.
std::string plain(std::string_view ts, std::string_view level, std::string_view target, std::string_view text) {
  return fmt::format("{} {} {}: {}\n", ts, level, target, text);
}

// Expected line with ANSI escapes: timestamp and target are dim, the level has its own colour. The
// padding takes part in the match: "WARN" without its space would fall through to 35, the colour
// for TRACE.
std::string colored(std::string_view ts, std::string_view level, std::string_view target, std::string_view text) {
  std::string_view color = level == "ERROR"   ? "31"
                           : level == " WARN" ? "33"
                           : level == " INFO" ? "32"
                           : level == "DEBUG" ? "34"
                                              : "35";
  return fmt::format("\x1b[2m{}\x1b[0m \x1b[{}m{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", ts, color, level, target, text);
}

class LoggerTest : public ::testing::Test {
 protected:
  // Made afresh for each test and removed with the fixture, so one scenario's files can't show up
  // in another's listing.
  TempDir tmp;
};

TEST_F(LoggerTest, FirstEventSetsUpWarnOnTheConsole) {
  auto out = run_in_child(tmp.path(), {}, [](Child& c) {
    logger_core::set_clock(&fake_now);
    set_fake_time(T0);
    // There is no init_logger call here, so this event has to trigger the set-up even though it is
    // itself dropped.
    logger_core::log_info("early", "sets up but is below Warn");
    logger_core::log_warn("w", "one");
    logger_core::log_error("e", "two");
    logger_core::log_debug("d", "dropped");
    logger_core::log(Level::Trace, "t", "dropped");
    // The relative path is looked up in the child's working directory, which run_in_child sets to
    // the temporary directory.
    c.check(!logger_test::fs::exists("pelgo-logs"), "no file destination touched");
  });
  // Comparing the whole output also proves that the Info, Debug and Trace events printed nothing.
  EXPECT_EQ(out.out,
            colored(T0_TEXT, " WARN", "logger_core", "w - one") + colored(T0_TEXT, "ERROR", "logger_core", "e - two"));
}

TEST_F(LoggerTest, OffCallDoesNotSetUp) {
  // The filter variable is read at set-up: if the Off call had set up, the later change would not count.
  auto out = run_in_child(tmp.path(), {}, [](Child& c) {
    logger_core::log(Level::Off, "x", "never");
    c.check(!logger_core::enabled(Level::Off, "logger_core"), "Off is never enabled");
    ::setenv("PELGO_LOG_LEVEL", "error", 1);
    logger_core::log_warn("w", "filtered");
    logger_core::log_error("e", "kept");
  });
  // These lines carry the real time, as no fake clock is installed, so the test searches for
  // fragments instead of comparing whole lines.
  EXPECT_EQ(out.out.find("filtered"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("e - kept"), std::string::npos) << out.out;
}

TEST_F(LoggerTest, LevelNotGivenMeansWarn) {
  auto out = run_in_child(tmp.path(), {}, [](Child& c) {
    c.check(logger_core::init_logger(logger_core::LEVEL_NOT_GIVEN, std::nullopt) == Level::Warn, "6 -> Warn");
    c.check(!logger_core::enabled(Level::Info), "Info not enabled at Warn");
    c.check(logger_core::enabled(Level::Warn), "Warn enabled");
    logger_core::log_info("i", "dropped");
    logger_core::log_warn("w", "kept");
  });
  EXPECT_EQ(out.out.find("dropped"), std::string::npos);
  EXPECT_NE(out.out.find("w - kept"), std::string::npos);
}

// One process goes through four destinations: app.log at Debug, other.log at Debug, the console at
// Info, and third.log at Off. The clock moves between events, so app.log alone is spread over four
// hourly files.
TEST_F(LoggerTest, FileDestinationRollsHourlyAndSwitchesWithInit) {
  fs::path logs = tmp.path() / "logs";
  auto out = run_in_child(tmp.path(), {{"PELGO_LOG_DIR", logs.string()}, {"NO_COLOR", "1"}}, [&](Child& c) {
    logger_core::set_clock(&fake_now);
    // Half a second before the hour, so that the second event, at 11:00:00.000001, belongs to a
    // new file.
    set_fake_time(utc(2025, 3, 4, 10, 59, 59, 500000));
    c.check(logger_core::init_logger(3, "app.log") == Level::Debug, "init returns Debug");
    // A directory named by the variable exists as soon as init_logger returns, before there is
    // anything to write; the default directory waits for the first event.
    c.check(fs::is_directory(logs), "PELGO_LOG_DIR created when read");
    logger_core::log_trace("t", "below the file threshold");
    c.check(files_in(logs).empty(), "no file before the first admitted event");

    logger_core::log_debug("first", "line");
    c.check(files_in(logs) == std::set<std::string>{"app.log.2025-03-04-10"}, "file created at first event");
    set_fake_time(utc(2025, 3, 4, 11, 0, 0, 1));
    logger_core::log_info("second", "line");
    // Hours 12 to 22 see no event, so the listing at the end must hold no files for them.
    set_fake_time(utc(2025, 3, 4, 23, 59, 59, 999999));
    logger_core::log_warn("third", "line");
    set_fake_time(utc(2025, 3, 5, 0, 0, 0));
    logger_core::log_error("fourth", "line");

    c.check(logger_core::init_logger(3, "other.log") == Level::Debug, "second init returns Debug");
    // The "fourth" event opened this file at midnight. The check has to run in the child, because
    // has_open_fd looks at the calling process's own descriptors.
    c.check(!has_open_fd(logs / "app.log.2025-03-05-00"), "replacing the writer closes its file");
    logger_core::log_debug("fifth", "line");

    c.check(logger_core::init_logger(2, std::nullopt) == Level::Info, "console init returns Info");
    // Turning to the console leaves the file writer alone; it takes a call with a file name to
    // replace it, as the Off call below does.
    c.check(has_open_fd(logs / "other.log.2025-03-05-00"), "file stays open while the console is on");
    logger_core::log_info("console", "coloured despite NO_COLOR");
    logger_core::log_debug("console", "below Info");

    c.check(logger_core::init_logger(5, "third.log") == Level::Off, "Off returns Off");
    c.check(!has_open_fd(logs / "other.log.2025-03-05-00"), "Off with a file name still replaces the writer");
    c.check(!logger_core::enabled(Level::Error), "nothing enabled at Off");
    logger_core::log_error("silent", "line");
  });

  // The exact set also shows that third.log never got a file, since no event is admitted at Off.
  EXPECT_EQ(files_in(logs),
            (std::set<std::string>{"app.log.2025-03-04-10", "app.log.2025-03-04-11", "app.log.2025-03-04-23",
                                   "app.log.2025-03-05-00", "other.log.2025-03-05-00"}));
  EXPECT_EQ(read_file(logs / "app.log.2025-03-04-10"),
            plain("2025-03-04T10:59:59.500000Z", "DEBUG", "logger_core", "first - line"));
  EXPECT_EQ(read_file(logs / "app.log.2025-03-04-11"),
            plain("2025-03-04T11:00:00.000001Z", " INFO", "logger_core", "second - line"));
  EXPECT_EQ(read_file(logs / "app.log.2025-03-04-23"),
            plain("2025-03-04T23:59:59.999999Z", " WARN", "logger_core", "third - line"));
  EXPECT_EQ(read_file(logs / "app.log.2025-03-05-00"),
            plain("2025-03-05T00:00:00.000000Z", "ERROR", "logger_core", "fourth - line"));
  EXPECT_EQ(read_file(logs / "other.log.2025-03-05-00"),
            plain("2025-03-05T00:00:00.000000Z", "DEBUG", "logger_core", "fifth - line"));
  // NO_COLOR=1 strips the escapes from the file lines above but not from the console line.
  EXPECT_EQ(out.out,
            colored("2025-03-05T00:00:00.000000Z", " INFO", "logger_core", "console - coloured despite NO_COLOR"));
}

TEST_F(LoggerTest, DefaultDirectoryIsMadeWithTheFirstFileAndEmptyNoColorKeepsColours) {
  auto out = run_in_child(tmp.path(), {{"NO_COLOR", ""}}, [](Child& c) {
    logger_core::set_clock(&fake_now);
    set_fake_time(T0);
    c.check(logger_core::init_logger(4, "app.log") == Level::Trace, "init returns Trace");
    // No PELGO_LOG_DIR is given, so the relative default applies and appears under tmp.path() once
    // an event is written.
    c.check(!fs::exists("pelgo-logs"), "default directory not made before the first event");
    logger_core::log_trace("client closing", "reader closed");
  });
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(read_file(tmp.path() / "pelgo-logs" / "app.log.2025-03-04-10"),
            colored(T0_TEXT, "TRACE", "logger_core", "client closing - reader closed"));
}

TEST_F(LoggerTest, TargetFilterAppliesToEveryTarget) {
  // Filter at warn: the destination admits Trace, but only Warn and Error of the three prefixes pass.
  auto out = run_in_child(tmp.path(), {{"PELGO_LOG_LEVEL", "warn"}, {"NO_COLOR", "1"}}, [](Child& c) {
    logger_core::set_clock(&fake_now);
    set_fake_time(T0);
    logger_core::init_logger(4, std::nullopt);
    for (std::string_view target :
         {"redis::aio::connection", "pelgo::client", "logger_core", "h2::client", "opentelemetry"}) {
      for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
        // Levels count upwards from Error = 0, so <= means at least as severe: Warn (1) passes and
        // Info (2) does not. The h2 and opentelemetry targets match none of the admitted prefixes
        // and fail even at Error.
        bool expected = !target.starts_with("h2") && !target.starts_with("opentelemetry") && level <= Level::Warn;
        // The answer of enabled and the effect of log_target are tested on the same 25 pairs, the
        // first here and the second through the output, so the two can't drift apart.
        c.check(logger_core::enabled(level, target) == expected, fmt::format("enabled {} {}", target, int(level)));
        logger_core::log_target(level, target, fmt::format("L{}", int(level)));
      }
    }
    logger_core::log_debug("entry", "dropped by the filter");
  });
  std::string expected;
  // Targets and levels must come in the same order as in the child's loops, because the output is
  // compared as one string.
  for (std::string_view target : {"redis::aio::connection", "pelgo::client", "logger_core"})
    expected += colored(T0_TEXT, "ERROR", target, "L0") + colored(T0_TEXT, " WARN", target, "L1");
  EXPECT_EQ(out.out, expected);
}

TEST_F(LoggerTest, StructuredEventsCarryTheirFields) {
  // Built before the fork; the child reads its own copy of this memory through the reference
  // capture.
  logger_core::Field fields[] = {{"node", "127.0.0.1:6379"}, {"attempt", "2"}};
  auto out = run_in_child(tmp.path(), {}, [&](Child&) {
    logger_core::set_clock(&fake_now);
    set_fake_time(T0);
    logger_core::init_logger(4, std::nullopt);
    logger_core::log_target(Level::Trace, "redis::cluster_async", "refreshing slots", fields);
    // Error is the most severe level, so it is the target alone that keeps this event out, even
    // with PELGO_LOG_LEVEL unset.
    logger_core::log_target(Level::Error, "hyper::client::pool", "never written", fields);
  });
  EXPECT_EQ(out.out,
            colored(T0_TEXT, "TRACE", "redis::cluster_async", "refreshing slots node=127.0.0.1:6379 attempt=2"));
}

TEST_F(LoggerTest, ConcurrentFirstUseSetsUpOnceAndLinesStayWhole) {
  constexpr int THREADS = 8, LINES = 200;
  auto out = run_in_child(tmp.path(), {}, [](Child&) {
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([t] {
        // The thread and line numbers make each message unique, which lets the parent detect lost
        // and repeated lines. With no init_logger call before, the eight threads also race to do
        // the set-up.
        for (int i = 0; i < LINES; ++i) logger_core::log_warn(fmt::format("thread {}", t), fmt::format("line {}", i));
      });
    for (auto& th : threads) th.join();
  });
  EXPECT_EQ(out.err, "");
  std::set<std::string> seen;
  std::istringstream lines(out.out);
  for (std::string line; std::getline(lines, line);) {
    // Drops the timestamp, which differs from run to run, and keeps the part from the target
    // onwards as the key. A line torn before this marker fails the assertion.
    auto pos = line.find("logger_core:\x1b[0m ");
    ASSERT_NE(pos, std::string::npos) << line;
    EXPECT_TRUE(seen.insert(line.substr(pos)).second) << "duplicate " << line;
  }
  // 8 threads of 200 lines make 1600 different keys; a lost line would leave fewer.
  EXPECT_EQ(seen.size(), std::size_t{THREADS * LINES});
}

TEST(LevelFilter, ParsesDigitsAndWordsOnly) {
  struct Case {
    std::string_view value;
    std::optional<Level> expected;
  };
  // Digits here are one higher than the numbers init_logger takes: "4" means Debug, while
  // init_logger(3) gives Debug. Zero and "off" are refused, so the filter can't be used to switch
  // logging off. Words match in any letter case but without surrounding spaces, and the overlong
  // number must be refused, not wrapped.
  const Case cases[] = {
      {"1", Level::Error},     {"2", Level::Warn},
      {"3", Level::Info},      {"+3", Level::Info},
      {"4", Level::Debug},     {"5", Level::Trace},
      {"INFO", Level::Info},   {"wArN", Level::Warn},
      {"error", Level::Error}, {"Trace", Level::Trace},
      {"0", std::nullopt},     {"6", std::nullopt},
      {"-1", std::nullopt},    {" info", std::nullopt},
      {"info ", std::nullopt}, {"verbose", std::nullopt},
      {"off", std::nullopt},   {"+", std::nullopt},
      {"", std::nullopt},      {"99999999999999999999993", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(logger_core::parse_level_filter(c.value), c.expected) << "[" << c.value << "]";
}

TEST_F(LoggerTest, LogDirectoryFromEnvironment) {
  run_in_child(tmp.path(), {}, [](Child& c) {
    c.check(!logger_core::log_directory(), "unset -> none");
    // Puts a regular file in the way of the "a_file" case, where no directory can then be made.
    std::ofstream("a_file") << "x";
    struct Case {
      const char* value;
      std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\t\n ", std::nullopt},
        {"\xe3\x80\x80", std::nullopt},  // ideographic space
        {"\xff", std::nullopt},          // not UTF-8
        {"/proc/no/such/dir", std::nullopt},
        {"a_file", std::nullopt},
        {" spaced ", " spaced "},
        {"nested/deeper/dir", "nested/deeper/dir"},
    };
    // The variable is read again on each call, so one child can go through all cases. A blank
    // value counts as none, but " spaced " keeps its spaces and names a real directory.
    for (const auto& cs : cases) {
      ::setenv("PELGO_LOG_DIR", cs.value, 1);
      auto got = logger_core::log_directory();
      c.check(got == cs.expected, fmt::format("log_directory for [{}] gave [{}]", cs.value, got.value_or("none")));
      if (cs.expected) c.check(fs::is_directory(*cs.expected), fmt::format("[{}] created", cs.value));
    }
  });
}

}  // namespace
