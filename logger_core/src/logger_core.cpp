/*
 * Filters log events and writes them to standard output or to a lazily opened file. The state is
 * built once, either by init_logger or by the first log call, and is published through an atomic
 * pointer only after its settings are applied. An event first passes a lock-free check of level
 * and target; dispatch then decides for each destination, formats the line and writes it. Later
 * init_logger calls change the thresholds and the file writer in place, while the environment's
 * filter and colour choice stay as first read.
 */
#include "logger_core.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "rolling_file.hpp"
#include "utf8_text.hpp"

namespace logger_core {

namespace {

using std::chrono::system_clock;

// Thresholds are kept as the most verbose admitted level; Off admits nothing.
constexpr int THRESHOLD_OFF = -1;

// Level numbers grow with verbosity, from 0 for Error, and an event passes when its number is at
// most the threshold. Off therefore needs a value below 0 instead of its own number.
int threshold_of(Level level) { return level == Level::Off ? THRESHOLD_OFF : static_cast<int>(level); }

struct FileSettings {
  int threshold = THRESHOLD_OFF;
  std::shared_ptr<LazyFileWriter> writer;
};

// filter and file_color are written only before the state is published, so threads read them
// without a lock. The atomics may change at any time.
struct LoggerState {
  int filter = static_cast<int>(Level::Trace);
  bool file_color = true;
  std::atomic<int> console_threshold{THRESHOLD_OFF};
  // Mirror of file.threshold for the quick check; the locked copy is what an event is written with.
  std::atomic<int> file_threshold{THRESHOLD_OFF};
  std::shared_mutex file_mu;
  // Guarded by file_mu, so that an event sees a threshold together with the writer it was set
  // with.
  FileSettings file;
};

std::once_flag g_once;
std::atomic<LoggerState*> g_state{nullptr};

// An unset variable and one that is not valid UTF-8 both count as absent. The view points into the
// environment itself, so it must be used or copied before the variable can change.
std::optional<std::string_view> utf8_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

void append_timestamp(std::string& out, system_clock::time_point t) {
  auto us = std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
  auto secs = us / 1'000'000;
  auto frac = us % 1'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 microsecond gives secs
  // 0 and frac -1, which becomes -1 and 999999, printed as 23:59:59.999999 on the day before.
  if (frac < 0) frac += 1'000'000, --secs;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The conversion fails when the year does not fit the tm field; the line is still logged, with a
  // placeholder.
  if (!::gmtime_r(&tt, &tm)) {
    out += "<unknown time>";
    return;
  }
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// Indexed by level number and padded to five characters so that targets line up. Off has no entry,
// which is why the public functions return early on it.
constexpr std::string_view LEVEL_TEXT[] = {"ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
constexpr std::string_view LEVEL_COLOR[] = {"\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"};
constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view RESET = "\x1b[0m";

// What an event says: `head - tail` for the entry point, `tail key=value...` for targets.
struct EventText {
  // The text and fields are borrowed from the caller, so an EventText must not outlive the log
  // call.
  std::string_view head;
  std::string_view tail;
  std::span<const Field> fields;
  bool entry_point;
};

std::string format_line(system_clock::time_point t, Level level, std::string_view target, const EventText& ev,
                        bool color) {
  // Only an estimate to avoid regrowth: 80 covers the 27-character timestamp, level, colours and
  // separators, and the 2 per field are its space and equals sign.
  std::size_t size = 80 + target.size() + ev.head.size() + ev.tail.size();
  for (const auto& f : ev.fields) size += f.key.size() + f.value.size() + 2;
  std::string line;
  line.reserve(size);
  auto lv = static_cast<std::size_t>(level);
  if (color) line += DIM;
  append_timestamp(line, t);
  if (color) line += RESET;
  line += ' ';
  if (color) line += LEVEL_COLOR[lv];
  line += LEVEL_TEXT[lv];
  if (color) line += RESET;
  line += ' ';
  if (color) line += DIM;
  line += target;
  line += ':';
  if (color) line += RESET;
  line += ' ';
  if (ev.entry_point) {
    line += ev.head;
    line += " - ";
  }
  line += ev.tail;
  for (const auto& f : ev.fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += f.value;
  }
  line += '\n';
  return line;
}

bool target_allowed(std::string_view target) {
  return target.starts_with("pelgo") || target.starts_with("redis") || target.starts_with("logger_core");
}

bool admitted(const LoggerState& s, int lv, std::string_view target) {
  // The larger threshold admits whatever at least one destination wants. Relaxed loads suffice
  // because dispatch checks each destination again.
  int most_verbose =
      std::max(s.console_threshold.load(std::memory_order_relaxed), s.file_threshold.load(std::memory_order_relaxed));
  return lv <= most_verbose && lv <= s.filter && target_allowed(target);
}

LoggerState* build_subscriber(std::optional<std::string_view> file_name) {
  // Never destroyed: threads may still log while the process exits.
  auto* s = new LoggerState;
  // An unrecognised filter falls back to Trace, which restricts nothing; a recognised one caps
  // whatever level init_logger asks for.
  if (auto filter = utf8_env(LOG_LEVEL_ENV))
    s->filter = static_cast<int>(parse_level_filter(*filter).value_or(Level::Trace));
  auto no_color = utf8_env(NO_COLOR_ENV);
  // An empty value counts as unset. This affects the file only, since dispatch colours console
  // lines regardless.
  s->file_color = !(no_color && !no_color->empty());
  s->file.writer = std::make_shared<LazyFileWriter>(log_directory().value_or(std::string(DEFAULT_LOG_DIRECTORY)),
                                                    std::string(file_name.value_or(DEFAULT_LOG_FILE)));
  return s;
}

// A file name sends events to that file and turns the console off; no name does the reverse. Both
// branches switch the new destination on before the old one off, so an event logged during the
// change may reach both but does not fall between them.
void apply_settings(LoggerState& s, int threshold, std::optional<std::string_view> file_name) {
  if (file_name) {
    auto writer = std::make_shared<LazyFileWriter>(log_directory().value_or(std::string(DEFAULT_LOG_DIRECTORY)),
                                                   std::string(*file_name));
    std::shared_ptr<LazyFileWriter> old;
    {
      std::unique_lock lock(s.file_mu);
      s.file.threshold = threshold;
      s.file_threshold.store(threshold, std::memory_order_release);
      old = std::exchange(s.file.writer, std::move(writer));
    }
    old.reset();  // closes the previous file, outside the lock
    s.console_threshold.store(THRESHOLD_OFF, std::memory_order_release);
  } else {
    s.console_threshold.store(threshold, std::memory_order_release);
    std::unique_lock lock(s.file_mu);
    s.file.threshold = THRESHOLD_OFF;
    s.file_threshold.store(THRESHOLD_OFF, std::memory_order_release);
  }
}

void dispatch(LoggerState& s, Level level, std::string_view target, const EventText& ev) {
  int lv = static_cast<int>(level);
  auto t = now();
  if (lv <= s.console_threshold.load(std::memory_order_acquire))
    write_all(STDOUT_FILENO, format_line(t, level, target, ev, true));
  // The copied pointer keeps the writer alive after the lock is released, even if apply_settings
  // swaps it out meanwhile.
  std::shared_ptr<LazyFileWriter> writer;
  {
    std::shared_lock lock(s.file_mu);
    if (lv <= s.file.threshold) writer = s.file.writer;
  }
  // Written outside the lock; a writer replaced meanwhile still takes this one line.
  if (writer) writer->write(format_line(t, level, target, ev, s.file_color));
}

// The one-time set-up, with the settings of the call that triggers it applied before the state is
// published: no other thread then sees a set-up logger whose destinations are still both off.
// False when the logger was already set up (possibly by a concurrent call this one waited for).
bool set_up_once(int threshold, std::optional<std::string_view> file_name) {
  bool ran = false;
  std::call_once(g_once, [&] {
    LoggerState* s = build_subscriber(file_name);
    apply_settings(*s, threshold, file_name);
    g_state.store(s, std::memory_order_release);
    ran = true;
  });
  return ran;
}

// The lazy set-up at Warn on the console. It applies nothing when another call set the logger up
// first, so a log call racing with an explicit init_logger never overrides its settings.
LoggerState& state() {
  if (auto* s = g_state.load(std::memory_order_acquire)) return *s;
  set_up_once(threshold_of(Level::Warn), std::nullopt);
  return *g_state.load(std::memory_order_acquire);
}

}  // namespace

// Accepts the numbers 1 to 5 or a level word in any ASCII case. A leading plus and leading zeros
// are dropped, so "+03" becomes "3" and gives Info, while "0" and "6" give nothing.
std::optional<Level> parse_level_filter(std::string_view value) {
  std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    auto first = digits.find_first_not_of('0');
    digits = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
    if (digits.size() != 1 || digits[0] < '1' || digits[0] > '5') return std::nullopt;
    return static_cast<Level>(digits[0] - '1');
  }
  constexpr std::string_view WORDS[] = {"error", "warn", "info", "debug", "trace"};
  for (std::size_t i = 0; i < std::size(WORDS); ++i) {
    // Comparing with both end iterators also compares lengths, so "warning" does not match "warn".
    // Only the input is lowered, as the words already are.
    if (std::equal(value.begin(), value.end(), WORDS[i].begin(), WORDS[i].end(),
                   [](char a, char b) { return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b; }))
      return static_cast<Level>(i);
  }
  return std::nullopt;
}

// Creates the directory as a side effect. A blank value or a failed creation returns nothing, and
// the callers then use the default directory.
std::optional<std::string> log_directory() {
  auto value = utf8_env(LOG_DIR_ENV);
  if (!value || trim_white_space(*value).empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(std::string(*value)), ec);
  if (ec) return std::nullopt;
  return std::string(*value);
}

Level init_logger(std::uint8_t level, std::optional<std::string_view> file_name) {
  // Numbers beyond Off are not valid levels and become Warn, so the cast only sees known values.
  Level in_force = level <= static_cast<std::uint8_t>(Level::Off) ? static_cast<Level>(level) : Level::Warn;
  int threshold = threshold_of(in_force);
  // When the set-up had already run, the new settings still have to be applied to the existing
  // state.
  if (!set_up_once(threshold, file_name))
    apply_settings(*g_state.load(std::memory_order_acquire), threshold, file_name);
  return in_force;
}

// Like the log functions, this triggers the lazy set-up if nothing has been set up yet.
bool enabled(Level level, std::string_view target) {
  if (level == Level::Off) return false;
  return admitted(state(), static_cast<int>(level), target);
}

void log_message(Level level, std::string_view identifier, std::string_view message) {
  if (level == Level::Off) return;
  LoggerState& s = state();
  if (!admitted(s, static_cast<int>(level), LOGGER_TARGET)) return;
  dispatch(s, level, LOGGER_TARGET, EventText{identifier, message, {}, true});
}

void log_target(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  if (level == Level::Off) return;
  LoggerState& s = state();
  if (!admitted(s, static_cast<int>(level), target)) return;
  dispatch(s, level, target, EventText{{}, message, fields, false});
}

// Rethrowing is the way to reach the message inside an exception_ptr, so `e` must hold an
// exception. One not derived from std::exception has no text to read, and `what` is logged alone.
void log_task_failure(std::string_view identifier, std::string_view what, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log_error(identifier, fmt::format("{}: {}", what, ex.what()));
  } catch (...) {
    log_error(identifier, what);
  }
}

}  // namespace logger_core
