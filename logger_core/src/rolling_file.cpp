/*
 * Appends log lines to a file named after the current UTC hour and opens nothing before the first
 * line arrives. A write first makes sure the shared Appender exists, built once under a once flag,
 * then compares the clock with the second at which the next file is due. The one thread that moves
 * that deadline forward opens the new file and swaps the descriptor under the exclusive lock,
 * while writers hold the lock shared. Open failures go to standard error, and the caller is told
 * nothing.
 */
#include "rolling_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>

namespace logger_core {

namespace {

using std::chrono::system_clock;

std::int64_t seconds_of(system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t next_hour_start(std::int64_t secs) {
  // floor division keeps times before the epoch on the right hour
  std::int64_t hour = secs / 3600;
  // Division truncates toward zero, so secs = -1 gives hour 0 with remainder -1; the step down to
  // hour -1 makes the result 0, the true next hour.
  if (secs % 3600 < 0) --hour;
  return (hour + 1) * 3600;
}

// Returns the open descriptor, or the error of the last attempt.
int open_append(const std::string& path, std::error_code& ec) {
  auto try_open = [&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666); };
  int fd = try_open();
  if (fd >= 0) return fd;
  // Any failure of the first open leads here, not only a missing directory. The error of creating
  // directories is dropped because the second open sets the errno that gets reported.
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(parent, ignored);
  }
  fd = try_open();
  if (fd < 0) ec = std::error_code(errno, std::system_category());
  return fd;
}

void report(std::string_view what, const std::error_code& ec) {
  write_all(STDERR_FILENO, fmt::format("{}{}\n", what, ec.message()));
}

}  // namespace

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string hour_stamp(system_clock::time_point t) {
  std::time_t secs = static_cast<std::time_t>(seconds_of(t));
  std::tm tm{};
  // gmtime_r fails when the year does not fit in tm; the fixed stamp still yields a usable name.
  if (!::gmtime_r(&secs, &tm)) return "0000-00-00-00";
  return fmt::format("{:04}-{:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour);
}

std::string log_file_name(std::string_view prefix, system_clock::time_point t) {
  if (prefix.empty()) return hour_stamp(t);
  return fmt::format("{}.{}", prefix, hour_stamp(t));
}

std::string log_file_path(std::string_view directory, std::string_view prefix, system_clock::time_point t) {
  std::string name = log_file_name(prefix, t);
  if (prefix.starts_with('/') || directory.empty()) return name;
  if (directory.ends_with('/')) return fmt::format("{}{}", directory, name);
  return fmt::format("{}/{}", directory, name);
}

struct LazyFileWriter::Appender {
  // Writers share the lock; the switch takes it only to swap the descriptor.
  mutable std::shared_mutex mu;
  int fd = -1;
  // Epoch second from which the next file is due.
  std::atomic<std::int64_t> switch_at{0};

  ~Appender() {
    if (fd >= 0) ::close(fd);
  }
};

LazyFileWriter::LazyFileWriter(std::string directory, std::string prefix, ClockFn clock)
    : directory_(std::move(directory)), prefix_(std::move(prefix)), clock_(clock) {}

LazyFileWriter::~LazyFileWriter() = default;

system_clock::time_point LazyFileWriter::current_time() const { return clock_ ? clock_() : now(); }

LazyFileWriter::Appender& LazyFileWriter::get_or_init() {
  std::call_once(once_, [this] {
    auto appender = std::make_unique<Appender>();
    auto t = current_time();
    std::error_code ec;
    appender->fd = open_append(log_file_path(directory_, prefix_, t), ec);
    // Without a first file the lines are dropped; the next hour tries again.
    if (appender->fd < 0) report("initializing rolling file appender failed: ", ec);
    appender->switch_at.store(next_hour_start(seconds_of(t)), std::memory_order_release);
    appender_ = std::move(appender);
    // is_open does not go through the once flag, so this release store, paired with its acquire
    // load, is what shows it a fully built Appender.
    ready_.store(appender_.get(), std::memory_order_release);
  });
  return *appender_;
}

void LazyFileWriter::write(std::string_view line) {
  Appender& a = get_or_init();
  auto t = current_time();
  std::int64_t secs = seconds_of(t);
  std::int64_t switch_at = a.switch_at.load(std::memory_order_acquire);
  // At secs = 7205 with a deadline of 7200, the winner stores 10800 and the exchange fails for the
  // rest. The deadline moves before the open, so a failed open is not repeated for every line: the
  // old file stays in use until the next hour.
  if (secs >= switch_at &&
      a.switch_at.compare_exchange_strong(switch_at, next_hour_start(secs), std::memory_order_acq_rel)) {
    // Only the thread that won the switch opens the new file; the others keep writing to the old one.
    std::error_code ec;
    int fd = open_append(log_file_path(directory_, prefix_, t), ec);
    if (fd >= 0) {
      int old;
      {
        // The exclusive lock waits for writes in progress, so once it is released nobody still
        // uses the old descriptor and it can be closed outside the lock.
        std::unique_lock lock(a.mu);
        old = a.fd;
        a.fd = fd;
      }
      if (old >= 0) ::close(old);
    } else {
      report("Couldn't create writer for logs: ", ec);
    }
  }
  std::shared_lock lock(a.mu);
  if (a.fd >= 0) write_all(a.fd, line);
}

bool LazyFileWriter::is_open() const {
  Appender* a = ready_.load(std::memory_order_acquire);
  if (!a) return false;
  std::shared_lock lock(a->mu);
  return a->fd >= 0;
}

}  // namespace logger_core
