#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "log_clock.hpp"

namespace logger_core {

enum class Level : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4, Off = 5 };

// init_logger's level byte for "no level given".
inline constexpr std::uint8_t LEVEL_NOT_GIVEN = 6;

inline constexpr std::string_view DEFAULT_LOG_DIRECTORY = "pelgo-logs";
inline constexpr std::string_view DEFAULT_LOG_FILE = "output.log";
inline constexpr std::string_view LOG_DIR_ENV = "PELGO_LOG_DIR";
inline constexpr std::string_view NO_COLOR_ENV = "NO_COLOR";
// Threshold of the target filter, read once at set-up.
inline constexpr std::string_view LOG_LEVEL_ENV = "PELGO_LOG_LEVEL";

// Target of the events of log_message.
inline constexpr std::string_view LOGGER_TARGET = "logger_core";

// One event with the text `identifier - message` under the target "logger_core". Callable from
// any thread at any time; the first call at a level other than Off sets the logger up at Warn on
// the console.
void log_message(Level level, std::string_view identifier, std::string_view message);

inline void log(Level level, std::string_view identifier, std::string_view message) {
  log_message(level, identifier, message);
}
inline void log_error(std::string_view identifier, std::string_view message) {
  log_message(Level::Error, identifier, message);
}
inline void log_warn(std::string_view identifier, std::string_view message) {
  log_message(Level::Warn, identifier, message);
}
inline void log_info(std::string_view identifier, std::string_view message) {
  log_message(Level::Info, identifier, message);
}
inline void log_debug(std::string_view identifier, std::string_view message) {
  log_message(Level::Debug, identifier, message);
}
inline void log_trace(std::string_view identifier, std::string_view message) {
  log_message(Level::Trace, identifier, message);
}

// Logs, at Error, a task that ended with the exception `e`: "<what>: <its text>", or only
// "<what>" for an exception that is not a std::exception.
void log_task_failure(std::string_view identifier, std::string_view what, std::exception_ptr e);

// An extra field of a structured event, written after the message as " key=value".
struct Field {
  std::string_view key;
  std::string_view value;
};

// A structured event under its own target (e.g. "redis::aio::connection"): the same target filter,
// thresholds and destination as log_message.
void log_target(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});

// Whether an event of this level and target would be written by some destination; lets hot paths
// skip building the message. Sets the logger up like a log call (never for Off).
bool enabled(Level level, std::string_view target = LOGGER_TARGET);

// Sets the destination and threshold: the console without a file name, the hourly file with one
// (a fresh writer each time). `level` 0..5 is a Level, LEVEL_NOT_GIVEN (and anything above) means
// Warn. Returns the level in force.
Level init_logger(std::uint8_t level, std::optional<std::string_view> file_name);

// PELGO_LOG_DIR when it is set, valid UTF-8, not blank and can be created (it is created here).
std::optional<std::string> log_directory();

// The threshold a PELGO_LOG_LEVEL value selects; nullopt for an unrecognised value (Trace applies).
std::optional<Level> parse_level_filter(std::string_view value);

}  // namespace logger_core
