#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log_clock.hpp"

namespace logger_core {

// Writes all of `data` to `fd`, retrying short and interrupted writes; other failures drop
// the rest silently.
void write_all(int fd, std::string_view data);

// "YYYY-MM-DD-HH" of the UTC hour that holds `t`.
std::string hour_stamp(std::chrono::system_clock::time_point t);

// The prefix, "." and the hour stamp; the hour stamp alone for an empty prefix.
std::string log_file_name(std::string_view prefix, std::chrono::system_clock::time_point t);

// Where the file of hour `t` lives. A prefix starting with "/" is absolute and ignores the directory.
std::string log_file_path(std::string_view directory, std::string_view prefix, std::chrono::system_clock::time_point t);

// The writer behind the file destination: opens nothing until the first line, then appends to
// "<directory>/<prefix>.<hour>" and moves to a new file at the first line of each new UTC hour.
// Destroying the writer closes its file. Thread-safe.
class LazyFileWriter {
 public:
  // `clock` nullptr means logger_core::now().
  LazyFileWriter(std::string directory, std::string prefix, ClockFn clock = nullptr);
  ~LazyFileWriter();
  LazyFileWriter(const LazyFileWriter&) = delete;
  LazyFileWriter& operator=(const LazyFileWriter&) = delete;

  // Appends one complete line with a single write, so concurrent lines never interleave.
  // Failures lose the line and are not reported to the caller.
  void write(std::string_view line);

  // Whether a file is open right now.
  bool is_open() const;

  const std::string& directory() const { return directory_; }
  const std::string& prefix() const { return prefix_; }

 private:
  struct Appender;

  Appender& get_or_init();
  std::chrono::system_clock::time_point current_time() const;

  std::string directory_;
  std::string prefix_;
  ClockFn clock_;
  std::once_flag once_;
  std::unique_ptr<Appender> appender_;
  std::atomic<Appender*> ready_{nullptr};
};

}  // namespace logger_core
