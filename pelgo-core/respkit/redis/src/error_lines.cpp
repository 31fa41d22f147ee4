/*
 * Classifies a server's error text by its first word. A word found in the fixed table gives a
 * KnownError with its code; any other gives an ExtensionError that keeps the word itself, so an
 * unfamiliar code is not lost. Either way the rest of the text goes along as an optional detail.
 */
#include "error_lines.hpp"

#include <optional>
#include <string>

#include "telemetry_counters.hpp"

namespace redis {

namespace {

std::optional<ServerErrorCode> known_code(std::string_view word) {
  struct Entry {
    std::string_view word;
    ServerErrorCode code;
  };
  static constexpr Entry TABLE[] = {
      {"ERR", ServerErrorCode::ResponseError},
      {"EXECABORT", ServerErrorCode::ExecAbortError},
      {"LOADING", ServerErrorCode::BusyLoadingError},
      {"NOSCRIPT", ServerErrorCode::NoScriptError},
      {"MOVED", ServerErrorCode::Moved},
      {"ASK", ServerErrorCode::Ask},
      {"TRYAGAIN", ServerErrorCode::TryAgain},
      {"CLUSTERDOWN", ServerErrorCode::ClusterDown},
      {"CROSSSLOT", ServerErrorCode::CrossSlot},
      {"MASTERDOWN", ServerErrorCode::MasterDown},
      {"READONLY", ServerErrorCode::ReadOnly},
      {"NOTBUSY", ServerErrorCode::NotBusy},
  };
  // The match is exact and case-sensitive, so neither "err" nor "ERRX" is found.
  for (const auto& e : TABLE) {
    if (e.word == word) return e.code;
  }
  return std::nullopt;
}

}  // namespace

ServerError parse_error_line(std::string_view text) {
  const size_t blank = text.find(' ');
  const std::string_view word = blank == std::string_view::npos ? text : text.substr(0, blank);
  std::optional<std::string> detail;
  // "MOVED 3999 h:1" gives the detail "3999 h:1"; without a blank there is none, while a trailing
  // blank gives an empty one.
  if (blank != std::string_view::npos) detail.emplace(text.substr(blank + 1));
  if (auto code = known_code(word)) {
    if (*code == ServerErrorCode::Moved) {
      if (auto r = telemetry::record_moved_error(); !r) {
        telemetry::log_record_failure(telemetry::CounterSlot::Moved, r.error());
      }
    }
    return ServerError{KnownError{*code, std::move(detail)}};
  }
  return ServerError{ExtensionError{std::string(word), std::move(detail)}};
}

}  // namespace redis
