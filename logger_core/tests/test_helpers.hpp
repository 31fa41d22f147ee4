/*
 * Supplies the logger tests with fixed times, file helpers, a self-removing directory and a way to
 * run a scenario in a forked child. run_in_child sends the child's stdout, stderr and failed
 * checks to three files; the parent waits, turns the exit status and the failed checks into gtest
 * failures, and returns the captured output. A gtest EXPECT inside the body would be recorded in
 * the child and lost with it, so bodies report through Child.
 */
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace logger_test {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

inline TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

// A clock the tests move by hand.
inline std::atomic<std::int64_t> g_fake_us{0};
inline TimePoint fake_now() { return TimePoint(std::chrono::microseconds(g_fake_us.load())); }
inline void set_fake_time(TimePoint t) {
  // Cuts off anything finer than a microsecond, the resolution the fake clock stores.
  g_fake_us.store(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

// A file that can't be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names are relative to dir, so nested files appear as "sub/app.log...". A missing directory gives
// an empty set, because the error goes into ec and ends the loop.
inline std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) names.insert(fs::relative(it->path(), dir).string());
  return names;
}

// Whether this process holds a descriptor on `path`.
inline bool has_open_fd(const fs::path& path) {
  std::error_code ec;
  // The links in /proc/self/fd hold resolved paths, so the path is resolved too; the weak form
  // also accepts one that does not exist.
  auto target = fs::weakly_canonical(path, ec);
  for (auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code rec;
    auto link = fs::read_symlink(entry.path(), rec);
    if (!rec && link == target) return true;
  }
  return false;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in place, so it needs a writable string of its own.
    std::string tmpl = (fs::temp_directory_path() / "logger_core_test.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The logger is process-wide and never torn down, so every scenario runs in a forked child that
// starts with it untouched. The child reports failed checks through a file; the parent asserts.
class Child {
 public:
  explicit Child(int failures_fd) : failures_fd_(failures_fd) {}

  // Writes straight to the descriptor: the child ends with _exit, which would discard anything
  // left in a stdio buffer.
  void check(bool ok, std::string_view what) {
    if (ok) return;
    std::string line = fmt::format("{}\n", what);
    [[maybe_unused]] auto n = ::write(failures_fd_, line.data(), line.size());
  }
  template <class A, class B>
  void check_eq(const A& actual, const B& expected, std::string_view what) {
    if (actual == expected) return;
    check(false, fmt::format("{}: got [{}], expected [{}]", what, actual, expected));
  }

 private:
  int failures_fd_;
};

struct ChildOutcome {
  std::string out;
  std::string err;
};

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs `body` in a child whose working directory is `dir`, with only `env` of the logger's
// variables set, and stdout/stderr captured. Adds a test failure for any failed check.
inline ChildOutcome run_in_child(const fs::path& dir, const Env& env, const std::function<void(Child&)>& body) {
  fs::path out = dir / ".stdout", err = dir / ".stderr", failures = dir / ".failures";
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 0;
    try {
      // _exit skips destructors and exit handlers copied from the parent; a normal unwinding could
      // run ~TempDir and delete the directory the parent still needs. Codes 2, 3 and 4 tell an
      // exception, a failed chdir and a failed open apart.
      if (::chdir(dir.c_str()) != 0) ::_exit(3);
      int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int ff = ::open(failures.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fo < 0 || fe < 0 || ff < 0) ::_exit(4);
      ::dup2(fo, STDOUT_FILENO);
      ::dup2(fe, STDERR_FILENO);
      // Cleared first, so that settings from the developer's shell can't change a result; an entry
      // in env without a value stays unset.
      for (const char* name : {"PELGO_LOG_DIR", "NO_COLOR", "PELGO_LOG_LEVEL"}) ::unsetenv(name);
      for (const auto& [name, value] : env)
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
      Child child(ff);
      body(child);
    } catch (...) {
      code = 2;
    }
    ::_exit(code);
  }
  EXPECT_GT(pid, 0) << "fork failed";
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::string failed = read_file(failures);
  EXPECT_EQ(failed, "") << "checks failed in the child";
  ChildOutcome outcome{read_file(out), read_file(err)};
  // Removed after reading, so that the directory holds just what the body left there.
  for (const auto& p : {out, err, failures}) fs::remove(p);
  return outcome;
}

}  // namespace logger_test
