#pragma once

// Appending whole lines to a JSON-lines file shared by several writers.

#include <string>
#include <string_view>

namespace telemetry::file_append {

// The platform's text for an I/O error: description, " (os error N)".
std::string os_error_text(int error_number);

// Opens `path` write-only, appending, created 0666 when missing, closed on exec.
// Returns the descriptor, or -1 with errno set.
int open_for_append(const std::string& path);

// Writes the line (text and its line feed) with one write call, so writers sharing
// the file never interleave half lines; only a short write continues with a second.
// Returns the I/O error text on failure.
bool write_line(int fd, std::string& line_with_newline, std::string& error);

}  // namespace telemetry::file_append
