// The log targets of the cluster code and one way to emit under them: the message is built only
// when some destination takes the event.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "logger_core.hpp"

namespace redis::cluster_async {

inline constexpr std::string_view CLUSTER_TARGET = "redis::cluster_async";
inline constexpr std::string_view CONTAINER_TARGET = "redis::cluster_async::connections_container";
inline constexpr std::string_view LOGIC_TARGET = "redis::cluster_async::connections_logic";

template <class... Args>
void log_event(logger_core::Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!logger_core::enabled(level, target)) return;
  logger_core::log_target(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace redis::cluster_async
