/*
 * Checks how log file paths are formed and how LazyFileWriter opens, switches and closes its
 * hourly files, including when a file can't be created and when threads write together. The writer
 * gets its time from a function, so the tests cross hours by setting an atomic or by letting each
 * clock read advance it. Results are read from the directory, and has_open_fd tells whether a file
 * is still held open.
 */
#include <thread>

#include "rolling_file.hpp"
#include "test_helpers.hpp"

namespace {

using namespace logger_test;
using logger_core::LazyFileWriter;

class RollingFileTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Not created here, so that tests can see when the writer makes it. It must stay below tmp,
  // because members are initialised in declaration order and this one uses tmp.path().
  fs::path dir = tmp.path() / "logs";
};

TEST(LogFileNames, FormsPathFromDirectoryPrefixAndUtcHour) {
  struct Case {
    std::string_view directory, prefix;
    TimePoint t;
    std::string_view expected;
  };
  // An empty prefix leaves no leading dot, a trailing slash is not doubled, and an absolute prefix
  // replaces the directory altogether.
  const Case cases[] = {
      {"logs", "app.log", utc(2025, 3, 4, 14, 5, 0), "logs/app.log.2025-03-04-14"},
      {"logs/", "app.log", utc(2025, 3, 4, 14, 5, 0), "logs/app.log.2025-03-04-14"},
      {"logs", "", utc(2025, 3, 4, 14, 5, 0), "logs/2025-03-04-14"},
      {"logs", "/abs/app.log", utc(2025, 3, 4, 14, 5, 0), "/abs/app.log.2025-03-04-14"},
      {"logs", "sub/app.log", utc(2025, 12, 31, 23, 59, 59, 999999), "logs/sub/app.log.2025-12-31-23"},
      {"logs", "app.log", utc(2026, 1, 1, 0, 0, 0), "logs/app.log.2026-01-01-00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(logger_core::log_file_path(c.directory, c.prefix, c.t), c.expected) << c.directory << " " << c.prefix;
}

// Keeps its last value from one test to the next, so a test must set the time before its first
// write.
std::atomic<std::int64_t> g_writer_us{0};
TimePoint writer_now() { return TimePoint(std::chrono::microseconds(g_writer_us.load())); }
void set_writer_time(TimePoint t) {
  g_writer_us.store(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

TEST_F(RollingFileTest, OpensNothingUntilTheFirstLineThenCreatesMissingDirectories) {
  set_writer_time(utc(2025, 3, 4, 14, 5, 0));
  {
    // The inner scope destroys the writer, so the check after it sees whether the descriptor was
    // closed.
    LazyFileWriter writer(dir.string(), "sub/app.log", &writer_now);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(writer.is_open());
    writer.write("one\n");
    EXPECT_TRUE(writer.is_open());
    EXPECT_TRUE(has_open_fd(dir / "sub/app.log.2025-03-04-14"));
  }
  EXPECT_FALSE(has_open_fd(dir / "sub/app.log.2025-03-04-14")) << "dropping the writer closes the file";
  { LazyFileWriter never_written(dir.string(), "unused.log", &writer_now); }
  // A second writer with the same name in the same hour continues the file.
  LazyFileWriter again(dir.string(), "sub/app.log", &writer_now);
  again.write("two\n");
  // No unused.log in the set: a writer that is built and destroyed without a line leaves nothing
  // on disk.
  EXPECT_EQ(files_in(dir), std::set<std::string>{"sub/app.log.2025-03-04-14"});
  EXPECT_EQ(read_file(dir / "sub/app.log.2025-03-04-14"), "one\ntwo\n");
}

TEST_F(RollingFileTest, SwitchesAtTheFirstLineOfEachNewHour) {
  LazyFileWriter writer(dir.string(), "", &writer_now);
  set_writer_time(utc(2025, 3, 4, 23, 59, 59));
  writer.write("a\n");
  set_writer_time(utc(2025, 3, 4, 23, 59, 59, 999999));
  // 23:59:59.999999 is the last microsecond of the hour and still belongs to the same file as "a".
  writer.write("b\n");
  set_writer_time(utc(2025, 3, 5, 0, 0, 0));
  writer.write("c\n");
  set_writer_time(utc(2025, 3, 5, 3, 30, 0));  // hours 01 and 02 had no line and leave no file
  writer.write("d\n");
  EXPECT_EQ(files_in(dir), (std::set<std::string>{"2025-03-04-23", "2025-03-05-00", "2025-03-05-03"}));
  EXPECT_EQ(read_file(dir / "2025-03-04-23"), "a\nb\n");
  EXPECT_EQ(read_file(dir / "2025-03-05-00"), "c\n");
  EXPECT_EQ(read_file(dir / "2025-03-05-03"), "d\n");
  // Moving on to hour 03 must close the previous file, or a long-running process would gather one
  // descriptor per hour.
  EXPECT_FALSE(has_open_fd(dir / "2025-03-05-00"));
}

TEST_F(RollingFileTest, KeepsTheCurrentFileWhenTheNextCannotBeCreated) {
  LazyFileWriter writer(dir.string(), "app.log", &writer_now);
  set_writer_time(utc(2025, 3, 4, 14, 5, 0));
  writer.write("one\n");
  fs::create_directories(dir / "app.log.2025-03-04-15");  // a directory where the next file should go
  set_writer_time(utc(2025, 3, 4, 15, 0, 0));
  testing::internal::CaptureStderr();
  writer.write("two\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Couldn't create writer for logs: ")) << err;
  EXPECT_TRUE(err.ends_with("\n"));
  // The line that met the failed switch is not lost; it goes to the file of hour 14, which stayed
  // open.
  EXPECT_EQ(read_file(dir / "app.log.2025-03-04-14"), "one\ntwo\n");
}

TEST_F(RollingFileTest, FirstFileFailureDropsLinesUntilAnHourCanOpenOne) {
  fs::create_directories(tmp.path());
  std::ofstream(dir) << "a regular file where the directory should be";
  LazyFileWriter writer(dir.string(), "app.log", &writer_now);
  set_writer_time(utc(2025, 3, 4, 14, 5, 0));
  testing::internal::CaptureStderr();
  writer.write("lost\n");
  writer.write("lost too\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("initializing rolling file appender failed: ")) << err;
  // Both lines fall in hour 14 and neither can be written, yet the failure is reported once: one
  // newline, one message.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "reported once: " << err;
  EXPECT_FALSE(writer.is_open());

  fs::remove(dir);
  // The hour moves on together with the removal of the obstacle, giving the writer a new hour in
  // which to open a file.
  set_writer_time(utc(2025, 3, 4, 15, 0, 0));
  writer.write("kept\n");
  EXPECT_EQ(read_file(dir / "app.log.2025-03-04-15"), "kept\n");
}

// Time advances on every clock read, so hour switches happen while other threads are writing.
std::atomic<std::int64_t> g_ticks{0};
// An hour takes 14400 reads of 250 ms. At one read per line, 8 * 4000 = 32000 lines cover 8000 s,
// or about 2 h 13 min, which touches hours 10, 11 and 12 and so gives the three files the test
// asks for.
TimePoint ticking_now() { return utc(2025, 3, 4, 10, 0, 0) + std::chrono::milliseconds(250) * g_ticks.fetch_add(1); }

TEST_F(RollingFileTest, ConcurrentWritersAcrossSwitchesLoseAndInterleaveNothing) {
  constexpr int THREADS = 8, LINES = 4000;
  {
    LazyFileWriter writer(dir.string(), "app.log", &ticking_now);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < LINES; ++i) writer.write(fmt::format("thread {} line {} {}\n", t, i, std::string(40, 'x')));
      });
    // The threads use the writer by reference, so they must be joined before the scope ends and
    // destroys it.
    for (auto& th : threads) th.join();
  }
  auto names = files_in(dir);
  EXPECT_GT(names.size(), 2u) << "the test should cross several hours";
  std::set<std::string> seen;
  for (const auto& name : names) {
    std::istringstream lines(read_file(dir / name));
    for (std::string line; std::getline(lines, line);) {
      int t = -1, i = -1;
      char tail[64] = {};
      // %63s leaves room for the terminator in tail[64]. Fewer than three matches means a broken
      // line, and the exact comparison of the 40 x's catches text from another thread mixed into
      // the tail.
      ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d %63s", &t, &i, tail), 3) << line;
      EXPECT_EQ(std::string(tail), std::string(40, 'x')) << line;
      EXPECT_TRUE(seen.insert(line).second) << "duplicate " << line;
    }
  }
  EXPECT_EQ(seen.size(), std::size_t{THREADS * LINES});
}

}  // namespace
